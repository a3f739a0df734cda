package io.quelt.management.amd;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Objects;

/**
 * What this host shows of its AMD GPUs, read with java.nio from the paths
 * the library reads, and why a GPU may be missing from the natives' answers.
 *
 * <p>{@link #examine()} reads the host and asks the natives, then pairs each
 * entry of the available list with its GPU. It never throws for a state of
 * the host: whatever it cannot read becomes a {@link Problem}.
 *
 * @param version this jar's version
 * @param uid the user id this process runs as, as the kernel checks it
 * @param moduleLoaded whether {@code /sys/module/amdgpu} exists
 * @param driverDirectory whether the driver directory
 *     {@code /sys/module/amdgpu/drivers/pci:amdgpu} exists
 * @param entriesWithoutDrm the driver entries (PCI addresses) that have no
 *     {@code drm} directory, which are not counted as GPUs
 * @param gpus the GPUs, in the sorted order of their directories, which is
 *     the order the natives walk them in
 * @param kfd {@code /dev/kfd}
 * @param natives what the natives answered
 * @param paired whether the available list could be paired with the GPUs;
 *     false when the host changed while it was read
 * @param problems every cause found, in the order the host was read
 */
public record HostDiagnosis(
        String version,
        long uid,
        boolean moduleLoaded,
        boolean driverDirectory,
        List<String> entriesWithoutDrm,
        List<Gpu> gpus,
        Node kfd,
        Natives natives,
        boolean paired,
        List<Problem> problems) {
    /** {@code /sys/module/amdgpu}. */
    public static final String MODULE = "/sys/module/amdgpu";
    /** The driver directory, whose entries are the devices bound to amdgpu. */
    public static final String DRIVER = MODULE + "/drivers/pci:amdgpu";
    /** The directory of the GPUs' card and render nodes. */
    public static final String DRI = "/dev/dri";
    /** The AMD compute device node. */
    public static final String KFD = "/dev/kfd";

    /**
     * A fresh copy of the lists.
     *
     * @param version this jar's version
     * @param uid the process's user id
     * @param moduleLoaded whether the module directory exists
     * @param driverDirectory whether the driver directory exists
     * @param entriesWithoutDrm driver entries without {@code drm}
     * @param gpus the GPUs
     * @param kfd {@code /dev/kfd}
     * @param natives the natives' answers
     * @param paired whether the list was paired
     * @param problems the causes found
     */
    public HostDiagnosis {
        entriesWithoutDrm = List.copyOf(entriesWithoutDrm);
        gpus = List.copyOf(gpus);
        problems = List.copyOf(problems);
        Objects.requireNonNull(kfd, "kfd");
        Objects.requireNonNull(natives, "natives");
    }

    /** What went wrong, by kind; each {@link Problem} says it in a sentence. */
    public enum Cause {
        /** {@code /sys/module/amdgpu} is missing. */
        DRIVER_NOT_LOADED,
        /** The driver is loaded, but no driver entry has a {@code drm} directory. */
        NO_GPU_BOUND,
        /** A path on the way cannot be searched or listed by this process. */
        PERMISSION_DENIED,
        /** A GPU's {@code drm} directory has no {@code card*} entry. */
        NO_CARD_ENTRY,
        /** A GPU's {@code drm} directory has no {@code render*} entry. */
        NO_RENDER_ENTRY,
        /** A node that sysfs names is missing under {@code /dev}. */
        NODE_MISSING,
        /** A node is there but is no character device. */
        NOT_A_CHARACTER_DEVICE,
        /** The host changed between the reads and the natives' answers. */
        HOST_CHANGED,
        /** Something else could not be read. */
        UNREADABLE
    }

    /**
     * One cause, with the path it concerns.
     *
     * @param cause its kind
     * @param path the path it concerns, or null
     * @param sentence a plain sentence saying what it is and what follows from it
     */
    public record Problem(Cause cause, String path, String sentence) {}

    /**
     * A device node under {@code /dev}, read as the library reads it
     * (symbolic links followed).
     *
     * @param path the node's path
     * @param present whether anything is at the path (a dangling link is not)
     * @param statusReadable whether this process could read its status
     * @param type what it is: "character device", "block device", "directory",
     *     "FIFO", "socket", "regular file", or null when not present or unreadable
     * @param number its device number when it is a device, else null
     * @param fileMode its permission bits, or -1 when unknown
     * @param ownerUid its owner's user id, or -1 when unknown
     * @param ownerGid its group's id, or -1 when unknown
     */
    public record Node(String path, boolean present, boolean statusReadable, String type, DeviceNumber number,
            int fileMode, long ownerUid, long ownerGid) {
        /**
         * Whether the library gives this node a device number: a character
         * device whose status can be read.
         *
         * @return true for a readable character device
         */
        public boolean usable() {
            return "character device".equals(type);
        }
    }

    /**
     * One GPU: a driver entry with a {@code drm} directory.
     *
     * @param pci the PCI address, the driver entry's name
     * @param directory its {@code drm} directory
     * @param cardEntries its {@code card*} entries, sorted
     * @param renderEntries its {@code render*} entries, sorted
     * @param card the node of the first card entry, or null without one
     * @param render the node of the first render entry, or null without one
     * @param numaNode its NUMA node, or null when sysfs does not say (or says -1)
     * @param vendor its PCI vendor ID as sysfs writes it ({@code 0x1002}), or null
     * @param device its PCI device ID, or null
     * @param listed whether it has an entry in the available list
     *     (false also when the list could not be paired)
     */
    public record Gpu(String pci, String directory, List<String> cardEntries, List<String> renderEntries, Node card,
            Node render, Integer numaNode, String vendor, String device, boolean listed) {
        /**
         * A fresh copy of the entry lists.
         *
         * @param pci the PCI address
         * @param directory the {@code drm} directory
         * @param cardEntries the {@code card*} entries
         * @param renderEntries the {@code render*} entries
         * @param card the card node
         * @param render the render node
         * @param numaNode the NUMA node
         * @param vendor the vendor ID
         * @param device the device ID
         * @param listed whether it is in the available list
         */
        public Gpu {
            cardEntries = List.copyOf(cardEntries);
            renderEntries = List.copyOf(renderEntries);
        }

        /**
         * Whether the natives give this GPU an entry: both nodes are
         * character devices whose status can be read.
         *
         * @return true when both nodes are usable
         */
        public boolean usable() {
            return card != null && render != null && card.usable() && render.usable();
        }

        Gpu withListed(boolean value) {
            return new Gpu(pci, directory, cardEntries, renderEntries, card, render, numaNode, vendor, device, value);
        }
    }

    /**
     * The natives' raw answers; a text is null when its native threw.
     *
     * @param initialize what {@code initialize} answered
     * @param count what {@code getNumGPUs} answered, or null when it threw
     * @param mandatory the mandatory device list, or null
     * @param available the available device list for every GPU, or null when
     *     {@code queryAvailableDevices(-1)} threw
     * @param error the message of the exception a native threw, or null
     */
    public record Natives(boolean initialize, Integer count, String mandatory, String available, String error) {
        /**
         * Asks the natives once each.
         *
         * @return their answers
         */
        public static Natives ask() {
            boolean kfd = AMDManagementLibrary.initialize();
            String mandatory = AMDManagementLibrary.queryMandatoryDevices();
            Integer count = null;
            String error = null;
            try {
                count = AMDManagementLibrary.getNumGPUs();
            } catch (IllegalStateException e) {
                error = e.getMessage();
            }
            String available = null;
            try {
                available = AMDManagementLibrary.queryAvailableDevices(-1);
            } catch (IllegalStateException e) {
                error = e.getMessage();
            }
            return new Natives(kfd, count, mandatory, available, error);
        }
    }

    /**
     * Reads this host and asks the natives (which loads the library).
     *
     * @return what was found
     */
    public static HostDiagnosis examine() {
        // The natives before and after the reads: when they differ, the host
        // changed in between and nothing is paired.
        Natives before = Natives.ask();
        HostDiagnosis read = read(before);
        Natives after = Natives.ask();
        if (before.equals(after) || !read.paired()) {
            return read; // an unpaired reading already says why
        }
        return read.unpaired(after, "the natives answered otherwise before and after this diagnosis read the host");
    }

    /**
     * Reads this host with java.nio and pairs {@code natives}' available list
     * with the GPUs found.
     *
     * @param natives the natives' answers, taken just before
     * @return what was found
     */
    public static HostDiagnosis read(Natives natives) {
        Reader reader = new Reader();
        return reader.read(natives);
    }

    /** This diagnosis with nothing paired, and why. */
    private HostDiagnosis unpaired(Natives answers, String why) {
        List<Gpu> unlisted = new ArrayList<>();
        for (Gpu gpu : gpus) {
            unlisted.add(gpu.withListed(false));
        }
        List<Problem> all = new ArrayList<>(problems);
        all.add(new Problem(Cause.HOST_CHANGED, null, "The host changed while it was read (" + why
                + "), so the list entries are not paired with GPUs; run the diagnosis again."));
        return new HostDiagnosis(version, uid, moduleLoaded, driverDirectory, entriesWithoutDrm, unlisted, kfd,
                answers, false, all);
    }

    /** The reads of one diagnosis, and the problems they found. */
    private static final class Reader {
        private final List<Problem> problems = new ArrayList<>();
        private final long uid = processUid();

        HostDiagnosis read(Natives natives) {
            Node kfd = node(KFD, null);
            boolean moduleLoaded = Files.isDirectory(Path.of(MODULE));
            boolean driverDirectory = false;
            List<String> withoutDrm = new ArrayList<>();
            List<Gpu> gpus = new ArrayList<>();
            if (!moduleLoaded && searchable(Path.of(MODULE).getParent())) {
                problems.add(new Problem(Cause.DRIVER_NOT_LOADED, MODULE, "The amdgpu driver is not loaded: "
                        + MODULE + " is missing. Load it (modprobe amdgpu); until then no GPU is listed."));
            } else if (moduleLoaded) {
                driverDirectory = Files.isDirectory(Path.of(DRIVER));
                List<String> entries = list(Path.of(DRIVER), "the driver's entries");
                for (String entry : entries == null ? List.<String>of() : entries) {
                    Path drm = Path.of(DRIVER, entry, "drm");
                    // As glob matches the pattern's last part: anything named
                    // drm makes the entry a GPU, even a file or a dangling link.
                    if (Files.exists(drm, LinkOption.NOFOLLOW_LINKS)) {
                        gpus.add(gpu(entry, drm));
                    } else if (searchable(drm.getParent())) {
                        withoutDrm.add(entry);
                    }
                }
                if (entries != null && gpus.isEmpty()) {
                    problems.add(new Problem(Cause.NO_GPU_BOUND, DRIVER, "The amdgpu driver is loaded, but no GPU"
                            + " is bound to it: no entry of " + DRIVER + " has a drm directory"
                            + (withoutDrm.isEmpty() ? "" : " (entries without one: " + String.join(", ", withoutDrm)
                                    + ")") + "."));
                }
            }
            HostDiagnosis diagnosis = new HostDiagnosis(BuildInfo.VERSION, uid, moduleLoaded, driverDirectory,
                    withoutDrm, gpus, kfd, natives, false, problems);
            return diagnosis.pair();
        }

        private Gpu gpu(String pci, Path drm) {
            List<String> entries = list(drm, "GPU " + pci + "'s drm entries");
            List<String> cards = new ArrayList<>();
            List<String> renders = new ArrayList<>();
            for (String entry : entries == null ? List.<String>of() : entries) {
                if (entry.startsWith("card")) {
                    cards.add(entry);
                } else if (entry.startsWith("render")) {
                    renders.add(entry);
                }
            }
            String gpu = "GPU " + pci;
            if (entries != null && cards.isEmpty()) {
                problems.add(new Problem(Cause.NO_CARD_ENTRY, drm.toString(), gpu + " has no card* entry in " + drm
                        + ": queryAvailableDevices throws for any request that reaches this GPU (fewer GPUs than come"
                        + " before it are still answered)."));
            }
            if (entries != null && renders.isEmpty()) {
                problems.add(new Problem(Cause.NO_RENDER_ENTRY, drm.toString(), gpu + " has no render* entry in "
                        + drm + ": queryAvailableDevices throws for any request that reaches this GPU (fewer GPUs"
                        + " than come before it are still answered)."));
            }
            Node card = cards.isEmpty() ? null : node(DRI + "/" + cards.get(0), gpu + "'s card node");
            Node render = renders.isEmpty() ? null : node(DRI + "/" + renders.get(0), gpu + "'s render node");
            Path device = drm.getParent();
            String numa = attribute(device.resolve("numa_node"));
            Integer numaNode = null;
            try {
                numaNode = numa == null || numa.equals("-1") ? null : Integer.valueOf(numa);
            } catch (NumberFormatException e) {
                // not a number: unknown
            }
            return new Gpu(pci, drm.toString(), cards, renders, card, render, numaNode,
                    attribute(device.resolve("vendor")), attribute(device.resolve("device")), false);
        }

        /** The node at {@code path}; {@code whose} names it in problems, or null for /dev/kfd. */
        private Node node(String path, String whose) {
            Path node = Path.of(path);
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
                        + (dangling ? " (a symbolic link to nothing)" : "") + ": " + consequence + "."));
                return new Node(path, false, false, null, null, -1, -1, -1);
            } catch (AccessDeniedException e) {
                denied(node, "the status of the nodes under it cannot be read, so "
                        + (whose == null ? "queryMandatoryDevices answers \"\"" : "their GPUs get no entry in the"
                                + " available list") + " and no rule is made for them");
                return new Node(path, true, false, null, null, -1, -1, -1);
            } catch (IOException | RuntimeException e) {
                problems.add(new Problem(Cause.UNREADABLE, path, "The status of " + named + " cannot be read ("
                        + e + "): " + consequence + "."));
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
                        + (device ? "; a rule built from its numbers would name another device" : "") + "."));
            }
            return new Node(path, true, true, type, number, mode & 07777, ((Number) status.get("uid")).longValue(),
                    ((Number) status.get("gid")).longValue());
        }

        /** The sorted names in {@code dir}, or null (and a problem) when it cannot be listed. */
        private List<String> list(Path dir, String what) {
            List<String> names = new ArrayList<>();
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir)) {
                for (Path entry : entries) {
                    names.add(entry.getFileName().toString());
                }
            } catch (NoSuchFileException e) {
                return dir.toString().equals(DRIVER) ? List.of() : null;
            } catch (AccessDeniedException e) {
                denied(dir, what + " cannot be read, so what they hold is not listed");
                return null;
            } catch (IOException | RuntimeException e) {
                problems.add(new Problem(Cause.UNREADABLE, dir.toString(), dir + " cannot be listed (" + e + "): "
                        + what + " are not read."));
                return null;
            }
            // The library sorts in byte order; for the ASCII names of sysfs
            // that is the order of Java's strings too.
            Collections.sort(names);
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

        private static String attribute(Path file) {
            try {
                return new String(Files.readAllBytes(file), StandardCharsets.UTF_8).strip();
            } catch (IOException | RuntimeException e) {
                return null;
            }
        }
    }

    /** The available list as the natives must give it for this host, from what was read. */
    private String expectedAvailable() {
        if (gpus.isEmpty()) {
            return null; // no match: the natives throw
        }
        StringBuilder text = new StringBuilder();
        for (Gpu gpu : gpus) {
            if (gpu.card() == null || gpu.render() == null) {
                return null; // the natives throw
            }
            if (gpu.usable()) {
                text.append(gpu.card().number()).append('&').append(gpu.render().number()).append(' ');
            }
        }
        return text.toString();
    }

    /** This diagnosis with each GPU marked listed or not, when the natives agree with what was read. */
    private HostDiagnosis pair() {
        String expected = expectedAvailable();
        boolean agree = Objects.equals(expected, natives.available());
        String kfdText = kfd.usable() ? kfd.number() + " " : "";
        if (!agree || !kfdText.equals(natives.mandatory())) {
            return unpaired(natives, "the natives' lists differ from what was read");
        }
        List<Gpu> marked = new ArrayList<>();
        for (Gpu gpu : gpus) {
            marked.add(gpu.withListed(natives.available() != null && gpu.usable()));
        }
        return new HostDiagnosis(version, uid, moduleLoaded, driverDirectory, entriesWithoutDrm, marked, kfd, natives,
                true, problems);
    }

    /**
     * The GPUs that have an entry in {@code queryAvailableDevices(requestedGPUs)},
     * in list order: the first {@code requestedGPUs} GPUs (read as an unsigned
     * count, so a negative value means all) that are listed.
     *
     * @param requestedGPUs how many GPUs, as the natives read it
     * @return the listed GPUs among them; empty when nothing is paired
     */
    public List<Gpu> listedAmongFirst(int requestedGPUs) {
        long limit = Integer.toUnsignedLong(requestedGPUs);
        List<Gpu> listed = new ArrayList<>();
        for (int i = 0; i < gpus.size() && i < limit; i++) {
            if (gpus.get(i).listed()) {
                listed.add(gpus.get(i));
            }
        }
        return listed;
    }

    /** The user id that the kernel checks this process's file access with: its effective uid. */
    private static long processUid() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("Uid:")) {
                    return Long.parseLong(line.substring(4).strip().split("\\s+")[1]);
                }
            }
        } catch (IOException | RuntimeException e) {
            // unknown
        }
        return -1;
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
