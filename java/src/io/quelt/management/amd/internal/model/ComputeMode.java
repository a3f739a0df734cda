package io.quelt.management.amd.internal.model;

/** A GPU's compute partition mode, as {@code current_compute_partition} names it. */
public enum ComputeMode {
    SPX(1), DPX(2), TPX(3), QPX(4),
    /** One partition for each XCD: 8 on MI300X, 6 on MI300A, 4 on MI308X. */
    CPX(0);

    private final int partitions;

    ComputeMode(int partitions) {
        this.partitions = partitions;
    }

    /**
     * How many compute partitions the mode {@code word} gives: 1 to 4, or 0
     * where that depends on the GPU (CPX, and a word this code does not know).
     */
    public static int partitions(String word) {
        for (ComputeMode mode : values()) {
            if (mode.name().equals(word)) {
                return mode.partitions;
            }
        }
        return 0;
    }
}
