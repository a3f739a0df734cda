package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.files.FileSafety;
import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.Map;
import java.util.Set;

/**
 * The directory an output file goes into, reached as the kernel would
 * reach it, one component at a time and every link by its owner and its
 * target: each step must be a directory or link that only root or this
 * user can change, or another user could steer the file elsewhere. A
 * sticky directory (/tmp) may be passed through, since nobody else can
 * replace what is ours in it; the last directory must be writable by its
 * owner alone. Missing directories are made only inside a checked one, and
 * a link is never followed by making through it.
 */
final class OutputDirectory {
    /** As the kernel's limit on links in one lookup. */
    private static final int MOST_LINKS = 40;
    private static final Set<PosixFilePermission> DIRECTORY_MODE = PosixFilePermissions.fromString("rwxr-xr-x");

    private OutputDirectory() {}

    /** A step of the path that another user could change, or that is no directory; the message says which. */
    static final class Unsafe extends IOException {
        private static final long serialVersionUID = 1L;

        Unsafe(String why) {
            super(why);
        }
    }

    /**
     * The real path of {@code directory}, every step checked; null when a
     * part is missing and not {@code make}.
     *
     * @throws Unsafe when a step could be changed by another user or is no directory
     */
    static Path walk(Path directory, boolean make) throws IOException {
        long self = FileSafety.effectiveUid();
        Path given = directory.toAbsolutePath();
        Deque<String> rest = new ArrayDeque<>();
        for (Path part : given) {
            rest.addLast(part.toString());
        }
        Path at = given.getRoot();
        check(given, at, status(at), self, false);
        int links = 0;
        while (!rest.isEmpty()) {
            String name = rest.removeFirst();
            if (name.equals(".")) {
                continue;
            }
            if (name.equals("..")) {
                // Every directory above one reached was reached, and checked, on the way down.
                at = at.getParent() == null ? at : at.getParent();
                continue;
            }
            Path next = at.resolve(name);
            Map<String, Object> status;
            try {
                status = status(next);
            } catch (NoSuchFileException e) {
                if (!make) {
                    return null;
                }
                made(next);
                status = status(next);
            }
            int mode = (Integer) status.get("mode");
            if ((mode & 0170000) == 0120000) {
                owned(given, next, status, self, "the link");
                if (++links > MOST_LINKS) {
                    throw refused(given, next + " leads through more than " + MOST_LINKS + " links");
                }
                Path target = Files.readSymbolicLink(next);
                Deque<String> through = new ArrayDeque<>();
                for (Path part : target) {
                    through.addLast(part.toString());
                }
                while (!through.isEmpty()) {
                    rest.addFirst(through.removeLast());
                }
                if (target.isAbsolute()) {
                    at = target.getRoot();
                }
                continue;
            }
            check(given, next, status, self, false);
            at = next;
        }
        check(given, at, status(at), self, true);
        return at;
    }

    private static Map<String, Object> status(Path path) throws IOException {
        return Files.readAttributes(path, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
    }

    /** A directory that only root or this user can change; the last one not even through a sticky bit. */
    private static void check(Path given, Path dir, Map<String, Object> status, long self, boolean last)
            throws Unsafe {
        int mode = (Integer) status.get("mode");
        if ((mode & 0170000) != 0040000) {
            throw new Unsafe("will not write into " + given + ": " + dir + " is no directory");
        }
        owned(given, dir, status, self, "");
        boolean othersWrite = (mode & 0022) != 0;
        if (othersWrite && (last || (mode & 01000) == 0)) {
            throw refused(given, dir + " can be written by other users (mode " + Integer.toOctalString(mode & 07777)
                    + (last ? ")" : ", no sticky bit)"));
        }
    }

    private static void owned(Path given, Path path, Map<String, Object> status, long self, String what)
            throws Unsafe {
        long owner = FileSafety.owner(status);
        if (owner != 0 && owner != self) {
            throw refused(given, (what.isEmpty() ? "" : what + " ") + path + " belongs to uid " + owner);
        }
    }

    private static Unsafe refused(Path given, String why) {
        return new Unsafe("will not write into " + given + ": " + why + ", so another user could put devices"
                + " of their choosing in front of the container runtime; use a directory that only root (or this"
                + " user) can change, such as /etc/cdi");
    }

    /** Makes {@code directory}, mode 0755 whatever the umask; mkdir follows no link at its last step. */
    private static void made(Path directory) throws IOException {
        try {
            Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(DIRECTORY_MODE));
        } catch (FileAlreadyExistsException e) {
            return; // made meanwhile, or something else: the check that follows tells
        }
        Files.setPosixFilePermissions(directory, DIRECTORY_MODE);
    }
}
