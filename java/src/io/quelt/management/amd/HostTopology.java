package io.quelt.management.amd;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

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

    HostTopology(HostDiagnosis diagnosis, List<PciGpu> gpus, List<ComputeDevice> devices,
            List<ComputeJoin.Apart> apart) {
        this.diagnosis = diagnosis;
        this.gpus = List.copyOf(gpus);
        this.devices = List.copyOf(devices);
        this.apart = List.copyOf(apart);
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
