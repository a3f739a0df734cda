package io.quelt.management.amd;

import io.quelt.management.amd.HostDiagnosis.Cause;
import io.quelt.management.amd.HostDiagnosis.Gpu;
import io.quelt.management.amd.HostDiagnosis.Node;
import io.quelt.management.amd.HostDiagnosis.Problem;
import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.HashSet;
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
    /** The kernel's DRM character devices have this major number. */
    static final long DRM_MAJOR = 226;

    /** What one reading found; {@code modes} holds one entry for each GPU, in order. */
    record Reading(long uid, boolean moduleLoaded, boolean driverDirectory, List<String> entriesWithoutDrm,
            List<Gpu> gpus, Node kfd, List<Problem> problems, List<Modes> modes) {}

    /**
     * A GPU's partition modes and unique ID as sysfs writes them, each null
     * where the GPU has no such file (no partition support, or older GPUs).
     */
    record Modes(String compute, String memory, String uniqueId) {
        static final Modes NONE = new Modes(null, null, null);
    }

    /** The files read of each GPU's PCI device, in the batch's order. */
    private static final List<String> GPU_FILES = List.of("numa_node", "vendor", "device",
            "current_compute_partition", "current_memory_partition", "unique_id");
    /** Each GPU's files in the batch: its own, then the dev files of its first card and render entries. */
    private static final int PER_GPU = GPU_FILES.size() + 2;

    private final List<Problem> problems = new ArrayList<>();
    /** Each GPU's first card* and render* entry as read (null where it has none), in the GPUs' order. */
    private final List<Path[]> firstEntries = new ArrayList<>();
    /** The first entries of the GPU {@link #gpu} read last. */
    private Path[] first;
    /** The directories already named as denied, so that each is named once and cheaply. */
    private final Set<String> deniedPaths = new HashSet<>();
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
        List<Path> drms = new ArrayList<>();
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
                        readEntry(entry, gpus, drms, withoutDrm);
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
        List<Modes> modes = new ArrayList<>();
        gpus = withAttributes(gpus, drms, kfd, modes);
        return new Reading(uid, moduleLoaded, driverDirectory, withoutDrm, gpus, kfd, problems, modes);
    }

    /** Where the kernel says which device /dev/kfd is. */
    static final String KFD_SYSFS_DEV = "/sys/class/kfd/kfd/dev";
    /** The kernel's list of device majors and their drivers. */
    static final String PROC_DEVICES = "/proc/devices";

    /**
     * The GPUs with their sysfs attributes, read in one bounded batch; and
     * the checks that need what sysfs and /proc/devices say of the nodes.
     */
    private List<Gpu> withAttributes(List<Gpu> gpus, List<Path> drms, Node kfd, List<Modes> modes) {
        List<Path> files = new ArrayList<>();
        for (int i = 0; i < gpus.size(); i++) {
            Path device = drms.get(i).getParent();
            for (String file : GPU_FILES) {
                files.add(device.resolve(file));
            }
            // The kernel's own numbers of the nodes, where sysfs has them.
            for (Path entry : firstEntries.get(i)) {
                files.add(entry == null ? null : entry.resolve("dev"));
            }
        }
        files.add(Path.of(KFD_SYSFS_DEV));
        files.add(Path.of(PROC_DEVICES));
        List<String> texts = AttributeReader.read(files);
        List<Gpu> read = new ArrayList<>();
        for (int i = 0; i < gpus.size(); i++) {
            Gpu gpu = gpus.get(i);
            int at = PER_GPU * i;
            Integer numaNode = Text.asciiInteger(texts.get(at));
            read.add(new Gpu(gpu.pci(), gpu.directory(), gpu.cardEntries(), gpu.renderEntries(), gpu.card(),
                    gpu.render(), numaNode == null || numaNode < 0 ? null : numaNode, texts.get(at + 1),
                    texts.get(at + 2), false));
            modes.add(new Modes(word(texts.get(at + 3)), word(texts.get(at + 4)), word(texts.get(at + 5))));
            checkSysfs(gpu, gpu.card(), "card", texts.get(at + 6), files.get(at + 6));
            checkSysfs(gpu, gpu.render(), "render", texts.get(at + 7), files.get(at + 7));
        }
        checkKfd(kfd, texts.get(texts.size() - 2), texts.get(texts.size() - 1));
        checkShared(read);
        return read;
    }

    /** A sysfs word as read, or null when the file gave none. */
    private static String word(String text) {
        return text == null || text.isEmpty() ? null : text;
    }

    /** A problem when {@code node} is not the device that sysfs's {@code dev} file names. */
    private void checkSysfs(Gpu gpu, Node node, String role, String dev, Path file) {
        DeviceNumber kernels = dev == null ? null : parseDev(dev);
        if (node == null || !node.usable() || kernels == null || kernels.equals(node.number())) {
            return;
        }
        problems.add(new Problem(Cause.NOT_THE_KERNELS_NODE, node.path(), node.path() + " (GPU " + gpu.pci() + "'s "
                + role + " node) is the character device " + node.number() + ", but the kernel's is " + kernels
                + " (" + file + "): a rule for it would grant another device, so that GPU gets no rule.",
                gpu.pci()));
    }

    /**
     * A problem when {@code /dev/kfd} is a character device but not the
     * kernel's kfd: another number than sysfs gives, a major other than the
     * one /proc/devices names kfd, or, where it names none (a simulated
     * host), a major it gives another driver.
     */
    private void checkKfd(Node kfd, String dev, String devices) {
        if (!kfd.usable()) {
            return;
        }
        DeviceNumber kernels = dev == null ? null : parseDev(dev);
        String why = null;
        if (kernels != null && !kernels.equals(kfd.number())) {
            why = "the kernel's is " + kernels + " (" + KFD_SYSFS_DEV + ")";
        } else if (devices != null) {
            Map<Long, String> drivers = characterMajors(devices);
            Long kfdMajor = null;
            for (Map.Entry<Long, String> driver : drivers.entrySet()) {
                if (driver.getValue().equals("kfd")) {
                    kfdMajor = driver.getKey();
                }
            }
            String owner = drivers.get(kfd.number().major());
            if (kfdMajor != null && kfdMajor != kfd.number().major()) {
                why = PROC_DEVICES + " gives kfd major " + kfdMajor;
            } else if (kfdMajor == null && owner != null) {
                why = PROC_DEVICES + " gives major " + kfd.number().major() + " to " + Text.escape(owner);
            }
        }
        if (why != null) {
            problems.add(new Problem(Cause.NOT_THE_KERNELS_NODE, HostDiagnosis.KFD, HostDiagnosis.KFD + " is the"
                    + " character device " + kfd.number() + ", but " + why + ": a rule for it would grant another"
                    + " device, so no rule and no CDI file gives it."));
        }
    }

    /** The character devices' majors in /proc/devices, each with its driver's name (the last one named). */
    static Map<Long, String> characterMajors(String devices) {
        Map<Long, String> majors = new HashMap<>();
        boolean character = false;
        for (String line : devices.split("\n")) {
            if (line.startsWith("Character devices:")) {
                character = true;
            } else if (line.startsWith("Block devices:")) {
                character = false;
            } else if (character) {
                String entry = line.strip();
                int blank = entry.indexOf(' ');
                Integer major = blank < 0 ? null : Text.asciiInteger(entry.substring(0, blank));
                if (major != null && major >= 0) {
                    majors.put((long) major, entry.substring(blank + 1).strip());
                }
            }
        }
        return majors;
    }

    /** {@code MAJOR:MINOR} as sysfs writes a device's number, or null. */
    static DeviceNumber parseDev(String text) {
        int colon = text.indexOf(':');
        Integer major = colon < 0 ? null : Text.asciiInteger(text.substring(0, colon));
        Integer minor = colon < 0 ? null : Text.asciiInteger(text.substring(colon + 1));
        return major == null || minor == null || major < 0 || minor < 0 ? null : new DeviceNumber(major, minor);
    }

    /**
     * A problem for each GPU with a node whose number an earlier node has
     * too (another GPU's, or its own other node's): a rule for it would
     * grant that node, so the later GPU gets none.
     */
    private void checkShared(List<Gpu> gpus) {
        Map<DeviceNumber, String> owners = new HashMap<>();
        for (Gpu gpu : gpus) {
            for (Node node : new Node[] {gpu.card(), gpu.render()}) {
                if (node == null || !node.usable()) {
                    continue;
                }
                String role = node == gpu.card() ? "card" : "render";
                String owner = owners.putIfAbsent(node.number(), "GPU " + gpu.pci() + "'s " + role + " node");
                if (owner != null) {
                    problems.add(new Problem(Cause.SHARED_NODE, node.path(), node.path() + " (GPU " + gpu.pci()
                            + "'s " + role + " node) is " + node.number() + ", as " + owner + " is: a rule for it"
                            + " would grant that node too, so GPU " + gpu.pci() + " gets no rule.", gpu.pci()));
                }
            }
        }
    }

    /** One entry of the driver directory: a GPU, an entry without drm, or the driver's own. */
    private void readEntry(Path entry, List<Gpu> gpus, List<Path> drms, List<String> withoutDrm) {
        String name = name(entry, "a driver entry");
        Path drm = entry.resolve("drm");
        // As glob matches the pattern's last part: anything named drm makes
        // the entry a GPU, even a file or a dangling link.
        if (Files.exists(drm, LinkOption.NOFOLLOW_LINKS)) {
            Gpu gpu = gpu(name, drm);
            gpus.add(gpu);
            drms.add(drm);
            firstEntries.add(first);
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
            String name = entry.getFileName().toString();
            if (name.startsWith("card")) {
                cards.add(entry);
            } else if (name.startsWith("render")) {
                renders.add(entry);
            } else {
                name(entry, "an entry of GPU " + pci + "'s drm directory");
            }
        }
        cards.sort(null);
        renders.sort(null);
        for (List<Path> named : List.of(cards, renders)) {
            for (int i = 0; i < named.size(); i++) {
                if (i > 0) {
                    name(named.get(i), "an entry of GPU " + pci + "'s drm directory");
                } else if (!decodable(named.get(0))) {
                    // The node's path would name another file in a rule or a CDI file.
                    problems.add(new Problem(Cause.UNDECODABLE_NAME, named.get(0).toString(), "GPU " + pci
                            + "'s node name " + named.get(0).getFileName() + " cannot be decoded in this JVM's file"
                            + " name encoding (" + System.getProperty("sun.jnu.encoding") + "), so its path cannot"
                            + " be written as it is and no rule or CDI file gives that GPU; the natives read it as"
                            + " it is. Run the JVM in a UTF-8 locale (LANG=C.UTF-8).", pci));
                }
            }
        }
        first = new Path[] {cards.isEmpty() ? null : cards.get(0), renders.isEmpty() ? null : renders.get(0)};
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
        // The sysfs attributes come after, in one bounded read (withAttributes).
        return new Gpu(pci, drm.toString(), names(cards), names(renders), card, render, null, null, null, false);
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

    /**
     * The node at {@code path} as {@link #node} reads it, without a problem:
     * missing, unreadable, or what it is. For nodes that the caller words
     * problems for itself.
     */
    static Node stat(Path node) {
        String path = node.toString();
        Map<String, Object> status;
        try {
            status = Files.readAttributes(node, "unix:mode,rdev,uid,gid");
        } catch (NoSuchFileException e) {
            return new Node(path, false, false, null, null, -1, -1, -1);
        } catch (IOException | RuntimeException e) {
            return new Node(path, true, false, null, null, -1, -1, -1);
        }
        int mode = (Integer) status.get("mode");
        String type = type(mode);
        long rdev = (Long) status.get("rdev");
        DeviceNumber number = type.endsWith("device") ? new DeviceNumber(major(rdev), minor(rdev)) : null;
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
        if (!decodable(entry)) {
            problems.add(new Problem(Cause.UNDECODABLE_NAME, entry.toString(), "The name of " + what + ", shown"
                    + " here as " + name + ", cannot be decoded in this JVM's file name encoding ("
                    + System.getProperty("sun.jnu.encoding") + "), so it is not shown as it is; the natives read"
                    + " it as it is. Run the JVM in a UTF-8 locale (LANG=C.UTF-8) to see it."));
        }
        return name;
    }

    /** Whether the name of {@code entry}, decoded by this JVM, names it again. */
    private static boolean decodable(Path entry) {
        try {
            return entry.resolveSibling(entry.getFileName().toString()).equals(entry);
        } catch (InvalidPathException e) {
            return false;
        }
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
        if (!deniedPaths.add(where)) {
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
