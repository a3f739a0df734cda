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
     * GPUs named by IDs, each an index or a PCI address. The index is a GPU's
     * position in the natives' order, counting GPUs without an entry too, so
     * an index always names the same GPU. A PCI address is written as sysfs
     * writes it, {@code 0000:03:00.0}, in either case; {@code 03:00.0} means
     * domain 0000. A chosen GPU without an entry gets no rule.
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
                if (index(id) < 0 && pciAddress(id) == null) {
                    throw new IllegalArgumentException("a GPU is chosen by its index (0, 1, ...) or its PCI address"
                            + " (0000:03:00.0), not by " + DeviceNumber.quote(Text.escape(id)));
                }
            }
        }

        @Override
        public List<HostDiagnosis.Gpu> select(HostDiagnosis diagnosis) {
            List<HostDiagnosis.Gpu> gpus = diagnosis.gpus();
            Set<Integer> chosen = new LinkedHashSet<>();
            List<String> unknown = new ArrayList<>();
            for (String id : ids) {
                int index = index(id);
                if (index < 0) {
                    String address = pciAddress(id);
                    for (int i = 0; i < gpus.size(); i++) {
                        if (address.equals(gpus.get(i).pci().toLowerCase(Locale.ROOT))) {
                            index = i;
                        }
                    }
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

        /** {@code id} as an index, or -1 when it is none: ASCII digits only, no sign. */
        static int index(String id) {
            Objects.requireNonNull(id, "id");
            Integer value = id.startsWith("-") ? null : Text.asciiInteger(id);
            return value == null ? -1 : value;
        }

        /**
         * {@code id} as a PCI address in sysfs's form, lower case with its
         * domain, or null when it is none: [DDDD:]BB:DD.F in hex, F from 0 to 7.
         */
        static String pciAddress(String id) {
            String full = id.length() == 7 ? "0000:" + id : id;
            if (!isPciAddress(full)) {
                return null;
            }
            return full.toLowerCase(Locale.ROOT);
        }
    }

    /** Whether {@code name} is a PCI address as sysfs writes it: DDDD:BB:DD.F, in hex, F from 0 to 7. */
    private static boolean isPciAddress(String name) {
        if (name.length() != 12 || name.charAt(4) != ':' || name.charAt(7) != ':' || name.charAt(10) != '.'
                || name.charAt(11) < '0' || name.charAt(11) > '7') {
            return false;
        }
        for (int i : new int[] {0, 1, 2, 3, 5, 6, 8, 9}) {
            if (Character.digit(name.charAt(i), 16) < 0 || name.charAt(i) > 'f') {
                return false;
            }
        }
        return true;
    }
}
