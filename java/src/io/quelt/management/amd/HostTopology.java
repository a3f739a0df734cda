package io.quelt.management.amd;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.Set;
import java.util.TreeMap;

/**
 * The host's compute devices: each active partition of a partitioned GPU,
 * and each GPU without partition support, tied to its GPU through the KFD
 * topology, with the {@link HostDiagnosis} they were read with.
 *
 * <p>The natives list each GPU's own PCI device, which on a partitioned GPU
 * is partition 0 alone. {@link #examine()} also reads the partition devices
 * ({@code /sys/devices/platform/amdgpu_xcp_K}) and the KFD topology, each
 * file once, and never throws for a state of the host: what it cannot read
 * becomes a problem of the diagnosis.
 */
public final class HostTopology {
    private final HostDiagnosis diagnosis;
    private final List<PciGpu> gpus;
    private final List<ComputeDevice> devices;
    private final List<ComputeJoin.Apart> apart;
    /** Where the KFD topology's links are read from, when first asked for. */
    private final Path root;
    /** Each compute device's links, read when first asked for. */
    private List<List<Link>> links;
    /** Each compute device's NUMA node, with the CPU node its link leads to where sysfs gives none. */
    private List<Integer> numaNodes;
    /** What of the links could not be read. */
    private List<String> unreadableLinks;

    /** The KFD topology's CPU nodes. */
    private final Set<Integer> cpuNodes;

    HostTopology(HostDiagnosis diagnosis, List<PciGpu> gpus, List<ComputeDevice> devices,
            List<ComputeJoin.Apart> apart, Path root, Set<Integer> cpuNodes) {
        this.diagnosis = diagnosis;
        this.gpus = List.copyOf(gpus);
        this.devices = List.copyOf(devices);
        this.apart = List.copyOf(apart);
        this.root = root;
        this.cpuNodes = Set.copyOf(cpuNodes);
    }

    /**
     * A link from one compute device to another, as the KFD topology has it.
     *
     * @param device the compute device it reaches
     * @param type its type: 2 PCIe, 11 XGMI, or another type's number
     * @param weight its weight; lower is closer
     */
    public record Link(int device, long type, long weight) {
        /** KFD's type of an XGMI link. */
        public static final long XGMI = 11;
        /** KFD's type of a PCIe link. */
        public static final long PCIE = 2;

        /**
         * The type's name.
         *
         * @return {@code "xgmi"}, {@code "pcie"}, or empty for another type
         */
        public Optional<String> typeName() {
            return type == XGMI ? Optional.of("xgmi") : type == PCIE ? Optional.of("pcie") : Optional.empty();
        }
    }

    /** How {@link #choose} weighs a set of compute devices. */
    public enum Policy {
        /** The least summed pairwise link weight: devices close together. */
        PACK,
        /** The most: devices far apart. */
        SPREAD
    }

    /**
     * The links of {@code device} to the other compute devices, by device
     * index: its KFD node's {@code io_links}, and its {@code p2p_links} (the
     * indirect paths) to devices that no io_link reaches. Read from the
     * KFD topology when first asked for, each file once.
     *
     * @param device one of {@link #computeDevices()}
     * @return the links, one for each compute device it reaches
     */
    public synchronized List<Link> links(ComputeDevice device) {
        readLinks();
        return links.get(device.index());
    }

    /**
     * The NUMA node of {@code device}: its GPU's, or where sysfs gives none,
     * the CPU node that its KFD node's link leads to.
     *
     * @param device one of {@link #computeDevices()}
     * @return the node, or empty when neither says
     */
    public synchronized OptionalInt numaNode(ComputeDevice device) {
        readLinks();
        Integer node = numaNodes.get(device.index());
        return node == null ? OptionalInt.empty() : OptionalInt.of(node);
    }

    /** What of the links could not be read (paths). */
    synchronized List<String> unreadableLinks() {
        readLinks();
        return unreadableLinks;
    }

    private void readLinks() {
        if (links != null) {
            return;
        }
        Map<Integer, Integer> byNode = new HashMap<>();
        List<Integer> nodes = new ArrayList<>();
        for (ComputeDevice device : devices) {
            if (device.kfdNode().isPresent()) {
                byNode.putIfAbsent(device.kfdNode().getAsInt(), device.index());
                nodes.add(device.kfdNode().getAsInt());
            }
        }
        KfdReader.Links read = nodes.isEmpty() ? new KfdReader.Links(Map.of(), List.of())
                : KfdReader.readLinks(root, nodes);
        List<List<Link>> all = new ArrayList<>();
        List<Integer> numa = new ArrayList<>();
        for (ComputeDevice device : devices) {
            Map<Integer, Link> reached = new TreeMap<>();
            Integer cpu = null;
            long cpuWeight = Long.MAX_VALUE;
            List<KfdReader.IoLink> own = device.kfdNode().isPresent()
                    ? read.links().getOrDefault(device.kfdNode().getAsInt(), List.of()) : List.of();
            for (KfdReader.IoLink link : own) {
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
            numa.add(device.numaNode().isPresent() ? (Integer) device.numaNode().getAsInt() : cpu);
        }
        links = all;
        numaNodes = numa;
        unreadableLinks = read.unreadable();
    }

    /**
     * The {@code n} compute devices that {@code policy} prefers among
     * {@code from}: {@link Policy#PACK} the set whose summed pairwise link
     * weight is the least, {@link Policy#SPREAD} the most. A pair without a
     * link counts against a set before any weight. Ties go to the set on the
     * fewest GPUs, then the one that leaves the fewest free devices on the
     * GPUs it touches, then the fewest NUMA nodes, then the smallest
     * indices. The choice is exact, whatever the host.
     *
     * @param n how many
     * @param from the candidates (the devices still free), or null for every
     *     compute device that can be handed out; only those that can be
     *     handed out are candidates
     * @param policy how to weigh a set
     * @return the chosen devices in index order; empty when fewer than
     *     {@code n} candidates are free
     * @throws IllegalArgumentException when {@code from} names a device the host does not have
     */
    public List<ComputeDevice> choose(int n, GpuSelection from, Policy policy) {
        List<ComputeDevice> candidates = granted(from == null ? devices : select(from));
        List<DeviceChoice.Candidate> choice = new ArrayList<>();
        for (ComputeDevice device : candidates) {
            OptionalInt numa = numaNode(device);
            choice.add(new DeviceChoice.Candidate(device.index(), device.gpuIndex(),
                    numa.isPresent() ? numa.getAsInt() : null));
        }
        List<Map<Integer, Long>> weights = new ArrayList<>();
        for (ComputeDevice device : candidates) {
            weights.add(weights(device));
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
        List<ComputeDevice> chosen = new ArrayList<>();
        for (int index : DeviceChoice.choose(n, choice, pair,
                policy == Policy.PACK ? DeviceChoice.Policy.PACK : DeviceChoice.Policy.SPREAD)) {
            chosen.add(devices.get(index));
        }
        return chosen;
    }

    /** The weight of each link of {@code device}, by the device it reaches. */
    private Map<Integer, Long> weights(ComputeDevice device) {
        Map<Integer, Long> weights = new HashMap<>();
        for (Link link : links(device)) {
            weights.put(link.device(), link.weight());
        }
        return weights;
    }

    /**
     * Reads this host and asks the natives (which loads the library).
     *
     * @return what was found
     */
    public static HostTopology examine() {
        Path root = Path.of("/");
        Object[] read = new Object[3];
        HostDiagnosis diagnosis = HostDiagnosis.examine(() -> {
            HostReader.Reading reading = HostReader.read();
            read[0] = reading;
            read[1] = PartitionReader.read(root);
            read[2] = KfdReader.read(root);
            return reading;
        });
        Path dri = Path.of(HostDiagnosis.DRI);
        return ComputeJoin.join(diagnosis, ((HostReader.Reading) read[0]).modes(),
                (PartitionReader.Partitions) read[1], (KfdReader.Topology) read[2],
                name -> HostReader.stat(dri.resolve(name)));
    }

    /**
     * The diagnosis, with the problems of the partitions among its own.
     *
     * @return the diagnosis
     */
    public HostDiagnosis diagnosis() {
        return diagnosis;
    }

    /**
     * The GPUs, in the natives' order, with their modes.
     *
     * @return one for each of {@link HostDiagnosis#gpus()}
     */
    public List<PciGpu> gpus() {
        return gpus;
    }

    /**
     * The compute devices, in index order.
     *
     * @return the devices
     */
    public List<ComputeDevice> computeDevices() {
        return devices;
    }

    /**
     * Whether any GPU supports partitions, so that the natives list its
     * partition 0 alone.
     *
     * @return true when a GPU has a compute partition mode
     */
    public boolean partitioned() {
        return gpus.stream().anyMatch(PciGpu::partitionCapable);
    }

    /**
     * The partition devices that are idle: they have DRM nodes, but no KFD
     * node, as those of the partitions outside the current mode (SPX's
     * partitions 1 to 7). Nothing hands them out.
     *
     * @return their names ({@code amdgpu_xcp_K})
     */
    public List<String> idlePartitionDevices() {
        List<String> idle = new ArrayList<>();
        for (ComputeJoin.Apart one : apart) {
            if (one.reason() == ComputeJoin.Reason.IDLE) {
                idle.add(one.device().name());
            }
        }
        return idle;
    }

    /** The partition devices that are no compute device, with why. */
    List<ComputeJoin.Apart> apart() {
        return apart;
    }

    /**
     * The compute devices granted among {@code chosen}.
     *
     * @param chosen compute devices of this host
     * @return those that may be handed out, in index order
     */
    public static List<ComputeDevice> granted(List<ComputeDevice> chosen) {
        return chosen.stream().filter(ComputeDevice::granted).toList();
    }

    /**
     * The compute devices {@code selection} names, in index order:
     * {@link GpuSelection.First} the natives' first n GPUs' own devices
     * (partition 0 of a partitioned GPU), or for a negative n every compute
     * device of the GPUs the natives list; {@link GpuSelection.Chosen} by
     * compute-device index, a GPU's PCI address (all its compute devices),
     * or {@code PCIADDRESS-pK}.
     *
     * @param selection the choice
     * @return the devices, each once
     * @throws IllegalArgumentException when an ID names no compute device of the host
     */
    public List<ComputeDevice> select(GpuSelection selection) {
        Set<Integer> chosen = new LinkedHashSet<>();
        if (selection instanceof GpuSelection.First first) {
            // All (a negative count) is all of each GPU; the first n are the natives' own devices.
            Set<HostDiagnosis.Gpu> listed = java.util.Collections.newSetFromMap(new java.util.IdentityHashMap<>());
            listed.addAll(diagnosis.listedAmongFirst(first.requestedGPUs()));
            for (PciGpu gpu : gpus) {
                if (listed.contains(gpu.gpu())) {
                    List<Integer> own = gpu.computeDevices();
                    chosen.addAll(first.requestedGPUs() < 0 ? own : own.subList(0, 1));
                }
            }
        } else {
            List<String> unknown = new ArrayList<>();
            for (String id : ((GpuSelection.Chosen) selection).ids()) {
                ComputeId parsed = ComputeId.parse(id);
                if (parsed instanceof ComputeId.Index index) {
                    if (index.index() < devices.size()) {
                        chosen.add(index.index());
                    } else {
                        unknown.add(Text.escape(id));
                    }
                } else if (parsed instanceof ComputeId.Whole whole) {
                    int gpu = GpuSelection.Chosen.byAddress(diagnosis.gpus(), whole.text());
                    if (gpu < 0) {
                        unknown.add(Text.escape(id));
                    } else {
                        chosen.addAll(gpus.get(gpu).computeDevices());
                    }
                } else if (parsed instanceof ComputeId.Part part) {
                    chosen.add(partition(id, part));
                }
            }
            if (!unknown.isEmpty()) {
                // On a host without partitions a compute device is a GPU, and is called so.
                String what = partitioned() ? "compute device" : "GPU";
                throw new IllegalArgumentException("no " + what + " of this host is " + String.join(", ", unknown)
                        + " (" + (devices.isEmpty() ? "it has none" : "it has " + devices.size() + " " + what
                                + (devices.size() == 1 ? "" : "s") + ", indices 0 to " + (devices.size() - 1)) + ")");
            }
        }
        List<ComputeDevice> selected = new ArrayList<>();
        for (ComputeDevice device : devices) {
            if (chosen.contains(device.index())) {
                selected.add(device);
            }
        }
        return selected;
    }

    /** The index of the compute device {@code part} names. */
    private int partition(String id, ComputeId.Part part) {
        int gpu = GpuSelection.Chosen.byAddress(diagnosis.gpus(), part.gpu());
        if (gpu < 0) {
            throw new IllegalArgumentException("no GPU of this host is " + Text.escape(part.gpu()) + " (in "
                    + DeviceNumber.quote(Text.escape(id)) + ")");
        }
        PciGpu pci = gpus.get(gpu);
        if (!pci.partitionCapable()) {
            throw new IllegalArgumentException("GPU " + Text.escape(pci.gpu().pci()) + " has no partitions, so "
                    + DeviceNumber.quote(Text.escape(id)) + " names nothing; name it by its PCI address or its index ("
                    + pci.computeDevices().get(0) + ")");
        }
        List<String> has = new ArrayList<>();
        for (int index : pci.computeDevices()) {
            ComputeDevice device = devices.get(index);
            if (device.partition().getAsInt() == part.partition()) {
                return index;
            }
            has.add(String.valueOf(device.partition().getAsInt()));
        }
        throw new IllegalArgumentException("GPU " + Text.escape(pci.gpu().pci()) + " has no compute partition "
                + part.partition() + " (it is in " + Text.escape(pci.computePartition().orElse("?"))
                + " mode; its compute partitions are " + String.join(", ", has) + ")");
    }
}
