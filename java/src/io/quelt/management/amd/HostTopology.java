package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.Examine;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.model.Select;
import io.quelt.management.amd.internal.read.HostRoot;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalInt;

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
    private final Host host;
    private final HostDiagnosis diagnosis;
    private final List<PciGpu> gpus;
    private final List<ComputeDevice> devices;

    HostTopology(Host host) {
        this.host = host;
        this.diagnosis = HostDiagnosis.of(host.diagnosis());
        List<PciGpu> pci = new ArrayList<>();
        for (int g = 0; g < diagnosis.gpus().size(); g++) {
            pci.add(new PciGpu(diagnosis.gpus().get(g), g, host.diagnosis().gpus().get(g).modes(),
                    host.gpuDevices().get(g)));
        }
        List<ComputeDevice> computes = new ArrayList<>();
        for (Compute device : host.devices()) {
            HostDiagnosis.Gpu gpu = diagnosis.gpus().get(device.gpuIndex());
            Map<Role, HostDiagnosis.Node> nodes = new EnumMap<>(Role.class);
            for (Role role : Role.values()) {
                // The GPU's own device has the GPU's own nodes; a partition's are its device's.
                device.node(role).ifPresent(node -> nodes.put(role, device.onPartitionDevice()
                        ? HostDiagnosis.Node.of(node) : gpu.node(role)));
            }
            computes.add(new ComputeDevice(device, nodes, host.runtimeIndex(device)));
        }
        this.gpus = List.copyOf(pci);
        this.devices = List.copyOf(computes);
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
        public static final long XGMI = io.quelt.management.amd.internal.model.IoLink.XGMI;
        /** KFD's type of a PCIe link. */
        public static final long PCIE = io.quelt.management.amd.internal.model.IoLink.PCIE;

        /**
         * The type's name.
         *
         * @return {@code "xgmi"}, {@code "pcie"}, or empty for another type
         */
        public Optional<String> typeName() {
            return new io.quelt.management.amd.internal.model.Link(device, type, weight).typeName();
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
    public List<Link> links(ComputeDevice device) {
        List<Link> links = new ArrayList<>();
        for (io.quelt.management.amd.internal.model.Link link : host.links(device.internal())) {
            links.add(new Link(link.device(), link.type(), link.weight()));
        }
        return List.copyOf(links);
    }

    /**
     * The NUMA node of {@code device}: its GPU's, or where sysfs gives none,
     * the CPU node that its KFD node's link leads to.
     *
     * @param device one of {@link #computeDevices()}
     * @return the node, or empty when neither says
     */
    public OptionalInt numaNode(ComputeDevice device) {
        Optional<Integer> node = host.numaNode(device.internal());
        return node.isPresent() ? OptionalInt.of(node.get()) : OptionalInt.empty();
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
        return mine(host.choose(n, from == null ? null : internal(from),
                policy == Policy.PACK ? io.quelt.management.amd.internal.choose.Policy.PACK
                        : io.quelt.management.amd.internal.choose.Policy.SPREAD));
    }

    /**
     * Reads this host and asks the natives (which loads the library).
     *
     * @return what was found
     */
    public static HostTopology examine() {
        return new HostTopology(Examine.host(HostRoot.SYSTEM, LibraryQuery.NATIVES));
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
        return host.partitioned();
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
        for (Apart one : host.apart()) {
            if (one.reason() == Apart.Reason.IDLE) {
                idle.add(one.device().name());
            }
        }
        return idle;
    }

    /** The partition devices that are no compute device, with why. */
    List<Apart> apart() {
        return host.apart();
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
        return mine(host.select(internal(selection)));
    }

    /** The host as the internals have it. */
    Host host() {
        return host;
    }

    /** The compute devices of this host that {@code chosen} are. */
    private List<ComputeDevice> mine(List<Compute> chosen) {
        List<ComputeDevice> mine = new ArrayList<>();
        for (Compute device : chosen) {
            mine.add(devices.get(device.index()));
        }
        return mine;
    }

    /** {@code selection} as the internals read it. */
    private static Select internal(GpuSelection selection) {
        return selection instanceof GpuSelection.Chosen chosen ? new Select.Chosen(chosen.ids())
                : new Select.First(((GpuSelection.First) selection).requestedGPUs());
    }
}
