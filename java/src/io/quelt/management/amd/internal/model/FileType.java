package io.quelt.management.amd.internal.model;

import java.util.Optional;

/** What a file is, by the type bits of its mode; {@link #label} is how the reports name it. */
public enum FileType {
    CHARACTER_DEVICE("character device", 0020000),
    BLOCK_DEVICE("block device", 0060000),
    DIRECTORY("directory", 0040000),
    FIFO("FIFO", 0010000),
    SOCKET("socket", 0140000),
    REGULAR_FILE("regular file", 0100000),
    /** A type bit pattern the kernel does not make. */
    OTHER(null, -1);

    private static final int TYPE_BITS = 0170000;
    private static final String OTHER_LABEL = "file of mode ";

    private final String label;
    private final int bits;

    FileType(String label, int bits) {
        this.label = label;
        this.bits = bits;
    }

    /** The type of a file of {@code mode} ({@code st_mode}). */
    public static FileType of(int mode) {
        for (FileType type : values()) {
            if (type.bits == (mode & TYPE_BITS)) {
                return type;
            }
        }
        return OTHER;
    }

    /** Whether {@code mode}, read without following a link, is a symbolic link's. */
    public static boolean link(int mode) {
        return (mode & TYPE_BITS) == 0120000;
    }

    /** The type bits of a file of this type. */
    public int mode() {
        return bits;
    }

    /** Whether a file of this type has a device number. */
    public boolean device() {
        return this == CHARACTER_DEVICE || this == BLOCK_DEVICE;
    }

    /** How the reports name a file of {@code mode}: {@code "character device"}, {@code "FIFO"}, ... */
    public String label(int mode) {
        return this == OTHER ? OTHER_LABEL + Integer.toOctalString(mode) : label;
    }

    /** The mode whose {@link #label} is {@code label}, permission bits 0; empty when no type has it. */
    public static Optional<Integer> modeOf(String label) {
        for (FileType type : values()) {
            if (type != OTHER && type.label.equals(label)) {
                return Optional.of(type.bits);
            }
        }
        if (label.startsWith(OTHER_LABEL)) {
            try {
                return Optional.of(Integer.parseInt(label.substring(OTHER_LABEL.length()), 8));
            } catch (NumberFormatException e) {
                return Optional.empty();
            }
        }
        return Optional.empty();
    }
}
