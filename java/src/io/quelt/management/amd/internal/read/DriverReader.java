package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.FileSafety;
import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.FileType;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Modes;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Owner;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.model.Text;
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
import java.util.EnumMap;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;
import java.util.Set;
import java.util.function.Function;

/**
 * Reads the paths the library reads, with java.nio, as the library reads
 * them: the driver's entries and each GPU's entries of each role in byte
 * order, without names that begin with a dot, and nodes through symbolic
 * links; and what sysfs and /proc/devices say of them. It returns facts and
 * the findings of the reading; it never throws for a state of the host,
 * never blocks on a file, and keeps each name as the bytes it read.
 */
public final class DriverReader {
    /** The entries of a driver directory that belong to the driver itself, not to a device. */
    private static final Set<String> DRIVER_OWN = Set.of("bind", "unbind", "new_id", "remove_id", "uevent", "module");
    /** The files read of each GPU's PCI device, in the batch's order; each is taken back by its name. */
    private static final List<String> GPU_FILES = List.of("numa_node", "vendor", "device",
            "current_compute_partition", "current_memory_partition", "unique_id", "mem_info_vram_total",
            "product_name");

    /**
     * What {@code /dev/kfd}'s number should be, as the kernel says.
     *
     * @param sysfs its number as {@code /sys/class/kfd/kfd/dev} gives it
     * @param majors the character devices' majors in /proc/devices, each
     *     with its driver's name; empty when it cannot be read
     */
    public record KfdKernel(Optional<DevNumber> sysfs, Optional<Map<Long, String>> majors) {}

    /**
     * What one reading found.
     *
     * @param uid the user id this process runs as
     * @param moduleLoaded whether the module directory exists
     * @param driverDirectory whether the driver directory exists
     * @param entriesWithoutDrm the driver entries without a drm directory
     * @param gpus the GPUs, in the natives' order, none listed yet
     * @param kfd {@code /dev/kfd}
     * @param kfdKernel what the kernel says of {@code /dev/kfd}
     * @param findings what the reading found, in the order read
     */
    public record Reading(long uid, boolean moduleLoaded, boolean driverDirectory, List<String> entriesWithoutDrm,
            List<Gpu> gpus, Node kfd, KfdKernel kfdKernel, List<Finding> findings) {}

    /** Entries in the order of their drm directories' paths. */
    private static final Comparator<Path> BY_DRM = new Comparator<>() {
        @Override
        public int compare(Path a, Path b) {
            return a.resolve("drm").compareTo(b.resolve("drm"));
        }
    };

    private final HostRoot root;
    private final List<Finding> findings = new ArrayList<>();
    /** The directories already named as denied, so that each is named once and cheaply. */
    private final Set<String> deniedPaths = new HashSet<>();
    private final long uid = FileSafety.effectiveUid();

    private DriverReader(HostRoot root) {
        this.root = root;
    }

    /** Reads the host below {@code root}. */
    public static Reading read(HostRoot root) {
        return new DriverReader(root).readHost();
    }

    /** One GPU as read before its attributes: its drm directory, entries and nodes. */
    private record Found(String pci, Path drm, Map<Role, List<Path>> entries, Map<Role, Node> nodes) {}

    private Reading readHost() {
        Node kfd = node(root.path(Paths.KFD), Owner.kfd(Paths.KFD));
        Path module = root.path(Paths.MODULE);
        Path driver = root.path(Paths.DRIVER);
        boolean moduleLoaded = Files.isDirectory(module);
        boolean driverDirectory = false;
        List<String> withoutDrm = new ArrayList<>();
        List<Found> found = new ArrayList<>();
        if (!moduleLoaded && searchable(module.getParent())) {
            findings.add(new Finding.DriverNotLoaded(Paths.MODULE));
        } else if (moduleLoaded) {
            driverDirectory = Files.isDirectory(driver);
            List<Path> entries = list(driver, Finding.Listing.DRIVER);
            if (entries != null) {
                // The natives sort the matches of DRIVER/*/drm, whole paths, byte by byte.
                entries.sort(BY_DRM);
                for (Path entry : entries) {
                    try {
                        readEntry(entry, found, withoutDrm);
                    } catch (RuntimeException e) {
                        findings.add(new Finding.EntryUnreadable(root.shown(entry), e.toString()));
                    }
                }
                if (found.isEmpty()) {
                    findings.add(new Finding.NoGpuBound(Paths.DRIVER, withoutDrm));
                }
            }
        }
        return withAttributes(found, kfd, moduleLoaded, driverDirectory, withoutDrm);
    }

    /** The GPUs with their sysfs attributes, and what the kernel says of the nodes, in one bounded batch. */
    private Reading withAttributes(List<Found> found, Node kfd, boolean moduleLoaded, boolean driverDirectory,
            List<String> withoutDrm) {
        List<Path> files = new ArrayList<>();
        int perGpu = GPU_FILES.size() + Role.values().length;
        for (Found gpu : found) {
            Path device = gpu.drm().getParent();
            for (String file : GPU_FILES) {
                files.add(device.resolve(file));
            }
            // The kernel's own numbers of the nodes, where sysfs has them.
            for (Role role : Role.values()) {
                List<Path> entries = gpu.entries().get(role);
                files.add(entries.isEmpty() ? null : entries.get(0).resolve("dev"));
            }
        }
        files.add(root.path(Paths.KFD_SYSFS_DEV));
        files.add(root.path(Paths.PROC_DEVICES));
        List<String> texts = new ArrayList<>(AttributeReader.read(files));
        for (int i = 0; i < texts.size(); i++) {
            if (texts.get(i) == AttributeReader.TOO_LARGE) {
                findings.add(new Finding.TooLarge(root.shown(files.get(i)), AttributeReader.MOST_BYTES));
                texts.set(i, null);
            }
        }
        List<Gpu> gpus = new ArrayList<>();
        for (int i = 0; i < found.size(); i++) {
            Found gpu = found.get(i);
            int at = perGpu * i;
            // Each GPU's files by name: a file added to GPU_FILES shifts none of the others.
            Map<String, String> attributes = new HashMap<>();
            for (int f = 0; f < GPU_FILES.size(); f++) {
                attributes.put(GPU_FILES.get(f), texts.get(at + f));
            }
            Integer numaNode = Text.asciiInteger(attributes.get("numa_node"));
            Map<Role, List<String>> names = new EnumMap<>(Role.class);
            Map<Role, DevNumber> kernels = new EnumMap<>(Role.class);
            for (Role role : Role.values()) {
                names.put(role, names(gpu.entries().get(role)));
                String dev = texts.get(at + GPU_FILES.size() + role.ordinal());
                DevNumber number = dev == null ? null : DevNumber.ofSysfs(dev);
                if (number != null) {
                    kernels.put(role, number);
                }
            }
            Optional<String> compute = word(attributes.get("current_compute_partition"));
            // A mode file that gives none (unreadable, empty, a FIFO) is not the same as none at all.
            boolean unreadable = compute.isEmpty() && Files.exists(gpu.drm().getParent()
                    .resolve("current_compute_partition"), LinkOption.NOFOLLOW_LINKS);
            Modes modes = new Modes(compute, word(attributes.get("current_memory_partition")),
                    word(attributes.get("unique_id")), unreadable);
            Long vram = Text.asciiUnsigned(attributes.get("mem_info_vram_total"));
            gpus.add(new Gpu(gpu.pci(), root.shown(gpu.drm()), names, gpu.nodes(), kernels,
                    numaNode == null || numaNode < 0 ? Optional.empty() : Optional.of(numaNode),
                    Optional.ofNullable(attributes.get("vendor")), Optional.ofNullable(attributes.get("device")),
                    word(attributes.get("product_name")), modes,
                    vram == null ? OptionalLong.empty() : OptionalLong.of(vram), false));
        }
        String dev = texts.get(texts.size() - 2);
        String devices = texts.get(texts.size() - 1);
        KfdKernel kfdKernel = new KfdKernel(Optional.ofNullable(dev == null ? null : DevNumber.ofSysfs(dev)),
                Optional.ofNullable(devices == null ? null : characterMajors(devices)));
        return new Reading(uid, moduleLoaded, driverDirectory, withoutDrm, gpus, kfd, kfdKernel, findings);
    }

    /** A sysfs word as read, or empty when the file gave none. */
    private static Optional<String> word(String text) {
        return text == null || text.isEmpty() ? Optional.empty() : Optional.of(text);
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

    /** One entry of the driver directory: a GPU, an entry without drm, or the driver's own. */
    private void readEntry(Path entry, List<Found> found, List<String> withoutDrm) {
        String name = name(entry, Finding.Listing.DRIVER);
        Path drm = entry.resolve("drm");
        // As glob matches the pattern's last part: anything named drm makes
        // the entry a GPU, even a file or a dangling link.
        if (Files.exists(drm, LinkOption.NOFOLLOW_LINKS)) {
            found.add(gpu(name, drm));
        } else if (!DRIVER_OWN.contains(name) && Files.isDirectory(entry) && searchable(entry)) {
            // Only a directory can hold drm; the driver's control files and
            // its module link are no devices.
            withoutDrm.add(name);
        }
    }

    private Found gpu(String pci, Path drm) {
        Finding.Listing listing = new Finding.Listing(Optional.of(pci));
        List<Path> entries = list(drm, listing);
        Map<Role, List<Path>> byRole = new EnumMap<>(Role.class);
        for (Role role : Role.values()) {
            byRole.put(role, new ArrayList<>());
        }
        for (Path entry : entries == null ? List.<Path>of() : entries) {
            String name = entry.getFileName().toString();
            Role role = null;
            for (Role each : Role.values()) {
                if (each.names(name)) {
                    role = each;
                    break;
                }
            }
            if (role != null) {
                byRole.get(role).add(entry);
            } else {
                name(entry, listing);
            }
        }
        for (List<Path> named : byRole.values()) {
            named.sort(null);
            for (int i = 0; i < named.size(); i++) {
                if (i > 0) {
                    name(named.get(i), listing);
                } else if (!decodable(named.get(0))) {
                    // The node's path would name another file in a rule or a CDI file.
                    findings.add(new Finding.UndecodableNode(root.shown(named.get(0)), pci,
                            named.get(0).getFileName().toString(), encoding()));
                }
            }
        }
        if (entries != null) {
            for (Role role : Role.values()) {
                if (byRole.get(role).isEmpty()) {
                    findings.add(new Finding.NoEntry(root.shown(drm), pci, role));
                }
            }
        }
        Path dri = root.path(Paths.DRI);
        Map<Role, Node> nodes = new EnumMap<>(Role.class);
        for (Role role : Role.values()) {
            List<Path> named = byRole.get(role);
            if (!named.isEmpty()) {
                Path node = dri.resolve(named.get(0).getFileName());
                nodes.put(role, node(node, Owner.gpu(pci, role, root.shown(node))));
            }
        }
        // The sysfs attributes come after, in one bounded read (withAttributes).
        return new Found(pci, drm, byRole, nodes);
    }

    /** The node at {@code path}, whose {@code owner} says; a finding when it is missing or cannot be read. */
    private Node node(Path node, Owner owner) {
        Stat read = statOf(node, root);
        if (read.node().status() instanceof Node.Missing) {
            findings.add(new Finding.NodeMissing(owner, Files.isSymbolicLink(node)));
        } else if (read.error() instanceof AccessDeniedException) {
            denied(node, owner.device() == Owner.Device.KFD ? Finding.Blocked.KFD_NODE : Finding.Blocked.GPU_NODES,
                    Finding.Listing.DRIVER);
        } else if (read.error() != null) {
            findings.add(new Finding.StatusUnreadable(owner, Optional.of(read.error().toString())));
        }
        return read.node();
    }

    /** The nodes under the host's /dev/dri, each by its name there, read as {@link #stat} reads them. */
    public static Function<String, Node> driNodes(HostRoot root) {
        Path dri = root.path(Paths.DRI);
        return new Function<>() {
            @Override
            public Node apply(String name) {
                return stat(dri.resolve(name), root);
            }
        };
    }

    /** A node as read and, when its status could not be read, why. */
    private record Stat(Node node, Exception error) {}

    /**
     * The node at {@code path} as the library reads it (links followed):
     * missing, unreadable, or what it is. For the nodes that the caller
     * words findings for itself.
     */
    public static Node stat(Path node, HostRoot root) {
        return statOf(node, root).node();
    }

    private static Stat statOf(Path node, HostRoot root) {
        String path = root.shown(node);
        Map<String, Object> status;
        Optional<String> hostPath = Optional.empty();
        try {
            // The node itself first: only a link needs a second look, through it.
            status = Files.readAttributes(node, ATTRIBUTES, LinkOption.NOFOLLOW_LINKS);
            if (FileType.link((Integer) status.get("mode"))) {
                status = Files.readAttributes(node, ATTRIBUTES);
                hostPath = hostPath(node, root);
            }
        } catch (NoSuchFileException e) {
            return new Stat(new Node(path, new Node.Missing()), null);
        } catch (IOException | RuntimeException e) {
            return new Stat(new Node(path, new Node.Unreadable()), e);
        }
        int mode = (Integer) status.get("mode");
        long rdev = (Long) status.get("rdev");
        Optional<DevNumber> number = FileType.of(mode).device() ? Optional.of(DevNumber.ofRdev(rdev))
                : Optional.empty();
        return new Stat(new Node(path, new Node.Present(mode, number, FileSafety.owner(status),
                Integer.toUnsignedLong((Integer) status.get("gid")), hostPath)), null);
    }

    /** What a node's status gives. */
    private static final String ATTRIBUTES = "unix:mode,rdev,uid,gid";

    /** The real path of {@code node}, a symbolic link, as the host names it. */
    private static Optional<String> hostPath(Path node, HostRoot root) {
        try {
            return Optional.of(root.shown(node.toRealPath()));
        } catch (IOException | RuntimeException e) {
            return Optional.empty();
        }
    }

    /**
     * The entries of {@code dir} that glob's {@code *} matches (none whose
     * name begins with a dot), or null (and a finding) when it cannot be
     * listed. The paths keep the bytes of the names as read.
     */
    private List<Path> list(Path dir, Finding.Listing listing) {
        List<Path> entries = new ArrayList<>();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(dir)) {
            for (Path entry : stream) {
                if (!entry.getFileName().toString().startsWith(".")) {
                    entries.add(entry);
                }
            }
        } catch (NoSuchFileException e) {
            return listing.gpu().isEmpty() ? entries : null;
        } catch (AccessDeniedException e) {
            denied(dir, Finding.Blocked.LISTING, listing);
            return null;
        } catch (IOException | RuntimeException e) {
            findings.add(new Finding.ListUnreadable(root.shown(dir), listing, e.toString()));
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
    private String name(Path entry, Finding.Listing listing) {
        String name = entry.getFileName().toString();
        if (!decodable(entry)) {
            findings.add(new Finding.UndecodableEntry(root.shown(entry), listing, name, encoding()));
        }
        return name;
    }

    private static String encoding() {
        return System.getProperty("sun.jnu.encoding");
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

    /** A finding naming the first directory on the way to {@code path} that this process cannot enter. */
    private void denied(Path path, Finding.Blocked blocked, Finding.Listing listing) {
        Path blocker = path;
        Path step = root.top();
        for (Path part : root.top().relativize(path)) {
            if (!Files.isExecutable(step)) {
                blocker = step;
                break;
            }
            step = step.resolve(part);
        }
        String where = root.shown(blocker);
        if (deniedPaths.add(where)) {
            // one finding for each directory, however many paths lie below it
            findings.add(new Finding.Denied(where, uid, blocked, listing));
        }
    }

    /** Whether this process may search {@code dir}, so that a missing entry in it is really missing. */
    private boolean searchable(Path dir) {
        if (Files.isExecutable(dir)) {
            return true;
        }
        denied(dir, Finding.Blocked.BELOW, Finding.Listing.DRIVER);
        return false;
    }
}
