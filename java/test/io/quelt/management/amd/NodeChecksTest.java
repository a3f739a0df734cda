package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Nodes that are not what they claim to be: no rule and no CDI device may
 * carry a node that is not the GPU's own, or a /dev/kfd that is not the
 * kernel's. The natives answer as ever.
 */
@Tag("host")
class NodeChecksTest {
    private static final String DRIVER = HostDiagnosis.DRIVER;
    private static final String TWO = "gpu 0000:03:00.0 card0 renderD128\ngpu 0000:43:00.0 card1 renderD129\n"
            + "node /dev/dri/card0 226:0\nnode /dev/dri/renderD128 226:128\n";

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static ChildJvm.Result probe(String... args) throws Exception {
        return ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe", args);
    }

    /**
     * Host, the causes found, the cgroup lines for every GPU, the CDI names,
     * and the exit status of --rules=cgroup --gpu=1 (where there is a GPU 1).
     */
    static Stream<Arguments> hosts() {
        String second = "node /dev/dri/card1 226:1\nnode /dev/dri/renderD129 226:129\n";
        return Stream.of(
                // /dev/kfd a link to /dev/mem's numbers.
                Arguments.of("kfd is mem", "node /dev/mem-like 1:1\nlink /dev/kfd mem-like\n" + TWO + second,
                        "NOT_THE_KERNELS_NODE", "c 226:0 rw|c 226:128 rw|c 226:1 rw|c 226:129 rw",
                        "0 0000:03:00.0 1 0000:43:00.0 all", 0),
                // /proc/devices names kfd's major, and this is another.
                Arguments.of("kfd of another major", "chardev 511 kfd\nnode /dev/kfd 240:0\n" + TWO + second,
                        "NOT_THE_KERNELS_NODE", "c 226:0 rw|c 226:128 rw|c 226:1 rw|c 226:129 rw",
                        "0 0000:03:00.0 1 0000:43:00.0 all", 0),
                Arguments.of("kfd of kfd's major", "chardev 511 kfd\nnode /dev/kfd 511:0\n" + TWO + second, "",
                        "c 511:0 rw|c 226:0 rw|c 226:128 rw|c 226:1 rw|c 226:129 rw",
                        "0 0000:03:00.0 1 0000:43:00.0 all", 0),
                // GPU 1's nodes are links to GPU 0's render node.
                Arguments.of("a node two GPUs share", "node /dev/kfd 240:0\n" + TWO
                        + "link /dev/dri/card1 renderD128\nlink /dev/dri/renderD129 renderD128\n",
                        "NOT_THE_KERNELS_NODE NOT_THE_KERNELS_NODE SHARED_NODE SHARED_NODE",
                        "c 240:0 rw|c 226:0 rw|c 226:128 rw", "0 0000:03:00.0 all", 1),
                // A card node with the number of a render node.
                Arguments.of("a card node with its render node's number", "node /dev/kfd 240:0\n" + TWO
                        + "node /dev/dri/card1 226:129\nnode /dev/dri/renderD129 226:129\n",
                        "NOT_THE_KERNELS_NODE SHARED_NODE",
                        "c 240:0 rw|c 226:0 rw|c 226:128 rw", "0 0000:03:00.0 all", 1),
                // sysfs's dev file gives the kernel's number of the node, and it differs.
                Arguments.of("a node that is not the one sysfs names", "node /dev/kfd 240:0\n" + TWO + second
                        + "remove " + DRIVER + "/0000:43:00.0/drm/card1/dev\n"
                        + "file " + DRIVER + "/0000:43:00.0/drm/card1/dev 226:7\n", "NOT_THE_KERNELS_NODE",
                        "c 240:0 rw|c 226:0 rw|c 226:128 rw", "0 0000:03:00.0 all", 1),
                // No dev file to confirm the node by: refused as one that is not the kernel's.
                Arguments.of("a node that sysfs gives no number for", "node /dev/kfd 240:0\n" + TWO
                        + "node /dev/dri/card1 226:7\nnode /dev/dri/renderD129 226:129\n"
                        + "remove " + DRIVER + "/0000:43:00.0/drm/card1/dev\n", "NOT_THE_KERNELS_NODE",
                        "c 240:0 rw|c 226:0 rw|c 226:128 rw", "0 0000:03:00.0 all", 1));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("hosts")
    void aNodeThatIsNotTheGpusOwnGetsNoRuleAndNoDevice(String what, String description, String causes,
            String lines, String names, int chosenStatus) throws Exception {
        SimulatedHost.apply(description);
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertEquals(causes, String.join(" ", diagnosis.problems().stream().map(p -> p.cause().name()).toList()),
                diagnosis.problems().toString());
        // The natives' answers stand: every GPU is listed.
        assertTrue(diagnosis.gpus().stream().allMatch(HostDiagnosis.Gpu::listed), diagnosis.toString());
        List<String> rules = DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, GpuSelection.all()));
        assertEquals(lines, String.join("|", rules));
        ChildJvm.Result cdi = probe("--cdi");
        assertEquals(Probe.SOME_GPU, cdi.status(), cdi.output());
        assertEquals(names + "\n", JsonParser.python(cdi.stdout(),
                "print(' '.join(d['name'] for d in v['devices']))"));
        // A /dev/kfd without a rule is in no device of the file either.
        assertEquals(lines.startsWith("c 226"), !cdi.stdout().contains("\"/dev/kfd\""), cdi.stdout());
        ChildJvm.Result chosen = probe("--rules=cgroup", "--gpu=1");
        assertEquals(chosenStatus, chosen.status(), chosen.output());
        if (chosenStatus != Probe.SOME_GPU) {
            assertEquals("", chosen.stdout(), chosen.output());
            assertTrue(chosen.output().contains("GPU 0000:43:00.0 (index 1) gets no rule: "), chosen.output());
        }
    }

    @Test
    void cdiNamesAreUniqueWhateverTheDriverEntriesAreCalled() throws Exception {
        // Entries named as the file's own names, and two that differ in case alone.
        String[] entries = {"0000:AB:00.0", "0000:ab:00.0", "all", "1"};
        StringBuilder description = new StringBuilder("node /dev/kfd 240:0\n");
        for (int i = 0; i < entries.length; i++) {
            description.append("gpu ").append(entries[i]).append(" card").append(i).append(" renderD")
                    .append(128 + i).append('\n').append("node /dev/dri/card").append(i).append(" 226:").append(i)
                    .append('\n').append("node /dev/dri/renderD").append(128 + i).append(" 226:").append(128 + i)
                    .append('\n');
        }
        SimulatedHost.apply(description.toString());
        ChildJvm.Result cdi = probe("--cdi");
        assertEquals(Probe.SOME_GPU, cdi.status(), cdi.output());
        // Entries sort by their bytes: 0000:AB:00.0, 0000:ab:00.0, 1, all.
        assertEquals("0 0000:AB:00.0 1 2 3 all\n", JsonParser.python(cdi.stdout(),
                "print(' '.join(d['name'] for d in v['devices']))"));
        assertTrue(cdi.output().contains("GPU all (index 3) is named by its index alone"), cdi.output());
        assertTrue(cdi.output().contains("GPU 0000:ab:00.0 (index 1) is named by its index alone"), cdi.output());

        // An exact entry wins over one that matches when case is ignored.
        for (String id : List.of("0000:ab:00.0", "ab:00.0")) {
            ChildJvm.Result exact = probe("--rules=cgroup", "--gpu=" + id);
            assertEquals(List.of("c 240:0 rw", "c 226:1 rw", "c 226:129 rw"), cgroupLines(exact), exact.output());
        }
        // One that matches both only when case is ignored names neither.
        ChildJvm.Result ambiguous = probe("--rules=cgroup", "--gpu=0000:Ab:00.0");
        assertEquals(Probe.USAGE, ambiguous.status(), ambiguous.output());
        assertTrue(ambiguous.output().contains("\"0000:Ab:00.0\" matches 0000:AB:00.0 (index 0) and 0000:ab:00.0"
                + " (index 1) when case is ignored"), ambiguous.output());
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertThrows(IllegalArgumentException.class,
                () -> new GpuSelection.Chosen(List.of("0000:aB:00.0")).select(diagnosis));
    }

    private static List<String> cgroupLines(ChildJvm.Result result) {
        List<String> lines = new ArrayList<>();
        result.stdout().lines().forEach(lines::add);
        return lines;
    }
}
