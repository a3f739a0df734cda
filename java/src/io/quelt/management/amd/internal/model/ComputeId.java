package io.quelt.management.amd.internal.model;

/**
 * How a compute device is named on the command line and in a CDI file: an
 * index, a GPU's PCI address (all its compute devices), or one partition of
 * a partition-capable GPU, {@code 0000:05:00.0-p3}. One parser for both.
 */
public sealed interface ComputeId {
    /** A compute device by its index: ASCII digits, no sign, no leading zero. */
    record Index(int index) implements ComputeId {}

    /** Every compute device of the GPU whose driver entry, or unique ID, is {@code text}. */
    record Whole(String text) implements ComputeId {}

    /** Partition {@code partition} of the GPU whose driver entry, or unique ID, is {@code gpu}. */
    record Part(String gpu, int partition) implements ComputeId {}

    /** The suffix that names a partition. */
    String PARTITION = "-p";

    /** What a compute device is named by, for a message about an ID that is none. */
    String FORMS = "a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI address"
            + " (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions"
            + " (0000:03:00.0-p3), not by ";

    /**
     * Whether {@code text} has the form of a GPU's {@code unique_id}: 16
     * hex digits, as amdgpu writes it; no index (too long) nor PCI address
     * (no colon) has that form.
     */
    static boolean uniqueId(String text) {
        if (text.length() != 16) {
            return false;
        }
        for (int i = 0; i < text.length(); i++) {
            if (Character.digit(text.charAt(i), 16) < 0 || text.charAt(i) > 'f') {
                return false;
            }
        }
        return true;
    }

    /** {@code id} as a compute-device name, or null when it is none. */
    static ComputeId parse(String id) {
        int index = Text.index(id);
        if (index >= 0) {
            return new Index(index);
        }
        if (PciAddress.parse(id) != null || uniqueId(id)) {
            return new Whole(id);
        }
        int at = id.lastIndexOf(PARTITION);
        if (at > 0 && (PciAddress.parse(id.substring(0, at)) != null || uniqueId(id.substring(0, at)))) {
            int partition = Text.index(id.substring(at + PARTITION.length()));
            if (partition >= 0) {
                return new Part(id.substring(0, at), partition);
            }
        }
        return null;
    }

    /**
     * {@code id} parsed.
     *
     * @throws IllegalArgumentException naming the forms when it is none
     */
    static ComputeId parseOrThrow(String id) {
        ComputeId parsed = parse(id);
        if (parsed == null) {
            throw new IllegalArgumentException(FORMS + Text.quoteEscaped(id));
        }
        return parsed;
    }

    /** The CDI and command-line name of partition {@code partition} of the GPU {@code pci}. */
    static String partitionName(String pci, int partition) {
        return pci + PARTITION + partition;
    }
}
