package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.choose.Candidate;
import io.quelt.management.amd.internal.choose.DeviceChoice;
import io.quelt.management.amd.internal.choose.Policy;
import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Link;
import io.quelt.management.amd.internal.model.Select;
import io.quelt.management.amd.internal.read.DriverReader;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.PartitionReader;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeMap;

/**
 * The host as one look found it: the diagnosis, each GPU's compute
 * devices, each granted or refused, the partition devices that are none,
 * and the links between compute devices, read when first asked for.
 */
public final class Host {
    private final Diagnosis diagnosis;
    private final List<List<Integer>> gpuDevices;
    private final List<Compute> devices;
    private final List<Apart> apart;
    private final Set<Integer> cpuNodes;
    /** The KFD topology's compute devices' nodes, in node order: the ROCm runtime numbers them so. */
    private final List<Integer> gpuNodes;
    /** Where the KFD topology's links are read from, when first asked for. */
    private final HostRoot root;
    /** Each compute device's links, read when first asked for. */
    private List<List<Link>> links;
    /** Each compute device's NUMA node, with the CPU node its link leads to where sysfs gives none. */
    private List<Optional<Integer>> numaNodes;
    /** What of the links could not be read. */
    private List<String> unreadableLinks;

    Host(PartitionJoin.Joined joined, HostRoot root) {
        this.diagnosis = joined.diagnosis();
        this.gpuDevices = List.copyOf(joined.gpuDevices());
        this.devices = List.copyOf(joined.devices());
        this.apart = List.copyOf(joined.apart());
        this.cpuNodes = Set.copyOf(joined.cpuNodes());
        this.gpuNodes = List.copyOf(joined.gpuNodes());
        this.root = root;
    }

    /**
     * The host of a diagnosis alone: one compute device for each GPU, as
     * on a host without partitions, no partition devices and no topology.
     */
    public static Host of(Diagnosis diagnosis) {
        return new Host(PartitionJoin.join(diagnosis, new PartitionReader.Partitions(List.of(), List.of()),
                KfdReader.Topology.NONE, DriverReader.driNodes(HostRoot.SYSTEM), new NodeChecks()), HostRoot.SYSTEM);
    }

    /** The diagnosis, with the join's findings among its own. */
    public Diagnosis diagnosis() {
        return diagnosis;
    }

    /** Each GPU's compute devices' indices, in order. */
    public List<List<Integer>> gpuDevices() {
        return gpuDevices;
    }

    /** The compute devices, in index order. */
    public List<Compute> devices() {
        return devices;
    }

    /** The partition devices that are no compute device, with why. */
    public List<Apart> apart() {
        return apart;
    }

    /** Whether any GPU supports partitions, so that the natives list its partition 0 alone. */
    public boolean partitioned() {
        for (Gpu gpu : diagnosis.gpus()) {
            if (gpu.modes().partitionCapable()) {
                return true;
            }
        }
        return false;
    }

    /** The granted compute devices among {@code chosen}. */
    public static List<Compute> granted(List<Compute> chosen) {
        List<Compute> granted = new ArrayList<>();
        for (Compute device : chosen) {
            if (device.granted()) {
                granted.add(device);
            }
        }
        return granted;
    }

    /** What may be handed out of {@code chosen}. */
    public HandOut handOut(List<Compute> chosen) {
        return Grants.handOut(diagnosis, chosen);
    }

    /** The compute devices {@code selection} names. */
    public List<Compute> select(Select selection) {
        return Selection.devices(diagnosis, gpuDevices, devices, selection);
    }

    /** The GPU of {@code device}. */
    public Gpu gpu(Compute device) {
        return diagnosis.gpus().get(device.gpuIndex());
    }

    /** The links of {@code device} to the other compute devices, one for each it reaches. */
    public synchronized List<Link> links(Compute device) {
        readLinks();
        return links.get(device.index());
    }

    /** The NUMA node of {@code device}: its GPU's, or where sysfs gives none, the CPU node its link leads to. */
    public synchronized Optional<Integer> numaNode(Compute device) {
        if (device.numaNode().isPresent()) {
            return device.numaNode();
        }
        readLinks();
        return numaNodes.get(device.index());
    }

    /**
     * The findings: the diagnosis's, and, once the links have been read,
     * theirs.
     */
    public synchronized List<Finding> findings() {
        if (links == null || unreadableLinks.isEmpty()) {
            return diagnosis().findings();
        }
        List<Finding> all = new ArrayList<>(diagnosis().findings());
        all.add(new Finding.LinksUnreadable(unreadableLinks));
        return all;
    }

    /**
     * The number the ROCm runtime gives {@code device}, as
     * {@code ROCR_VISIBLE_DEVICES} and {@code HIP_VISIBLE_DEVICES} take
     * it: its KFD node's rank among the topology's compute-device nodes,
     * CPU nodes left out, in node order; empty without a KFD node.
     */
    public java.util.OptionalInt runtimeIndex(Compute device) {
        if (device.kfd().isEmpty()) {
            return java.util.OptionalInt.empty();
        }
        int rank = gpuNodes.indexOf(device.kfd().get().id());
        return rank < 0 ? java.util.OptionalInt.empty() : java.util.OptionalInt.of(rank);
    }

    /** Whether the host has a KFD topology with compute devices in it. */
    public boolean hasKfdDevices() {
        return !gpuNodes.isEmpty();
    }

    /** What of the links could not be read (paths). */
    public synchronized List<String> unreadableLinks() {
        readLinks();
        return unreadableLinks;
    }

    private void readLinks() {
        if (links != null) {
            return;
        }
        Map<Integer, Integer> byNode = new HashMap<>();
        List<KfdNode> nodes = new ArrayList<>();
        for (Compute device : devices) {
            if (device.kfd().isPresent()) {
                byNode.putIfAbsent(device.kfd().get().id(), device.index());
                nodes.add(device.kfd().get());
            }
        }
        KfdReader.Links read = nodes.isEmpty() ? new KfdReader.Links(Map.of(), List.of())
                : KfdReader.readLinks(root, nodes);
        List<List<Link>> all = new ArrayList<>();
        List<Optional<Integer>> numa = new ArrayList<>();
        for (Compute device : devices) {
            Map<Integer, Link> reached = new TreeMap<>();
            Integer cpu = null;
            long cpuWeight = Long.MAX_VALUE;
            List<IoLink> own = device.kfd().isPresent()
                    ? read.links().getOrDefault(device.kfd().get().id(), List.of()) : List.of();
            for (IoLink link : own) {
                Integer other = byNode.get(link.to());
                if (other != null && other != device.index()) {
                    // An io_link wins over a p2p link to the same device: those come after.
                    reached.putIfAbsent(other, new Link(other, link.type(), link.weight()));
                } else if (other == null && !link.p2p() && link.weight() < cpuWeight && cpuNodes.contains(link.to())) {
                    cpu = link.to();
                    cpuWeight = link.weight();
                }
            }
            all.add(List.copyOf(reached.values()));
            numa.add(device.numaNode().isPresent() ? device.numaNode() : Optional.ofNullable(cpu));
        }
        links = all;
        numaNodes = numa;
        unreadableLinks = read.unreadable();
    }

    /**
     * The {@code n} compute devices {@code policy} prefers among {@code from}
     * (null: every one that can be handed out; only those that can be are
     * candidates), in index order; empty when fewer are free.
     *
     * @throws IllegalArgumentException when {@code from} names a device the host does not have
     * @throws IllegalStateException when the candidates are too varied for the exact search
     */
    public List<Compute> choose(int n, Select from, Policy policy) {
        List<Compute> candidates = granted(from == null ? devices : select(from));
        if (candidates.size() > DeviceChoice.MOST_CANDIDATES && n < candidates.size()) {
            throw new IllegalStateException(candidates.size() + " compute devices can be handed out, and a choice"
                    + " weighs every pair of them: past " + DeviceChoice.MOST_CANDIDATES + " it is not made; name"
                    + " fewer with --from");
        }
        List<Candidate> choice = new ArrayList<>();
        List<Map<Integer, Long>> weights = new ArrayList<>();
        for (Compute device : candidates) {
            choice.add(new Candidate(device.index(), device.gpuIndex(), numaNode(device).orElse(null)));
            Map<Integer, Long> weight = new HashMap<>();
            for (Link link : links(device)) {
                weight.put(link.device(), link.weight());
            }
            weights.add(weight);
        }
        long[][] pair = new long[candidates.size()][candidates.size()];
        for (int a = 0; a < candidates.size(); a++) {
            for (int b = 0; b < candidates.size(); b++) {
                if (a == b) {
                    continue;
                }
                Long there = weights.get(a).get(candidates.get(b).index());
                Long back = weights.get(b).get(candidates.get(a).index());
                pair[a][b] = there == null || back == null ? -1 : there + back;
            }
        }
        List<Compute> chosen = new ArrayList<>();
        for (int index : DeviceChoice.choose(n, choice, pair, policy)) {
            chosen.add(devices.get(index));
        }
        return chosen;
    }
}
