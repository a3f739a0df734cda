package io.quelt.management.amd.internal.model;

import java.util.Optional;

/**
 * A GPU's partition modes and unique ID as sysfs writes them, each empty
 * where the GPU has no such file (no partition support, or older GPUs).
 *
 * @param compute its compute partition mode ({@code SPX}, {@code CPX}, ...)
 * @param memory its memory partition mode ({@code NPS1}, ...)
 * @param uniqueId its {@code unique_id}, in hex
 * @param computeUnreadable whether its {@code current_compute_partition} is there but gives no mode
 */
public record Modes(Optional<String> compute, Optional<String> memory, Optional<String> uniqueId,
        boolean computeUnreadable) {
    /** A GPU without any. */
    public static final Modes NONE = new Modes(Optional.empty(), Optional.empty(), Optional.empty());

    /** Modes that were read, or that the GPU lacks. */
    public Modes(Optional<String> compute, Optional<String> memory, Optional<String> uniqueId) {
        this(compute, memory, uniqueId, false);
    }

    /** Whether the GPU supports partitions: it has a compute partition mode, readable or not. */
    public boolean partitionCapable() {
        return compute.isPresent() || computeUnreadable;
    }
}
