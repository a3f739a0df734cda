package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * KFD nodes tied to their GPUs on kernels that write no PCI domain, the
 * nodes that tie to no GPU or to several, and the partitions a GPU should
 * have as far as the host tells: every problem named, none made up.
 */
@Tag("host")
class TiesAndCountsTest {
    /** One GPU without partitions, and KFD nodes as LINES give them. */
    private static String gpus(String... lines) {
        return """
                pci 0000:19:00.0 driver=amdgpu vendor=0x1002 device=0x740f numa_node=0
                drm 0000:19:00.0 card0 renderD128
                kfd 510
                kfdcpu 0
                """ + String.join("\n", lines) + "\n";
    }

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static void host(String name, String... changes) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host")));
        if (changes.length > 0) {
            SimulatedHost.add(String.join("\n", changes) + "\n");
        }
    }

    @Test
    void aNodeWithoutADomainIsTiedAsDomainZero() {
        SimulatedHost.apply(gpus("kfdgpu 1 pci=0000:19:00.0 render=128 cpu=0 memory=68719476736 domain=none"));
        HostTopology topology = HostTopology.examine();
        ComputeDevice device = topology.computeDevices().get(0);
        assertEquals(1, device.kfdNode().getAsInt());
        assertEquals(68719476736L, device.memoryBytes().getAsLong());
        assertEquals(List.of(), topology.diagnosis().problems());
    }

    /** Host, the causes found (with the GPU each concerns), and what the first one says. */
    static Stream<Arguments> untied() {
        return Stream.of(
                // The same bus, device and function in two domains: a node without a domain is either's.
                Arguments.of(gpus("pci 0001:19:00.0 driver=amdgpu vendor=0x1002 device=0x740f numa_node=0",
                        "drm 0001:19:00.0 card1 renderD129",
                        "kfdgpu 1 pci=0000:19:00.0 render=128 cpu=0 domain=none",
                        "kfdgpu 2 pci=0001:19:00.0 render=129 cpu=0 domain=none"),
                        List.of("KFD_NODE_UNTIED -", "KFD_NODE_UNTIED -", "KFD_NODE_UNTIED 0000:19:00.0",
                                "KFD_NODE_UNTIED 0001:19:00.0"),
                        "KFD node 1 gives no PCI domain (kernels from before KFD reported domains write none), and"
                                + " GPUs 0000:19:00.0 and 0001:19:00.0 have its bus, device and function in different"
                                + " domains: it is tied to neither"),
                // A node whose GPU the driver does not have, and so a GPU without a node.
                Arguments.of(gpus("kfdgpu 1 pci=0000:20:00.0 render=128 cpu=0"),
                        List.of("KFD_NODE_UNTIED -", "KFD_NODE_UNTIED 0000:19:00.0"),
                        "KFD node 1 is a compute device's at 0000:20:00.0, but no GPU of the driver is there: it is"
                                + " tied to no GPU"),
                // A node of another domain than the GPU's, which gives its domain.
                Arguments.of(gpus("kfdgpu 1 pci=0001:19:00.0 render=128 cpu=0"),
                        List.of("KFD_NODE_UNTIED -", "KFD_NODE_UNTIED 0000:19:00.0"),
                        "KFD node 1 is a compute device's at 0001:19:00.0, but no GPU of the driver is there"));
    }

    @ParameterizedTest
    @MethodSource("untied")
    void aNodeThatTiesToNoOneGpuIsNamed(String description, List<String> causes, String says) {
        SimulatedHost.apply(description);
        HostTopology topology = HostTopology.examine();
        List<HostDiagnosis.Problem> problems = topology.diagnosis().problems();
        assertEquals(causes, problems.stream().map(p -> p.cause() + " " + (p.gpu() == null ? "-" : p.gpu()))
                .toList(), problems.toString());
        assertTrue(problems.get(0).sentence().startsWith(says), problems.get(0).sentence());
        // The GPUs are still handed out: what KFD tells is memory and links, not their nodes.
        assertTrue(topology.computeDevices().stream().allMatch(ComputeDevice::granted));
        assertTrue(topology.computeDevices().stream().allMatch(d -> d.kfdNode().isEmpty()));
    }

    @Test
    void anIdlePartitionWithoutNodesIsNoMissingOne() throws Exception {
        // The second GPU's last partition device got no minors: in SPX it is idle anyway.
        host("mi300x-spx", "remove /sys/devices/platform/amdgpu_xcp_13/drm", "remove /sys/class/drm/card15",
                "remove /sys/class/drm/renderD143", "remove /dev/dri/card15", "remove /dev/dri/renderD143");
        HostTopology topology = HostTopology.examine();
        assertEquals(List.of(), topology.diagnosis().problems());
        String text = HostReport.text(topology);
        assertTrue(text.contains("partition device amdgpu_xcp_13: idle, and no DRM nodes: the kernel ran out of"
                + " DRM minors, but every GPU has all the partitions of its mode; no compute device"), text);
        assertTrue(HostReport.json(topology).contains("\"reason\": \"idle_no_nodes\""));
    }

    @Test
    void aPartitionWithoutNodesOfACpxGpuIsAMissingOne() throws Exception {
        // In CPX a device without nodes may be a partition of the current mode, as here the last one is.
        host("mixed-partitions", "remove /sys/devices/platform/amdgpu_xcp_13/drm", "remove /sys/class/drm/card15",
                "remove /sys/class/drm/renderD143", "remove /dev/dri/card15", "remove /dev/dri/renderD143",
                "remove /sys/devices/virtual/kfd/kfd/topology/nodes/9");
        List<String> causes = HostTopology.examine().diagnosis().problems().stream().map(p -> p.cause().name())
                .toList();
        assertEquals(List.of("PARTITION_MISSING", "PARTITION_MISSING"), causes);
    }

    /** Changes to a host of one CPX GPU that lost its last partition, and what names it. */
    static Stream<Arguments> counts() {
        String lost = "remove /sys/devices/virtual/kfd/kfd/topology/nodes/8";
        String noTotal = "remove /sys/devices/pci0000:05/0000:05:00.0/mem_info_vram_total";
        return Stream.of(
                Arguments.of("mi300x-cpx-old-names", List.of(lost), "PARTITION_MISSING",
                        "GPU 0000:05:00.0 is in CPX mode with 7 compute partitions, where its memory"
                                + " (mem_info_vram_total, 206158430208 bytes) is 8 times a partition's (25769803776"
                                + " bytes): the missing ones have no KFD node"),
                Arguments.of("mi300x-cpx-old-names", List.of(lost, noTotal), "PARTITION_COUNT_UNKNOWN",
                        "GPU 0000:05:00.0 is in CPX mode with 7 compute partitions, but the host does not tell how"
                                + " many that mode gives it"),
                // A GPU of the same PCI ID in SPX tells its XCDs.
                Arguments.of("mixed-partitions", List.of("remove /sys/devices/virtual/kfd/kfd/topology/nodes/9",
                        "remove /sys/devices/pci0000:05/0000:05:00.0/mem_info_vram_total"), "PARTITION_MISSING",
                        "GPU 0000:05:00.0 is in CPX mode with 7 compute partitions, where GPU 0000:26:00.0 of its PCI"
                                + " ID, in SPX mode, has 8 XCDs, 1 to a partition here, so it gives 8: the missing"
                                + " ones have no KFD node"));
    }

    @ParameterizedTest
    @MethodSource("counts")
    void aCpxGpuMissingAPartitionIsNamedWhenTheHostTells(String name, List<String> changes, String cause,
            String says) throws Exception {
        host(name, changes.toArray(String[]::new));
        List<HostDiagnosis.Problem> problems = HostTopology.examine().diagnosis().problems();
        assertEquals(List.of(cause), problems.stream().map(p -> p.cause().name()).toList(), problems.toString());
        assertEquals("0000:05:00.0", problems.get(0).gpu());
        assertTrue(problems.get(0).sentence().startsWith(says), problems.get(0).sentence());
    }
}
