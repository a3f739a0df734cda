package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.cli.Exit;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** GPUs chosen by index or PCI address, and the CDI file, on the example hosts. */
@Tag("host")
class ChosenGpusTest {
    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static String host(String name) throws Exception {
        return Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host"));
    }

    private static ChildJvm.Result probe(String... args) throws Exception {
        return ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe", args);
    }

    /** Host, --gpu IDs, the rules printed, the exit status, and what standard error must say. */
    static Stream<Arguments> choices() {
        String kfd = "c 511:0 rw";
        return Stream.of(
                Arguments.of("three-gpus", "2", List.of(kfd, "c 226:2 rw", "c 226:130 rw"), 0, ""),
                // The natives' order, whatever the order given; each GPU once.
                Arguments.of("three-gpus", "0000:43:00.0 0 2 0000:03:00.0",
                        List.of(kfd, "c 226:0 rw", "c 226:128 rw", "c 226:2 rw", "c 226:130 rw"), 0, ""),
                // Lists, as docker --gpus device=0,1 and *_VISIBLE_DEVICES take them.
                Arguments.of("three-gpus", "0000:43:00.0,0 2,0000:03:00.0",
                        List.of(kfd, "c 226:0 rw", "c 226:128 rw", "c 226:2 rw", "c 226:130 rw"), 0, ""),
                // Either case, and the short form of domain 0000.
                Arguments.of("three-gpus", "0000:23:00.0", List.of(kfd, "c 226:1 rw", "c 226:129 rw"), 0, ""),
                Arguments.of("three-gpus", "23:00.0", List.of(kfd, "c 226:1 rw", "c 226:129 rw"), 0, ""),
                Arguments.of("two-gpus", "0000:43:00.0", List.of("c 240:0 rw", "c 226:1 rw", "c 226:129 rw"), 0, ""),
                // A chosen GPU without an entry gets no rule, and says why.
                Arguments.of("missing-node", "1", List.of(), 1,
                        "queltrocm: GPU 0000:23:00.0 (index 1) gets no rule: its render node /dev/dri/renderD129 is"
                                + " missing."),
                // Rules for part of what was asked would pass for all of it: none, and exit 1.
                Arguments.of("missing-node", "1 2", List.of(), 1,
                        "(index 1) gets no rule: its render node /dev/dri/renderD129 is missing.\nqueltrocm: no rules"
                                + " printed, since not every chosen GPU can be handed out"),
                // Before a GPU without a card entry, a GPU is answered; the broken one is not.
                Arguments.of("no-card-entry", "0", List.of("c 240:0 rw", "c 226:0 rw", "c 226:128 rw"), 0, ""),
                Arguments.of("no-card-entry", "1", List.of(), 1,
                        "queltrocm: GPU 0000:43:00.0 (index 1) gets no rule: it has no card* entry."),
                Arguments.of("not-a-drm-device", "0", List.of(), 1,
                        "gets no rule: its card node /dev/dri/card0 is the character device 1:1, not a DRM device"));
    }

    @ParameterizedTest(name = "{0}: --gpu={1}")
    @MethodSource("choices")
    void chosenGpusGetTheirRulesInTheNativesOrder(String name, String ids, List<String> lines, int status,
            String says) throws Exception {
        SimulatedHost.apply(host(name));
        String[] args = Stream.concat(Stream.of("--rules=cgroup"),
                Arrays.stream(ids.split(" ")).map(id -> "--gpu=" + id)).toArray(String[]::new);
        ChildJvm.Result result = probe(args);
        assertEquals(status, result.status(), result.output());
        List<String> printed = result.output().lines().filter(l -> l.startsWith("c ")).toList();
        assertEquals(lines, printed, result.output());
        assertTrue(result.output().contains(says), result.output());
        // The same from Java, where the rules of the GPUs that can be handed out come with the exit rule.
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        // The API takes one ID a string: a list is the command line's habit.
        GpuSelection selection = new GpuSelection.Chosen(List.of(ids.split("[ ,]")));
        HostTopology topology = HostTopology.examine();
        assertEquals(status, Exit.status(new Exit.Devices(topology.select(selection).stream()
                .map(ComputeDevice::internal).toList(), true)));
        if (status == Probe.SOME_GPU) {
            assertEquals(lines, DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, selection)));
            assertEquals(lines, DeviceRules.cgroupLines(DeviceRules.devices(topology, selection)));
        }
    }

    /**
     * A GPU's unique_id, which survives re-enumeration, chooses its compute
     * devices in either case, and one partition with -pK; the diagnosis,
     * which holds no unique ID, refuses it and says what takes it.
     */
    @ParameterizedTest(name = "{0}: --gpu={1}")
    @CsvSource(delimiter = '|', value = {
        "mi300x-spx       | 4C9E0F7A12B36D71    | 1",
        "mi300x-spx       | 4c9e0f7a12b35d60    | 0",
        "mixed-partitions | 4c9e0f7a12b35d60    | 0 1 2 3 4 5 6 7",
        "mixed-partitions | 4c9e0f7a12b35d60-p3 | 3",
    })
    void aUniqueIdChoosesItsGpusDevices(String name, String id, String indices) throws Exception {
        SimulatedHost.apply(host(name));
        HostTopology topology = HostTopology.examine();
        assertEquals(indices, String.join(" ", topology.select(new GpuSelection.Chosen(List.of(id))).stream()
                .map(d -> String.valueOf(d.index())).toList()));
        ChildJvm.Result chosen = probe("--choose=1", "--from=" + id);
        assertEquals(0, chosen.status(), chosen.output());
        assertEquals(indices.split(" ")[0], chosen.stdout().strip());
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> new GpuSelection.Chosen(List.of(id)).select(HostDiagnosis.examine()));
        assertTrue(refused.getMessage().contains("; HostTopology.select "), refused.getMessage());
    }

    @Test
    void aChosenGpuAfterOneWithoutACardEntryIsRefusedWithTheReason() throws Exception {
        SimulatedHost.apply(host("three-gpus") + "remove /dev/dri/renderD129\n"
                + "remove " + HostDiagnosis.DRIVER + "/0000:23:00.0/drm/card1\n");
        ChildJvm.Result result = probe("--rules=cgroup", "--gpu=2");
        assertEquals(Probe.NO_GPU, result.status(), result.output());
        assertTrue(result.output().contains("queltrocm: GPU 0000:43:00.0 (index 2) gets no rule: queryAvailableDevices"
                + " throws for every request that reaches GPU 0000:23:00.0 (index 1), which has no card* or render*"
                + " entry."), result.output());
        // The reason's own problem is printed; a GPU not chosen is not.
        assertTrue(result.output().contains("GPU 0000:23:00.0 has no card* entry"), result.output());
    }

    /** Host, the report's arguments, and its exit status: with --strict, any problem is 5. */
    static Stream<Arguments> healthChecks() {
        return Stream.of(
                Arguments.of("three-gpus", "--strict", Probe.SOME_GPU),
                Arguments.of("three-gpus", "--json --strict", Probe.SOME_GPU),
                Arguments.of("missing-node", "", Probe.SOME_GPU),
                Arguments.of("missing-node", "--strict", Probe.PROBLEMS),
                Arguments.of("missing-node", "--json --strict", Probe.PROBLEMS),
                // A partition lost to the kernel's minors, though every other device can be handed out.
                Arguments.of("mi300x-cpx-63", "--strict", Probe.PROBLEMS),
                Arguments.of("driver-no-gpu", "", Probe.NO_GPU),
                Arguments.of("driver-no-gpu", "--strict", Probe.PROBLEMS));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("healthChecks")
    void theStrictReportIsAHealthCheck(String name, String args, int status) throws Exception {
        SimulatedHost.apply(host(name));
        ChildJvm.Result result = probe(args.isEmpty() ? new String[0] : args.split(" "));
        assertEquals(status, result.status(), result.output());
    }

    @Test
    void anIdThatNamesNoGpuOfThisHostIsNoUsageError() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        // Well formed, but not here (now): a launcher asking for a GPU that has gone gets 1, not "you typed it
        // wrong".
        for (String id : List.of("3", "0000:99:00.0", "0000:33:00.0")) {
            ChildJvm.Result result = probe("--rules=oci", "--gpu=0", "--gpu=" + id);
            assertEquals(Probe.NO_GPU, result.status(), result.output());
            assertEquals("queltrocm: --gpu: no GPU of this host is " + id + " (it has 3 GPUs, indices 0 to 2)\n",
                    result.output());
        }
        ChildJvm.Result malformed = probe("--rules=oci", "--gpu=zz");
        assertEquals(Probe.USAGE, malformed.status(), malformed.output());
        assertTrue(malformed.output().contains("Try 'queltrocm --help'"), malformed.output());
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertThrows(IllegalArgumentException.class,
                () -> DeviceRules.devices(diagnosis, new GpuSelection.Chosen(List.of("7"))));
    }

    @Test
    void theCdiFileNamesEachGpuByIndexAndPciAddressAndAll() throws Exception {
        SimulatedHost.apply(host("missing-node") + "remove /dev/kfd\nnode /dev/kfd-node 240:0\nlink /dev/kfd kfd-node\n"
                + "mode /dev/dri/card2 0660\n");
        ChildJvm.Result result = probe("--cdi");
        assertEquals(Probe.SOME_GPU, result.status(), result.output());
        String read = JsonParser.python(result.stdout(), """
                print(v['cdiVersion'], v['kind'])
                for d in v['devices']:
                    print(d['name'], ' '.join(n['path'] for n in d['containerEdits']['deviceNodes']))
                for n in v['containerEdits']['deviceNodes'] + v['devices'][2]['containerEdits']['deviceNodes']:
                    print(json.dumps(n, sort_keys=True))
                """);
        assertEquals("""
                0.5.0 amd.com/gpu
                0 /dev/dri/card0 /dev/dri/renderD128
                0000:03:00.0 /dev/dri/card0 /dev/dri/renderD128
                2 /dev/dri/card2 /dev/dri/renderD130
                0000:43:00.0 /dev/dri/card2 /dev/dri/renderD130
                all /dev/dri/card0 /dev/dri/renderD128 /dev/dri/card2 /dev/dri/renderD130
                {"fileMode": 384, "gid": 0, "hostPath": "/dev/kfd-node", "major": 240, "minor": 0, "path": "/dev/kfd", \
                "permissions": "rw", "type": "c", "uid": 0}
                {"fileMode": 432, "gid": 0, "major": 226, "minor": 2, "path": "/dev/dri/card2", "permissions": "rw", \
                "type": "c", "uid": 0}
                {"fileMode": 384, "gid": 0, "major": 226, "minor": 130, "path": "/dev/dri/renderD130", \
                "permissions": "rw", "type": "c", "uid": 0}
                """, read);
        // A launcher gets the same document from Java.
        assertEquals(DeviceRules.cdi(HostDiagnosis.examine(), DeviceRules.CDI_KIND) + "\n", result.stdout());
        // The problem of the GPU left out goes to standard error.
        assertTrue(result.output().contains("queltrocm: /dev/dri/renderD129 (GPU 0000:23:00.0's render node) is"
                + " missing"), result.output());
    }

    @Test
    void aKindMayBeGivenAndANameThatCdiRefusesIsLeftToTheIndex() throws Exception {
        SimulatedHost.apply("node /dev/kfd 240:0\ngpu gpu*0 card0 renderD128\nnode /dev/dri/card0 226:0\n"
                + "node /dev/dri/renderD128 226:128\n");
        ChildJvm.Result result = probe("--cdi", "--cdi-kind=example.com/accel-x");
        assertEquals(Probe.SOME_GPU, result.status(), result.output());
        assertEquals("example.com/accel-x 0 all\n", JsonParser.python(result.stdout(),
                "print(v['kind'], ' '.join(d['name'] for d in v['devices']))"));
        assertTrue(result.output().contains("GPU gpu*0 (index 0) is named by its index alone"), result.output());
    }

    @Test
    void noCdiFileWithoutAGpuWithAnEntryOrOnAHostThatChanged() throws Exception {
        for (String name : List.of("driver-no-gpu", "none", "no-card-entry")) {
            SimulatedHost.apply(host(name));
            ChildJvm.Result result = ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                    "--cdi");
            if (name.equals("no-card-entry")) {
                // GPU 0 is answered before the broken one, so it has an entry.
                assertEquals(Probe.SOME_GPU, result.status(), result.output());
                continue;
            }
            assertEquals(Probe.NO_GPU, result.status(), result.output());
            assertEquals("", result.stdout(), result.output());
            assertTrue(result.output().contains("queltrocm: no CDI file: no GPU has an entry"), result.output());
        }
        SimulatedHost.apply(host("two-gpus"));
        HostDiagnosis.Natives before = HostDiagnosis.Natives.ask();
        SimulatedHost.add("remove /dev/dri/card0\nnode /dev/dri/card0 226:7\n");
        HostDiagnosis changed = HostDiagnosis.read(before);
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> DeviceRules.cdi(changed, DeviceRules.CDI_KIND));
        assertTrue(e.getMessage().contains("changed"), e.getMessage());
        assertThrows(IllegalArgumentException.class, () -> DeviceRules.cdi(changed, "amd.com"));
    }

    /** Every mode that reads the host, with the arguments that choose it. */
    private static final List<List<String>> MODES = List.of(List.of(), List.of("--json"), List.of("--rules=cgroup"),
            List.of("--rules=oci"), List.of("--rules=oci", "--gpu=0"), List.of("--cdi"));

    @Test
    void everyModeExitsByTheSameRule() throws Exception {
        // The one GPU is listed, but its card node is /dev/mem's numbers: it can be handed out nowhere.
        String planted = "node /dev/kfd 240:0\ngpu 0000:03:00.0 card0 renderD128\nnode /dev/dri/by-path/planted 1:1\n"
                + "link /dev/dri/card0 by-path/planted\nnode /dev/dri/renderD128 226:128\n";
        for (String description : List.of(planted, host("three-gpus"))) {
            SimulatedHost.apply(description);
            int want = description.equals(planted) ? Probe.NO_GPU : Probe.SOME_GPU;
            for (List<String> mode : MODES) {
                ChildJvm.Result result = probe(mode.toArray(String[]::new));
                assertEquals(want, result.status(), mode + ":\n" + result.output());
            }
        }
    }

    /**
     * Standard output that takes less than is printed, a full device or a
     * full file system, is exit 4 with a sentence in every mode: never a
     * cut-off answer with exit 0.
     */
    @Test
    void aStandardOutputThatCannotBeWrittenIsExitFour() throws Exception {
        SimulatedHost.apply(host("mixed-partitions"));
        Path scratch = Files.createTempDirectory("queltrocm-stdout-");
        Path disk = smallDisk(scratch.resolve("disk"), "4k");
        try {
            List<List<String>> modes = new java.util.ArrayList<>(MODES);
            modes.addAll(List.of(List.of("--gres"), List.of("--list"), List.of("--topology"), List.of("--help"),
                    List.of("--choose=2")));
            int cut = 0;
            for (Path target : List.of(Path.of("/dev/full"), disk.resolve("out"))) {
                for (List<String> mode : modes) {
                    List<String> command = ChildJvm.probeCommand(mode.toArray(String[]::new));
                    // The JSON, the CDI file and the help pass 4 KiB: a 4 KiB file system takes part of them.
                    Process process = new ProcessBuilder(command).redirectOutput(target.toFile())
                            .redirectError(scratch.resolve("err").toFile()).start();
                    assertTrue(process.waitFor(ChildJvm.TIMEOUT_SECONDS, TimeUnit.SECONDS), mode.toString());
                    String err = Files.readString(scratch.resolve("err"));
                    String what = target + " " + mode + ": " + err;
                    if (target.startsWith(disk) && Files.size(target) < 4096) {
                        // What fits in the file system is no test of a full one.
                        assertEquals(false, err.contains("cannot write standard output"), what);
                        continue;
                    }
                    assertEquals(Probe.NOT_WRITTEN, process.exitValue(), what);
                    assertTrue(err.contains("queltrocm: cannot write standard output: what was printed is cut off"),
                            what);
                    cut += target.startsWith(disk) ? 1 : 0;
                    Files.deleteIfExists(disk.resolve("out"));
                }
            }
            assertTrue(cut >= 3, cut + " modes cut off by the full file system: the JSON, CDI file and help at least");
        } finally {
            new ProcessBuilder("umount", "-l", disk.toString()).inheritIO().start().waitFor();
            deleteAll(scratch);
        }
    }

    @Test
    void theOutputFileFollowsTheHostUnderAWatch() throws Exception {
        SimulatedHost.apply(host("two-gpus"));
        Path scratch = Files.createTempDirectory("queltrocm-watch-");
        // A directory yet to be made, as /etc/cdi on a new Debian 12 host.
        Path file = scratch.resolve("cdi/amd.json");
        Process watcher = watch(file, scratch.resolve("watch.log"));
        try {
            assertEquals(List.of("0", "0000:03:00.0", "1", "0000:43:00.0", "all"), namesWhenSettled(file, 2));
            assertEquals("rwxr-xr-x", PosixFilePermissions.toString(Files.getPosixFilePermissions(file.getParent())));
            assertEquals("rw-r--r--", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
            SimulatedHost.add("gpu 0000:63:00.0 card2 renderD130\nnode /dev/dri/card2 226:2\n"
                    + "node /dev/dri/renderD130 226:130\n");
            assertEquals(List.of("0", "0000:03:00.0", "1", "0000:43:00.0", "2", "0000:63:00.0", "all"),
                    namesWhenSettled(file, 3));
            SimulatedHost.add("remove /dev/dri/renderD128\n");
            assertEquals(List.of("1", "0000:43:00.0", "2", "0000:63:00.0", "all"), namesWhenSettled(file, 2));
            SimulatedHost.apply(host("driver-no-gpu"));
            assertEquals(null, namesWhenSettled(file, 0));
            // SIGTERM ends it cleanly, and leaves no temporary file behind.
            watcher.destroy();
            assertTrue(watcher.waitFor(10, TimeUnit.SECONDS), "the watch did not end on SIGTERM");
            assertEquals(List.of(), Files.list(file.getParent()).toList());
        } finally {
            watcher.destroyForcibly().waitFor();
            String log = Files.readString(scratch.resolve("watch.log"));
            deleteAll(scratch);
            assertFalse(log.contains("Exception"), log);
        }
    }

    @Test
    void aFullDiskRemovesTheStaleFileAndTheWatchWritesAgainOnceThereIsRoom() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        Path scratch = Files.createTempDirectory("queltrocm-full-");
        Path disk = smallDisk(scratch.resolve("disk"), "64k");
        Path file = disk.resolve("amd.json");
        Process watcher = watch(file, scratch.resolve("watch.log"));
        try {
            assertEquals(7, namesWhenSettled(file, 3).size());
            Path filler = disk.resolve("filler");
            try (java.io.OutputStream out = Files.newOutputStream(filler)) {
                byte[] block = new byte[4096];
                while (true) {
                    out.write(block);
                    out.flush();
                }
            } catch (java.io.IOException full) {
                // the disk is full
            }
            SimulatedHost.add("remove /dev/dri/renderD130\n");
            // The file that still names renderD130 is gone, though no new one fits.
            assertEquals(null, namesWhenSettled(file, 0));
            assertTrue(watcher.isAlive(), Files.readString(scratch.resolve("watch.log")));
            Files.delete(filler);
            assertEquals(List.of("0", "0000:03:00.0", "1", "0000:23:00.0", "all"), namesWhenSettled(file, 2));
            watcher.destroy();
            assertTrue(watcher.waitFor(10, TimeUnit.SECONDS), "the watch did not end on SIGTERM");
            String log = Files.readString(scratch.resolve("watch.log"));
            assertTrue(log.contains("cannot write " + file + ": No space left on device; removed the old file"), log);
        } finally {
            watcher.destroyForcibly().waitFor();
            new ProcessBuilder("umount", "-l", disk.toString()).inheritIO().start().waitFor();
            deleteAll(scratch);
        }
    }

    @Test
    void filesThatNeverAnswerStopNoWatchAndGrowNoThreads() throws Exception {
        StringBuilder description = new StringBuilder(host("three-gpus"));
        for (String gpu : List.of("0000:03:00.0", "0000:23:00.0", "0000:43:00.0")) {
            String numa = HostDiagnosis.DRIVER + "/" + gpu + "/numa_node";
            description.append("remove ").append(numa).append("\nfifo ").append(numa).append('\n');
        }
        SimulatedHost.apply(description.toString());
        Path scratch = Files.createTempDirectory("queltrocm-stuck-");
        Path file = scratch.resolve("amd.json");
        Process watcher = watch(file, scratch.resolve("watch.log"));
        try {
            namesWhenSettled(file, 3);
            int before = threads(watcher);
            // Events, each a fresh look at the host, each meeting the same three files.
            for (int i = 0; i < 8; i++) {
                SimulatedHost.add("node /dev/dri/extra" + i + " 1:3\nremove /dev/dri/extra" + i + "\n");
                Thread.sleep(500);
            }
            int after = threads(watcher);
            assertTrue(after <= before + 2, before + " threads, then " + after);
            long start = System.nanoTime();
            SimulatedHost.add("remove /dev/dri/renderD128\n");
            assertEquals(List.of("1", "0000:23:00.0", "2", "0000:43:00.0", "all"), namesWhenSettled(file, 2));
            long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            assertTrue(millis < 3000, millis + " ms for the change to reach the file");
        } finally {
            watcher.destroyForcibly().waitFor();
            deleteAll(scratch);
        }
    }

    /**
     * Any user may touch /dev/null, and a user of the render group a render
     * node: a flood of such touches, and of files made and removed in
     * /dev/shm, keeps no change of the GPUs from the file.
     */
    @Test
    void aFloodOfTouchesInDevDelaysNoChange() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        Path scratch = Files.createTempDirectory("queltrocm-flood-");
        Path file = scratch.resolve("amd.json");
        Process watcher = watch(file, scratch.resolve("watch.log"));
        java.util.concurrent.atomic.AtomicBoolean flooding = new java.util.concurrent.atomic.AtomicBoolean(true);
        Thread flood = new Thread(() -> {
            List<Path> touched = List.of(Path.of("/dev/null"), Path.of("/dev/dri/renderD129"),
                    Path.of("/dev/dri/card1"));
            Path shm = Path.of("/dev/shm/queltrocm-flood-" + ProcessHandle.current().pid());
            try {
                while (flooding.get()) {
                    for (Path path : touched) {
                        Files.setLastModifiedTime(path, java.nio.file.attribute.FileTime.fromMillis(
                                System.currentTimeMillis()));
                    }
                    Files.deleteIfExists(Files.createFile(shm));
                }
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
        try {
            assertEquals(7, namesWhenSettled(file, 3).size());
            flood.start();
            Thread.sleep(300);
            SimulatedHost.add("remove /dev/dri/renderD128\n");
            assertEquals(List.of("1", "0000:23:00.0", "2", "0000:43:00.0", "all"), namesWhenSettled(file, 2));
            assertTrue(flood.isAlive(), "the flood stopped early");
        } finally {
            flooding.set(false);
            flood.join();
            watcher.destroyForcibly().waitFor();
            deleteAll(scratch);
        }
    }

    @Test
    void aWatchWhosePathIsRepointedStopsAndRemovesWhatItWrote() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        Path scratch = Files.createTempDirectory("queltrocm-moved-");
        Files.createDirectory(scratch.resolve("rootA"));
        Files.createDirectory(scratch.resolve("rootB"));
        Files.createSymbolicLink(scratch.resolve("cdi"), Path.of("rootA"));
        Process watcher = watch(scratch.resolve("cdi/amd.json"), scratch.resolve("watch.log"));
        try {
            assertEquals(7, namesWhenSettled(scratch.resolve("rootA/amd.json"), 3).size());
            // Re-pointed, as another user with a link on the way would; then an event for a fresh look.
            Files.delete(scratch.resolve("cdi"));
            Files.createSymbolicLink(scratch.resolve("cdi"), Path.of("rootB"));
            SimulatedHost.add("node /dev/dri/extra 1:3\nremove /dev/dri/extra\n");
            assertTrue(watcher.waitFor(20, TimeUnit.SECONDS), "the watch did not stop");
            String log = Files.readString(scratch.resolve("watch.log"));
            assertEquals(Probe.NOT_WRITTEN, watcher.exitValue(), log);
            assertTrue(log.contains("its path now leads to " + scratch.resolve("rootB") + ", not to "
                    + scratch.resolve("rootA") + ", where it was written first"), log);
            assertEquals(List.of(), Files.list(scratch.resolve("rootA")).toList());
            assertEquals(List.of(), Files.list(scratch.resolve("rootB")).toList());
        } finally {
            watcher.destroyForcibly().waitFor();
            deleteAll(scratch);
        }
    }

    /**
     * A CDI file where no runtime reads one is written, with a warning; a
     * directory that the runtime is said to read, named by a link to it or
     * itself, is read.
     */
    @Test
    void aCdiFileWhereNoRuntimeReadsIsWrittenWithAWarning(@TempDir Path scratch) throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        Path file = scratch.resolve("cdi-files").resolve("amd.json");
        Files.createDirectories(file.getParent(), PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwxr-xr-x")));
        Path link = Files.createSymbolicLink(scratch.resolve("link"), file.getParent());
        String warning = "queltrocm: warning: no container runtime reads " + file + ": podman, Docker and containerd"
                + " read CDI files in /etc/cdi, /var/run/cdi (another directory that their configuration names: say"
                + " so with --cdi-dir=DIR)\n";
        for (String[] options : new String[][] {{}, {"--cdi-dir=/etc/cdi"}, {"--cdi-dir=" + link},
            {"--cdi-dir=" + file.getParent() + "/", "--cdi-dir=/tmp"}}) {
            List<String> args = new ArrayList<>(List.of("--cdi", "--output=" + file));
            args.addAll(List.of(options));
            ChildJvm.Result result = probe(args.toArray(String[]::new));
            assertEquals(Probe.SOME_GPU, result.status(), result.output());
            boolean read = options.length > 0 && !options[0].equals("--cdi-dir=/etc/cdi");
            assertEquals(!read, result.output().contains(options.length == 0 ? warning
                    : "warning: no container runtime reads " + file), String.join(" ", args) + "\n" + result.output());
            assertTrue(Files.exists(file), result.output());
        }
    }

    @Test
    void aFileTheSystemWillNotWriteIsASentence() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        ChildJvm.Result result = probe("--cdi", "--output=/proc/version");
        assertEquals(Probe.NOT_WRITTEN, result.status(), result.output());
        assertTrue(result.output().startsWith("queltrocm: cannot write /proc/version: "), result.output());
        assertFalse(result.output().contains("Exception"), result.output());
    }

    /** {@code queltrocm --cdi --output=FILE --watch} in a JVM of its own, its output into {@code log}. */
    private static Process watch(Path file, Path log) throws Exception {
        List<String> command = ChildJvm.probeCommand("--cdi", "--output=" + file, "--watch");
        return new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log.toFile()).start();
    }

    /**
     * A tmpfs of {@code size} mounted at {@code dir}, made: a disk that
     * fills. This JVM's mount namespace is the simulated host's own, so the
     * mount ends with it.
     */
    private static Path smallDisk(Path dir, String size) throws Exception {
        Files.createDirectory(dir);
        assertEquals(0, new ProcessBuilder("mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs",
                dir.toString()).inheritIO().start().waitFor());
        return dir;
    }

    /** Removes {@code dir} and all below it. */
    private static void deleteAll(Path dir) throws Exception {
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
        }
    }

    /** How many threads {@code process} runs now. */
    private static int threads(Process process) throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc", String.valueOf(process.pid()), "status"))) {
            if (line.startsWith("Threads:")) {
                return Integer.parseInt(line.substring(8).strip());
            }
        }
        throw new AssertionError("no thread count for " + process.pid());
    }

    @Test
    void aFullTemporaryDirectoryIsNoStatusTheUnitStaysDownFor() throws Exception {
        SimulatedHost.apply(host("two-gpus"));
        Path scratch = Files.createTempDirectory("queltrocm-tmp-");
        assertEquals(0, new ProcessBuilder("mount", "-t", "tmpfs", "-o", "size=4k,mode=1777", "tmpfs",
                scratch.toString()).inheritIO().start().waitFor());
        try {
            Files.writeString(scratch.resolve("filler"), "x".repeat(4096));
            // The jar's own copy of the library, extracted into the full directory.
            ChildJvm.Result run = ChildJvm.run(Map.of(), List.of("-Djava.io.tmpdir=" + scratch,
                    "-Djava.library.path=/nonexistent"), ChildJvm.jar(), "io.quelt.management.amd.Probe", "--cdi");
            assertEquals(Probe.NO_LIBRARY, run.status(), run.output());
            Path unit = Path.of(System.getProperty("queltrocm.hosts"), "..", "tools", "launcher",
                    "queltrocm-cdi.service.in");
            String prevent = Files.readAllLines(unit).stream().filter(l -> l.startsWith("RestartPreventExitStatus="))
                    .findFirst().orElse("");
            assertFalse(List.of(prevent.substring(prevent.indexOf('=') + 1).split(" "))
                    .contains(String.valueOf(Probe.NO_LIBRARY)), prevent);
        } finally {
            new ProcessBuilder("umount", "-l", scratch.toString()).inheritIO().start().waitFor();
            Files.deleteIfExists(scratch);
        }
    }

    /**
     * The device names in {@code file} once it names {@code gpus} GPUs (or,
     * for 0, once it is gone, then null); within the second the watch
     * promises, and some slack for a busy machine.
     */
    private static List<String> namesWhenSettled(Path file, int gpus) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        String last = "";
        while (System.nanoTime() < deadline) {
            if (gpus == 0 && !Files.exists(file)) {
                return null;
            }
            if (Files.exists(file)) {
                last = Files.readString(file);
                List<String> names = List.of(JsonParser.python(last,
                        "print(' '.join(d['name'] for d in v['devices']))").strip().split(" "));
                if (gpus > 0 && names.size() == 2 * gpus + 1) {
                    return names;
                }
            }
            Thread.sleep(100);
        }
        throw new AssertionError("the file did not follow the host to " + gpus + " GPUs: " + last);
    }
}
