package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.HostDiagnosis.Node;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.function.Function;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The readers and the join on a captured tree, through the readers' root
 * path, without root: both spellings of the partition devices, minors of
 * 192 and up, a partition without DRM nodes, a partition without a KFD
 * node, and a KFD file that cannot be read.
 */
class PartitionTreeTest {
    private static final String GPU = "0000:05:00.0";

    @TempDir
    Path root;

    private void file(String path, String text) throws IOException {
        Path file = root.resolve(path);
        Files.createDirectories(file.getParent());
        Files.writeString(file, text);
    }

    private void kfdNode(int id, long gpuId, String properties) throws IOException {
        String dir = KfdReader.NODES + "/" + id;
        file(dir + "/gpu_id", gpuId + "\n");
        file(dir + "/properties", properties);
        file(dir + "/mem_banks/0/properties", "heap_type 1\nsize_in_bytes 25769803776\nflags 0\n");
    }

    /** A GPU node's properties, as KFD writes them, for location 05:00.PARTITION. */
    private static String gpuProperties(int partition, int render) {
        return "cpu_cores_count 0\nsimd_count 152\nlocation_id " + (1280 + partition) + "\ndomain 0\n"
                + "drm_render_minor " + render + "\nhive_id 0\nunique_id 5520867210176978272\nnum_xcc 1\n";
    }

    private static Node node(String name, long minor) {
        return new Node("/dev/dri/" + name, true, true, "character device", new DeviceNumber(226, minor), 0600, 0, 0);
    }

    @Test
    void theJoinTiesPartitionsByRenderMinorAndLocation() throws IOException {
        // Partition 1 under the older name, partition 2 under the newer one in the extended range.
        file(PartitionReader.PLATFORM + "/amdgpu_xcp.0/drm/card1/dev", "226:1\n");
        file(PartitionReader.PLATFORM + "/amdgpu_xcp.0/drm/renderD129/dev", "226:129\n");
        Files.createDirectories(root.resolve(PartitionReader.PLATFORM + "/amdgpu_xcp.1/power"));
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_2/drm/card192/dev", "226:192\n");
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_2/drm/renderD193/dev", "226:193\n");
        Files.createDirectories(root.resolve(PartitionReader.PLATFORM + "/serial8250"));
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_3/drm/card3/dev", "226:3\n");
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_3/drm/renderD131/dev", "226:131\n");
        kfdNode(0, 0, "cpu_cores_count 96\nsimd_count 0\nlocation_id 0\ndomain 0\ndrm_render_minor 0\n");
        kfdNode(1, 4099, gpuProperties(0, 128));
        kfdNode(2, 44602, gpuProperties(1, 129));
        kfdNode(3, 19569, gpuProperties(2, 193));
        // Node 4 (partition 3) cannot be read: its properties are no file.
        Files.createDirectories(root.resolve(KfdReader.NODES + "/4/properties"));
        file(KfdReader.NODES + "/4/gpu_id", "7\n");

        PartitionReader.Partitions partitions = PartitionReader.read(root);
        assertEquals(List.of("amdgpu_xcp.0", "amdgpu_xcp.1", "amdgpu_xcp_2", "amdgpu_xcp_3"),
                partitions.devices().stream().map(PartitionReader.PartitionDevice::name).toList());
        assertEquals(new DeviceNumber(226, 193), partitions.devices().get(2).renderNumber());
        KfdReader.Topology topology = KfdReader.read(root);
        assertEquals(List.of(0, 1, 2, 3), topology.nodes().stream().map(KfdReader.KfdNode::id).toList());
        assertEquals(List.of(root.resolve(KfdReader.NODES + "/4/properties").toString()), topology.unreadable());
        assertEquals(25769803776L, topology.nodes().get(2).memoryBytes());

        Node card = node("card0", 0);
        Node render = node("renderD128", 128);
        HostDiagnosis.Gpu gpu = new HostDiagnosis.Gpu(GPU, HostDiagnosis.DRIVER + "/" + GPU + "/drm", List.of("card0"),
                List.of("renderD128"), card, render, 0, "0x1002", "0x74a1", true);
        Node kfd = new Node("/dev/kfd", true, true, "character device", new DeviceNumber(510, 0), 0600, 0, 0);
        HostDiagnosis.Natives natives = new HostDiagnosis.Natives(true, 1, "510:0 ", "226:0&226:128 ", null, 0, null);
        HostDiagnosis diagnosis = new HostDiagnosis("test", 0, true, true, List.of(), List.of(gpu), kfd, natives, true,
                List.of());
        Function<String, Node> dri = name -> node(name, Long.parseLong(name.replaceAll("[^0-9]", "")));
        HostTopology joined = ComputeJoin.join(diagnosis, List.of(new HostReader.Modes("CPX", "NPS4", "4c9e")),
                partitions, topology, dri);

        List<ComputeDevice> devices = joined.computeDevices();
        assertEquals(List.of(0, 1, 2), devices.stream().map(d -> d.partition().getAsInt()).toList());
        assertEquals(List.of("/dev/dri/renderD128", "/dev/dri/renderD129", "/dev/dri/renderD193"),
                devices.stream().map(d -> d.render().path()).toList());
        assertEquals("amdgpu_xcp.0", devices.get(1).partitionDevice().get());
        assertEquals("/dev/dri/card192", devices.get(2).card().path());
        assertEquals(44602, devices.get(1).gpuId().getAsLong());
        assertTrue(devices.stream().allMatch(ComputeDevice::granted), devices.toString());
        // Partition 3's KFD node could not be read, so its device is not told apart from an idle one.
        assertEquals(List.of("amdgpu_xcp.1 NO_NODES", "amdgpu_xcp_3 UNKNOWN"), joined.apart().stream()
                .map(a -> a.device().name() + " " + a.reason()).toList());
        // amdgpu_xcp.1 without nodes, and 4 partition devices where the driver makes 7.
        assertEquals(List.of(HostDiagnosis.Cause.PARTITION_MISSING, HostDiagnosis.Cause.PARTITION_MISSING,
                HostDiagnosis.Cause.UNREADABLE),
                joined.diagnosis().problems().stream().map(HostDiagnosis.Problem::cause).toList());
    }

    @Test
    void aKfdNodeWhoseRenderNodeIsNotUnderDevDriIsNoComputeDevice() throws IOException {
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_0/drm/card1/dev", "226:1\n");
        file(PartitionReader.PLATFORM + "/amdgpu_xcp_0/drm/renderD129/dev", "226:129\n");
        kfdNode(1, 4099, gpuProperties(0, 128));
        kfdNode(2, 44602, gpuProperties(1, 129));
        // KFD names a render minor that no partition device has.
        kfdNode(3, 19569, gpuProperties(2, 140));
        Node card = node("card0", 0);
        Node render = node("renderD128", 128);
        HostDiagnosis.Gpu gpu = new HostDiagnosis.Gpu(GPU, "drm", List.of("card0"), List.of("renderD128"), card,
                render, null, "0x1002", "0x74a1", true);
        HostDiagnosis diagnosis = new HostDiagnosis("test", 0, true, true, List.of(), List.of(gpu),
                new Node("/dev/kfd", false, false, null, null, -1, -1, -1),
                new HostDiagnosis.Natives(false, 1, "", "226:0&226:128 ", null, 0, null), true, List.of());
        Function<String, Node> dri = name -> name.equals("renderD129")
                ? new Node("/dev/dri/renderD129", false, false, null, null, -1, -1, -1)
                : node(name, Long.parseLong(name.replaceAll("[^0-9]", "")));
        HostTopology joined = ComputeJoin.join(diagnosis, List.of(new HostReader.Modes("CPX", null, null)),
                PartitionReader.read(root), KfdReader.read(root), dri);
        assertEquals(1, joined.computeDevices().size());
        assertEquals(List.of(HostDiagnosis.Cause.NODE_MISSING, HostDiagnosis.Cause.PARTITION_UNTIED,
                HostDiagnosis.Cause.PARTITION_MISSING),
                joined.diagnosis().problems().stream().map(HostDiagnosis.Problem::cause).toList());
        assertEquals(java.util.Arrays.asList("0000:05:00.0-p1", "0000:05:00.0-p2", null),
                joined.diagnosis().problems().stream().map(HostDiagnosis.Problem::gpu).toList());
    }
}
