package io.quelt.management.amd;

import io.quelt.management.amd.internal.model.Modes;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * One GPU bound to amdgpu, with what partitions it has: today's
 * {@link HostDiagnosis.Gpu}, its partition modes and unique ID, and the
 * indices of its compute devices.
 */
public final class PciGpu {
    private final HostDiagnosis.Gpu gpu;
    private final int index;
    private final String computePartition;
    private final String memoryPartition;
    private final String uniqueId;
    private final List<Integer> computeDevices;

    PciGpu(HostDiagnosis.Gpu gpu, int index, Modes modes, List<Integer> computeDevices) {
        this.gpu = Objects.requireNonNull(gpu, "gpu");
        this.index = index;
        this.computePartition = modes.compute().orElse(null);
        this.memoryPartition = modes.memory().orElse(null);
        this.uniqueId = modes.uniqueId().orElse(null);
        this.computeDevices = List.copyOf(computeDevices);
    }

    /**
     * The GPU as the diagnosis has it.
     *
     * @return the GPU
     */
    public HostDiagnosis.Gpu gpu() {
        return gpu;
    }

    /**
     * Its index in {@link HostDiagnosis#gpus()}.
     *
     * @return the index
     */
    public int index() {
        return index;
    }

    /**
     * Whether it supports partitions: it has a compute partition mode.
     *
     * @return true when sysfs gives its mode
     */
    public boolean partitionCapable() {
        return computePartition != null;
    }

    /**
     * Its compute partition mode, the word sysfs gives ({@code SPX},
     * {@code CPX}, ...).
     *
     * @return the word, or empty without partition support
     */
    public Optional<String> computePartition() {
        return Optional.ofNullable(computePartition);
    }

    /**
     * Its memory partition mode ({@code NPS1}, {@code NPS4}, ...).
     *
     * @return the word, or empty
     */
    public Optional<String> memoryPartition() {
        return Optional.ofNullable(memoryPartition);
    }

    /**
     * Its {@code unique_id}, in hex as sysfs writes it.
     *
     * @return the ID, or empty where sysfs gives none
     */
    public Optional<String> uniqueId() {
        return Optional.ofNullable(uniqueId);
    }

    /**
     * The indices of its compute devices, in order.
     *
     * @return the indices
     */
    public List<Integer> computeDevices() {
        return computeDevices;
    }
}
