package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;

import io.quelt.management.amd.internal.model.BuildInfo;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * On every example host of 0.4.0, the probe prints what 0.4.0 printed (its
 * outputs are in tests/golden): the same text but for the lines of compute
 * devices and partitions, the same JSON but for the keys they add, and the
 * same rules and CDI file, standard error and exit status. On every example
 * host, each command line of tests/outputs/commands prints exactly what
 * tests/outputs records.
 */
@Tag("host")
class GoldenOutputsTest {
    /** The lines the text report has gained. */
    private static final Pattern NEW_LINE = Pattern.compile(
            "compute devices: .*|  compute device .*|  modes  .*|partition devices? .*|note: the natives list .*");
    /** A GPU line's product name, and the PCI ID it stands beside. */
    private static final Pattern PRODUCT = Pattern.compile(", [^,()]+ \\(PCI ID ([^)]+)\\)$");
    /** The keys the JSON report has gained, dropped before the comparison. */
    private static final String DROP_NEW_KEYS = """
            for key in ("compute_devices", "partitions_apart"):
                v.pop(key)
            for gpu in v["gpus"]:
                for key in ("compute_partition", "memory_partition", "unique_id", "compute_devices"):
                    gpu.pop(key)
            print(json.dumps(v, indent=2))
            """;
    /** Said where no cgroup v1 devices controller is mounted; that depends on the machine. */
    private static final String NO_V1 = "queltrocm: this host mounts no cgroup v1 devices controller";

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    static Stream<String> hosts() throws IOException {
        try (Stream<Path> files = Files.list(Path.of(System.getProperty("queltrocm.golden")))) {
            return files.map(f -> f.getFileName().toString().replace(".out", "")).sorted().toList().stream();
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("hosts")
    void theProbePrintsWhatItPrintedBefore(String host) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), host + ".host")));
        String golden = Files.readString(Path.of(System.getProperty("queltrocm.golden"), host + ".out"))
                .replace("@VERSION@", BuildInfo.VERSION);
        // Sections: "### queltrocm ARGS", the output, "### exit N", "### stderr", standard error.
        String[] runs = golden.split("(?m)^### queltrocm ?");
        for (String run : runs) {
            if (run.isEmpty()) {
                continue;
            }
            String args = run.substring(0, run.indexOf('\n'));
            String out = run.substring(run.indexOf('\n') + 1, run.indexOf("### exit "));
            String status = run.substring(run.indexOf("### exit ") + 9, run.indexOf("\n### stderr\n"));
            String err = run.substring(run.indexOf("\n### stderr\n") + 12);
            ByteArrayOutputStream stdout = new ByteArrayOutputStream();
            ByteArrayOutputStream stderr = new ByteArrayOutputStream();
            int got = Probe.run(args.isEmpty() ? new String[0] : args.split(" "),
                    new PrintStream(stdout, true, StandardCharsets.UTF_8),
                    new PrintStream(stderr, true, StandardCharsets.UTF_8));
            String printed = stdout.toString(StandardCharsets.UTF_8);
            String what = host + ": queltrocm " + args;
            if (args.equals("--json")) {
                assertEquals(JsonParser.python(out, "print(json.dumps(v, indent=2))"),
                        JsonParser.python(printed, DROP_NEW_KEYS), what);
            } else {
                assertEquals(out, args.isEmpty() ? withoutNewLines(printed) : printed, what);
            }
            assertEquals(status, String.valueOf(got), what);
            assertEquals(withoutV1Note(err), withoutV1Note(stderr.toString(StandardCharsets.UTF_8)), what);
        }
    }

    static Stream<String> recorded() throws IOException {
        try (Stream<Path> files = Files.list(Path.of(System.getProperty("queltrocm.outputs")))) {
            return files.map(f -> f.getFileName().toString()).filter(name -> name.endsWith(".out"))
                    .map(name -> name.replace(".out", "")).sorted().toList().stream();
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("recorded")
    void theProbePrintsWhatWasRecorded(String host) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), host + ".host")));
        String recorded = Files.readString(Path.of(System.getProperty("queltrocm.outputs"), host + ".out"))
                .replace("@VERSION@", BuildInfo.VERSION);
        for (String run : recorded.split("(?m)^### queltrocm ?")) {
            if (run.isEmpty()) {
                continue;
            }
            String args = run.substring(0, run.indexOf('\n'));
            ByteArrayOutputStream stdout = new ByteArrayOutputStream();
            ByteArrayOutputStream stderr = new ByteArrayOutputStream();
            int got = Probe.run(args.isEmpty() ? new String[0] : args.split(" "),
                    new PrintStream(stdout, true, StandardCharsets.UTF_8),
                    new PrintStream(stderr, true, StandardCharsets.UTF_8));
            String printed = args + "\n" + stdout.toString(StandardCharsets.UTF_8) + "### exit " + got
                    + "\n### stderr\n" + withoutV1Note(stderr.toString(StandardCharsets.UTF_8));
            assertEquals(run, printed, host + ": queltrocm " + args);
        }
    }

    private static String withoutNewLines(String text) {
        List<String> kept = new ArrayList<>();
        for (String line : text.split("\n", -1)) {
            if (!NEW_LINE.matcher(line).matches()) {
                // The product name a GPU's line has gained since: "…, Instinct MI300X (PCI ID 0x1002:0x74a1)".
                kept.add(PRODUCT.matcher(line).replaceFirst(", PCI ID $1"));
            }
        }
        return String.join("\n", kept);
    }

    private static String withoutV1Note(String text) {
        return text.lines().filter(line -> !line.startsWith(NO_V1)).map(line -> line + "\n")
                .reduce("", String::concat);
    }
}
