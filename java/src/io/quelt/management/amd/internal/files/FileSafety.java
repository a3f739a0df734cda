package io.quelt.management.amd.internal.files;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Map;

/**
 * What decides whether a file this process writes or loads can be swapped
 * by another user, and the names of fresh files; shared by the loader, the
 * readers and the {@code --output} file.
 */
public final class FileSafety {
    private FileSafety() {}

    /**
     * Why another user could rename something on the way to {@code real} (a
     * real path) and so put a file of theirs where this process reads or
     * writes, or null when nobody can: it and every directory above it is a
     * directory, not a link, that belongs to root or to {@code self}, and one
     * that others may write has the sticky bit, which keeps them from
     * renaming what is not theirs.
     */
    public static String unsafeDirectory(Path real, long self) throws IOException {
        for (Path dir = real; dir != null; dir = dir.getParent()) {
            Map<String, Object> status = Files.readAttributes(dir, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            long owner = owner(status);
            int mode = (Integer) status.get("mode");
            if ((mode & 0170000) != 0040000) {
                return dir + " is no longer a directory (it changed while it was checked)";
            }
            if (owner != 0 && owner != self) {
                return dir + " belongs to uid " + owner;
            }
            boolean othersWrite = (mode & 0022) != 0;
            boolean sticky = (mode & 01000) != 0;
            if (othersWrite && !sticky) {
                return dir + " can be written by other users (mode " + Integer.toOctalString(mode & 07777)
                        + ", no sticky bit)";
            }
        }
        return null;
    }

    /**
     * The owner in {@code status} (read as {@code unix:uid}), as the kernel
     * has it: unsigned, since the JDK gives uids of 2^31 and more as
     * negative ints.
     */
    public static long owner(Map<String, Object> status) {
        return Integer.toUnsignedLong((Integer) status.get("uid"));
    }

    /**
     * The user id the kernel checks this process's file access with (its
     * effective uid, from {@code /proc/self/status}), or -1 when unknown.
     */
    public static long effectiveUid() {
        try {
            // java.io, bytes and a scan by hand: a channel, a reader or a
            // decoder would cost a fresh JVM more than the rest of this check.
            byte[] status;
            try (InputStream in = new FileInputStream("/proc/self/status")) {
                status = in.readAllBytes();
            }
            String text = new String(status, StandardCharsets.ISO_8859_1);
            // "Uid:" then the real, effective, saved and file-system uid,
            // separated by tabs; the file begins with "Name:".
            int at = text.indexOf("\nUid:");
            if (at >= 0) {
                int end = text.indexOf('\n', at + 1);
                String[] ids = text.substring(at + 5, end < 0 ? text.length() : end).strip().split("\t");
                if (ids.length > 1) {
                    return Long.parseLong(ids[1].strip());
                }
            }
        } catch (IOException | RuntimeException e) {
            // unknown
        }
        return -1;
    }

    /**
     * 128 random bits in hex, from the kernel. SecureRandom would read the
     * same source, but starting it costs more than the whole extraction.
     */
    public static String randomName() {
        byte[] bits = new byte[16];
        try (InputStream in = new FileInputStream("/dev/urandom")) {
            if (in.readNBytes(bits, 0, bits.length) != bits.length) {
                throw new IOException("short read");
            }
        } catch (IOException e) {
            new SecureRandom().nextBytes(bits);
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : bits) {
            hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return hex.toString();
    }
}
