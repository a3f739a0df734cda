package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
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
                // Either case, and the short form of domain 0000.
                Arguments.of("three-gpus", "0000:23:00.0", List.of(kfd, "c 226:1 rw", "c 226:129 rw"), 0, ""),
                Arguments.of("three-gpus", "23:00.0", List.of(kfd, "c 226:1 rw", "c 226:129 rw"), 0, ""),
                Arguments.of("two-gpus", "0000:43:00.0", List.of("c 240:0 rw", "c 226:1 rw", "c 226:129 rw"), 0, ""),
                // A chosen GPU without an entry gets no rule, and says why.
                Arguments.of("missing-node", "1", List.of("c 240:0 rw"), 1,
                        "queltrocm: GPU 0000:23:00.0 (index 1) gets no rule: its render node /dev/dri/renderD129 is"
                                + " missing."),
                Arguments.of("missing-node", "1 2", List.of("c 240:0 rw", "c 226:2 rw", "c 226:130 rw"), 0,
                        "(index 1) gets no rule"),
                // Before a GPU without a card entry, a GPU is answered; the broken one is not.
                Arguments.of("no-card-entry", "0", List.of("c 240:0 rw", "c 226:0 rw", "c 226:128 rw"), 0, ""),
                Arguments.of("no-card-entry", "1", List.of("c 240:0 rw"), 1,
                        "queltrocm: GPU 0000:43:00.0 (index 1) gets no rule: it has no card* entry."),
                Arguments.of("not-a-drm-device", "0", List.of("c 240:0 rw"), 1,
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
        // The same from Java.
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertEquals(lines, DeviceRules.cgroupLines(DeviceRules.devices(diagnosis,
                new GpuSelection.Chosen(List.of(ids.split(" "))))));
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

    @Test
    void anIdThatNamesNoGpuIsAUsageError() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        for (String id : List.of("3", "0000:99:00.0", "0000:33:00.0")) {
            ChildJvm.Result result = probe("--rules=oci", "--gpu=0", "--gpu=" + id);
            assertEquals(Probe.USAGE, result.status(), result.output());
            assertTrue(result.output().startsWith("queltrocm: --gpu: no GPU of this host is " + id
                    + " (it has 3 GPUs, indices 0 to 2)\nusage: "), result.output());
        }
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
        assertTrue(result.output().contains("GPU gpu*0 is named by its index alone"), result.output());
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
}
