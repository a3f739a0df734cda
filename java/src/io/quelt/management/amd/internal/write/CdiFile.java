package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.load.FileSafety;
import io.quelt.management.amd.internal.read.AttributeReader;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * A CDI file kept where container runtimes read it ({@code /etc/cdi}):
 * written whole or not at all, never through a link or into a directory
 * that another user could change, and removed when it would name no
 * device, since a stale file hands out device numbers that may belong to
 * another device by then.
 */
public final class CdiFile {
    /** What a runtime's reader needs, and no more. */
    private static final Set<PosixFilePermission> FILE_MODE = PosixFilePermissions.fromString("rw-r--r--");
    private static final Set<PosixFilePermission> DIRECTORY_MODE = PosixFilePermissions.fromString("rwxr-xr-x");
    /** More than any CDI file this writes; a larger file there is not ours to compare. */
    private static final int MOST = 16 << 20;

    private CdiFile() {}

    /** Why {@code file} is not written; the message says which and what to do. */
    public static final class Refused extends IOException {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    /** What {@link #write} or {@link #remove} did. */
    public enum Outcome { WRITTEN, UNCHANGED, REMOVED, ABSENT }

    /**
     * Puts {@code document} at {@code file}: a temporary file of the same
     * directory, flushed to disk, then renamed over it, so a reader sees the
     * old file or the new one and never a part. A file that already holds
     * exactly this is left as it is. The directory is made (mode 0755) when
     * missing.
     *
     * @return {@link Outcome#WRITTEN} or {@link Outcome#UNCHANGED}
     * @throws Refused when {@code file} is a link or no regular file, or its
     *     directory could be changed by another user
     * @throws IOException when it cannot be written
     */
    public static Outcome write(Path file, String document) throws IOException {
        byte[] bytes = document.getBytes(StandardCharsets.UTF_8);
        Path target = checked(file, true);
        if (holds(target, bytes)) {
            return Outcome.UNCHANGED;
        }
        Path temporary = target.resolveSibling("." + target.getFileName() + "." + FileSafety.randomName() + ".tmp");
        try {
            try (FileChannel channel = FileChannel.open(temporary, Set.of(StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
                    PosixFilePermissions.asFileAttribute(FILE_MODE))) {
                ByteBuffer buffer = ByteBuffer.wrap(bytes);
                while (buffer.hasRemaining()) {
                    channel.write(buffer);
                }
                channel.force(true);
            }
            // The umask may have taken bits that readers need.
            Files.setPosixFilePermissions(temporary, FILE_MODE);
            Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE);
        } finally {
            Files.deleteIfExists(temporary);
        }
        syncDirectory(target.getParent());
        return Outcome.WRITTEN;
    }

    /**
     * Removes {@code file}, with the same checks as {@link #write}.
     *
     * @return {@link Outcome#REMOVED}, or {@link Outcome#ABSENT} when there was none
     * @throws Refused when {@code file} is no regular file or its directory
     *     could be changed by another user
     * @throws IOException when it cannot be removed
     */
    public static Outcome remove(Path file) throws IOException {
        Path target = checked(file, false);
        if (target == null || !Files.deleteIfExists(target)) {
            return Outcome.ABSENT;
        }
        syncDirectory(target.getParent());
        return Outcome.REMOVED;
    }

    /**
     * {@code file} in its directory's real path, after the checks; null when
     * its directory is missing and not {@code make}.
     */
    private static Path checked(Path file, boolean make) throws IOException {
        Path absolute = file.toAbsolutePath();
        Path name = absolute.getFileName();
        if (name == null || name.toString().equals("..") || name.toString().equals(".")) {
            throw new Refused(file + " names no file");
        }
        Path directory = absolute.getParent();
        if (!Files.isDirectory(directory)) {
            if (!make) {
                return null;
            }
            makeDirectories(directory);
        }
        Path real = directory.toRealPath();
        String unsafe = FileSafety.unsafeDirectory(real, FileSafety.effectiveUid());
        if (unsafe == null) {
            Map<String, Object> status = Files.readAttributes(real, "unix:mode", LinkOption.NOFOLLOW_LINKS);
            int mode = (Integer) status.get("mode");
            if ((mode & 0022) != 0) {
                unsafe = real + " can be written by other users (mode " + Integer.toOctalString(mode & 07777) + ")";
            }
        }
        if (unsafe != null) {
            throw new Refused("will not write into " + directory + ": " + unsafe + ", so another user could put"
                    + " devices of their choosing in front of the container runtime; use a directory that only root"
                    + " (or this user) can change, such as /etc/cdi");
        }
        Path target = real.resolve(name.toString());
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(target, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return target;
        }
        if (attributes.isSymbolicLink()) {
            throw new Refused("will not write " + file + ": it is a symbolic link, which would put the file"
                    + " elsewhere; remove the link, or name the file it points to");
        }
        if (!attributes.isRegularFile()) {
            throw new Refused("will not write " + file + ": it is no regular file");
        }
        return target;
    }

    /**
     * The other CDI files in {@code file}'s directory that define devices of
     * {@code kind} too: the runtimes refuse every device whose name two
     * files define, so such a file makes this one's devices unresolvable.
     * Read as the runtimes find them ({@code *.json}, {@code *.yaml},
     * {@code *.yml}), each its first page, within a bound; one that cannot
     * be read is passed over.
     *
     * @return the files, in name order
     */
    public static List<Path> sameKind(Path file, String kind) {
        Path directory = file.toAbsolutePath().getParent();
        List<Path> others = new ArrayList<>();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(directory)) {
            for (Path other : stream) {
                String name = other.getFileName().toString();
                if (!name.startsWith(".") && !other.getFileName().equals(file.getFileName())
                        && (name.endsWith(".json") || name.endsWith(".yaml") || name.endsWith(".yml"))) {
                    others.add(other);
                }
            }
        } catch (IOException | RuntimeException e) {
            return List.of();
        }
        others.sort(null);
        String quoted = java.util.regex.Pattern.quote(kind);
        java.util.regex.Pattern json = java.util.regex.Pattern.compile("\"kind\"\\s*:\\s*\"" + quoted + "\"");
        java.util.regex.Pattern yaml = java.util.regex.Pattern.compile("(?m)^kind:\\s*['\"]?" + quoted
                + "['\"]?\\s*$");
        List<String> texts = AttributeReader.read(others);
        List<Path> same = new ArrayList<>();
        for (int i = 0; i < others.size(); i++) {
            String text = texts.get(i);
            if (text != null && (json.matcher(text).find() || yaml.matcher(text).find())) {
                same.add(others.get(i));
            }
        }
        return same;
    }

    /** Makes {@code directory} and each missing one above it, mode 0755 whatever the umask. */
    private static void makeDirectories(Path directory) throws IOException {
        Path parent = directory.getParent();
        if (parent != null && !Files.isDirectory(parent)) {
            makeDirectories(parent);
        }
        try {
            Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(DIRECTORY_MODE));
        } catch (java.nio.file.FileAlreadyExistsException e) {
            return; // made meanwhile, or not a directory: the checks that follow tell
        }
        Files.setPosixFilePermissions(directory, DIRECTORY_MODE);
    }

    /** Whether {@code file} is a regular file of mode 0644 that holds exactly {@code bytes}. */
    private static boolean holds(Path file, byte[] bytes) {
        try {
            if (!Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS).equals(FILE_MODE)) {
                return false;
            }
            try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
                return Arrays.equals(in.readNBytes(Math.min(MOST, bytes.length + 1)), bytes);
            }
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }

    /** Makes the rename or removal itself durable; where a directory cannot be synced, it is left to the kernel. */
    private static void syncDirectory(Path directory) {
        try (FileChannel channel = FileChannel.open(directory, StandardOpenOption.READ)) {
            channel.force(true);
        } catch (IOException | RuntimeException e) {
            // not every file system syncs a directory
        }
    }
}
