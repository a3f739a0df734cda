package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.ComputeId;
import io.quelt.management.amd.internal.model.ComputeMode;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.PartitionDevice;
import io.quelt.management.amd.internal.model.PciAddress;
import io.quelt.management.amd.internal.model.Refusal;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.PartitionReader;
import io.quelt.management.amd.internal.files.Paths;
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
     * @param gpuNodes the KFD topology's compute devices' nodes, in node order
     */
    record Joined(Diagnosis diagnosis, List<List<Integer>> gpuDevices, List<Compute> devices, List<Apart> apart,
            Set<Integer> cpuNodes, List<Integer> gpuNodes) {}

    private Joined join() {
        List<Gpu> all = diagnosis.gpus();
        tied = tie(all);
        Map<Long, PartitionDevice> byRender = new HashMap<>();
        for (PartitionDevice device : partitions.devices()) {
            if (device.hasNodes() && device.kernels().containsKey(Role.RENDER)) {
                byRender.putIfAbsent(device.kernels().get(Role.RENDER).minor(), device);
            }
        }
        runs(all, byRender);
        Set<String> used = new HashSet<>();
        // Where the topology could not be read whole, a partition the mode gives but no node was read for
        // holds its index: the devices after it keep theirs.
        boolean partial = topology.present() && !topology.unreadable().isEmpty();
        for (int i = 0; i < all.size(); i++) {
            Gpu gpu = all.get(i);
            // KFD nodes of partitions past 0 make a GPU partitioned, whatever its mode file says.
            boolean capable = gpu.modes().partitionCapable() || !tied.get(i).tailMap(1).isEmpty();
            if (misfit(gpu, tied.get(i))) {
                shortGpus.add(i);
            }
            List<Integer> indices = new ArrayList<>();
            indices.add(devices.size());
            devices.add(device(i, gpu, capable ? OptionalInt.of(0) : OptionalInt.empty(), Optional.empty(),
                    gpu.nodes(), Optional.ofNullable(tied.get(i).get(0))));
            if (capable) {
                TreeMap<Integer, KfdNode> nodes = tied.get(i);
                int last = Math.max(nodes.isEmpty() ? 0 : nodes.lastKey(),
                        ComputeMode.partitions(gpu.modes().compute().orElse(null)) - 1);
                for (int k = 1; k <= last; k++) {
                    KfdNode node = nodes.get(k);
                    Compute device = node != null ? partition(i, gpu, k, node, byRender, used)
                            : partial ? unread(i, gpu, k) : null;
                    if (device != null) {
                        indices.add(device.index());
                        devices.add(device);
                    }
                }
                if (gpu.modes().compute().isPresent()) {
                    checkCount(i, gpu, Math.max(1, tied.get(i).size()));
                }
            }
            gpuDevices.add(List.copyOf(indices));
        }
        apart(used);
        unreadable();
        Set<Integer> cpus = new HashSet<>();
        List<Integer> gpuNodes = new ArrayList<>();
        for (KfdNode node : topology.nodes()) {
            if (!node.gpu()) {
                cpus.add(node.id());
            } else {
                gpuNodes.add(node.id());
            }
        }
        gpuNodes.sort(null);
        Diagnosis joined = new Diagnosis(diagnosis.version(), diagnosis.uid(), diagnosis.moduleLoaded(),
                diagnosis.driverDirectory(), diagnosis.entriesWithoutDrm(), diagnosis.gpus(), diagnosis.kfd(),
                diagnosis.natives(), diagnosis.paired(), findings);
        return new Joined(joined, gpuDevices, devices, apart, cpus, gpuNodes);
    }

    /**
     * A finding, which refuses all of {@code gpu}, where its KFD nodes do
     * not fit what it says of its partitions: its mode cannot be read, or
     * it has none but nodes of partitions past 0, or they claim more
     * partitions than its mode gives, or its own node names a render minor
     * that is not its render node's.
     */
    private boolean misfit(Gpu gpu, TreeMap<Integer, KfdNode> nodes) {
        String mode = Paths.DRIVER + "/" + gpu.pci() + "/current_compute_partition";
        Optional<String> compute = gpu.modes().compute();
        int count = Math.max(1, nodes.size());
        if (gpu.modes().computeUnreadable()) {
            findings.add(new Finding.PartitionsMisfit(mode, gpu.pci(), Finding.Misfit.MODE_UNREADABLE, compute, count,
                    -1, -1));
            return true;
        }
        if (compute.isEmpty() && !nodes.tailMap(1).isEmpty()) {
            findings.add(new Finding.PartitionsMisfit(mode, gpu.pci(), Finding.Misfit.MODE_MISSING, compute, count,
                    -1, -1));
            return true;
        }
        int expected = ComputeMode.partitions(compute.orElse(null));
        if (compute.isPresent() && expected > 0 && !nodes.isEmpty() && (nodes.size() > expected
                || nodes.lastKey() >= expected)) {
            findings.add(new Finding.PartitionsMisfit(mode, gpu.pci(), Finding.Misfit.MORE_THAN_MODE, compute, count,
                    -1, -1));
            return true;
        }
        KfdNode own = nodes.get(0);
        DevNumber render = gpu.kernels().containsKey(Role.RENDER) ? gpu.kernels().get(Role.RENDER)
                : gpu.node(Role.RENDER).flatMap(Node::number).orElse(null);
        if (own != null && own.renderMinor().isPresent() && render != null
                && own.renderMinor().getAsLong() != render.minor()) {
            findings.add(new Finding.PartitionsMisfit(Paths.KFD_NODES + "/" + own.id(), gpu.pci(),
                    Finding.Misfit.RENDER_NOT_ITS_OWN, compute, count, own.renderMinor().getAsLong(), render.minor()));
            return true;
        }
        return false;
    }

    /** The GPUs that may have fewer partitions than their mode gives, or whose partitions cannot be told. */
    private final Set<Integer> shortGpus = new HashSet<>();

    /** Each GPU's run of partition devices (K / 7), or -1; and each run's GPUs. */
    private final List<Integer> ownRun = new ArrayList<>();
    private final Map<Integer, Set<Integer>> runGpus = new HashMap<>();

    /**
     * The run of partition devices each GPU's KFD nodes tie to: the one most
     * of them do (none where two runs tie for it), and which GPUs tie into
     * each run.
     */
    private void runs(List<Gpu> all, Map<Long, PartitionDevice> byRender) {
        for (int i = 0; i < all.size(); i++) {
            Map<Integer, Integer> counts = new HashMap<>();
            for (KfdNode node : tied.get(i).tailMap(1).values()) {
                PartitionDevice device = node.renderMinor().isPresent() ? byRender.get(node.renderMinor().getAsLong())
                        : null;
                if (device != null) {
                    int run = device.number() / PARTITION_DEVICES;
                    // No lambdas on the probe's path: the first one a JVM meets costs it milliseconds.
                    Integer seen = counts.get(run);
                    counts.put(run, seen == null ? 1 : seen + 1);
                    Set<Integer> gpus = runGpus.get(run);
                    if (gpus == null) {
                        gpus = new HashSet<>();
                        runGpus.put(run, gpus);
                    }
                    gpus.add(i);
                }
            }
            int own = -1;
            int most = 0;
            for (Map.Entry<Integer, Integer> count : counts.entrySet()) {
                if (count.getValue() > most) {
                    own = count.getKey();
                    most = count.getValue();
                } else if (count.getValue() == most) {
                    own = -1;
                }
            }
            ownRun.add(own);
        }
    }

    /** Partition {@code k} of {@code gpu}, which its mode gives but whose KFD node could not be read. */
    private Compute unread(int gpuIndex, Gpu gpu, int k) {
        return new Compute(devices.size(), gpuIndex, gpu.pci(), OptionalInt.of(k), Optional.empty(), Map.of(),
                Optional.empty(), gpu.numaNode(), new Grant.Refused(new Refusal.Unread()));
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
            if (!device.hasNodes() && whole && !mayBeShort(device)) {
                apart.add(new Apart(device, Apart.Reason.IDLE_NO_NODES));
            } else if (!device.hasNodes()) {
                apart.add(new Apart(device, Apart.Reason.NO_NODES));
                findings.add(new Finding.NoNodes(Paths.PLATFORM + "/" + device.name(), device.name()));
            } else {
                apart.add(new Apart(device, whole ? Apart.Reason.IDLE : Apart.Reason.UNKNOWN));
            }
        }
        // The driver makes 7 partition devices for every partition-capable GPU, in every mode.
        long capable = 0;
        for (Gpu gpu : diagnosis.gpus()) {
            capable += gpu.modes().partitionCapable() ? 1 : 0;
        }
        if (partitions.unreadable().isEmpty() && partitions.devices().size() < PARTITION_DEVICES * capable) {
            findings.add(new Finding.TooFewPartitionDevices(Paths.PLATFORM + "/", partitions.devices().size(), capable,
                    PARTITION_DEVICES));
        }
    }

    /**
     * Whether partition device {@code device}, which has no nodes, may be a
     * partition that some GPU lacks: its GPU may be short of partitions.
     * Its GPU is the one whose partitions tie into its run, where one does;
     * else any partition-capable GPU whose partitions tie into no run (one
     * in SPX, or one whose partitions past 0 all lack nodes).
     */
    private boolean mayBeShort(PartitionDevice device) {
        int run = device.number() / PARTITION_DEVICES;
        List<Gpu> all = diagnosis.gpus();
        boolean owned = ownRun.contains(run);
        for (int i = 0; i < all.size(); i++) {
            boolean candidate = owned ? ownRun.get(i) == run : ownRun.get(i) == -1 && all.get(i).modes()
                    .partitionCapable();
            if (candidate && shortGpus.contains(i)) {
                return true;
            }
        }
        return false;
    }

    /**
     * Each GPU's KFD nodes, by partition number: the GPU nodes whose domain,
     * bus and device are its, the partition in the function bits. A node
     * that ties to no GPU, or could tie to several, is a finding.
     */
    private List<TreeMap<Integer, KfdNode>> tie(List<Gpu> all) {
        List<TreeMap<Integer, KfdNode>> byGpu = new ArrayList<>();
        // Each GPU's address parsed once; the GPUs by bus and device.
        List<PciAddress> addresses = new ArrayList<>();
        Map<Integer, List<Integer>> byDevice = new HashMap<>();
        for (int i = 0; i < all.size(); i++) {
            byGpu.add(new TreeMap<>());
            PciAddress address = PciAddress.parse(all.get(i).pci());
            addresses.add(address);
            if (address != null) {
                List<Integer> there = byDevice.get(busAndDevice(address));
                if (there == null) {
                    there = new ArrayList<>();
                    byDevice.put(busAndDevice(address), there);
                }
                there.add(i);
            }
        }
        for (KfdNode node : topology.nodes()) {
            if (!node.gpu()) {
                continue; // a CPU node
            }
            PciAddress location = node.location();
            if (location == null) {
                findings.add(new Finding.KfdUntied(Paths.KFD_NODES + "/" + node.id(), node.id(), Optional.empty(),
                        Finding.Tie.NO_ADDRESS, List.of()));
                continue;
            }
            List<Integer> there = byDevice.getOrDefault(busAndDevice(location), List.of());
            int gpu = -1;
            for (int candidate : there) {
                if (addresses.get(candidate).domain() == location.domain()) {
                    gpu = candidate;
                    break;
                }
            }
            int partition = gpu < 0 ? -1 : location.function() - addresses.get(gpu).function();
            if (node.hasDomain() || there.size() <= 1) {
                if (partition >= 0) {
                    byGpu.get(gpu).putIfAbsent(partition, node);
                    continue;
                }
            }
            // A finding: its texts made now, and only now.
            String path = Paths.KFD_NODES + "/" + node.id();
            Optional<String> at = Optional.of(location.toString());
            if (!node.hasDomain() && there.size() > 1) {
                // Read as domain 0, it could as well be the same address in another domain.
                List<String> names = new ArrayList<>();
                for (int candidate : there) {
                    names.add(all.get(candidate).pci());
                }
                findings.add(new Finding.KfdUntied(path, node.id(), at, Finding.Tie.AMBIGUOUS, names));
            } else if (gpu < 0) {
                findings.add(new Finding.KfdUntied(path, node.id(), at, Finding.Tie.NO_GPU, List.of()));
            } else {
                findings.add(new Finding.KfdUntied(path, node.id(), at, Finding.Tie.BELOW,
                        List.of(all.get(gpu).pci())));
            }
        }
        untiedGpus(all, byGpu);
        return byGpu;
    }

    /** A finding for each GPU without a KFD node, where the topology was read whole and has nodes. */
    private void untiedGpus(List<Gpu> all, List<TreeMap<Integer, KfdNode>> byGpu) {
        if (!topology.present() || topology.nodes().isEmpty() || !topology.unreadable().isEmpty()) {
            return;
        }
        for (int i = 0; i < all.size(); i++) {
            if (byGpu.get(i).isEmpty()) {
                findings.add(new Finding.NoKfdNode(Paths.KFD_NODES + "/", all.get(i).pci()));
            }
        }
    }

    /** A PCI address's bus and device, as one number: its partitions differ in the function alone. */
    private static int busAndDevice(PciAddress address) {
        return address.bus() << 8 | address.device();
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
        int run = device.number() / PARTITION_DEVICES;
        if (run != ownRun.get(gpuIndex) || runGpus.get(run).size() > 1) {
            findings.add(new Finding.Foreign(Paths.KFD_NODES + "/" + node.id(), node.id(), gpu.pci(), k,
                    node.renderMinor().getAsLong(), device.name()));
        }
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
                checks.partition(name, role, nodes.get(role), device.kernels().get(role), device);
            }
            findings.addAll(checks.take());
        }
        return device(gpuIndex, gpu, OptionalInt.of(k), Optional.of(device.name()), nodes, Optional.of(node));
    }

    /** A finding when {@code gpu} has fewer compute partitions than its mode gives. */
    private void checkCount(int index, Gpu gpu, int count) {
        String mode = gpu.modes().compute().orElseThrow();
        int expected = ComputeMode.partitions(mode);
        if (expected == 1) {
            return;
        }
        int before = findings.size();
        if (!topology.present() || topology.nodes().isEmpty()) {
            findings.add(new Finding.NoTopology(Paths.KFD_NODES + "/", gpu.pci(), mode, topology.present()));
        } else if (expected > count) {
            findings.add(new Finding.FewerThanMode(gpu.directory(), gpu.pci(), mode, expected, count));
        } else if (expected == 0) {
            checkCpx(index, gpu, mode, count);
        }
        if (findings.size() > before) {
            shortGpus.add(index);
        }
    }

    /**
     * A finding when a CPX GPU has fewer partitions than the host tells it
     * should: as many as other GPUs like it in that mode, as its XCDs (from
     * a GPU of its PCI ID in another mode), or as its memory is a
     * partition's times; and one saying so when the host tells none of these.
     */
    private void checkCpx(int index, Gpu gpu, String mode, int count) {
        int like = maxLike(gpu, mode);
        if (count < like) {
            findings.add(new Finding.FewerThanLike(gpu.directory(), gpu.pci(), mode, count, like));
            return;
        }
        Finding xcds = xcds(index, gpu, mode, count);
        if (xcds != null) {
            findings.add(xcds);
            return;
        }
        KfdNode own = tied.get(index).get(0);
        long partition = own == null ? 0 : own.memoryBytes().orElse(0);
        long vram = gpu.vram().orElse(0);
        boolean divides = partition > 0 && vram > 0 && vram % partition == 0;
        if (divides && count < vram / partition) {
            findings.add(new Finding.FewerThanMemory(gpu.directory(), gpu.pci(), mode, count, vram, partition));
        } else if (!divides && !hasLike(gpu)) {
            findings.add(new Finding.CountUnknown(gpu.directory(), gpu.pci(), mode, count));
        }
    }

    /**
     * A finding when GPU {@code index} has fewer partitions than XCDs to
     * them, as a GPU of its PCI ID in a mode of a fixed count tells; null
     * when none tells, or it has them all.
     */
    private Finding xcds(int index, Gpu gpu, String mode, int count) {
        KfdNode own = tied.get(index).get(0);
        long perPartition = own == null ? 1 : Math.max(1, own.property("num_xcc").orElse(1));
        List<Gpu> all = diagnosis.gpus();
        for (int i = 0; i < all.size(); i++) {
            Gpu other = all.get(i);
            String its = other.modes().compute().orElse(null);
            int partitions = ComputeMode.partitions(its);
            if (i == index || !like(other, gpu) || partitions == 0 || tied.get(i).size() != partitions) {
                continue;
            }
            long xcds = 0;
            for (KfdNode node : tied.get(i).values()) {
                xcds += node.property("num_xcc").orElse(0);
            }
            if (xcds > 0 && xcds % perPartition == 0) {
                return count < xcds / perPartition ? new Finding.FewerThanXcds(gpu.directory(), gpu.pci(), mode,
                        count, other.pci(), its, xcds, perPartition) : null;
            }
        }
        return null;
    }

    /** Whether a GPU other than {@code gpu} has its PCI ID. */
    private boolean hasLike(Gpu gpu) {
        for (Gpu other : diagnosis.gpus()) {
            if (other != gpu && like(other, gpu)) {
                return true;
            }
        }
        return false;
    }

    private static boolean like(Gpu a, Gpu b) {
        return Objects.equals(a.vendor(), b.vendor()) && Objects.equals(a.device(), b.device());
    }

    /** The most partitions with a KFD node that a GPU of {@code gpu}'s PCI ID in {@code mode} has. */
    private int maxLike(Gpu gpu, String mode) {
        int most = 0;
        List<Gpu> all = diagnosis.gpus();
        for (int i = 0; i < all.size(); i++) {
            Gpu other = all.get(i);
            if (like(other, gpu) && mode.equals(other.modes().compute().orElse(null))) {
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
