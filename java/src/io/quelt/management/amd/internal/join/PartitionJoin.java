package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.ComputeId;
import io.quelt.management.amd.internal.model.ComputeMode;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.PartitionDevice;
import io.quelt.management.amd.internal.model.PciAddress;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.PartitionReader;
import io.quelt.management.amd.internal.read.Paths;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.Set;
import java.util.TreeMap;
import java.util.function.Function;

/**
 * The one join of what the readers found: a KFD node is tied to its GPU by
 * its domain, bus and device, its partition number is in the function bits
 * of its {@code location_id}, and it is tied to its partition device by its
 * render minor. The result is the compute devices, each granted or refused
 * once, the partition devices that are none, and the findings.
 */
final class PartitionJoin {
    /** How many partition devices the driver makes for each partition-capable GPU: partitions 1 to 7. */
    static final int PARTITION_DEVICES = 7;

    private final Diagnosis diagnosis;
    private final PartitionReader.Partitions partitions;
    private final KfdReader.Topology topology;
    private final Function<String, Node> dri;
    private final NodeChecks checks;
    private final List<Finding> findings = new ArrayList<>();
    private final List<Compute> devices = new ArrayList<>();
    private final List<List<Integer>> gpuDevices = new ArrayList<>();
    private final List<Apart> apart = new ArrayList<>();
    /** Each GPU's KFD nodes, by partition number. */
    private List<TreeMap<Integer, KfdNode>> tied;

    private PartitionJoin(Diagnosis diagnosis, PartitionReader.Partitions partitions, KfdReader.Topology topology,
            Function<String, Node> dri, NodeChecks checks) {
        this.diagnosis = diagnosis;
        this.partitions = partitions;
        this.topology = topology;
        this.dri = dri;
        this.checks = checks;
        this.findings.addAll(diagnosis.findings());
    }

    /**
     * The compute devices of {@code diagnosis}'s GPUs, the partition devices
     * tied to them, and what that found.
     *
     * @param dri the node of a name under {@code /dev/dri}
     * @param checks the checks the GPUs' nodes went through, whose owners the partitions' nodes join
     */
    static Joined join(Diagnosis diagnosis, PartitionReader.Partitions partitions, KfdReader.Topology topology,
            Function<String, Node> dri, NodeChecks checks) {
        return new PartitionJoin(diagnosis, partitions, topology, dri, checks).join();
    }

    /**
     * What the join gives.
     *
     * @param diagnosis the diagnosis, with the join's findings after its own
     * @param gpuDevices each GPU's compute devices' indices
     * @param devices the compute devices
     * @param apart the partition devices that are none
     * @param cpuNodes the KFD topology's CPU nodes
     */
    record Joined(Diagnosis diagnosis, List<List<Integer>> gpuDevices, List<Compute> devices, List<Apart> apart,
            Set<Integer> cpuNodes) {}

    private Joined join() {
        List<Gpu> all = diagnosis.gpus();
        tied = tie(all);
        Map<Long, PartitionDevice> byRender = new HashMap<>();
        for (PartitionDevice device : partitions.devices()) {
            if (device.hasNodes() && device.kernels().containsKey(Role.RENDER)) {
                byRender.putIfAbsent(device.kernels().get(Role.RENDER).minor(), device);
            }
        }
        Set<String> used = new HashSet<>();
        for (int i = 0; i < all.size(); i++) {
            Gpu gpu = all.get(i);
            boolean capable = gpu.modes().partitionCapable();
            List<Integer> indices = new ArrayList<>();
            indices.add(devices.size());
            devices.add(device(i, gpu, capable ? OptionalInt.of(0) : OptionalInt.empty(), Optional.empty(),
                    gpu.nodes(), Optional.ofNullable(tied.get(i).get(0))));
            if (capable) {
                for (Map.Entry<Integer, KfdNode> entry : tied.get(i).tailMap(1).entrySet()) {
                    Compute device = partition(i, gpu, entry.getKey(), entry.getValue(), byRender, used);
                    if (device != null) {
                        indices.add(device.index());
                        devices.add(device);
                    }
                }
                checkCount(gpu, Math.max(1, tied.get(i).size()));
            }
            gpuDevices.add(List.copyOf(indices));
        }
        apart(used);
        unreadable();
        Set<Integer> cpus = new HashSet<>();
        for (KfdNode node : topology.nodes()) {
            if (!node.gpu()) {
                cpus.add(node.id());
            }
        }
        Diagnosis joined = new Diagnosis(diagnosis.version(), diagnosis.uid(), diagnosis.moduleLoaded(),
                diagnosis.driverDirectory(), diagnosis.entriesWithoutDrm(), diagnosis.gpus(), diagnosis.kfd(),
                diagnosis.natives(), diagnosis.paired(), findings);
        return new Joined(joined, gpuDevices, devices, apart, cpus);
    }

    /** A compute device, its grant decided from what has been found so far. */
    private Compute device(int gpuIndex, Gpu gpu, OptionalInt partition, Optional<String> partitionDevice,
            Map<Role, Node> nodes, Optional<KfdNode> kfd) {
        String subject = partitionDevice.isPresent() ? ComputeId.partitionName(gpu.pci(), partition.getAsInt())
                : gpu.pci();
        Grant grant = Grants.decide(diagnosis, gpuIndex, partitionDevice.isPresent(), subject, nodes, findings);
        return new Compute(devices.size(), gpuIndex, gpu.pci(), partition, partitionDevice, nodes, kfd,
                gpu.numaNode(), grant);
    }

    /** The partition devices that are no compute device, and the driver's count of them. */
    private void apart(Set<String> used) {
        // Idle only where the whole topology was read and holds no node for it.
        boolean whole = topology.present() && topology.unreadable().isEmpty();
        for (PartitionDevice device : partitions.devices()) {
            if (used.contains(device.name())) {
                continue;
            }
            if (!device.hasNodes()) {
                apart.add(new Apart(device, Apart.Reason.NO_NODES));
                findings.add(new Finding.NoNodes(Paths.PLATFORM + "/" + device.name(), device.name(), false));
            } else {
                apart.add(new Apart(device, whole ? Apart.Reason.IDLE : Apart.Reason.UNKNOWN));
            }
        }
        // The driver makes 7 partition devices for every partition-capable GPU, in every mode.
        long capable = diagnosis.gpus().stream().filter(gpu -> gpu.modes().partitionCapable()).count();
        if (partitions.unreadable().isEmpty() && partitions.devices().size() < PARTITION_DEVICES * capable) {
            findings.add(new Finding.TooFewPartitionDevices(Paths.PLATFORM + "/", partitions.devices().size(), capable,
                    PARTITION_DEVICES));
        }
    }

    /** Each GPU's KFD nodes, by partition number: the GPU nodes whose domain, bus and device are its. */
    private List<TreeMap<Integer, KfdNode>> tie(List<Gpu> all) {
        List<TreeMap<Integer, KfdNode>> byGpu = new ArrayList<>();
        Map<String, Integer> byDevice = new HashMap<>();
        for (int i = 0; i < all.size(); i++) {
            byGpu.add(new TreeMap<>());
            PciAddress address = PciAddress.parse(all.get(i).pci());
            if (address != null) {
                byDevice.putIfAbsent(deviceKey(address), i);
            }
        }
        for (KfdNode node : topology.nodes()) {
            PciAddress location = node.gpu() ? node.location() : null;
            Integer gpu = location == null ? null : byDevice.get(deviceKey(location));
            if (gpu == null) {
                continue; // a CPU node, or a device of another driver
            }
            int partition = location.function() - PciAddress.parse(all.get(gpu).pci()).function();
            if (partition >= 0) {
                byGpu.get(gpu).putIfAbsent(partition, node);
            }
        }
        return byGpu;
    }

    private static String deviceKey(PciAddress address) {
        return address.domain() + ":" + address.bus() + ":" + address.device();
    }

    /** Partition {@code k} of {@code gpu}, whose KFD node is {@code node}; null when it is no compute device. */
    private Compute partition(int gpuIndex, Gpu gpu, int k, KfdNode node, Map<Long, PartitionDevice> byRender,
            Set<String> used) {
        PartitionDevice device = node.renderMinor().isPresent() ? byRender.get(node.renderMinor().getAsLong())
                : null;
        if (device == null) {
            findings.add(new Finding.Untied(Paths.KFD_NODES + "/" + node.id(), node.id(), gpu.pci(), k,
                    node.renderMinor().orElse(-1)));
            return null;
        }
        used.add(device.name());
        Map<Role, Node> nodes = new EnumMap<>(Role.class);
        for (Role role : Role.values()) {
            nodes.put(role, dri.apply(device.entry(role)));
        }
        for (Role role : new Role[] {Role.RENDER, Role.CARD}) {
            Node missing = nodes.get(role);
            if (!missing.present()) {
                apart.add(new Apart(device, Apart.Reason.NODE_MISSING));
                findings.add(new Finding.PartitionNodeMissing(missing.path(), gpu.pci(), k, node.id()));
                return null;
            }
        }
        if (diagnosis.paired()) {
            // On a host that changed, nothing is handed out: no check is worth a finding.
            String name = ComputeId.partitionName(gpu.pci(), k);
            for (Role role : Role.values()) {
                checks.partition(name, role, nodes.get(role), device.kernels().get(role));
            }
            findings.addAll(checks.take());
        }
        return device(gpuIndex, gpu, OptionalInt.of(k), Optional.of(device.name()), nodes, Optional.of(node));
    }

    /** A finding when {@code gpu} has fewer compute partitions than its mode gives. */
    private void checkCount(Gpu gpu, int count) {
        String mode = gpu.modes().compute().orElseThrow();
        int expected = ComputeMode.partitions(mode);
        if (expected == 1) {
            return;
        }
        if (!topology.present() || topology.nodes().isEmpty()) {
            findings.add(new Finding.NoTopology(Paths.KFD_NODES + "/", gpu.pci(), mode, topology.present()));
        } else if (expected > count) {
            findings.add(new Finding.FewerThanMode(gpu.directory(), gpu.pci(), mode, expected, count));
        } else if (expected == 0 && count < maxLike(gpu, mode)) {
            findings.add(new Finding.FewerThanLike(gpu.directory(), gpu.pci(), mode, count, maxLike(gpu, mode)));
        }
    }

    /** The most partitions with a KFD node that a GPU of {@code gpu}'s PCI ID in {@code mode} has. */
    private int maxLike(Gpu gpu, String mode) {
        int most = 0;
        List<Gpu> all = diagnosis.gpus();
        for (int i = 0; i < all.size(); i++) {
            Gpu other = all.get(i);
            if (Objects.equals(other.vendor(), gpu.vendor()) && Objects.equals(other.device(), gpu.device())
                    && other.modes().compute().filter(mode::equals).isPresent()) {
                most = Math.max(most, tied.get(i).size());
            }
        }
        return most;
    }

    /** One finding for what of the KFD topology and the partition devices cannot be read. */
    private void unreadable() {
        List<String> paths = new ArrayList<>(topology.unreadable());
        paths.addAll(partitions.unreadable());
        if (!paths.isEmpty()) {
            findings.add(new Finding.TopologyUnreadable(paths));
        }
    }
}
