package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Partitioned GPUs on hosts laid out as the kernel lays them out: every
 * compute device found, tied to its GPU and numbered, idle and missing
 * partitions named apart, and the natives' answers as ever.
 */
@Tag("host")
class PartitionsTest {
    private static final String KFD_NODES = "/sys/class/kfd/kfd/topology/nodes/";
    /** Partition 5's card entry: its number the kernel's, and the same as partition 4's. */
    private static final String XCP_11 = "/sys/devices/platform/amdgpu_xcp_11/drm/card13";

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

    /** Host, compute devices of each GPU, the partition devices apart by reason, and the causes found. */
    static Stream<Arguments> hosts() {
        List<Integer> eight = List.of(8, 8, 8, 8, 8, 8, 8, 8);
        List<Integer> nine = new ArrayList<>(eight);
        nine.add(1);
        return Stream.of(
                Arguments.of("mi300x-cpx", eight, Map.of(), List.of()),
                // The last GPU probed, 0000:65:00.0, lost its last partition.
                Arguments.of("mi300x-cpx-63", List.of(8, 8, 8, 7, 8, 8, 8, 8), Map.of("NO_NODES", 1),
                        List.of("PARTITION_MISSING", "PARTITION_MISSING")),
                Arguments.of("minors-192", nine, Map.of(), List.of()),
                Arguments.of("mi300x-spx", List.of(1, 1), Map.of("IDLE", 14), List.of()),
                Arguments.of("mixed-partitions", List.of(8, 1, 1), Map.of("IDLE", 7), List.of()),
                Arguments.of("mi300x-cpx-old-names", List.of(8), Map.of(), List.of()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("hosts")
    void everyComputeDeviceIsFoundTiedAndNumbered(String name, List<Integer> perGpu, Map<String, Integer> apart,
            List<String> causes) throws Exception {
        host(name);
        HostTopology topology = HostTopology.examine();
        HostDiagnosis diagnosis = topology.diagnosis();
        assertTrue(diagnosis.paired(), name);
        // The natives list each GPU's own PCI device: partition 0.
        assertEquals(perGpu.size(), diagnosis.natives().count(), name);
        assertEquals(causes, diagnosis.problems().stream().map(p -> p.cause().name()).toList(),
                diagnosis.problems().toString());
        assertEquals(perGpu, topology.gpus().stream().map(g -> g.computeDevices().size()).toList(), name);
        Map<String, Integer> reasons = new TreeMap<>();
        topology.apart().forEach(a -> reasons.merge(a.reason().name(), 1, Integer::sum));
        assertEquals(new TreeMap<>(apart), reasons, name);
        List<ComputeDevice> devices = topology.computeDevices();
        int next = 0;
        for (PciGpu gpu : topology.gpus()) {
            int last = -1;
            for (int index : gpu.computeDevices()) {
                ComputeDevice device = devices.get(index);
                String what = name + ": " + device;
                assertEquals(next++, index, what);
                assertEquals(gpu.gpu().pci(), device.gpu(), what);
                assertTrue(device.granted(), what + ": " + device.grant());
                int partition = device.partition().orElse(0);
                assertTrue(partition > last, what);
                last = partition;
                assertEquals(gpu.partitionCapable(), device.partition().isPresent(), what);
                // Its render node is its KFD node's, as the kernel's own files say.
                String properties = Files.readString(Path.of(KFD_NODES + device.kfdNode().getAsInt(), "properties"));
                assertTrue(properties.contains("\ndrm_render_minor " + device.render().number().minor() + "\n"),
                        what);
                if (partition > 0) {
                    String render = device.render().path().substring("/dev/dri/".length());
                    Path owner = Path.of("/sys/class/drm", render).toRealPath().getParent().getParent();
                    assertEquals(device.partitionDevice().get(), owner.getFileName().toString(), what);
                } else {
                    assertEquals(gpu.gpu().render(), device.render(), what);
                }
            }
        }
        assertEquals(devices.size(), next, name);
    }

    @Test
    void theProbeNamesPartitionsInItsJson() throws Exception {
        host("mixed-partitions");
        String json = HostReport.json(HostTopology.examine());
        String read = JsonParser.python(json, """
                d = v["compute_devices"]
                print(len(d), d[5]["gpu"], d[5]["partition"], d[5]["render"]["path"], d[5]["kfd_node"],
                      d[5]["memory_bytes"], d[5]["numa_node"], d[5]["ruled"], d[9]["partition"])
                g = v["gpus"]
                print(g[0]["compute_partition"], g[0]["memory_partition"], g[0]["unique_id"], g[0]["compute_devices"])
                print(g[2]["compute_partition"], g[1]["compute_devices"])
                print(sorted(set(a["reason"] for a in v["partitions_apart"])), len(v["partitions_apart"]))
                """);
        assertEquals("10 0000:05:00.0 5 /dev/dri/renderD141 7 25769803776 0 True None\n"
                + "CPX NPS4 4c9e0f7a12b35d60 [0, 1, 2, 3, 4, 5, 6, 7]\n"
                + "None [8]\n"
                + "['idle'] 7\n", read);
    }

    /** A change of the mixed host, what becomes of compute device 5 (0000:05:00.0-p5), and the cause found. */
    static Stream<Arguments> edges() {
        String node7 = "/sys/devices/virtual/kfd/kfd/topology/nodes/7";
        return Stream.of(
                // Its render node is not under /dev/dri: no compute device, and a problem.
                Arguments.of(new String[] {"remove /dev/dri/renderD141"}, 9, "NODE_MISSING", "NODE_MISSING"),
                // Its KFD node cannot be read, as inside a container: not found, nor is any idle one told; it
                // holds its index, refused, so the devices after it keep theirs.
                Arguments.of(new String[] {"remove " + node7 + "/properties", "dir " + node7 + "/properties"}, 10,
                        "UNREADABLE", "UNKNOWN"),
                // Longer than a page: cut short, it would read as a node without its render minor.
                Arguments.of(new String[] {"remove " + node7 + "/properties", "file " + node7 + "/properties "
                        + "x ".repeat(2100)}, 10, "UNREADABLE", "UNKNOWN"),
                // A node of other numbers than the kernel's: a compute device that no rule gives.
                Arguments.of(new String[] {"remove /dev/dri/card13", "node /dev/dri/card13 226:99"}, 10,
                        "NOT_THE_KERNELS_NODE", null),
                // No kernel's number to confirm it by, and another device's number: refused, never granted.
                Arguments.of(new String[] {"remove " + XCP_11 + "/dev", "remove /dev/dri/card13",
                    "node /dev/dri/card13 226:3"}, 10, "NOT_THE_KERNELS_NODE", null),
                // Another partition's number: the later one is refused.
                Arguments.of(new String[] {"remove /dev/dri/card13", "node /dev/dri/card13 226:12",
                    "remove " + XCP_11 + "/dev", "file " + XCP_11 + "/dev 226:12"}, 10, "SHARED_NODE", null),
                // No KFD topology: the CPX GPU's partitions cannot be told apart.
                Arguments.of(new String[] {"remove /sys/devices/virtual/kfd"}, 3, "NO_KFD_TOPOLOGY", "UNKNOWN"));
    }

    @ParameterizedTest
    @MethodSource("edges")
    void aPartitionThatCannotBeHandedOutIsNamedWithTheReason(String[] change, int count, String cause,
            String apart) throws Exception {
        host("mixed-partitions", change);
        HostTopology topology = HostTopology.examine();
        String what = String.join("; ", change) + ": " + topology.diagnosis().problems();
        assertEquals(count, topology.computeDevices().size(), what);
        assertTrue(topology.diagnosis().problems().stream().anyMatch(p -> p.cause().name().equals(cause)), what);
        // Never the GPU itself: its own device is still handed out.
        assertTrue(topology.computeDevices().get(0).granted(), what);
        assertTrue(topology.diagnosis().grantable(topology.diagnosis().gpus().get(0)), what);
        if (apart != null) {
            assertTrue(topology.apart().stream().anyMatch(a -> a.reason().name().equals(apart)), what);
        }
        if (count == 10) {
            ComputeDevice five = topology.computeDevices().get(5);
            assertFalse(five.granted(), what);
            assertEquals(1, probe("--rules=cgroup", "--gpu=5"), what);
            assertFalse(DeviceRules.cdi(topology, DeviceRules.CDI_KIND).contains("\"0000:05:00.0-p5\""), what);
        }
    }

    @Test
    void aRenderMinorOfAnotherGpusPartitionDeviceIsRefused() throws Exception {
        host("mixed-partitions");
        // Partition 5 of the CPX GPU names renderD129, of amdgpu_xcp_0: the SPX GPU's idle partition 1.
        renderMinor(7, 141, 129);
        HostTopology topology = HostTopology.examine();
        assertEquals(10, topology.computeDevices().size());
        ComputeDevice five = topology.computeDevices().get(5);
        assertFalse(five.granted(), topology.diagnosis().problems().toString());
        assertTrue(topology.diagnosis().problems().stream().anyMatch(p -> p.cause().name().equals("PARTITION_UNTIED")
                && p.sentence().contains("names render minor 129, of amdgpu_xcp_0, which is no partition device of"
                        + " that GPU")), topology.diagnosis().problems().toString());
        String cdi = DeviceRules.cdi(topology, DeviceRules.CDI_KIND);
        assertFalse(cdi.contains("\"0000:05:00.0-p5\"") || cdi.contains("renderD129"), cdi);
        assertEquals(1, probe("--rules=cgroup", "--gpu=5"));
        // The other partitions stand.
        assertTrue(topology.computeDevices().get(4).granted());
    }

    /**
     * A change of the mixed host that leaves one GPU's partitions untold,
     * that GPU's compute devices (all refused), how many there are on the
     * host, and how the problem reads.
     */
    static Stream<Arguments> untold() {
        String cpxMode = "/sys/devices/pci0000:05/0000:05:00.0/current_compute_partition";
        return Stream.of(
                // The CPX GPU's mode gives none: never the whole GPU in place of its 8 partitions.
                Arguments.of(new String[] {"remove " + cpxMode, "fifo " + cpxMode}, List.of(0, 1, 2, 3, 4, 5, 6, 7),
                        10, "compute partition mode cannot be read"),
                Arguments.of(new String[] {"remove " + cpxMode}, List.of(0, 1, 2, 3, 4, 5, 6, 7), 10,
                        "has no compute partition mode"),
                // The SPX GPU with a second KFD node, of its idle partition 1.
                Arguments.of(new String[] {"kfdgpu 11 pci=0000:26:00.0 partition=1 render=129 cpu=0"
                        + " memory=103079215104"}, List.of(8, 9), 11, "is in SPX mode, which gives 1 compute"
                        + " partition, but its KFD nodes show 2"));
    }

    @ParameterizedTest
    @MethodSource("untold")
    void aGpuWhosePartitionsCannotBeToldHandsOutNoneOfIt(String[] change, List<Integer> refused, int count,
            String says) throws Exception {
        host("mixed-partitions", change);
        try {
            untoldIsRefused(String.join("; ", change), refused, count, says);
        } finally {
            // The reader stuck in a FIFO's open returns once a writer comes, and reads it again.
            for (String line : change) {
                if (line.startsWith("fifo ")) {
                    new ProcessBuilder("timeout", "10", "sh", "-c", ": >\"$1\"", "sh", line.substring(5))
                            .inheritIO().start().waitFor();
                }
            }
        }
    }

    @Test
    void aGpusOwnKfdNodeNamingAnotherDevicesRenderMinorHandsOutNoneOfIt() throws Exception {
        host("mixed-partitions");
        // The SPX GPU's own node (KFD node 1) names renderD137: the CPX GPU's partition 1.
        renderMinor(1, 128, 137);
        untoldIsRefused("node 1 names 137", List.of(8), 10, "names render minor 137, but the GPU's render node has"
                + " minor 128");
    }

    private static void untoldIsRefused(String what, List<Integer> refused, int count, String says) {
        HostTopology topology = HostTopology.examine();
        List<ComputeDevice> devices = topology.computeDevices();
        what += ": " + topology.diagnosis().problems();
        assertEquals(count, devices.size(), what);
        for (ComputeDevice device : devices) {
            assertEquals(!refused.contains(device.index()), device.granted(), what + ": " + device);
        }
        assertTrue(topology.diagnosis().problems().stream().anyMatch(p -> p.cause().name()
                .equals("PARTITIONS_INCONSISTENT") && p.sentence().contains(says)), what);
        String gpu = devices.get(refused.get(0)).gpu();
        String cdi = DeviceRules.cdi(topology, DeviceRules.CDI_KIND);
        assertFalse(cdi.contains(gpu), cdi);
        ByteArrayOutputStream gres = new ByteArrayOutputStream();
        Probe.run(new String[] {"--gres"}, new PrintStream(gres, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8));
        for (int index : refused) {
            String render = devices.get(index).render() == null ? null : devices.get(index).render().path();
            assertFalse(render != null && gres.toString(StandardCharsets.UTF_8).contains(render + " "), what
                    + "\n" + gres);
        }
        assertEquals(Probe.PROBLEMS, probe("--strict"), what);
    }

    /**
     * The mixed host on a kernel that ran out of DRM minors for the SPX
     * GPU's idle partition devices: beside a whole CPX GPU, they are idle,
     * no compute partition is missing, and the strict report passes.
     */
    @Test
    void idlePartitionDevicesWithoutNodesBesideACpxGpuAreNoMissingPartition() throws Exception {
        String mixed = Files.readString(Path.of(System.getProperty("queltrocm.hosts"), "mixed-partitions.host"));
        SimulatedHost.apply(mixed.replaceAll("(?m)^drm amdgpu_xcp_[0-6] .*\n", ""));
        HostTopology topology = HostTopology.examine();
        assertEquals(List.of(), topology.diagnosis().problems());
        assertEquals(List.of("IDLE_NO_NODES"), topology.apart().stream().map(a -> a.reason().name()).distinct()
                .toList());
        assertEquals(7, topology.apart().size());
        assertEquals(Probe.SOME_GPU, probe("--strict"));
    }

    /**
     * Two DPX GPUs whose partition 1 each names a partition device of the
     * first GPU's run (the second's an idle one there): a run two GPUs tie
     * into is neither's, so both partitions are refused.
     */
    @Test
    void aRunThatTwoGpusTieIntoIsNeithersOwn() throws Exception {
        String a = "/sys/devices/pci0000:05/0000:05:00.0/current_compute_partition";
        String b = "/sys/devices/pci0000:26/0000:26:00.0/current_compute_partition";
        host("mi300x-spx", "remove " + a, "file " + a + " DPX", "remove " + b, "file " + b + " DPX",
                "kfdgpu 3 pci=0000:05:00.0 partition=1 render=129 cpu=0 memory=103079215104",
                "kfdgpu 4 pci=0000:26:00.0 partition=1 render=130 cpu=0 memory=103079215104");
        HostTopology topology = HostTopology.examine();
        List<ComputeDevice> devices = topology.computeDevices();
        assertEquals(List.of(true, false, true, false), devices.stream().map(ComputeDevice::granted).toList(),
                topology.diagnosis().problems().toString());
        String cdi = DeviceRules.cdi(topology, DeviceRules.CDI_KIND);
        assertFalse(cdi.contains("renderD129") || cdi.contains("renderD130"), cdi);
        assertEquals(1, probe("--rules=cgroup", "--gpu=1"));
        assertEquals(1, probe("--rules=cgroup", "--gpu=3"));
    }

    /** KFD node {@code node}'s render minor {@code from} made {@code to}. */
    private static void renderMinor(int node, long from, long to) throws Exception {
        Path properties = Path.of(KFD_NODES + node, "properties");
        Files.writeString(properties, Files.readString(properties).replace("drm_render_minor " + from + "\n",
                "drm_render_minor " + to + "\n"));
    }

    @Test
    void aDevFileThatNeverAnswersConfirmsNothing() throws Exception {
        // In a JVM of its own: the file its reader is stuck in stays unread for as long as that JVM runs.
        host("mixed-partitions", "remove " + XCP_11 + "/dev", "fifo " + XCP_11 + "/dev");
        ChildJvm.Result rules = ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                "--rules=cgroup", "--gpu=5");
        assertEquals(Probe.NO_GPU, rules.status(), rules.output());
        assertEquals("", rules.stdout(), rules.output());
        assertTrue(rules.output().contains("/dev/dri/card13 (card node of partition 0000:05:00.0-p5): the kernel's"
                + " number of it cannot be read (" + XCP_11 + "/dev is missing or gives none)"), rules.output());
    }

    @Test
    void fewerPartitionDevicesThanTheDriverMakesAreAProblem() throws Exception {
        host("mixed-partitions", "remove /sys/devices/platform/amdgpu_xcp_3");
        HostTopology topology = HostTopology.examine();
        assertEquals(10, topology.computeDevices().size());
        assertEquals(List.of("There are 13 partition devices (amdgpu_xcp_K) for 2 partition-capable GPUs, where the"
                + " driver makes 7 for each: the partitions of the missing ones are no compute devices."),
                topology.diagnosis().problems().stream().map(HostDiagnosis.Problem::sentence).toList());
    }

    @Test
    void aPartitionIsChosenByItsGpuAndNumber() throws Exception {
        host("mixed-partitions");
        HostTopology topology = HostTopology.examine();
        assertEquals(List.of(5, 9), topology.select(new GpuSelection.Chosen(List.of("9", "0000:05:00.0-p5")))
                .stream().map(ComputeDevice::index).toList());
        assertEquals(List.of(0, 1, 2, 3, 4, 5, 6, 7), topology.select(new GpuSelection.Chosen(List.of("05:00.0")))
                .stream().map(ComputeDevice::index).toList());
        // The natives' first GPU is its partition 0; all is every compute device.
        assertEquals(List.of(0), topology.select(new GpuSelection.First(1)).stream().map(ComputeDevice::index)
                .toList());
        assertEquals(10, topology.select(GpuSelection.all()).size());
        IllegalArgumentException none = assertThrows(IllegalArgumentException.class,
                () -> topology.select(new GpuSelection.Chosen(List.of("0000:46:00.0-p0"))));
        assertTrue(none.getMessage().contains("has no partitions"), none.getMessage());
        IllegalArgumentException idle = assertThrows(IllegalArgumentException.class,
                () -> topology.select(new GpuSelection.Chosen(List.of("0000:26:00.0-p1"))));
        assertTrue(idle.getMessage().contains("has no compute partition 1 (it is in SPX mode"), idle.getMessage());
        assertThrows(IllegalArgumentException.class, () -> topology.select(new GpuSelection.Chosen(List.of("10"))));
        // A partition is a usage error on the command line where the GPU has none.
        assertEquals(Probe.USAGE, probe("--rules=oci", "--gpu=0000:46:00.0-p0"));
    }

    private static int probe(String... args) {
        ByteArrayOutputStream sink = new ByteArrayOutputStream();
        PrintStream stream = new PrintStream(sink, true, StandardCharsets.UTF_8);
        return Probe.run(args, stream, stream);
    }

    @Test
    void aFileBesideTheOutputWithTheSameKindIsWarnedOf(@org.junit.jupiter.api.io.TempDir Path scratch)
            throws Exception {
        host("mixed-partitions");
        Files.writeString(scratch.resolve("rocm.yaml"), "cdiVersion: 0.5.0\nkind: amd.com/gpu\ndevices: []\n");
        Path file = scratch.resolve("amd.json");
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int status = Probe.run(new String[] {"--cdi", "--output=" + file}, new PrintStream(new ByteArrayOutputStream()),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        assertEquals(0, status);
        assertTrue(Files.exists(file));
        assertTrue(err.toString(StandardCharsets.UTF_8).contains("queltrocm: warning: " + scratch.resolve("rocm.yaml")
                + " defines devices of kind amd.com/gpu too"), err.toString(StandardCharsets.UTF_8));
    }
}
