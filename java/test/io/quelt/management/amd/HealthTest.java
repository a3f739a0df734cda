package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * queltrocm --health on simulated hosts: each unhealthy condition exits 1
 * with a first line naming the GPU and the cause, a healthy host exits 0,
 * and counts that cannot be read give neither, but 6.
 */
@Tag("host")
class HealthTest {
    /** The two SPX GPUs' PCI devices, 192 GiB of VRAM each. */
    private static final String A = "0000:05:00.0";
    private static final String B = "0000:26:00.0";
    private static final String RAS = "/sys/devices/pci0000:05/0000:05:00.0/ras/";

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    /** mi300x-spx with both GPUs' RAS blocks at zero, a threshold, and temperatures below their limits. */
    private static void host(String... changes) throws Exception {
        String spx = Files.readString(Path.of(System.getProperty("queltrocm.hosts"), "mi300x-spx.host"));
        StringBuilder description = new StringBuilder(spx);
        for (String gpu : List.of(A, B)) {
            description.append("ras ").append(gpu).append(" umc ue=0 ce=0 de=0\nras ").append(gpu)
                    .append(" gfx ue=0 ce=0\ntemp ").append(gpu).append(" 2 junction 45000 crit=100000\ntemp ")
                    .append(gpu).append(" 3 mem 40000 crit=95000\n");
        }
        description.append("badpagethreshold -1\n");
        for (String change : changes) {
            description.append(change).append('\n');
        }
        SimulatedHost.apply(description.toString());
    }

    private static ProbeRun run(String... args) {
        return ProbeRun.of(args);
    }

    /** A change, the exit status, and the first line. */
    static Stream<Arguments> conditions() {
        return Stream.of(
                Arguments.of(new String[0], 0, "All 2 GPUs are healthy."),
                Arguments.of(new String[] {"ras " + A + " umc ue=2 ce=0"}, 1,
                        "GPU 0000:05:00.0 is unhealthy: 2 uncorrectable errors in umc."),
                Arguments.of(new String[] {"ras " + B + " gfx ue=1 ce=7"}, 1,
                        "GPU 0000:26:00.0 is unhealthy: 1 uncorrectable error in gfx."),
                Arguments.of(new String[] {"badpage " + A + " 0x10 0x1000 F"}, 1,
                        "GPU 0000:05:00.0 is unhealthy: 1 page failed to retire."),
                // Retired pages at the module's threshold; under the driver's own (-1: one a 100 MiB), none.
                Arguments.of(new String[] {"badpagethreshold 2", "badpage " + A + " 0x10 0x1000 R",
                    "badpage " + A + " 0x11 0x1000 R"}, 1,
                        "GPU 0000:05:00.0 is unhealthy: 2 retired pages, at or past the threshold of 2."),
                Arguments.of(new String[] {"badpage " + A + " 0x10 0x1000 R", "badpage " + A + " 0x11 0x1000 P"}, 0,
                        "All 2 GPUs are healthy."),
                Arguments.of(new String[] {"badpagethreshold -2", "badpage " + A + " 0x10 0x1000 R"}, 0,
                        "All 2 GPUs are healthy."),
                Arguments.of(new String[] {"temp " + B + " 4 hbm 95000 crit=95000"}, 1,
                        "GPU 0000:26:00.0 is unhealthy: hbm at 95 C, at or past its critical 95 C."),
                // Correctable and deferred errors are reported, not judged.
                Arguments.of(new String[] {"ras " + A + " umc ue=0 ce=500 de=3"}, 0, "All 2 GPUs are healthy."),
                // Both unhealthy: the first is named, and that there are more.
                Arguments.of(new String[] {"ras " + A + " umc ue=1 ce=0", "ras " + B + " umc ue=1 ce=0"}, 1,
                        "GPU 0000:05:00.0 is unhealthy: 1 uncorrectable error in umc (and 1 more GPU)."),
                // Counts that cannot be read: unknown, 6, unless another count tells it is unhealthy.
                Arguments.of(new String[] {"ras " + A + " gfx inaccessible"}, 6, "GPU 0000:05:00.0's health is"
                        + " unknown: the gfx error counts cannot be read now: they are inaccessible, as during a"
                        + " recovery."),
                Arguments.of(new String[] {"ras " + A + " gfx inaccessible", "ras " + B + " umc ue=3 ce=0"}, 1,
                        "GPU 0000:26:00.0 is unhealthy: 3 uncorrectable errors in umc."),
                Arguments.of(new String[] {"remove " + RAS + "umc_err_count", "file " + RAS + "umc_err_count ue: x"}, 6,
                        "GPU 0000:05:00.0's health is unknown: the umc error counts cannot be read: malformed:"
                                + " \"ue: x\"."),
                Arguments.of(new String[] {"remove " + RAS + "umc_err_count",
                    "file " + RAS + "umc_err_count ue: 18446744073709551616"}, 6, "GPU 0000:05:00.0's health is"
                        + " unknown: the umc error counts cannot be read: malformed: \"ue: 18446744073709551616\"."),
                Arguments.of(new String[] {"remove " + RAS + "umc_err_count",
                    "file " + RAS + "umc_err_count " + "x".repeat(5000)}, 6, "GPU 0000:05:00.0's health is unknown:"
                        + " the umc error counts cannot be read: larger than 4096 bytes."),
                Arguments.of(new String[] {"badpage " + A + " 0x10 0x1000 R", "remove " + RAS + "gpu_vram_bad_pages",
                    "file " + RAS + "gpu_vram_bad_pages 0x10 : 0x1000 : X"}, 6, "GPU 0000:05:00.0's health is"
                        + " unknown: the bad pages cannot be read: malformed: \"0x10 : 0x1000 : X\"."));
    }

    @ParameterizedTest
    @MethodSource("conditions")
    void eachConditionIsJudgedAndNamed(String[] changes, int status, String first) throws Exception {
        host(changes);
        ProbeRun health = run("--health");
        assertEquals(status, health.status(), String.join("; ", changes) + "\n" + health);
        assertEquals(first, health.out().lines().findFirst().orElse(""), health.toString());
        // A line per GPU follows, and nothing is said on standard error.
        assertEquals(3, health.out().lines().count(), health.toString());
        assertEquals("", health.err());
    }

    @Test
    void theLimitsAnOperatorSetsAreJudgedToo() throws Exception {
        host("ras " + A + " umc ue=0 ce=11");
        assertEquals(0, run("--health", "--max-correctable=11").status());
        ProbeRun past = run("--health", "--max-correctable=10");
        assertEquals(1, past.status(), past.toString());
        assertTrue(past.out().startsWith("GPU 0000:05:00.0 is unhealthy: 11 correctable errors in umc, past the 10"
                + " allowed.\n"), past.toString());
    }

    @Test
    void aProcessThatHoldsTheGpuIsUnhealthyOnlyWhereItShouldBeIdle() throws Exception {
        // A real process, so that its command is known; KFD says it holds 1 MiB on GPU B.
        Process sleep = new ProcessBuilder("sleep", "60").start();
        try {
            host();
            long id = Long.parseLong(Files.readString(Path.of("/sys/class/kfd/kfd/topology/nodes/2/gpu_id")).strip());
            SimulatedHost.add("kfdproc " + sleep.pid() + " " + id + "=1048576\n");
            assertEquals(0, run("--health").status());
            ProbeRun idle = run("--health", "--idle");
            assertEquals(1, idle.status(), idle.toString());
            assertEquals("GPU 0000:26:00.0 is unhealthy: held by process " + sleep.pid() + " (sleep).",
                    idle.out().lines().findFirst().orElse(""));
            String json = JsonParser.python(run("--health", "--json").out(),
                    "print(v['healthy'], v['gpus'][1]['processes'])");
            assertEquals("True [{'pid': " + sleep.pid() + ", 'command': 'sleep', 'vram_bytes': 1048576}]\n", json);
        } finally {
            sleep.destroyForcibly().waitFor();
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // A hostlist would drain nodes other than this one.
        "n[1-2] | /usr/bin:/bin     | not a Slurm node name: \"n[1-2]\"",
        "n1     | /nonexistent      | scontrol show node n1 cannot be run (is Slurm's scontrol on PATH?)",
    })
    void slurmThatCannotBeToldIsStatus7AndSaysWhy(String node, String path, String says) throws Exception {
        host("ras " + A + " umc ue=1 ce=0");
        ChildJvm.Result run = ChildJvm.run(Map.of("SLURMD_NODENAME", node, "PATH", path), List.of(), ChildJvm.jar(),
                "io.quelt.management.amd.Probe", "--health", "--slurm");
        assertEquals(7, run.status(), run.output());
        // The health is printed all the same.
        assertTrue(run.stdout().startsWith("GPU 0000:05:00.0 is unhealthy: 1 uncorrectable error in umc.\n"),
                run.output());
        assertTrue(run.output().contains("queltrocm: " + (path.equals("/nonexistent") ? "node n1 is left as it is: "
                : "Slurm is not told: ") + says), run.output());
    }

    @Test
    void theJsonGivesEachVerdictWithItsCounts() throws Exception {
        host("ras " + A + " umc ue=1 ce=2 de=3", "ras " + B + " gfx inaccessible", "badpage " + A + " 0x1 0x1000 R",
                "badpage " + A + " 0x2 0x1000 P");
        ProbeRun health = run("--health", "--json");
        assertEquals(1, health.status(), health.toString());
        String read = JsonParser.python(health.out(), """
                a, b = v["gpus"]
                print(v["healthy"], len(v["reasons"]), a["gpu"], a["healthy"], a["compute_devices"], a["ras"]["umc"])
                print(a["bad_pages"], a["temperatures"][0], a["reasons"])
                print(b["healthy"], b["ras"]["gfx"], b["ras"]["umc"], b["reasons"])
                """);
        assertEquals("False 1 0000:05:00.0 False ['0000:05:00.0-p0'] {'ue': 1, 'ce': 2, 'de': 3}\n"
                + "{'retired': 1, 'pending': 1, 'failed': 0, 'threshold': 1966} {'sensor': 'junction', 'celsius': 45,"
                + " 'critical': 100} ['1 uncorrectable error in umc']\n"
                + "None None {'ue': 0, 'ce': 0, 'de': 0} ['the gfx error counts cannot be read now: they are"
                + " inaccessible, as during a recovery']\n", read);
    }

    @Test
    void theApiGivesTheSameFactsAsTheCommand() throws Exception {
        host("ras " + A + " umc ue=1 ce=2", "ras " + B + " gfx inaccessible", "badpage " + A + " 0x1 0x1000 F");
        HostTopology topology = HostTopology.examine();
        HostHealth health = HostHealth.examine(topology);
        ProbeRun command = run("--health");
        assertEquals(java.util.Optional.of(false), health.healthy());
        assertEquals(command.out().lines().findFirst().orElseThrow(), health.sentence());
        assertEquals(run("--health", "--json").out(), health.json() + "\n");
        HostHealth.GpuHealth a = health.gpus().get(0);
        assertEquals(A, a.gpu());
        assertEquals(List.of("1 uncorrectable error in umc", "1 page failed to retire"), a.reasons());
        assertEquals(java.util.Optional.of(new HostHealth.Counts(1, 2, java.util.OptionalLong.empty())),
                a.ras().get("umc"));
        assertEquals(List.of(topology.computeDevices().get(0)), a.computeDevices());
        assertEquals(java.util.Optional.empty(), health.gpus().get(1).healthy());
        assertEquals(java.util.Optional.empty(), health.gpus().get(1).ras().get("gfx"));
        // A selection judges its GPUs alone.
        HostHealth b = HostHealth.examine(topology, List.of(topology.computeDevices().get(1)), false);
        assertEquals(List.of(B), b.gpus().stream().map(HostHealth.GpuHealth::gpu).toList());
    }

    @Test
    void theMetricsGiveTheCountsAndNoSampleForWhatIsUnknown() throws Exception {
        host("ras " + A + " umc ue=2 ce=5", "ras " + B + " gfx inaccessible", "badpage " + A + " 0x1 0x1000 R");
        ProbeRun metrics = run("--metrics");
        assertEquals(0, metrics.status(), metrics.toString());
        List<String> lines = metrics.out().lines().toList();
        for (String want : List.of(
                "# TYPE queltrocm_ras_errors_total counter",
                "queltrocm_ras_errors_total{gpu=\"0000:05:00.0\",block=\"umc\",severity=\"uncorrectable\"} 2",
                "queltrocm_ras_errors_total{gpu=\"0000:05:00.0\",block=\"umc\",severity=\"correctable\"} 5",
                "queltrocm_retired_pages{gpu=\"0000:05:00.0\",status=\"retired\"} 1",
                "queltrocm_temperature_celsius{gpu=\"0000:26:00.0\",sensor=\"junction\"} 45",
                "queltrocm_gpu_healthy{gpu=\"0000:05:00.0\"} 0",
                "queltrocm_compute_devices{gpu=\"0000:26:00.0\"} 1",
                "queltrocm_gpu_info{gpu=\"0000:05:00.0\",product=\"AMD Instinct MI300X OAM\",mode=\"SPX\"} 1")) {
            assertTrue(lines.contains(want), want + "\n" + metrics.out());
        }
        // B's health is unknown, and its inaccessible block has no sample: an absent sample is no zero.
        assertTrue(lines.stream().noneMatch(l -> l.startsWith("queltrocm_gpu_healthy{gpu=\"0000:26:00.0\"")
                || l.contains("gpu=\"0000:26:00.0\",block=\"gfx\"")), metrics.out());
        // Every metric has its HELP and TYPE.
        assertEquals(7, lines.stream().filter(l -> l.startsWith("# HELP ")).count());
        assertEquals(7, lines.stream().filter(l -> l.startsWith("# TYPE ")).count());
    }

    @Test
    void aWatchOfTheMetricsReadsTheCountsAgainEachInterval() throws Exception {
        host();
        Path scratch = Files.createTempDirectory("queltrocm-metrics-");
        Path file = scratch.resolve("textfile/queltrocm.prom");
        Process watch = new ProcessBuilder(ChildJvm.probeCommand("--metrics", "--output=" + file, "--watch",
                "--interval=1")).redirectErrorStream(true).redirectOutput(scratch.resolve("watch.log").toFile()).start();
        try {
            String sample = "queltrocm_ras_errors_total{gpu=\"0000:05:00.0\",block=\"umc\",severity=\"uncorrectable\"}";
            waitFor(file, sample + " 0");
            // Counts change without an event: only the interval finds it.
            SimulatedHost.add("ras " + A + " umc ue=4 ce=0\n");
            waitFor(file, sample + " 4");
        } finally {
            watch.destroyForcibly().waitFor();
            try (Stream<Path> paths = Files.walk(scratch)) {
                paths.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    /** Waits, 20 s at most, for {@code file} to hold the line {@code line}. */
    private static void waitFor(Path file, String line) throws Exception {
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(20);
        String last = "";
        while (System.nanoTime() < deadline) {
            if (Files.exists(file)) {
                last = Files.readString(file);
                if (last.lines().anyMatch(line::equals)) {
                    return;
                }
            }
            Thread.sleep(100);
        }
        throw new AssertionError(file + " did not come to hold " + line + ":\n" + last);
    }

    @Test
    void aSelectionJudgesItsGpusAlone() throws Exception {
        host("ras " + A + " umc ue=1 ce=0");
        ProbeRun b = run("--health", "--gpu=" + B);
        assertEquals(0, b.status(), b.toString());
        assertEquals("GPU 0000:26:00.0 is healthy.\nGPU 0000:26:00.0 (compute device 1): healthy\n", b.out());
        assertEquals(1, run("--health", "--gpus=1").status());
        assertEquals(0, run("--health", "--choose=1", "--from=1").status());
    }

    @Test
    void aPartitionSharesItsGpusVerdict() throws Exception {
        String mixed = Files.readString(Path.of(System.getProperty("queltrocm.hosts"), "mixed-partitions.host"));
        SimulatedHost.apply(mixed + "ras 0000:05:00.0 umc ue=1 ce=0\n");
        ProbeRun health = run("--health");
        assertEquals(1, health.status(), health.toString());
        assertTrue(health.out().contains("GPU 0000:05:00.0 (compute devices 0, 1, 2, 3, 4, 5, 6, 7): unhealthy: 1"
                + " uncorrectable error in umc\n"), health.toString());
        // The rules and CDI file are not the health's: a partition of an unhealthy GPU is still a device.
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        assertEquals(0, Probe.run(new String[] {"--rules=oci", "--gpu=3"}, new PrintStream(out, true,
                StandardCharsets.UTF_8), new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8)));
    }
}
