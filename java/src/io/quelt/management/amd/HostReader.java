package io.quelt.management.amd;

import io.quelt.management.amd.HostDiagnosis.Cause;
import io.quelt.management.amd.HostDiagnosis.Gpu;
import io.quelt.management.amd.HostDiagnosis.Node;
import io.quelt.management.amd.HostDiagnosis.Problem;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Reads the paths the library reads, with java.nio, as the library reads
 * them: the driver's entries and each GPU's {@code card*} and
 * {@code render*} entries in byte order, without names that begin with a
 * dot, and nodes through symbolic links. It returns facts and the problems
 * found; it never throws for a state of the host, never blocks on a file,
 * and keeps each name as the bytes it read.
 */
final class HostReader {
    /** The entries of a driver directory that belong to the driver itself, not to a device. */
    private static final Set<String> DRIVER_OWN = Set.of("bind", "unbind", "new_id", "remove_id", "uevent", "module");
    /** The most of a sysfs attribute that is read: one page, all sysfs gives. */
    private static final int ATTRIBUTE_BYTES = 4096;
    /** The kernel's DRM character devices have this major number. */
    static final long DRM_MAJOR = 226;

    /** What one reading found. */
    record Reading(long uid, boolean moduleLoaded, boolean driverDirectory, List<String> entriesWithoutDrm,
            List<Gpu> gpus, Node kfd, List<Problem> problems) {}

    private final List<Problem> problems = new ArrayList<>();
    private final long uid = NativeLoader.effectiveUid();

    private HostReader() {}

    /** Reads this host. */
    static Reading read() {
        return new HostReader().readHost();
    }

    private Reading readHost() {
        Node kfd = node(Path.of(HostDiagnosis.KFD), null, null);
        Path module = Path.of(HostDiagnosis.MODULE);
        Path driver = Path.of(HostDiagnosis.DRIVER);
        boolean moduleLoaded = Files.isDirectory(module);
        boolean driverDirectory = false;
        List<String> withoutDrm = new ArrayList<>();
        List<Gpu> gpus = new ArrayList<>();
        if (!moduleLoaded && searchable(module.getParent())) {
            problems.add(new Problem(Cause.DRIVER_NOT_LOADED, HostDiagnosis.MODULE, "The amdgpu driver is not"
                    + " loaded: " + HostDiagnosis.MODULE + " is missing. Load it (modprobe amdgpu); until then no"
                    + " GPU is listed."));
        } else if (moduleLoaded) {
            driverDirectory = Files.isDirectory(driver);
            List<Path> entries = list(driver, "the driver's entries");
            if (entries != null) {
                // The natives sort the matches of DRIVER/*/drm, whole paths, byte by byte.
                entries.sort(Comparator.comparing(entry -> entry.resolve("drm")));
                for (Path entry : entries) {
                    try {
                        readEntry(entry, gpus, withoutDrm);
                    } catch (RuntimeException e) {
                        problems.add(new Problem(Cause.UNREADABLE, entry.toString(), entry + " cannot be read ("
                                + e + ")."));
                    }
                }
                if (gpus.isEmpty()) {
                    problems.add(new Problem(Cause.NO_GPU_BOUND, HostDiagnosis.DRIVER, "The amdgpu driver is"
                            + " loaded, but no GPU is bound to it: no entry of " + HostDiagnosis.DRIVER + " has a drm"
                            + " directory" + (withoutDrm.isEmpty() ? "" : " (entries without one: "
                                    + String.join(", ", withoutDrm) + ")") + "."));
                }
            }
        }
        return new Reading(uid, moduleLoaded, driverDirectory, withoutDrm, gpus, kfd, problems);
    }

    /** One entry of the driver directory: a GPU, an entry without drm, or the driver's own. */
    private void readEntry(Path entry, List<Gpu> gpus, List<String> withoutDrm) {
        String name = name(entry, "a driver entry");
        Path drm = entry.resolve("drm");
        // As glob matches the pattern's last part: anything named drm makes
        // the entry a GPU, even a file or a dangling link.
        if (Files.exists(drm, LinkOption.NOFOLLOW_LINKS)) {
            gpus.add(gpu(name, drm));
        } else if (!DRIVER_OWN.contains(name) && Files.isDirectory(entry) && searchable(entry)) {
            // Only a directory can hold drm; the driver's control files and
            // its module link are no devices.
            withoutDrm.add(name);
        }
    }

    private Gpu gpu(String pci, Path drm) {
        List<Path> entries = list(drm, "GPU " + pci + "'s drm entries");
        List<Path> cards = new ArrayList<>();
        List<Path> renders = new ArrayList<>();
        for (Path entry : entries == null ? List.<Path>of() : entries) {
            String name = name(entry, "an entry of GPU " + pci + "'s drm directory");
            if (name.startsWith("card")) {
                cards.add(entry);
            } else if (name.startsWith("render")) {
                renders.add(entry);
            }
        }
        cards.sort(null);
        renders.sort(null);
        String gpu = "GPU " + pci;
        String throwsFor = ": queryAvailableDevices throws for any request that reaches this GPU (fewer GPUs than"
                + " come before it are still answered).";
        if (entries != null && cards.isEmpty()) {
            problems.add(new Problem(Cause.NO_CARD_ENTRY, drm.toString(), gpu + " has no card* entry in " + drm
                    + throwsFor, pci));
        }
        if (entries != null && renders.isEmpty()) {
            problems.add(new Problem(Cause.NO_RENDER_ENTRY, drm.toString(), gpu + " has no render* entry in " + drm
                    + throwsFor, pci));
        }
        Path dri = Path.of(HostDiagnosis.DRI);
        Node card = cards.isEmpty() ? null : node(dri.resolve(cards.get(0).getFileName()), pci, "card node");
        Node render = renders.isEmpty() ? null : node(dri.resolve(renders.get(0).getFileName()), pci, "render node");
        Path device = drm.getParent();
        Integer numaNode = Text.asciiInteger(attribute(device.resolve("numa_node")));
        return new Gpu(pci, drm.toString(), names(cards), names(renders), card, render,
                numaNode == null || numaNode < 0 ? null : numaNode, attribute(device.resolve("vendor")),
                attribute(device.resolve("device")), false);
    }

    /** The node at {@code path}: GPU {@code pci}'s {@code role}, or /dev/kfd when {@code pci} is null. */
    private Node node(Path node, String pci, String role) {
        String whose = pci == null ? null : "GPU " + pci + "'s " + role;
        String path = node.toString();
        String named = whose == null ? path : path + " (" + whose + ")";
        String consequence = whose == null
                ? "queryMandatoryDevices answers \"\" and no rule is made for it"
                : "that GPU gets no entry in the available list and no rule";
        Map<String, Object> status;
        try {
            status = Files.readAttributes(node, "unix:mode,rdev,uid,gid");
        } catch (NoSuchFileException e) {
            boolean dangling = Files.isSymbolicLink(node);
            problems.add(new Problem(Cause.NODE_MISSING, path, named + " is missing"
                    + (dangling ? " (a symbolic link to nothing)" : "") + ": " + consequence + ".", pci));
            return new Node(path, false, false, null, null, -1, -1, -1);
        } catch (AccessDeniedException e) {
            denied(node, "the status of the nodes under it cannot be read, so "
                    + (whose == null ? "queryMandatoryDevices answers \"\"" : "their GPUs get no entry in the"
                            + " available list") + " and no rule is made for them");
            return new Node(path, true, false, null, null, -1, -1, -1);
        } catch (IOException | RuntimeException e) {
            problems.add(new Problem(Cause.UNREADABLE, path, "The status of " + named + " cannot be read ("
                    + e + "): " + consequence + ".", pci));
            return new Node(path, true, false, null, null, -1, -1, -1);
        }
        int mode = (Integer) status.get("mode");
        String type = type(mode);
        long rdev = (Long) status.get("rdev");
        boolean device = type.endsWith("device");
        DeviceNumber number = device ? new DeviceNumber(major(rdev), minor(rdev)) : null;
        if (!type.equals("character device")) {
            problems.add(new Problem(Cause.NOT_A_CHARACTER_DEVICE, path, named + " is a " + type
                    + (device ? " " + number : "") + ", not a character device: " + consequence
                    + (device ? "; a rule built from its numbers would name another device" : "") + ".", pci));
        } else if (whose != null && number.major() != DRM_MAJOR) {
            problems.add(new Problem(Cause.NOT_A_DRM_DEVICE, path, named + " is the character device " + number
                    + ", not a DRM device (major " + DRM_MAJOR + "): the natives list it, but no rule is made for"
                    + " that GPU, since its rules would grant another device.", pci));
        }
        return new Node(path, true, true, type, number, mode & 07777, ((Number) status.get("uid")).longValue(),
                ((Number) status.get("gid")).longValue(), hostPath(node));
    }

    /** The real path of {@code node} when it is a symbolic link, else null. */
    private static String hostPath(Path node) {
        try {
            return Files.isSymbolicLink(node) ? node.toRealPath().toString() : null;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /**
     * The entries of {@code dir} that glob's {@code *} matches (none whose
     * name begins with a dot), or null (and a problem) when it cannot be
     * listed. The paths keep the bytes of the names as read.
     */
    private List<Path> list(Path dir, String what) {
        List<Path> entries = new ArrayList<>();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(dir)) {
            for (Path entry : stream) {
                if (!entry.getFileName().toString().startsWith(".")) {
                    entries.add(entry);
                }
            }
        } catch (NoSuchFileException e) {
            return dir.toString().equals(HostDiagnosis.DRIVER) ? entries : null;
        } catch (AccessDeniedException e) {
            denied(dir, what + " cannot be read, so what they hold is not listed");
            return null;
        } catch (IOException | RuntimeException e) {
            problems.add(new Problem(Cause.UNREADABLE, dir.toString(), dir + " cannot be listed (" + e + "): "
                    + what + " are not read."));
            return null;
        }
        return entries;
    }

    /**
     * The name of {@code entry} as this JVM decodes it. A name that its file
     * name encoding cannot decode (any byte outside ASCII under
     * {@code LANG=C}, say) comes out with replacement characters, and is
     * reported: the paths read keep its bytes, so nothing else changes.
     */
    private String name(Path entry, String what) {
        String name = entry.getFileName().toString();
        boolean decodable;
        try {
            decodable = entry.resolveSibling(name).equals(entry);
        } catch (InvalidPathException e) {
            decodable = false;
        }
        if (!decodable) {
            problems.add(new Problem(Cause.UNDECODABLE_NAME, entry.toString(), "The name of " + what + ", shown"
                    + " here as " + name + ", cannot be decoded in this JVM's file name encoding ("
                    + System.getProperty("sun.jnu.encoding") + "), so it is not shown as it is; the natives read"
                    + " it as it is. Run the JVM in a UTF-8 locale (LANG=C.UTF-8) to see it."));
        }
        return name;
    }

    private static List<String> names(List<Path> entries) {
        List<String> names = new ArrayList<>();
        for (Path entry : entries) {
            names.add(entry.getFileName().toString());
        }
        return names;
    }

    /** A problem naming the first directory on the way to {@code path} that this process cannot enter. */
    private void denied(Path path, String consequence) {
        Path blocker = path;
        Path step = path.getRoot();
        for (Path part : path) {
            if (!Files.isExecutable(step)) {
                blocker = step;
                break;
            }
            step = step.resolve(part);
        }
        String where = blocker.toString();
        if (problems.stream().anyMatch(p -> p.cause() == Cause.PERMISSION_DENIED && where.equals(p.path()))) {
            return; // one problem for each directory, however many paths lie below it
        }
        problems.add(new Problem(Cause.PERMISSION_DENIED, where, "Permission denied on " + blocker
                + " for uid " + uid + ": " + consequence + ". Run as a user that may search it, or widen its"
                + " permissions."));
    }

    /** Whether this process may search {@code dir}, so that a missing entry in it is really missing. */
    private boolean searchable(Path dir) {
        if (Files.isExecutable(dir)) {
            return true;
        }
        denied(dir, "what lies below it cannot be seen");
        return false;
    }

    /**
     * A sysfs attribute's text, stripped, or null when it is not a regular
     * file (a FIFO would block, a device node never end) or cannot be read.
     * At most one page is read.
     */
    private static String attribute(Path file) {
        try {
            if (!Files.readAttributes(file, BasicFileAttributes.class).isRegularFile()) {
                return null;
            }
            try (InputStream in = Files.newInputStream(file)) {
                return new String(in.readNBytes(ATTRIBUTE_BYTES), StandardCharsets.UTF_8).strip();
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String type(int mode) {
        return switch (mode & 0170000) {
            case 0020000 -> "character device";
            case 0060000 -> "block device";
            case 0040000 -> "directory";
            case 0010000 -> "FIFO";
            case 0140000 -> "socket";
            case 0100000 -> "regular file";
            default -> "file of mode " + Integer.toOctalString(mode);
        };
    }

    /** glibc's major(): bits 8 to 19 and 44 to 63 of the device number. */
    static long major(long rdev) {
        return ((rdev >>> 8) & 0xfffL) | ((rdev >>> 32) & 0xfffff000L);
    }

    /** glibc's minor(): bits 0 to 7 and 20 to 43 of the device number. */
    static long minor(long rdev) {
        return (rdev & 0xffL) | ((rdev >>> 12) & 0xffffff00L);
    }
}
