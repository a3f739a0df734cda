package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Objects;
import java.util.Set;

/**
 * Which GPUs a launcher hands to a container: the first n, as
 * {@code queryAvailableDevices(n)} walks them, or GPUs chosen by index or by
 * PCI address. {@link DeviceRules} makes rules for the GPUs a selection
 * yields.
 */
public sealed interface GpuSelection {
    /**
     * Every GPU.
     *
     * @return the first n GPUs for an n that means all
     */
    static GpuSelection all() {
        return new First(-1);
    }

    /**
     * The GPUs this selection names on the host as read, in the natives'
     * order.
     *
     * @param diagnosis the host as read
     * @return the GPUs, each once
     * @throws IllegalArgumentException when an ID names no GPU of the host
     */
    List<HostDiagnosis.Gpu> select(HostDiagnosis diagnosis);

    /**
     * The GPUs that have an entry in {@code queryAvailableDevices(requestedGPUs)}:
     * the listed GPUs among the first {@code requestedGPUs} (read as an
     * unsigned count, so negative means all), none when that request throws.
     *
     * @param requestedGPUs how many GPUs, as the natives read it
     */
    record First(int requestedGPUs) implements GpuSelection {
        @Override
        public List<HostDiagnosis.Gpu> select(HostDiagnosis diagnosis) {
            return diagnosis.listedAmongFirst(requestedGPUs);
        }
    }

    /**
     * GPUs named by IDs, each an index, a PCI address or, for
     * {@link HostTopology#select}, a partition ({@code 0000:05:00.0-p3}).
     * Here the index is a GPU's position in the natives' order; for
     * {@link HostTopology#select} it is a compute device's, which on a host
     * without partitions is the same. Either counts devices without an entry
     * too, so an index always names the same device; it has no leading zeros. A PCI
     * address is written as sysfs writes it, {@code 0000:03:00.0}, in either
     * case; {@code 03:00.0} means domain 0000. An entry written exactly so
     * wins; one that matches only when case is ignored counts when it is the
     * only one. A chosen GPU without an entry gets no rule.
     *
     * @param ids the IDs, as given
     */
    record Chosen(List<String> ids) implements GpuSelection {
        /**
         * GPUs named by {@code ids}.
         *
         * @param ids the IDs, as given
         * @throws IllegalArgumentException when an ID is neither an index nor a PCI address
         */
        public Chosen {
            ids = List.copyOf(ids);
            for (String id : ids) {
                if (ComputeId.parse(id) == null) {
                    throw new IllegalArgumentException("a GPU is chosen by its index (0, 1, ..., without leading"
                            + " zeros), its PCI address (0000:03:00.0), or one of its partitions (0000:03:00.0-p3),"
                            + " not by " + DeviceNumber.quote(Text.escape(id)));
                }
            }
        }

        @Override
        public List<HostDiagnosis.Gpu> select(HostDiagnosis diagnosis) {
            List<HostDiagnosis.Gpu> gpus = diagnosis.gpus();
            Set<Integer> chosen = new LinkedHashSet<>();
            List<String> unknown = new ArrayList<>();
            for (String id : ids) {
                if (ComputeId.parse(id) instanceof ComputeId.Part) {
                    throw new IllegalArgumentException(DeviceNumber.quote(Text.escape(id)) + " names a partition;"
                            + " HostTopology.select chooses partitions");
                }
                int index = index(id);
                if (index < 0) {
                    index = byAddress(gpus, id);
                }
                if (index >= 0 && index < gpus.size()) {
                    chosen.add(index);
                } else {
                    unknown.add(Text.escape(id));
                }
            }
            if (!unknown.isEmpty()) {
                throw new IllegalArgumentException("no GPU of this host is " + String.join(", ", unknown) + " ("
                        + (gpus.isEmpty() ? "it has none"
                                : "it has " + gpus.size() + (gpus.size() == 1 ? " GPU" : " GPUs") + ", indices 0 to "
                                        + (gpus.size() - 1)) + ")");
            }
            List<HostDiagnosis.Gpu> selected = new ArrayList<>();
            for (int i = 0; i < gpus.size(); i++) {
                if (chosen.contains(i)) {
                    selected.add(gpus.get(i));
                }
            }
            return selected;
        }

        /**
         * The index of the GPU whose driver entry is {@code id}: the one
         * written exactly so, else the one that matches it when case is
         * ignored (with the short form's domain 0000), when it is the only
         * one; -1 when none matches.
         *
         * @throws IllegalArgumentException when several match, and only when case is ignored
         */
        static int byAddress(List<HostDiagnosis.Gpu> gpus, String id) {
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
                throw new IllegalArgumentException(DeviceNumber.quote(Text.escape(id)) + " matches "
                        + String.join(" and ", names) + " when case is ignored; name one exactly, or by its index");
            }
            return matches.isEmpty() ? -1 : matches.get(0);
        }

        /**
         * {@code id} as an index, or -1 when it is none: ASCII digits only,
         * no sign, no leading zero (so an ID has one meaning however many
         * digits it has).
         */
        static int index(String id) {
            Objects.requireNonNull(id, "id");
            if (id.length() > 1 && id.startsWith("0")) {
                return -1;
            }
            Integer value = id.startsWith("-") ? null : Text.asciiInteger(id);
            return value == null ? -1 : value;
        }
    }
}
