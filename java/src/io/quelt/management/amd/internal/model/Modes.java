package io.quelt.management.amd.internal.model;

import java.util.Optional;

/**
 * A GPU's partition modes and unique ID as sysfs writes them, each empty
 * where the GPU has no such file (no partition support, or older GPUs).
 *
 * @param compute its compute partition mode ({@code SPX}, {@code CPX}, ...)
 * @param memory its memory partition mode ({@code NPS1}, ...)
 * @param uniqueId its {@code unique_id}, in hex
 */
public record Modes(Optional<String> compute, Optional<String> memory, Optional<String> uniqueId) {
    /** A GPU without any. */
    public static final Modes NONE = new Modes(Optional.empty(), Optional.empty(), Optional.empty());

    /** Whether the GPU supports partitions: it has a compute partition mode. */
    public boolean partitionCapable() {
        return compute.isPresent();
    }
}
