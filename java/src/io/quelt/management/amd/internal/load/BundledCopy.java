package io.quelt.management.amd.internal.load;

import io.quelt.management.amd.internal.files.FileSafety;
import io.quelt.management.amd.internal.files.Mount;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.CodeSource;
import io.quelt.management.amd.internal.model.Text;
import java.util.Map;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The jar's own copy of {@code libqueltrocm.so}: extracted into a fresh
 * owner-only directory of a checked work directory, checked against its
 * CRC-32, loaded and deleted.
 */
final class BundledCopy {
    private static final String LIBRARY = "libqueltrocm.so";
    /** What to do about a jar whose copy is damaged. */
    private static final String DAMAGED = "replace the jar, which is damaged";
    /** What to do where the jar has no copy for this host. */
    private static final String BUILD_HERE = "build libqueltrocm.so on this host from the source (cmake -S . -B build"
            + " && cmake --build build) and set -D" + LibraryProperties.LIBRARY_PATH_PROPERTY + " to its absolute path"
            + " (build/libqueltrocm.so)";

    private BundledCopy() {}

    /**
     * Why the jar's copy was not loaded.
     *
     * @param attempt what was tried and why it failed
     * @param carried whether the jar has a copy for this host (so that no
     *     other library may stand in for it)
     */
    record Outcome(Attempt attempt, boolean carried) {
        static Outcome notCarried(Attempt attempt) {
            return new Outcome(attempt, false);
        }

        static Outcome failed(Attempt attempt) {
            return new Outcome(attempt, true);
        }
    }

    /**
     * Extracts the bundled copy into a fresh owner-only directory of the work
     * directory, checks it, loads it and deletes it again.
     *
     * <p>The work directory is resolved to its real path once, and that path
     * is checked and used for every later step: a link on the way that
     * someone else owns could otherwise be swapped between two steps.
     *
     * @return null when loaded, otherwise what was tried, why it failed and whether the jar
     *     carries a copy for this host
     */
    static Outcome load() {
        Platform platform = Platform.current();
        if (platform == Platform.OTHER) {
            return Outcome.notCarried(new Attempt("the copy in the jar", "none for this host, which is "
                    + Platform.describeHost() + " (this jar carries " + Platform.carriedText() + ")", BUILD_HERE,
                    null));
        }
        String resource = platform.resource();
        String where = "the copy in the jar (" + resource + ")";
        try (Entries jar = Entries.open(); InputStream in = jar.open(resource)) {
            if (in == null) {
                String carried = Platform.carriedText();
                return Outcome.notCarried(new Attempt(where, "not in this jar, which carries " + carried
                        + (carried.equals("none") ? " (a thin jar)" : ""), BUILD_HERE, null));
            }
            String expected = checksum(jar, resource + ".crc32");
            if (expected == null) {
                return Outcome.failed(new Attempt(where, "the jar records no valid CRC-32 of it (" + resource
                        + ".crc32)", DAMAGED, null));
            }
            String workProperty = System.getProperty(LibraryProperties.WORK_DIRECTORY_PROPERTY);
            String given = workProperty != null ? workProperty : System.getProperty("java.io.tmpdir");
            where += " extracted into " + (workProperty != null
                    ? "-D" + LibraryProperties.WORK_DIRECTORY_PROPERTY + "=" + given
                    : "java.io.tmpdir=" + given);
            return extract(in, expected, given, where);
        } catch (IOException e) {
            return Outcome.failed(new Attempt(where, "cannot be read from the jar (" + e + ")", DAMAGED, e));
        } catch (RuntimeException e) {
            return Outcome.failed(new Attempt(where, e.toString(), null, e));
        }
    }

    /**
     * The entries of the jar this class came from, read through the jar file
     * itself where there is one: opening a resource by URL costs a fresh JVM
     * several milliseconds of URL and connection machinery, while the class
     * loader's own parse of the jar is shared. Elsewhere (classes in a
     * directory, another class loader) the entries are read as resources.
     */
    private static final class Entries implements AutoCloseable {
        private final ZipFile zip;

        private Entries(ZipFile zip) {
            this.zip = zip;
        }

        static Entries open() {
            try {
                CodeSource source = BundledCopy.class.getProtectionDomain().getCodeSource();
                URL location = source == null ? null : source.getLocation();
                if (location != null && location.getProtocol().equals("file")) {
                    File file = new File(location.toURI());
                    if (file.isFile()) {
                        return new Entries(new ZipFile(file));
                    }
                }
            } catch (IOException | URISyntaxException | RuntimeException e) {
                // read as resources
            }
            return new Entries(null);
        }

        /** The entry {@code name}, or null when there is none. */
        InputStream open(String name) throws IOException {
            if (zip == null) {
                return BundledCopy.class.getResourceAsStream("/" + name);
            }
            ZipEntry entry = zip.getEntry(name);
            return entry == null ? null : zip.getInputStream(entry);
        }

        @Override
        public void close() throws IOException {
            if (zip != null) {
                zip.close();
            }
        }
    }

    /** {@link #load()} from the point where the jar's entry is open. */
    private static Outcome extract(InputStream in, String expected, String given, String where) {
        String fix = "set -D" + LibraryProperties.WORK_DIRECTORY_PROPERTY + " to a directory that this process can"
                + " write, on a file system mounted without noexec";
        Path workDir;
        try {
            workDir = Path.of(given).toRealPath();
        } catch (IOException | InvalidPathException | SecurityException e) {
            return Outcome.failed(new Attempt(where, given + " cannot be written (" + reason(e) + ")", fix, e));
        }
        long uid = FileSafety.effectiveUid(); // unknown (-1): root alone is trusted
        Outcome untrusted = untrusted(workDir, uid, where);
        if (untrusted != null) {
            return untrusted;
        }
        Path privateDir;
        try {
            privateDir = createPrivateDirectory(workDir);
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return Outcome.failed(new Attempt(where, workDir + " cannot be written (" + reason(e) + ")", fix, e));
        }
        Path copy = privateDir.resolve(LIBRARY);
        try {
            write(copy, in);
            // The copy as it now lies on disk, so a damaged jar and a failed
            // write are both caught before the dynamic loader maps it.
            String found = crc32(copy);
            if (!found.equals(expected)) {
                return Outcome.failed(new Attempt(where, "the extracted copy's CRC-32 is " + found
                        + ", but the jar records " + expected, DAMAGED, null));
            }
            System.load(copy.toString());
            return null;
        } catch (IOException e) {
            return Outcome.failed(new Attempt(where, "cannot write the copy (" + reason(e) + ")", fix, e));
        } catch (UnsatisfiedLinkError e) {
            Mount at = Mount.of(privateDir);
            if (at != null && at.noexec()) {
                return Outcome.failed(new Attempt(where, workDir + " is on a file system mounted noexec, where no"
                        + " library can be loaded", fix, e));
            }
            return Outcome.failed(new Attempt(where, e.getMessage(), "use a jar built for this host, or set -D"
                    + LibraryProperties.LIBRARY_PATH_PROPERTY + " to a libqueltrocm.so built for it", e));
        } finally {
            deleteQuietly(copy);
            deleteQuietly(privateDir);
            removeLeftOvers(workDir, uid);
        }
    }

    /**
     * Why the copy cannot be trusted in {@code workDir}: another user could
     * swap it, or a FUSE server decides what each read returns; null when
     * it can.
     */
    private static Outcome untrusted(Path workDir, long uid, String where) {
        String unsafe;
        try {
            unsafe = FileSafety.unsafeDirectory(workDir, uid);
        } catch (IOException | RuntimeException e) {
            unsafe = workDir + " cannot be checked (" + reason(e) + ")";
        }
        if (unsafe != null) {
            return Outcome.failed(new Attempt(where, unsafe + ", so the copy could be swapped before it is loaded",
                    "set -D" + LibraryProperties.WORK_DIRECTORY_PROPERTY + " to a directory that only this user"
                            + " (or root) can change, or that has the sticky bit, as /tmp has", null));
        }
        Mount mount = Mount.of(workDir);
        if (mount != null && mount.decidedByItsOwner()) {
            // Its owner and modes are whatever its server says, and so is each read:
            // the bytes checked need not be the bytes the dynamic loader maps.
            return Outcome.failed(new Attempt(where, workDir + " is on a FUSE file system (" + mount.type() + " at "
                    + mount.point() + "), whose server decides what each read returns, so the copy loaded could"
                    + " differ from the copy checked", "set -D" + LibraryProperties.WORK_DIRECTORY_PROPERTY
                            + " to a directory on a local file system (tmpfs, ext4, xfs)", null));
        }
        return null;
    }

    /**
     * This process's id, as /proc/self names it: ProcessHandle would start
     * machinery of its own in a fresh JVM.
     */
    private static String pid() throws IOException {
        return new File("/proc/self").getCanonicalFile().getName();
    }

    /** How old a left-over copy must be before it is removed: far longer than any loading takes. */
    private static final long LEFT_OVER_MILLIS = 60_000;

    /**
     * Removes from {@code workDir} what loaders of this user whose process
     * is gone left there when they were killed while loading: each an
     * owner-only directory of this user named {@code queltrocm-PID-RANDOM},
     * holding at most the copy. Nothing is followed, and nothing of another
     * user's is touched; only such a directory of this user's own is
     * entered, where no one else can have put anything.
     */
    private static void removeLeftOvers(Path workDir, long uid) {
        // java.io: a plain list of names, with no stream machinery to start.
        String[] names = uid < 0 ? null : workDir.toFile().list();
        if (names == null) {
            return;
        }
        long now = System.currentTimeMillis();
        for (String name : names) {
            int dash = name.indexOf('-', PREFIX.length());
            Integer pid = !name.startsWith(PREFIX) || dash < 0 ? null
                    : Text.asciiInteger(name.substring(PREFIX.length(), dash));
            if (pid == null || pid <= 0 || new File("/proc/" + pid).exists()) {
                continue; // not a copy's directory, or its loader may still run
            }
            Path entry = workDir.resolve(name);
            try {
                Map<String, Object> status = Files.readAttributes(entry, "unix:uid,mode,lastModifiedTime",
                        LinkOption.NOFOLLOW_LINKS);
                int mode = (Integer) status.get("mode");
                long modified = ((FileTime) status.get("lastModifiedTime")).toMillis();
                if (FileSafety.owner(status) == uid && (mode & 0170777) == 0040700
                        && now - modified > LEFT_OVER_MILLIS) {
                    deleteQuietly(entry.resolve(LIBRARY));
                    deleteQuietly(entry);
                }
            } catch (IOException | RuntimeException e) {
                // left for the next loader
            }
        }
    }

    /**
     * The CRC-32 the jar records in {@code name}, as 8 lower-case hex
     * digits, or null when it is missing or is not one.
     */
    private static String checksum(Entries jar, String name) throws IOException {
        try (InputStream in = jar.open(name)) {
            if (in == null) {
                return null;
            }
            String text = new String(in.readNBytes(64), StandardCharsets.US_ASCII).strip();
            // No regular expression or lambda: in a fresh JVM either costs milliseconds.
            if (text.length() != 8) {
                return null;
            }
            for (int i = 0; i < text.length(); i++) {
                char c = text.charAt(i);
                if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) {
                    return null;
                }
            }
            return text;
        }
    }

    /**
     * Makes a fresh directory of an unguessable name in {@code workDir} that
     * only this user can enter, so that nobody can swap the copy between its
     * check and its load. mkdir never follows a link or reuses what is there;
     * a name that is taken is passed over for another.
     */
    private static Path createPrivateDirectory(Path workDir) throws IOException {
        IOException taken = null;
        for (int attempt = 0; attempt < 8; attempt++) {
            // The name says whose loader made it, so that a later one can
            // tell a directory left by a killed loader.
            Path dir = workDir.resolve(PREFIX + pid() + "-" + FileSafety.randomName());
            try {
                return Files.createDirectory(dir,
                        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            } catch (FileAlreadyExistsException e) {
                taken = e;
            }
        }
        throw taken;
    }

    /** How the name of a loader's private directory begins. */
    private static final String PREFIX = "queltrocm-";

    /**
     * Creates {@code file} in the fresh private directory, where no one else
     * can have put anything, and streams {@code in} into it. java.io rather
     * than a channel: the first channel of a fresh JVM costs it milliseconds
     * of initialization.
     */
    private static void write(Path file, InputStream in) throws IOException {
        try (OutputStream out = new FileOutputStream(file.toFile())) {
            in.transferTo(out);
        }
    }

    /**
     * The CRC-32 of {@code file} as it lies on disk, in 8 lower-case hex
     * digits. The JDK computes it natively.
     */
    private static String crc32(Path file) throws IOException {
        CRC32 crc = new CRC32();
        try (InputStream in = new FileInputStream(file.toFile())) {
            byte[] buffer = new byte[65536];
            for (int got; (got = in.read(buffer)) > 0; ) {
                crc.update(buffer, 0, got);
            }
        }
        String hex = Long.toHexString(crc.getValue());
        return "00000000".substring(hex.length()) + hex;
    }

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException e) {
            // Left behind in a directory only this user can enter; nothing else to do.
        }
    }

    private static String reason(Exception e) {
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof NoSuchFileException) {
            return "no such directory";
        }
        if (e instanceof FileSystemException f && f.getReason() != null) {
            return f.getReason();
        }
        return e.toString();
    }
}
