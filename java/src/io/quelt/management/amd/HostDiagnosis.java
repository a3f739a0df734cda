package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.function.Supplier;

/**
 * What this host shows of its AMD GPUs, read with java.nio from the paths
 * the library reads, and why a GPU may be missing from the natives' answers.
 *
 * <p>{@link #examine()} reads the host and asks the natives, then ties each
 * entry of the natives' available list to its GPU by the numbers of that
 * GPU's nodes. It never throws, hangs or blocks for a state of the host:
 * whatever it cannot read becomes a {@link Problem}.
 *
 * @param version this jar's version
 * @param uid the user id this process runs as, as the kernel checks it
 * @param moduleLoaded whether {@code /sys/module/amdgpu} exists
 * @param driverDirectory whether the driver directory
 *     {@code /sys/module/amdgpu/drivers/pci:amdgpu} exists
 * @param entriesWithoutDrm the driver entries (PCI addresses) that have no
 *     {@code drm} directory, which are not counted as GPUs
 * @param gpus the GPUs, in the byte order of their directories' paths
 *     (names that begin with a dot left out), the order the natives walk
 *     them in, in every locale
 * @param kfd {@code /dev/kfd}
 * @param natives what the natives answered
 * @param paired whether the natives' list could be tied to the GPUs read;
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
        /**
         * A GPU's card or render node is a character device, but not a DRM
         * device (major 226): the natives list it, the rules leave its GPU out.
         */
        NOT_A_DRM_DEVICE,
        /**
         * A name this JVM cannot decode in its file name encoding; it is shown
         * with replacement characters. A GPU whose node name it is gets no rule.
         */
        UNDECODABLE_NAME,
        /**
         * A node is a character device, but not the one the kernel gives:
         * another number than sysfs's {@code dev} file, or, for
         * {@code /dev/kfd}, a major that {@code /proc/devices} does not give
         * kfd. It gets no rule.
         */
        NOT_THE_KERNELS_NODE,
        /** A GPU's node has the number of a node seen before it; that GPU gets no rule. */
        SHARED_NODE,
        /** The host changed between the reads and the natives' answers. */
        HOST_CHANGED,
        /**
         * A partition device has no DRM nodes, or a GPU has fewer compute
         * partitions than its mode gives: the kernel ran out of DRM minors,
         * and that partition is no compute device.
         */
        PARTITION_MISSING,
        /**
         * A KFD node of a GPU's partition names a render node that no
         * partition device has; that partition is no compute device.
         */
        PARTITION_UNTIED,
        /**
         * A GPU is in a partition mode, but the KFD topology that tells its
         * active partitions apart is missing or cannot be read: partition 0
         * alone is a compute device.
         */
        NO_KFD_TOPOLOGY,
        /** Something else could not be read. */
        UNREADABLE
    }

    /**
     * One cause, with the path and the GPU it concerns.
     *
     * @param cause its kind
     * @param path the path it concerns, or null
     * @param sentence a plain sentence saying what it is and what follows from it
     * @param gpu the PCI address of the GPU it concerns alone, or, for one
     *     partition of it, the partition's name ({@code 0000:05:00.0-p3}); null
     *     when it concerns the host (the driver, {@code /dev/kfd}, a directory
     *     of all)
     */
    public record Problem(Cause cause, String path, String sentence, String gpu) {
        /**
         * A problem of the host, concerning no GPU alone.
         *
         * @param cause its kind
         * @param path the path it concerns, or null
         * @param sentence a plain sentence saying what it is and what follows from it
         */
        public Problem(Cause cause, String path, String sentence) {
            this(cause, path, sentence, null);
        }
    }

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
     * @param hostPath the real path of the node when {@code path} is a
     *     symbolic link to it, else null
     */
    public record Node(String path, boolean present, boolean statusReadable, String type, DeviceNumber number,
            int fileMode, long ownerUid, long ownerGid, String hostPath) {
        /**
         * A node reached without a link.
         *
         * @param path the node's path
         * @param present whether anything is at the path
         * @param statusReadable whether its status could be read
         * @param type what it is, or null
         * @param number its device number, or null
         * @param fileMode its permission bits, or -1
         * @param ownerUid its owner's user id, or -1
         * @param ownerGid its group's id, or -1
         */
        public Node(String path, boolean present, boolean statusReadable, String type, DeviceNumber number,
                int fileMode, long ownerUid, long ownerGid) {
            this(path, present, statusReadable, type, number, fileMode, ownerUid, ownerGid, null);
        }

        /**
         * Whether the library gives this node a device number: a character
         * device whose status can be read.
         *
         * @return true for a readable character device
         */
        public boolean usable() {
            return "character device".equals(type);
        }

        /**
         * Whether this is a DRM device, as the kernel's card and render nodes
         * are: a usable character device with major 226.
         *
         * @return true for a readable character device of major 226
         */
        public boolean drm() {
            return usable() && number.major() == HostReader.DRM_MAJOR;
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
     * @param listed whether it has an entry in the natives' available list:
     *     in {@code queryAvailableDevices(n)} for every n that walks it and
     *     does not throw (false also when the list could not be paired)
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

        /**
         * Whether a rule may be made for this GPU: it is listed, and both of
         * its nodes are DRM devices, so a rule cannot grant another device.
         *
         * @return true when it is listed and both nodes are DRM devices
         */
        public boolean ruled() {
            return listed && card.drm() && render.drm();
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
     * @param first how many GPUs {@code firstAvailable} was asked for; 0 when
     *     it was not asked
     * @param firstAvailable {@code queryAvailableDevices(first)}, asked when
     *     {@code available} threw because of a GPU without a {@code card*}
     *     or {@code render*} entry, for the GPUs before it; null when not
     *     asked or when it threw too
     */
    public record Natives(boolean initialize, Integer count, String mandatory, String available, String error,
            int first, String firstAvailable) {
        /**
         * Asks the natives once each.
         *
         * @return their answers
         */
        public static Natives ask() {
            return ask0();
        }

        /**
         * Asks the natives once each, and also for the first {@code first}
         * GPUs when the answer for every GPU throws.
         *
         * @param first how many GPUs to ask for when every GPU's answer
         *     throws; 0 asks nothing more
         * @return their answers
         */
        public static Natives ask(int first) {
            return ask0().withFirst(first);
        }

        /** These answers and, when every GPU's throws, {@code queryAvailableDevices(first)}'s. */
        Natives withFirst(int first) {
            if (available != null || first <= 0) {
                return this;
            }
            String text = null;
            try {
                text = AMDManagementLibrary.queryAvailableDevices(first);
            } catch (IllegalStateException e) {
                // the host changed: pairing finds no list for them
            }
            return new Natives(initialize, count, mandatory, available, error, first, text);
        }

        private static Natives ask0() {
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
            return new Natives(kfd, count, mandatory, available, error, 0, null);
        }
    }

    /**
     * Reads this host and asks the natives (which loads the library).
     * {@link HostTopology#examine()} gives the compute devices too.
     *
     * @return what was found
     */
    public static HostDiagnosis examine() {
        return HostTopology.examine().diagnosis();
    }

    /**
     * Asks the natives, reads the host by {@code read}, and pairs the two;
     * then asks the natives again, and when they answer otherwise the host
     * changed in between and nothing is paired.
     */
    static HostDiagnosis examine(Supplier<HostReader.Reading> read) {
        Natives before = Natives.ask();
        HostReader.Reading reading = read.get();
        int reachable = reachable(reading.gpus());
        // Which prefix the natives still answer is known only now.
        before = before.withFirst(reachable);
        HostDiagnosis paired = pair(reading, before);
        Natives after = Natives.ask(reachable);
        if (before.equals(after) || !paired.paired()) {
            return paired; // an unpaired reading already says why
        }
        return paired.unpaired(after, "the natives answered otherwise before and after this diagnosis read the host");
    }

    /** This diagnosis with {@code more} problems after its own. */
    HostDiagnosis withProblems(List<Problem> more) {
        if (more.isEmpty()) {
            return this;
        }
        List<Problem> all = new ArrayList<>(problems);
        all.addAll(more);
        return new HostDiagnosis(version, uid, moduleLoaded, driverDirectory, entriesWithoutDrm, gpus, kfd, natives,
                paired, all);
    }

    /**
     * Reads this host with java.nio and pairs {@code natives}' answers with
     * the GPUs found.
     *
     * @param natives the natives' answers, taken just before
     * @return what was found
     */
    public static HostDiagnosis read(Natives natives) {
        return pair(HostReader.read(), natives);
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

    /**
     * Whether {@code gpu} may be handed out to a container: it is
     * {@link Gpu#ruled() ruled}, and no problem refuses it (a node that is not
     * the kernel's, a number an earlier node has, a node name that cannot be
     * written as it is). Rules and CDI files hold only such GPUs.
     *
     * @param gpu one of {@link #gpus()}
     * @return true when a rule may give it
     */
    public boolean grantable(Gpu gpu) {
        return gpu.ruled() && refusal(gpu) == null;
    }

    /**
     * Whether {@code /dev/kfd} may be handed out: a character device that is
     * the kernel's kfd, as far as the host tells.
     *
     * @return true when a rule may give it
     */
    public boolean kfdGrantable() {
        return kfd.usable() && problems.stream().noneMatch(p -> p.cause() == Cause.NOT_THE_KERNELS_NODE
                && p.gpu() == null && KFD.equals(p.path()));
    }

    /** The problem that keeps {@code gpu} from being handed out although it is ruled, or null. */
    Problem refusal(Gpu gpu) {
        for (Problem problem : problems) {
            if (gpu.pci().equals(problem.gpu()) && (problem.cause() == Cause.NOT_THE_KERNELS_NODE
                    || problem.cause() == Cause.SHARED_NODE || problem.cause() == Cause.UNDECODABLE_NAME)) {
                return problem;
            }
        }
        return null;
    }

    /**
     * How many GPUs, from the first, {@code queryAvailableDevices} can walk:
     * all, or those before the first GPU without a {@code card*} or
     * {@code render*} entry, where a request that reaches it throws.
     */
    private static int reachable(List<Gpu> gpus) {
        for (int i = 0; i < gpus.size(); i++) {
            if (gpus.get(i).card() == null || gpus.get(i).render() == null) {
                return i;
            }
        }
        return gpus.size();
    }

    /**
     * How many GPUs, from the first, the natives answer for: every request
     * for more GPUs than this throws, unless it is every GPU there is.
     *
     * @return the number of GPUs before the first without a {@code card*} or
     *     {@code render*} entry, or the number of GPUs
     */
    public int reachableGpus() {
        return reachable(gpus);
    }

    /**
     * The diagnosis of {@code reading}, each GPU marked listed when the
     * natives' own list has its entry. The list is the natives', parsed, and
     * each entry is tied to its GPU by the numbers of that GPU's nodes, in
     * the order the natives walk them; when anything does not match, nothing
     * is paired.
     */
    private static HostDiagnosis pair(HostReader.Reading reading, Natives natives) {
        List<Gpu> gpus = reading.gpus();
        HostDiagnosis unpaired = new HostDiagnosis(BuildInfo.VERSION, reading.uid(), reading.moduleLoaded(),
                reading.driverDirectory(), reading.entriesWithoutDrm(), gpus, reading.kfd(), natives, false,
                reading.problems());
        Node kfd = reading.kfd();
        String kfdText = kfd.usable() ? kfd.number() + " " : "";
        Integer count = gpus.isEmpty() ? null : gpus.size();
        int reachable = reachable(gpus);
        String list = reachable == gpus.size() ? natives.available()
                : natives.available() == null && natives.first() == reachable ? natives.firstAvailable() : null;
        boolean throwsAsRead = (natives.available() == null) == (reachable < gpus.size() || gpus.isEmpty());
        if (!kfdText.equals(natives.mandatory()) || !Objects.equals(count, natives.count()) || !throwsAsRead
                || (list == null && reachable > 0)) {
            return unpaired.unpaired(natives, "the natives' answers differ from what was read");
        }
        List<GpuDevices> entries;
        try {
            entries = list == null ? List.of() : GpuDevices.parseAvailableList(list);
        } catch (IllegalArgumentException e) {
            return unpaired.unpaired(natives, "the natives' list cannot be read: " + e.getMessage());
        }
        List<Gpu> marked = new ArrayList<>();
        int next = 0;
        for (int i = 0; i < gpus.size(); i++) {
            Gpu gpu = gpus.get(i);
            boolean listed = false;
            if (i < reachable && gpu.usable()) {
                GpuDevices entry = next < entries.size() ? entries.get(next) : null;
                if (entry == null || !entry.card().equals(gpu.card().number())
                        || !entry.render().equals(gpu.render().number())) {
                    return unpaired.unpaired(natives, "the natives' list differs from what was read");
                }
                next++;
                listed = true;
            }
            marked.add(gpu.withListed(listed));
        }
        if (next != entries.size()) {
            return unpaired.unpaired(natives, "the natives' list has more entries than were read");
        }
        return new HostDiagnosis(BuildInfo.VERSION, reading.uid(), reading.moduleLoaded(), reading.driverDirectory(),
                reading.entriesWithoutDrm(), marked, kfd, natives, true, reading.problems());
    }

    /**
     * The GPUs that have an entry in {@code queryAvailableDevices(requestedGPUs)},
     * in list order: the listed GPUs among the first {@code requestedGPUs}
     * (read as an unsigned count, so a negative value means all). Empty when
     * that request throws, because it reaches a GPU without a {@code card*}
     * or {@code render*} entry, and when nothing is paired.
     *
     * @param requestedGPUs how many GPUs, as the natives read it
     * @return the listed GPUs among them
     */
    public List<Gpu> listedAmongFirst(int requestedGPUs) {
        long limit = Integer.toUnsignedLong(requestedGPUs);
        int reachable = reachableGpus();
        if (limit > reachable && reachable < gpus.size()) {
            return List.of(); // the natives throw for this request
        }
        List<Gpu> listed = new ArrayList<>();
        for (int i = 0; i < gpus.size() && i < limit; i++) {
            if (gpus.get(i).listed()) {
                listed.add(gpus.get(i));
            }
        }
        return listed;
    }

}
