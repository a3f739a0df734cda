package io.quelt.management.amd;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * The simulated host this JVM runs in (started by {@code queltrocm-simhost run}),
 * rebuilt through the same tool.
 */
final class SimulatedHost {
    private SimulatedHost() {}

    /** Skips the calling test unless this JVM runs inside a simulated host. */
    static void assumeInside() {
        assumeTrue(System.getenv("QUELTROCM_SIMHOST") != null && tool() != null,
                "needs a simulated host: run under queltrocm-simhost as root");
    }

    /** Replaces the host's contents with {@code description}. */
    static void apply(String description) {
        run("apply", description);
    }

    /** Adds {@code description} to the host as it stands. */
    static void add(String description) {
        run("add", description);
    }

    static String tool() {
        return System.getProperty("queltrocm.simhost");
    }

    private static void run(String verb, String description) {
        try {
            Process process = new ProcessBuilder(List.of(tool(), verb, "-"))
                    .redirectErrorStream(true)
                    .start();
            try (OutputStream in = process.getOutputStream()) {
                in.write(description.getBytes(StandardCharsets.UTF_8));
            }
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (process.waitFor() != 0) {
                throw new IllegalStateException("queltrocm-simhost " + verb + " failed: " + output);
            }
        } catch (IOException e) {
            throw new IllegalStateException("cannot run queltrocm-simhost", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException("interrupted", e);
        }
    }
}
