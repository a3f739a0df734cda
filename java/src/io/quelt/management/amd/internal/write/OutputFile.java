package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.files.FileSafety;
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
import java.util.Collections;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * An {@code --output} file, a CDI file where container runtimes read it
 * ({@code /etc/cdi}) or a gres.conf where Slurm does: written whole or not
 * at all, never through a link or into a directory that another user could
 * change, and removed when it would name no device, since a stale file
 * hands out device numbers that may belong to another device by then.
 */
public final class OutputFile {
    /** What a runtime's reader needs, and no more. */
    private static final Set<PosixFilePermission> FILE_MODE = PosixFilePermissions.fromString("rw-r--r--");
    /** More than any CDI file this writes; a larger file there is not ours to compare. */
    private static final int MOST = 16 << 20;

    private OutputFile() {}

    /** Why {@code file} is not written; the message says which and what to do. */
    public static class Refused extends IOException {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    /**
     * The path now leads to another directory than the one the file was
     * first written to: someone re-pointed a link on the way.
     */
    public static final class Moved extends Refused {
        private static final long serialVersionUID = 1L;

        Moved(String why) {
            super(why);
        }
    }

    /**
     * The new file could not be written (a full disk, say); the old one was
     * removed first if {@link #removed}, since it may name devices gone.
     */
    public static final class NotWritten extends IOException {
        private static final long serialVersionUID = 1L;
        private final boolean removed;

        NotWritten(IOException cause, boolean removed) {
            super(cause.getMessage(), cause);
            this.removed = removed;
        }

        /** Whether the old file was removed. */
        public boolean removed() {
            return removed;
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
        return new Place(file).write(document);
    }

    /**
     * One output file, kept in the directory it was first written to: a
     * watch writes through one Place, so that a link re-pointed on the way
     * cannot move the file, nor leave the old one behind.
     */
    public static final class Place {
        private final Path file;
        /** The real directory of the first write, once there was one. */
        private Path pinned;

        /** The file at {@code file}, not yet written. */
        public Place(Path file) {
            this.file = file;
        }

        /**
         * As {@link OutputFile#write(Path, String)}.
         *
         * @throws Moved when the path now leads to another directory than the first write's
         * @throws NotWritten when the new file cannot be written; the old one is removed first
         */
        public Outcome write(String document) throws IOException {
            byte[] bytes = document.getBytes(StandardCharsets.UTF_8);
            Path target = checked(file, true, pinned);
            pinned = target.getParent();
            removeLeftOvers(target);
            if (holds(target, bytes)) {
                return Outcome.UNCHANGED;
            }
            try {
                replace(target, bytes);
            } catch (IOException e) {
                // The old file names devices that may be gone by now: unlinking needs no space.
                boolean removed;
                try {
                    removed = Files.deleteIfExists(target);
                } catch (IOException | RuntimeException again) {
                    e.addSuppressed(again);
                    removed = false;
                }
                throw new NotWritten(e, removed);
            }
            syncDirectory(target.getParent());
            return Outcome.WRITTEN;
        }

        /** As {@link OutputFile#remove(Path)}, from the first write's directory alone. */
        public Outcome remove() throws IOException {
            return removed(checked(file, false, pinned));
        }

        /**
         * Removes what was written, where it was written, whatever the path
         * now leads to: that directory is checked again on its own.
         */
        public Outcome removeWritten() throws IOException {
            if (pinned == null) {
                return Outcome.ABSENT;
            }
            return removed(checked(pinned.resolve(file.getFileName().toString()), false, pinned));
        }
    }

    private static void replace(Path target, byte[] bytes) throws IOException {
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
        return removed(checked(file, false, null));
    }

    private static Outcome removed(Path target) throws IOException {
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
    private static Path checked(Path file, boolean make, Path pinned) throws IOException {
        Path directory = parent(file);
        Path real;
        try {
            real = OutputDirectory.walk(directory, make);
        } catch (OutputDirectory.Unsafe e) {
            throw new Refused(e.getMessage());
        }
        if (real == null) {
            return null;
        }
        if (pinned != null && !pinned.equals(real)) {
            throw new Moved("will not write " + file + ": its path now leads to " + real + ", not to " + pinned
                    + ", where it was written first; a link on the way was changed");
        }
        Path target = real.resolve(file.getFileName().toString());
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

    /** The directory {@code file} names, as given. */
    private static Path parent(Path file) throws Refused {
        Path absolute = file.toAbsolutePath();
        Path name = absolute.getFileName();
        if (name == null || name.toString().equals("..") || name.toString().equals(".")) {
            throw new Refused(file + " names no file");
        }
        return absolute.getParent();
    }

    /** How old a temporary file of an earlier write must be to be taken for a left-over. */
    private static final long LEFT_OVER_MILLIS = 60_000;

    /**
     * Removes the temporary files that a write killed before its rename left
     * beside {@code target}: this tool's names alone, regular files of this
     * user older than a minute (a write in progress is younger), no link
     * followed.
     */
    private static void removeLeftOvers(Path target) {
        String prefix = "." + target.getFileName() + ".";
        long self = FileSafety.effectiveUid();
        long now = System.currentTimeMillis();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(target.getParent(), prefix + "*.tmp")) {
            for (Path entry : stream) {
                String name = entry.getFileName().toString();
                String middle = name.substring(prefix.length(), name.length() - ".tmp".length());
                if (!middle.matches("[0-9a-f]{32}")) {
                    continue;
                }
                Map<String, Object> status = Files.readAttributes(entry, "unix:uid,mode,lastModifiedTime",
                        LinkOption.NOFOLLOW_LINKS);
                long modified = ((java.nio.file.attribute.FileTime) status.get("lastModifiedTime")).toMillis();
                if (((Integer) status.get("mode") & 0170000) == 0100000 && FileSafety.owner(status) == self
                        && now - modified > LEFT_OVER_MILLIS) {
                    Files.deleteIfExists(entry);
                }
            }
        } catch (IOException | RuntimeException e) {
            // a left-over that cannot be removed harms nothing: it is no name a runtime reads
        }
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
    /** Where the container runtimes read CDI files unless configured otherwise. */
    public static final List<Path> CDI_DIRECTORIES = List.of(Path.of("/etc/cdi"), Path.of("/var/run/cdi"));

    /**
     * Whether {@code file} lies in one of {@code directories} itself (not
     * below it), each compared as the kernel resolves it, so that
     * {@code /run/cdi} is {@code /var/run/cdi} where /var/run links to /run.
     */
    public static boolean inOneOf(Path file, List<Path> directories) {
        Path directory = resolved(file.toAbsolutePath().getParent());
        for (Path read : directories) {
            if (resolved(read.toAbsolutePath()).equals(directory)) {
                return true;
            }
        }
        return false;
    }

    private static Path resolved(Path directory) {
        try {
            return directory.toRealPath();
        } catch (IOException | RuntimeException e) {
            return directory.normalize();
        }
    }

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
        List<String> texts = AttributeReader.read(others, OutputFile::firstPage);
        List<Path> same = new ArrayList<>();
        for (int i = 0; i < others.size(); i++) {
            String text = texts.get(i);
            if (text != null && (json.matcher(text).find() || yaml.matcher(text).find())) {
                same.add(others.get(i));
            }
        }
        return same;
    }

    /** The first page of {@code file}, where a CDI file names its kind; null when it cannot be read. */
    private static String firstPage(Path file) {
        try (InputStream in = Files.newInputStream(file)) {
            return new String(in.readNBytes(AttributeReader.MOST_BYTES), StandardCharsets.UTF_8);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /**
     * Whether {@code file} is a regular file of mode 0644 that holds exactly
     * {@code bytes}; read within the readers' bound, since a FIFO swapped
     * in would block the read for ever.
     */
    private static boolean holds(Path file, byte[] bytes) {
        try {
            BasicFileAttributes attributes = Files.readAttributes(file, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
            if (!attributes.isRegularFile() || attributes.size() != bytes.length
                    || !Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS).equals(FILE_MODE)) {
                return false;
            }
        } catch (IOException | RuntimeException e) {
            return false;
        }
        String same = AttributeReader.read(Collections.singletonList(file), path -> {
            try (InputStream in = Files.newInputStream(path, LinkOption.NOFOLLOW_LINKS)) {
                return Arrays.equals(in.readNBytes(Math.min(MOST, bytes.length + 1)), bytes) ? "" : null;
            } catch (IOException | RuntimeException e) {
                return null;
            }
        }).get(0);
        return same != null;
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
