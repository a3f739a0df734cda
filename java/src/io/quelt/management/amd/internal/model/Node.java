package io.quelt.management.amd.internal.model;

import java.util.Optional;

/**
 * A device node under {@code /dev}, read as the library reads it (symbolic
 * links followed).
 *
 * @param path the node's path on the host
 * @param status what the path is, as far as it could be read
 */
public record Node(String path, Status status) {
    /** What is at a node's path. */
    public sealed interface Status {}

    /** Nothing (a dangling link is nothing). */
    public record Missing() implements Status {}

    /** Something, whose status this process cannot read. */
    public record Unreadable() implements Status {}

    /**
     * Something whose status was read.
     *
     * @param mode its {@code st_mode}, type and permission bits
     * @param number its device number when it is a device
     * @param uid its owner's user id
     * @param gid its group's id
     * @param hostPath its real path when the node's path is a symbolic link to it
     */
    public record Present(int mode, Optional<DevNumber> number, long uid, long gid, Optional<String> hostPath)
            implements Status {
        /** What it is. */
        public FileType type() {
            return FileType.of(mode);
        }

        /** Its permission bits. */
        public int permissions() {
            return mode & 07777;
        }
    }

    /** Whether anything is at the path. */
    public boolean present() {
        return !(status instanceof Missing);
    }

    /** The status read, or empty when none could be. */
    public Optional<Present> read() {
        return status instanceof Present present ? Optional.of(present) : Optional.empty();
    }

    /** What it is, or empty when unknown. */
    public Optional<FileType> type() {
        return status instanceof Present present ? Optional.of(present.type()) : Optional.empty();
    }

    /** How the reports name what it is, or empty when unknown. */
    public Optional<String> typeLabel() {
        return status instanceof Present present ? Optional.of(present.type().label(present.mode()))
                : Optional.empty();
    }

    /** Its device number, when it is a device. */
    public Optional<DevNumber> number() {
        return status instanceof Present present ? present.number() : Optional.empty();
    }

    /** Its real path on the host when its path is a symbolic link to it. */
    public Optional<String> hostPath() {
        return status instanceof Present present ? present.hostPath() : Optional.empty();
    }

    /** Whether it is a character device whose status was read: what the natives give an entry. */
    public boolean usable() {
        return type().orElse(null) == FileType.CHARACTER_DEVICE;
    }

    /** Whether it is a DRM device, as the kernel's card and render nodes are: a character device of major 226. */
    public boolean drm() {
        return usable() && number().get().drm();
    }

    /** The number of a usable node; call only when {@link #usable()}. */
    public DevNumber usableNumber() {
        return number().orElseThrow();
    }
}
