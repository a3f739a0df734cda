package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.Selection;
import io.quelt.management.amd.internal.model.Select;
import java.util.List;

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
            ids = new Select.Chosen(ids).ids();
        }

        @Override
        public List<HostDiagnosis.Gpu> select(HostDiagnosis diagnosis) {
            return Selection.gpus(diagnosis.internal(), new Select.Chosen(ids)).stream().map(diagnosis.gpus()::get)
                    .toList();
        }
    }
}
