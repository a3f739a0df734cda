package io.quelt.management.amd;

import io.quelt.management.amd.HostDiagnosis.Cause;
import io.quelt.management.amd.HostDiagnosis.Gpu;
import io.quelt.management.amd.HostDiagnosis.Node;
import io.quelt.management.amd.HostDiagnosis.Problem;
import io.quelt.management.amd.KfdReader.KfdNode;
import io.quelt.management.amd.PartitionReader.PartitionDevice;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.TreeMap;
import java.util.function.Function;

/**
 * The one join of what the readers found: a KFD node is tied to its GPU by
 * its domain, bus and device, its partition number is in the function bits
 * of its {@code location_id}, and it is tied to its partition device by its
 * render minor. The result is the compute devices, each granted or refused
 * once, the partition devices that are none, and the problems found.
 */
final class ComputeJoin {
    /** A partition device that is no compute device, and why. */
    enum Reason {
        /** It has DRM nodes but no KFD node: a partition outside the current mode. */
        IDLE("idle: no KFD node, so not in the current partition mode"),
        /** Some of the KFD topology cannot be read, so whether it is active is unknown. */
        UNKNOWN("not tied: the KFD topology cannot be read whole, so whether it is active is unknown"),
        /** The kernel gave it no DRM nodes. */
        NO_NODES("no DRM nodes: the kernel ran out of DRM minors, so this partition is missing"),
        /** It has a KFD node, but its nodes are not under /dev/dri. */
        NODE_MISSING("its KFD node names it, but its nodes are not under /dev/dri");

        private final String text;

        Reason(String text) {
            this.text = text;
        }

        String text() {
            return text;
        }
    }

    /** How many partition devices the driver makes for each partition-capable GPU: partitions 1 to 7. */
    static final int PARTITION_DEVICES = 7;

    /** A partition device apart from the compute devices. */
    record Apart(PartitionDevice device, Reason reason) {}

    private final HostDiagnosis diagnosis;
    private final List<HostReader.Modes> modes;
    private final PartitionReader.Partitions partitions;
    private final KfdReader.Topology topology;
    private final Function<String, Node> dri;
    private final List<Problem> problems = new ArrayList<>();
    private final List<ComputeDevice> devices = new ArrayList<>();
    private final List<PciGpu> gpus = new ArrayList<>();
    private final List<Apart> apart = new ArrayList<>();
    /** How many GPUs, from the first, the natives answer for. */
    private int reachable;
    /** Each GPU's KFD nodes, by partition number. */
    private List<TreeMap<Integer, KfdNode>> tied;
    /** The device numbers given out so far, with whose they are. */
    private final Map<DeviceNumber, String> owners = new HashMap<>();

    private ComputeJoin(HostDiagnosis diagnosis, List<HostReader.Modes> modes, PartitionReader.Partitions partitions,
            KfdReader.Topology topology, Function<String, Node> dri, java.nio.file.Path root) {
        this.root = root;
        this.diagnosis = diagnosis;
        this.modes = modes;
        this.partitions = partitions;
        this.topology = topology;
        this.dri = dri;
    }

    /**
     * The compute devices of {@code diagnosis}'s GPUs.
     *
     * @param modes each GPU's modes, in the diagnosis's order
     * @param dri the node of a name under {@code /dev/dri}
     */
    static HostTopology join(HostDiagnosis diagnosis, List<HostReader.Modes> modes,
            PartitionReader.Partitions partitions, KfdReader.Topology topology, Function<String, Node> dri) {
        return join(diagnosis, modes, partitions, topology, dri, java.nio.file.Path.of("/"));
    }

    /** As above, the KFD topology's links to be read below {@code root} when asked for. */
    static HostTopology join(HostDiagnosis diagnosis, List<HostReader.Modes> modes,
            PartitionReader.Partitions partitions, KfdReader.Topology topology, Function<String, Node> dri,
            java.nio.file.Path root) {
        return new ComputeJoin(diagnosis, modes, partitions, topology, dri, root).join();
    }

    /** Where the topology's links are read from, when asked for. */
    private final java.nio.file.Path root;

    private HostTopology join() {
        List<Gpu> all = diagnosis.gpus();
        reachable = diagnosis.reachableGpus();
        for (Gpu gpu : all) {
            for (Node node : new Node[] {gpu.card(), gpu.render()}) {
                if (node != null && node.usable()) {
                    owners.putIfAbsent(node.number(), "GPU " + gpu.pci() + "'s " + (node == gpu.card() ? "card"
                            : "render") + " node");
                }
            }
        }
        tied = tie(all);
        Map<Long, PartitionDevice> byRender = new HashMap<>();
        for (PartitionDevice device : partitions.devices()) {
            if (device.hasNodes() && device.renderNumber() != null) {
                byRender.putIfAbsent(device.renderNumber().minor(), device);
            }
        }
        Set<String> used = new HashSet<>();
        for (int i = 0; i < all.size(); i++) {
            Gpu gpu = all.get(i);
            HostReader.Modes mode = i < modes.size() ? modes.get(i) : HostReader.Modes.NONE;
            boolean capable = mode.compute() != null;
            List<Integer> indices = new ArrayList<>();
            indices.add(devices.size());
            devices.add(new ComputeDevice(devices.size(), i, gpu.pci(), capable ? 0 : null, null, gpu.card(),
                    gpu.render(), tied.get(i).get(0), gpu.numaNode(), gpuGrant(gpu, i)));
            if (capable) {
                for (Map.Entry<Integer, KfdNode> entry : tied.get(i).tailMap(1).entrySet()) {
                    ComputeDevice device = partition(i, gpu, entry.getKey(), entry.getValue(), byRender, used);
                    if (device != null) {
                        indices.add(device.index());
                        devices.add(device);
                    }
                }
                checkCount(gpu, mode, Math.max(1, tied.get(i).size()));
            }
            gpus.add(new PciGpu(gpu, i, mode, indices));
        }
        // Idle only where the whole topology was read and holds no node for it.
        boolean whole = topology.present() && topology.unreadable().isEmpty();
        for (PartitionDevice device : partitions.devices()) {
            if (used.contains(device.name())) {
                continue;
            }
            if (!device.hasNodes()) {
                apart.add(new Apart(device, Reason.NO_NODES));
                problems.add(new Problem(Cause.PARTITION_MISSING, PartitionReader.PLATFORM_PATH + device.name(),
                        "Partition device " + Text.escape(device.name()) + " has no DRM nodes: the kernel ran out of"
                                + " DRM minors when it made it, so a compute partition is missing (KFD leaves it"
                                + " out). A kernel with the extended DRM minor range (192 and up) gives it nodes."));
            } else {
                apart.add(new Apart(device, whole ? Reason.IDLE : Reason.UNKNOWN));
            }
        }
        // The driver makes 7 partition devices for every partition-capable GPU, in every mode.
        long capable = modes.stream().filter(mode -> mode.compute() != null).count();
        if (partitions.unreadable().isEmpty() && partitions.devices().size() < PARTITION_DEVICES * capable) {
            problems.add(new Problem(Cause.PARTITION_MISSING, PartitionReader.PLATFORM_PATH, "There are "
                    + partitions.devices().size() + " partition devices (amdgpu_xcp_K) for " + capable
                    + " partition-capable " + (capable == 1 ? "GPU" : "GPUs") + ", where the driver makes "
                    + PARTITION_DEVICES + " for each: the partitions of the missing ones are no compute devices."));
        }
        unreadable();
        Set<Integer> cpus = new HashSet<>();
        for (KfdNode node : topology.nodes()) {
            if (!node.gpu()) {
                cpus.add(node.id());
            }
        }
        return new HostTopology(diagnosis.withProblems(problems), gpus, devices, apart, root, cpus);
    }

    /** Each GPU's KFD nodes, by partition number: the GPU nodes whose domain, bus and device are its. */
    private List<TreeMap<Integer, KfdNode>> tie(List<Gpu> all) {
        List<TreeMap<Integer, KfdNode>> tied = new ArrayList<>();
        Map<String, Integer> byDevice = new HashMap<>();
        for (int i = 0; i < all.size(); i++) {
            tied.add(new TreeMap<>());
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
                tied.get(gpu).putIfAbsent(partition, node);
            }
        }
        return tied;
    }

    private static String deviceKey(PciAddress address) {
        return address.domain() + ":" + address.bus() + ":" + address.device();
    }

    /** Partition {@code k} of {@code gpu}, whose KFD node is {@code node}; null when it is no compute device. */
    private ComputeDevice partition(int gpuIndex, Gpu gpu, int k, KfdNode node, Map<Long, PartitionDevice> byRender,
            Set<String> used) {
        String name = ComputeId.partitionName(gpu.pci(), k);
        PartitionDevice device = byRender.get(node.renderMinor());
        if (device == null) {
            problems.add(new Problem(Cause.PARTITION_UNTIED, KfdReader.NODES_PATH + node.id(), "KFD node " + node.id()
                    + " (partition " + k + " of GPU " + Text.escape(gpu.pci()) + ") has render minor "
                    + node.renderMinor() + ", but no partition device has that render node: that partition is no"
                    + " compute device.", name));
            return null;
        }
        used.add(device.name());
        Node card = dri.apply(device.card());
        Node render = dri.apply(device.render());
        for (Node missing : new Node[] {render, card}) {
            if (!missing.present()) {
                apart.add(new Apart(device, Reason.NODE_MISSING));
                problems.add(new Problem(Cause.NODE_MISSING, missing.path(), Text.escape(missing.path())
                        + " (partition " + k + " of GPU " + Text.escape(gpu.pci()) + ", KFD node " + node.id()
                        + ") is missing: it is not under " + HostDiagnosis.DRI + ", so that partition is no compute"
                        + " device and no rule gives it.", name));
                return null;
            }
        }
        ComputeDevice.Grant grant = partitionGrant(gpu, name, device, card, render);
        return new ComputeDevice(devices.size(), gpuIndex, gpu.pci(), k, device.name(), card, render, node,
                gpu.numaNode(), grant);
    }

    /** Whether a partition's nodes may be handed out, with a problem for each that may not. */
    private ComputeDevice.Grant partitionGrant(Gpu gpu, String name, PartitionDevice device, Node card, Node render) {
        if (!diagnosis.paired()) {
            return new ComputeDevice.Refused("the host changed while it was read");
        }
        String refused = null;
        for (Node node : new Node[] {card, render}) {
            String role = node == card ? "card" : "render";
            String whose = Text.escape(node.path()) + " (" + role + " node of partition " + name + ")";
            DeviceNumber kernels = node == card ? device.cardNumber() : device.renderNumber();
            String why = null;
            Cause cause = null;
            if (!node.statusReadable()) {
                cause = Cause.UNREADABLE;
                why = "its status cannot be read";
            } else if (!node.usable()) {
                cause = Cause.NOT_A_CHARACTER_DEVICE;
                why = "it is a " + node.type() + ", not a character device";
            } else if (!node.drm()) {
                cause = Cause.NOT_A_DRM_DEVICE;
                why = "it is the character device " + node.number() + ", not a DRM device (major "
                        + HostReader.DRM_MAJOR + ")";
            } else if (kernels != null && !kernels.equals(node.number())) {
                cause = Cause.NOT_THE_KERNELS_NODE;
                why = "it is the character device " + node.number() + ", but the kernel's is " + kernels;
            } else {
                String owner = owners.putIfAbsent(node.number(), "partition " + name + "'s " + role + " node");
                if (owner != null) {
                    cause = Cause.SHARED_NODE;
                    why = "it is " + node.number() + ", as " + Text.escape(owner) + " is";
                }
            }
            if (why != null) {
                problems.add(new Problem(cause, node.path(), whose + ": " + why + ", so that partition gets no rule.",
                        name));
                refused = refused == null ? "its " + role + " node " + node.path() + ": " + why : refused;
            }
        }
        return refused == null ? new ComputeDevice.Granted() : new ComputeDevice.Refused(refused);
    }

    /** A problem when {@code gpu} has fewer compute partitions than its mode gives. */
    private void checkCount(Gpu gpu, HostReader.Modes mode, int count) {
        int expected = ComputeMode.partitions(mode.compute());
        if (expected == 1) {
            return;
        }
        if (!topology.present() || topology.nodes().isEmpty()) {
            problems.add(new Problem(Cause.NO_KFD_TOPOLOGY, KfdReader.NODES_PATH, "GPU " + Text.escape(gpu.pci())
                    + " is in " + Text.escape(mode.compute()) + " mode, but the KFD topology ("
                    + KfdReader.NODES_PATH + ") " + (topology.present() ? "cannot be read" : "is missing")
                    + ": its active partitions cannot be told apart, so partition 0, the GPU's own PCI device, is"
                    + " its only compute device.", gpu.pci()));
        } else if (expected > count) {
            problems.add(new Problem(Cause.PARTITION_MISSING, gpu.directory(), "GPU " + Text.escape(gpu.pci())
                    + " is in " + Text.escape(mode.compute()) + " mode, which gives " + expected + " compute"
                    + " partitions, but it has " + count + ": the missing ones have no KFD node (the kernel runs out"
                    + " of DRM minors this way).", gpu.pci()));
        } else if (expected == 0 && count < maxLike(gpu, mode)) {
            problems.add(new Problem(Cause.PARTITION_MISSING, gpu.directory(), "GPU " + Text.escape(gpu.pci())
                    + " is in " + Text.escape(mode.compute()) + " mode with " + count + " compute partitions, where"
                    + " other GPUs like it in that mode have " + maxLike(gpu, mode) + ": the missing ones have no"
                    + " KFD node (the kernel runs out of DRM minors this way).", gpu.pci()));
        }
    }

    /** The most partitions with a KFD node that a GPU of {@code gpu}'s PCI ID in {@code mode} has. */
    private int maxLike(Gpu gpu, HostReader.Modes mode) {
        int most = 0;
        List<Gpu> all = diagnosis.gpus();
        for (int i = 0; i < all.size(); i++) {
            Gpu other = all.get(i);
            HostReader.Modes its = i < modes.size() ? modes.get(i) : HostReader.Modes.NONE;
            if (Objects.equals(other.vendor(), gpu.vendor()) && Objects.equals(other.device(), gpu.device())
                    && mode.compute().equals(its.compute())) {
                most = Math.max(most, tied.get(i).size());
            }
        }
        return most;
    }

    /** One problem for what of the KFD topology and the partition devices cannot be read. */
    private void unreadable() {
        List<String> paths = new ArrayList<>(topology.unreadable());
        paths.addAll(partitions.unreadable());
        if (paths.isEmpty()) {
            return;
        }
        problems.add(new Problem(Cause.UNREADABLE, paths.get(0), (paths.size() == 1 ? Text.escape(paths.get(0))
                + " cannot be read" : paths.size() + " files of the KFD topology and the partition devices cannot"
                        + " be read (the first: " + Text.escape(paths.get(0)) + ")") + ": a compute partition"
                + " they describe is not found. Inside a container, the KFD nodes of devices it was not given"
                + " cannot be read."));
    }

    /** The grant of a GPU's own compute device: the GPU's. */
    private ComputeDevice.Grant gpuGrant(Gpu gpu, int index) {
        return diagnosis.paired() && diagnosis.grantable(gpu) ? new ComputeDevice.Granted()
                : new ComputeDevice.Refused(whyNoRule(diagnosis, gpu, index, reachable));
    }

    /** Why {@code gpu}, GPU {@code index} of the diagnosis, listed or not, gets no rule. */
    private static String whyNoRule(HostDiagnosis diagnosis, Gpu gpu, int index, int reachable) {
        if (!diagnosis.paired()) {
            return "the host changed while it was read";
        }
        if (gpu.card() == null) {
            return "it has no card* entry";
        }
        if (gpu.render() == null) {
            return "it has no render* entry";
        }
        if (index > reachable) {
            return "queryAvailableDevices throws for every request that reaches GPU "
                    + diagnosis.gpus().get(reachable).pci() + " (index " + reachable + "), which has no card* or"
                    + " render* entry";
        }
        Problem refusal = diagnosis.refusal(gpu);
        if (refusal != null) {
            return refusal.sentence().endsWith(".") ? refusal.sentence().substring(0, refusal.sentence().length() - 1)
                    : refusal.sentence();
        }
        for (Node node : List.of(gpu.card(), gpu.render())) {
            String role = node == gpu.card() ? "card" : "render";
            if (!node.usable()) {
                return "its " + role + " node " + node.path() + " is " + HostReport.nodeText(node);
            }
            if (!node.drm()) {
                return "its " + role + " node " + node.path() + " is the character device " + node.number()
                        + ", not a DRM device (major " + HostReader.DRM_MAJOR + ")";
            }
        }
        return "the natives' list has no entry for it";
    }
}
