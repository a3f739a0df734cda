package io.quelt.management.amd.internal.join;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.model.BuildInfo;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.FileType;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Kind;
import io.quelt.management.amd.internal.model.Modes;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.PartitionDevice;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.PartitionReader;
import io.quelt.management.amd.internal.files.Paths;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;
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
        Path file = new HostRoot(root).path(path);
        Files.createDirectories(file.getParent());
        Files.writeString(file, text);
    }

    private void kfdNode(int id, long gpuId, String properties) throws IOException {
        String dir = Paths.KFD_NODES + "/" + id;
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
        return new Node("/dev/dri/" + name, new Node.Present(FileType.CHARACTER_DEVICE.mode() | 0600,
                Optional.of(new DevNumber(226, minor)), 0, 0, Optional.empty()));
    }

    private static Node missing(String name) {
        return new Node("/dev/dri/" + name, new Node.Missing());
    }

    /** A diagnosis of GPU 0000:05:00.0 alone, listed, with its card0 and renderD128, in {@code modes}. */
    private static Diagnosis diagnosis(Modes modes, Optional<Integer> numaNode) {
        Gpu gpu = new Gpu(GPU, Paths.DRIVER + "/" + GPU + "/drm", Map.of(Role.CARD, List.of("card0"), Role.RENDER,
                List.of("renderD128")), Map.of(Role.CARD, node("card0", 0), Role.RENDER, node("renderD128", 128)),
                Map.of(), numaNode, Optional.of("0x1002"), Optional.of("0x74a1"), Optional.empty(), modes, OptionalLong.empty(), true);
        NativeAnswers natives = new NativeAnswers(false, Optional.of(1), "", Optional.of("226:0&226:128 "),
                Optional.empty(), 0, Optional.empty());
        return new Diagnosis(BuildInfo.VERSION, 0, true, true, List.of(), List.of(gpu), missing("kfd"), natives, true,
                List.of());
    }

    /** The join of {@code diagnosis} with what the readers find below the root. */
    private Host join(Diagnosis diagnosis, Function<String, Node> dri) {
        HostRoot host = new HostRoot(root);
        return new Host(PartitionJoin.join(diagnosis, PartitionReader.read(host), KfdReader.read(host), dri,
                new NodeChecks()), host);
    }

    @Test
    void theJoinTiesPartitionsByRenderMinorAndLocation() throws IOException {
        // Partition 1 under the older name, partition 2 under the newer one in the extended range.
        file(Paths.PLATFORM + "/amdgpu_xcp.0/drm/card1/dev", "226:1\n");
        file(Paths.PLATFORM + "/amdgpu_xcp.0/drm/renderD129/dev", "226:129\n");
        Files.createDirectories(new HostRoot(root).path(Paths.PLATFORM + "/amdgpu_xcp.1/power"));
        file(Paths.PLATFORM + "/amdgpu_xcp_2/drm/card192/dev", "226:192\n");
        file(Paths.PLATFORM + "/amdgpu_xcp_2/drm/renderD193/dev", "226:193\n");
        Files.createDirectories(new HostRoot(root).path(Paths.PLATFORM + "/serial8250"));
        file(Paths.PLATFORM + "/amdgpu_xcp_3/drm/card3/dev", "226:3\n");
        file(Paths.PLATFORM + "/amdgpu_xcp_3/drm/renderD131/dev", "226:131\n");
        kfdNode(0, 0, "cpu_cores_count 96\nsimd_count 0\nlocation_id 0\ndomain 0\ndrm_render_minor 0\n");
        kfdNode(1, 4099, gpuProperties(0, 128));
        kfdNode(2, 44602, gpuProperties(1, 129));
        kfdNode(3, 19569, gpuProperties(2, 193));
        // Node 4 (partition 3) cannot be read: its properties are no file.
        Files.createDirectories(new HostRoot(root).path(Paths.KFD_NODES + "/4/properties"));
        file(Paths.KFD_NODES + "/4/gpu_id", "7\n");

        HostRoot host = new HostRoot(root);
        PartitionReader.Partitions partitions = PartitionReader.read(host);
        assertEquals(List.of("amdgpu_xcp.0", "amdgpu_xcp.1", "amdgpu_xcp_2", "amdgpu_xcp_3"),
                partitions.devices().stream().map(PartitionDevice::name).toList());
        assertEquals(new DevNumber(226, 193), partitions.devices().get(2).kernels().get(Role.RENDER));
        KfdReader.Topology topology = KfdReader.read(host);
        assertEquals(List.of(0, 1, 2, 3), topology.nodes().stream().map(KfdNode::id).toList());
        // Named as the host names it, below its root.
        assertEquals(List.of(Paths.KFD_NODES + "/4/properties"), topology.unreadable());
        assertEquals(25769803776L, topology.nodes().get(2).memoryBytes().getAsLong());

        Function<String, Node> dri = name -> node(name, Long.parseLong(name.replaceAll("[^0-9]", "")));
        Host joined = join(diagnosis(new Modes(Optional.of("CPX"), Optional.of("NPS4"), Optional.of("4c9e")),
                Optional.of(0)), dri);

        List<Compute> devices = joined.devices();
        assertEquals(List.of(0, 1, 2), devices.stream().map(d -> d.partition().getAsInt()).toList());
        assertEquals(List.of("/dev/dri/renderD128", "/dev/dri/renderD129", "/dev/dri/renderD193"),
                devices.stream().map(d -> d.node(Role.RENDER).get().path()).toList());
        assertEquals("amdgpu_xcp.0", devices.get(1).partitionDevice().get());
        assertEquals("/dev/dri/card192", devices.get(2).node(Role.CARD).get().path());
        assertEquals(44602, devices.get(1).kfd().get().gpuId().getAsLong());
        assertTrue(devices.stream().allMatch(Compute::granted), devices.toString());
        // Partition 3's KFD node could not be read, so its device is not told apart from an idle one.
        assertEquals(List.of("amdgpu_xcp.1 NO_NODES", "amdgpu_xcp_3 UNKNOWN"), joined.apart().stream()
                .map(a -> a.device().name() + " " + a.reason()).toList());
        // Nothing tells how many partitions CPX gives this GPU alone; amdgpu_xcp.1 without nodes, and 4
        // partition devices where the driver makes 7.
        assertEquals(List.of(Kind.PARTITION_COUNT_UNKNOWN, Kind.PARTITION_MISSING, Kind.PARTITION_MISSING,
                Kind.UNREADABLE),
                joined.diagnosis().findings().stream().map(Finding::kind).toList());
    }

    @Test
    void aKfdNodeWhoseRenderNodeIsNotUnderDevDriIsNoComputeDevice() throws IOException {
        file(Paths.PLATFORM + "/amdgpu_xcp_0/drm/card1/dev", "226:1\n");
        file(Paths.PLATFORM + "/amdgpu_xcp_0/drm/renderD129/dev", "226:129\n");
        kfdNode(1, 4099, gpuProperties(0, 128));
        kfdNode(2, 44602, gpuProperties(1, 129));
        // KFD names a render minor that no partition device has.
        kfdNode(3, 19569, gpuProperties(2, 140));
        Function<String, Node> dri = name -> name.equals("renderD129") ? missing(name)
                : node(name, Long.parseLong(name.replaceAll("[^0-9]", "")));
        Host joined = join(diagnosis(new Modes(Optional.of("CPX"), Optional.empty(), Optional.empty()),
                Optional.empty()), dri);
        assertEquals(1, joined.devices().size());
        assertEquals(List.of(Kind.NODE_MISSING, Kind.PARTITION_UNTIED, Kind.PARTITION_COUNT_UNKNOWN,
                Kind.PARTITION_MISSING), joined.diagnosis().findings().stream().map(Finding::kind).toList());
        assertEquals(java.util.Arrays.asList("0000:05:00.0-p1", "0000:05:00.0-p2", GPU, null),
                joined.diagnosis().findings().stream().map(f -> f.subject().orElse(null)).toList());
    }

    @Test
    void aNodesMemoryBanksAreThoseItsCountNames() throws IOException {
        String bank = "heap_type 1\nsize_in_bytes 1024\nflags 0\n";
        // Node 1 counts two banks, both there; node 2 counts two, of which one is missing; node 3 counts
        // none, so its listed bank is not read; node 4 gives no count, so its banks are listed.
        kfdNode(1, 4099, gpuProperties(0, 128) + "mem_banks_count 2\n");
        file(Paths.KFD_NODES + "/1/mem_banks/1/properties", bank);
        kfdNode(2, 44602, gpuProperties(1, 129) + "mem_banks_count 2\n");
        kfdNode(3, 19569, gpuProperties(2, 130) + "mem_banks_count 0\n");
        kfdNode(4, 7, gpuProperties(3, 131));
        file(Paths.KFD_NODES + "/4/mem_banks/1/properties", bank);

        KfdReader.Topology topology = KfdReader.read(new HostRoot(root));
        assertEquals(List.of(OptionalLong.of(25769803776L + 1024), OptionalLong.of(25769803776L),
                OptionalLong.empty(), OptionalLong.of(25769803776L + 1024)),
                topology.nodes().stream().map(KfdNode::memoryBytes).toList());
        assertEquals(List.of(Paths.KFD_NODES + "/2/mem_banks/1/properties"), topology.unreadable());
        // The count is how the banks are found, not a property the node is judged by.
        assertTrue(topology.nodes().get(0).property("mem_banks_count").isEmpty());
    }
}
