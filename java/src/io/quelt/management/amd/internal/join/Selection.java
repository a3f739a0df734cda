package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.ComputeId;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.PciAddress;
import io.quelt.management.amd.internal.model.Select;
import io.quelt.management.amd.internal.model.Text;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * What a selection names: the GPUs of a diagnosis, or the compute devices
 * of a host. An index, a PCI address or a partition; a PCI address as
 * sysfs writes it, {@code 0000:03:00.0}, in either case, {@code 03:00.0}
 * meaning domain 0000. An entry written exactly so wins; one that matches
 * only when case is ignored counts when it is the only one.
 */
public final class Selection {
    private Selection() {}

    /**
     * The indices of the GPUs that have an entry in
     * {@code queryAvailableDevices(requestedGPUs)}, in list order: the
     * listed GPUs among the first {@code requestedGPUs} (read as an unsigned
     * count). None when that request throws, because it reaches a GPU
     * without an entry of some role, and when nothing is paired.
     */
    public static List<Integer> listedAmongFirst(Diagnosis diagnosis, int requestedGPUs) {
        long limit = Integer.toUnsignedLong(requestedGPUs);
        List<Gpu> gpus = diagnosis.gpus();
        int reachable = diagnosis.reachable();
        if (limit > reachable && reachable < gpus.size()) {
            return List.of(); // the natives throw for this request
        }
        List<Integer> listed = new ArrayList<>();
        for (int i = 0; i < gpus.size() && i < limit; i++) {
            if (gpus.get(i).listed()) {
                listed.add(i);
            }
        }
        return listed;
    }

    /**
     * The indices of the GPUs {@code selection} names, in the natives' order.
     *
     * @throws IllegalArgumentException when an ID names no GPU of the host, or names a partition
     */
    public static List<Integer> gpus(Diagnosis diagnosis, Select selection) {
        if (selection instanceof Select.First first) {
            return listedAmongFirst(diagnosis, first.requestedGPUs());
        }
        List<Gpu> gpus = diagnosis.gpus();
        Set<Integer> chosen = new LinkedHashSet<>();
        List<String> unknown = new ArrayList<>();
        for (String id : ((Select.Chosen) selection).ids()) {
            ComputeId parsed = ComputeId.parse(id);
            if (parsed instanceof ComputeId.Part) {
                throw new IllegalArgumentException(Text.quoteEscaped(id) + " names a partition;"
                        + " HostTopology.select chooses partitions");
            }
            if (ComputeId.uniqueId(id)) {
                // The diagnosis holds no unique IDs; the topology does.
                throw new IllegalArgumentException(Text.quoteEscaped(id) + " is a unique ID;"
                        + " HostTopology.select takes unique IDs");
            }
            int index = parsed instanceof ComputeId.Index at ? at.index() : byId(gpus, id);
            if (index >= 0 && index < gpus.size()) {
                chosen.add(index);
            } else {
                unknown.add(Text.escape(id));
            }
        }
        if (!unknown.isEmpty()) {
            throw unknown("GPU", unknown, gpus.size());
        }
        return sorted(chosen);
    }

    /**
     * The compute devices {@code selection} names, in index order:
     * {@link Select.First} the natives' first n GPUs' own devices (partition
     * 0 of a partitioned GPU), or for a negative n every compute device of
     * the GPUs the natives list; {@link Select.Chosen} by index, a GPU's PCI
     * address (all its compute devices), or {@code PCIADDRESS-pK}.
     *
     * @throws IllegalArgumentException when an ID names no compute device of the host
     */
    static List<Compute> devices(Diagnosis diagnosis, List<List<Integer>> gpuDevices, List<Compute> devices,
            Select selection) {
        Set<Integer> chosen = new LinkedHashSet<>();
        if (selection instanceof Select.First first) {
            // All (a negative count) is all of each GPU; the first n are the natives' own devices.
            for (int gpu : listedAmongFirst(diagnosis, first.requestedGPUs())) {
                List<Integer> own = gpuDevices.get(gpu);
                chosen.addAll(first.requestedGPUs() < 0 ? own : own.subList(0, 1));
            }
        } else {
            List<String> unknown = new ArrayList<>();
            for (String id : ((Select.Chosen) selection).ids()) {
                ComputeId parsed = ComputeId.parse(id);
                if (parsed instanceof ComputeId.Index index) {
                    if (index.index() < devices.size()) {
                        chosen.add(index.index());
                    } else {
                        unknown.add(Text.escape(id));
                    }
                } else if (parsed instanceof ComputeId.Whole whole) {
                    int gpu = byId(diagnosis.gpus(), whole.text());
                    if (gpu < 0) {
                        unknown.add(Text.escape(id));
                    } else {
                        chosen.addAll(gpuDevices.get(gpu));
                    }
                } else if (parsed instanceof ComputeId.Part part) {
                    chosen.add(partition(diagnosis, gpuDevices, devices, id, part));
                }
            }
            if (!unknown.isEmpty()) {
                // On a host without partitions a compute device is a GPU, and is called so.
                boolean partitioned = false;
                for (Gpu gpu : diagnosis.gpus()) {
                    partitioned |= gpu.modes().partitionCapable();
                }
                throw unknown(partitioned ? "compute device" : "GPU", unknown, devices.size());
            }
        }
        List<Compute> selected = new ArrayList<>();
        for (int index : sorted(chosen)) {
            selected.add(devices.get(index));
        }
        return selected;
    }

    /**
     * A well-formed ID that names nothing this host has now: a GPU gone, or a
     * partition its mode does not give. No mistake of the command line's,
     * so not a usage error.
     */
    public static final class Absent extends IllegalArgumentException {
        private static final long serialVersionUID = 1L;

        Absent(String why) {
            super(why);
        }
    }

    private static Absent unknown(String what, List<String> ids, int count) {
        return new Absent("no " + what + " of this host is " + String.join(", ", ids) + " ("
                + (count == 0 ? "it has none" : "it has " + count + " " + what + (count == 1 ? "" : "s")
                        + ", indices 0 to " + (count - 1)) + ")");
    }

    private static List<Integer> sorted(Set<Integer> chosen) {
        List<Integer> indices = new ArrayList<>(chosen);
        indices.sort(null);
        return indices;
    }

    /** The index of the compute device {@code part} names. */
    private static int partition(Diagnosis diagnosis, List<List<Integer>> gpuDevices, List<Compute> devices,
            String id, ComputeId.Part part) {
        List<Gpu> gpus = diagnosis.gpus();
        int gpu = byId(gpus, part.gpu());
        if (gpu < 0) {
            throw new Absent("no GPU of this host is " + Text.escape(part.gpu()) + " (in "
                    + Text.quoteEscaped(id) + ")");
        }
        Gpu pci = gpus.get(gpu);
        List<Integer> own = gpuDevices.get(gpu);
        if (!pci.modes().partitionCapable()) {
            throw new IllegalArgumentException("GPU " + Text.escape(pci.pci()) + " has no partitions, so "
                    + Text.quoteEscaped(id) + " names nothing; name it by its PCI address or its index ("
                    + own.get(0) + ")");
        }
        List<String> has = new ArrayList<>();
        for (int index : own) {
            int partition = devices.get(index).partition().getAsInt();
            if (partition == part.partition()) {
                return index;
            }
            has.add(String.valueOf(partition));
        }
        throw new Absent("GPU " + Text.escape(pci.pci()) + " has no compute partition "
                + part.partition() + " (it is in " + Text.escape(pci.modes().compute().orElse("?"))
                + " mode; its compute partitions are " + String.join(", ", has) + ")");
    }

    /**
     * The index of the GPU whose driver entry is {@code id}: the one
     * written exactly so, else the one that matches it when case is
     * ignored (with the short form's domain 0000), when it is the only
     * one; -1 when none matches.
     *
     * @throws IllegalArgumentException when several match, and only when case is ignored
     */
    /** The index of the GPU whose PCI address or unique ID is {@code id}, or -1. */
    static int byId(List<Gpu> gpus, String id) {
        if (PciAddress.parse(id) != null) {
            return byAddress(gpus, id);
        }
        for (int i = 0; i < gpus.size(); i++) {
            if (gpus.get(i).modes().uniqueId().map(u -> u.equalsIgnoreCase(id)).orElse(false)) {
                return i;
            }
        }
        return -1;
    }

    static int byAddress(List<Gpu> gpus, String id) {
        String written = id.length() == 7 ? "0000:" + id : id;
        for (int i = 0; i < gpus.size(); i++) {
            if (gpus.get(i).pci().equals(written)) {
                return i;
            }
        }
        String address = PciAddress.parse(id).toString();
        List<Integer> matches = new ArrayList<>();
        for (int i = 0; i < gpus.size(); i++) {
            if (address.equals(gpus.get(i).pci().toLowerCase(Locale.ROOT))) {
                matches.add(i);
            }
        }
        if (matches.size() > 1) {
            List<String> names = new ArrayList<>();
            for (int i : matches) {
                names.add(Text.escape(gpus.get(i).pci()) + " (index " + i + ")");
            }
            throw new IllegalArgumentException(Text.quoteEscaped(id) + " matches " + String.join(" and ", names)
                    + " when case is ignored; name one exactly, or by its index");
        }
        return matches.isEmpty() ? -1 : matches.get(0);
    }
}
