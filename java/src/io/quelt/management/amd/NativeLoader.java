package io.quelt.management.amd;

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
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Finds and loads {@code libqueltrocm.so} for {@link AMDManagementLibrary},
 * in the order its class documentation gives.
 */
final class NativeLoader {
    private static final String LIBRARY = "libqueltrocm.so";
    /** What to do about a jar whose copy is damaged. */
    private static final String DAMAGED = "; fix: replace the jar, which is damaged";
    /** What to do where the jar has no copy for this host. */
    private static final String BUILD_HERE = "; fix: build libqueltrocm.so on this host from the source (cmake -S ."
            + " -B build && cmake --build build) and set -D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY
            + " to its absolute path (build/libqueltrocm.so)";

    private NativeLoader() {}

    /** Loads the library, or throws one error that names every place tried and why each failed. */
    static void load() {
        String path = System.getProperty(AMDManagementLibrary.LIBRARY_PATH_PROPERTY);
        if (path != null) {
            // Only that path: falling back could silently load another copy.
            try {
                System.load(path);
                return;
            } catch (UnsatisfiedLinkError e) {
                throw failure(List.of("-D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + "=" + path
                        + " (when it is set, nothing else is tried): " + e.getMessage()
                        + "; fix: set it to the absolute path of a libqueltrocm.so, or leave it unset to use"
                        + " the copy in the jar"), e);
            }
        }
        String search = System.getProperty(AMDManagementLibrary.SEARCH_PROPERTY);
        if (search != null) {
            String asked = "-D" + AMDManagementLibrary.SEARCH_PROPERTY + "=" + search;
            if (!search.equals(AMDManagementLibrary.SEARCH_LIBRARY_PATH)) {
                throw failure(List.of(asked + ": the one value it takes is "
                        + AMDManagementLibrary.SEARCH_LIBRARY_PATH), null);
            }
            try {
                System.loadLibrary("queltrocm");
                return;
            } catch (UnsatisfiedLinkError e) {
                throw failure(List.of(asked + " (when it is set, nothing else is tried): System.loadLibrary("
                        + "\"queltrocm\"): " + e.getMessage() + "; fix: put libqueltrocm.so in one of those"
                        + " directories"), e);
            }
        }
        List<String> tried = new ArrayList<>();
        tried.add("-D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + ": not set");
        Bundled bundled = loadBundled();
        if (bundled == null) {
            return;
        }
        tried.add(bundled.why());
        if (bundled.carried()) {
            // Another libqueltrocm.so from java.library.path would pass for the jar's own.
            tried.add("java.library.path: not searched, since this jar carries its own copy for this host; fix:"
                    + " mend what is said above, or, to load an installed libqueltrocm.so instead, set -D"
                    + AMDManagementLibrary.SEARCH_PROPERTY + "=" + AMDManagementLibrary.SEARCH_LIBRARY_PATH
                    + " or -D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + "=ABSOLUTE_PATH");
            throw failure(tried, bundled.error());
        }
        try {
            System.loadLibrary("queltrocm");
            return;
        } catch (UnsatisfiedLinkError e) {
            tried.add("System.loadLibrary(\"queltrocm\") (this jar has no copy for this host): "
                    + e.getMessage() + "; fix: put libqueltrocm.so in one of those directories");
            throw failure(tried, e);
        }
    }

    /**
     * Why the jar's copy was not loaded.
     *
     * @param why what was tried and why it failed, with the fix
     * @param carried whether the jar has a copy for this host (so that no
     *     other library may stand in for it)
     * @param error the error the loading gave, or null
     */
    private record Bundled(String why, boolean carried, Throwable error) {
        static Bundled notCarried(String why) {
            return new Bundled(why, false, null);
        }

        static Bundled failed(String why) {
            return new Bundled(why, true, null);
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
     * @return null when loaded, otherwise what was tried and why it failed
     */
    private static Bundled loadBundled() {
        Platform platform = Platform.current();
        if (platform == Platform.OTHER) {
            return Bundled.notCarried("the copy in the jar: none for this host, which is " + Platform.describeHost()
                    + " (this jar carries " + Platform.carriedText() + ")" + BUILD_HERE);
        }
        String resource = platform.resource();
        String where = "the copy in the jar (" + resource + ")";
        try (Entries jar = Entries.open(); InputStream in = jar.open(resource)) {
            if (in == null) {
                String carried = Platform.carriedText();
                return Bundled.notCarried(where + ": not in this jar, which carries " + carried
                        + (carried.equals("none") ? " (a thin jar)" : "") + BUILD_HERE);
            }
            String expected = checksum(jar, resource + ".crc32");
            if (expected == null) {
                return Bundled.failed(where + ": the jar records no valid CRC-32 of it (" + resource + ".crc32)"
                        + DAMAGED);
            }
            String workProperty = System.getProperty(AMDManagementLibrary.WORK_DIRECTORY_PROPERTY);
            String given = workProperty != null ? workProperty : System.getProperty("java.io.tmpdir");
            where += " extracted into " + (workProperty != null
                    ? "-D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY + "=" + given
                    : "java.io.tmpdir=" + given);
            return extract(in, expected, given, where);
        } catch (IOException e) {
            return Bundled.failed(where + ": cannot be read from the jar (" + e + ")" + DAMAGED);
        } catch (RuntimeException e) {
            return Bundled.failed(where + ": " + e);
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
                CodeSource source = NativeLoader.class.getProtectionDomain().getCodeSource();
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
                return NativeLoader.class.getResourceAsStream("/" + name);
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

    /** {@link #loadBundled()} from the point where the jar's entry is open. */
    private static Bundled extract(InputStream in, String expected, String given, String where) {
        String fix = "; fix: set -D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY + " to a directory that this"
                + " process can write, on a file system mounted without noexec";
        Path workDir;
        try {
            workDir = Path.of(given).toRealPath();
        } catch (IOException | InvalidPathException | SecurityException e) {
            return Bundled.failed(where + ": " + given + " cannot be written (" + reason(e) + ")" + fix);
        }
        long uid = effectiveUid(); // unknown (-1): root alone is trusted
        String unsafe;
        try {
            unsafe = unsafeDirectory(workDir, uid);
        } catch (IOException | RuntimeException e) {
            unsafe = workDir + " cannot be checked (" + reason(e) + ")";
        }
        if (unsafe != null) {
            return Bundled.failed(where + ": " + unsafe + ", so the copy could be swapped before it is loaded; fix:"
                    + " set -D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY + " to a directory that only this"
                    + " user (or root) can change, or that has the sticky bit, as /tmp has");
        }
        Mount mount = Mount.of(workDir);
        if (mount != null && mount.decidedByItsOwner()) {
            // Its owner and modes are whatever its server says, and so is each read:
            // the bytes checked need not be the bytes the dynamic loader maps.
            return Bundled.failed(where + ": " + workDir + " is on a FUSE file system (" + mount.type() + " at "
                    + mount.point() + "), whose server decides what each read returns, so the copy loaded could"
                    + " differ from the copy checked; fix: set -D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY
                    + " to a directory on a local file system (tmpfs, ext4, xfs)");
        }
        Path privateDir;
        try {
            privateDir = createPrivateDirectory(workDir);
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return Bundled.failed(where + ": " + workDir + " cannot be written (" + reason(e) + ")" + fix);
        }
        Path copy = privateDir.resolve(LIBRARY);
        try {
            write(copy, in);
            // The copy as it now lies on disk, so a damaged jar and a failed
            // write are both caught before the dynamic loader maps it.
            String found = crc32(copy);
            if (!found.equals(expected)) {
                return Bundled.failed(where + ": the extracted copy's CRC-32 is " + found + ", but the jar records "
                        + expected + DAMAGED);
            }
            System.load(copy.toString());
            return null;
        } catch (IOException e) {
            return Bundled.failed(where + ": cannot write the copy (" + reason(e) + ")" + fix);
        } catch (UnsatisfiedLinkError e) {
            Mount at = Mount.of(privateDir);
            if (at != null && at.noexec()) {
                return new Bundled(where + ": " + workDir + " is on a file system mounted noexec, where no library"
                        + " can be loaded" + fix, true, e);
            }
            return new Bundled(where + ": " + e.getMessage() + "; fix: use a jar built for this host, or set -D"
                    + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + " to a libqueltrocm.so built for it", true, e);
        } finally {
            deleteQuietly(copy);
            deleteQuietly(privateDir);
            removeLeftOvers(workDir, uid);
        }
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
                if (((Integer) status.get("uid")).longValue() == uid && (mode & 0170777) == 0040700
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
            Path dir = workDir.resolve(PREFIX + pid() + "-" + randomName());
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
     * Why another user could rename something on the way to {@code real} (a
     * real path) and so put a file of theirs where the copy is loaded from,
     * or null when nobody can: it and every directory above it is a
     * directory, not a link, that belongs to root or to this user, and one
     * that others may write has the sticky bit, which keeps them from
     * renaming what is not theirs.
     */
    static String unsafeDirectory(Path real, long self) throws IOException {
        for (Path dir = real; dir != null; dir = dir.getParent()) {
            Map<String, Object> status = Files.readAttributes(dir, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            int owner = (Integer) status.get("uid");
            int mode = (Integer) status.get("mode");
            if ((mode & 0170000) != 0040000) {
                return dir + " is no longer a directory (it changed while it was checked)";
            }
            if (owner != 0 && owner != self) {
                return dir + " belongs to uid " + Integer.toUnsignedString(owner);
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
     * The user id the kernel checks this process's file access with (its
     * effective uid, from {@code /proc/self/status}), or -1 when unknown.
     */
    static long effectiveUid() {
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
    static String randomName() throws IOException {
        byte[] bits = new byte[16];
        try (InputStream in = new FileInputStream("/dev/urandom")) {
            if (in.readNBytes(bits, 0, bits.length) != bits.length) {
                throw new IOException("short read");
            }
        } catch (IOException e) {
            new SecureRandom().nextBytes(bits);
        }
        return hex(bits);
    }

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

    private static String hex(byte[] bytes) {
        StringBuilder hex = new StringBuilder();
        for (byte b : bytes) {
            hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return hex.toString();
    }

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException e) {
            // Left behind in a directory only this user can enter; nothing else to do.
        }
    }

    /**
     * The mount a real path lies on, from {@code /proc/self/mountinfo}.
     *
     * @param point its mount point
     * @param type its file system type ({@code tmpfs}, {@code fuse.sshfs})
     * @param options its mount options
     */
    record Mount(String point, String type, List<String> options) {
        /** The mount {@code path} lies on, or null when that cannot be told. */
        static Mount of(Path path) {
            try {
                Path real = path.toRealPath();
                byte[] bytes;
                try (InputStream in = new FileInputStream("/proc/self/mountinfo")) {
                    bytes = in.readAllBytes();
                }
                String where = real.toString();
                Mount best = null;
                String text = new String(bytes, StandardCharsets.UTF_8);
                // Lines by hand: a fresh JVM pays for a reader, a regular
                // expression or a Path made of each mount point.
                for (int start = 0, end; start < text.length(); start = end + 1) {
                    end = text.indexOf('\n', start);
                    end = end < 0 ? text.length() : end;
                    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS
                    int point = start;
                    for (int field = 0; field < 4 && point >= 0; field++) {
                        point = text.indexOf(' ', point) + 1;
                    }
                    int options = point <= 0 ? -1 : text.indexOf(' ', point);
                    int dash = options < 0 ? -1 : text.indexOf(" - ", options);
                    if (dash < 0 || dash > end) {
                        continue;
                    }
                    String mountPoint = unescape(text.substring(point, options));
                    boolean below = where.equals(mountPoint) || mountPoint.equals("/")
                            || where.startsWith(mountPoint + "/");
                    // A later line with the same mount point is a mount on top.
                    if (below && (best == null || mountPoint.length() >= best.point().length())) {
                        int optionsEnd = text.indexOf(' ', options + 1);
                        int typeEnd = text.indexOf(' ', dash + 3);
                        String type = text.substring(dash + 3, typeEnd < 0 || typeEnd > end ? end : typeEnd);
                        String flags = text.substring(options + 1, optionsEnd < 0 ? end : optionsEnd);
                        best = new Mount(mountPoint, type, Arrays.asList(flags.split(",")));
                    }
                }
                return best;
            } catch (IOException | RuntimeException e) {
                return null;
            }
        }

        boolean noexec() {
            return options.contains("noexec");
        }

        /** Whether a program of whoever mounted it decides what each read returns: FUSE. */
        boolean decidedByItsOwner() {
            return type.equals("fuse") || type.equals("fuseblk") || type.startsWith("fuse.");
        }
    }

    /** A mountinfo field with its octal escapes ({@code \040} for a blank) undone. */
    private static String unescape(String field) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                text.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                text.append(c);
            }
        }
        return text.toString();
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

    private static UnsatisfiedLinkError failure(List<String> tried, Throwable cause) {
        StringBuilder message = new StringBuilder("cannot load libqueltrocm.so; tried, in order:");
        for (int i = 0; i < tried.size(); i++) {
            message.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        error.initCause(cause);
        return error;
    }
}
