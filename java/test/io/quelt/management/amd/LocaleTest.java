package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The GPUs come in the same order in every locale a JVM takes from its
 * environment. en_US.UTF-8 comes from the directory in
 * {@code -Dqueltrocm.locpath}, built there with localedef.
 */
@Tag("host")
class LocaleTest {
    /** Byte order puts the 5-digit domain first; en_US collation, which passes over ':', puts it last. */
    private static final String HOST = """
            gpu 1000:00:00.0 card0 renderD128
            gpu 10000:e1:00.0 card1 renderD129
            node /dev/dri/card0 226:0
            node /dev/dri/renderD128 226:128
            node /dev/dri/card1 226:1
            node /dev/dri/renderD129 226:129
            """;

    @Test
    void theAvailableListIsTheSameInEveryLocale() throws Exception {
        SimulatedHost.assumeInside();
        SimulatedHost.apply(HOST);
        for (String locale : List.of("C.UTF-8", "en_US.UTF-8", "C")) {
            Map<String, String> environment =
                    Map.of("LOCPATH", System.getProperty("queltrocm.locpath"), "LC_ALL", locale);
            ChildJvm.Result probe = ChildJvm.run(environment, List.of(), ChildJvm.jar(),
                    "io.quelt.management.amd.Probe");
            assertEquals(0, probe.status(), probe.output());
            String available = probe.output().lines()
                    .filter(line -> line.startsWith("available devices: "))
                    .findFirst()
                    .orElse(probe.output());
            assertEquals("available devices: \"226:1&226:129 226:0&226:128 \"", available, locale);
        }
        // The locale is real and sorts otherwise: the same names through sort(1).
        assertEquals("1000:00:00.0\n10000:e1:00.0\n", sort("en_US.UTF-8"));
        assertEquals("10000:e1:00.0\n1000:00:00.0\n", sort("C.UTF-8"));
    }

    private static String sort(String locale) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder("sort").redirectErrorStream(true);
        builder.environment().put("LOCPATH", System.getProperty("queltrocm.locpath"));
        builder.environment().put("LC_ALL", locale);
        Process process = builder.start();
        try (var in = process.getOutputStream()) {
            in.write("1000:00:00.0\n10000:e1:00.0\n".getBytes(StandardCharsets.UTF_8));
        }
        String sorted = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        process.waitFor();
        return sorted;
    }
}
