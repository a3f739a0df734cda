package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.Examine;
import io.quelt.management.amd.internal.join.Grants;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.join.Selection;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.FileType;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Kind;
import io.quelt.management.amd.internal.model.Modes;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.OptionalLong;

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
    public static final String MODULE = Paths.MODULE;
    /** The driver directory, whose entries are the devices bound to amdgpu. */
    public static final String DRIVER = Paths.DRIVER;
    /** The directory of the GPUs' card and render nodes. */
    public static final String DRI = Paths.DRI;
    /** The AMD compute device node. */
    public static final String KFD = Paths.KFD;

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
         * A GPU's compute partition mode cannot be read, or its KFD nodes do
         * not fit it (more partitions than the mode gives, or its own render
         * minor another device's): which of its devices are active cannot be
         * told, so none of it is handed out.
         */
        PARTITIONS_INCONSISTENT,
        /**
         * A GPU is in a partition mode, but the KFD topology that tells its
         * active partitions apart is missing or cannot be read: partition 0
         * alone is a compute device.
         */
        NO_KFD_TOPOLOGY,
        /**
         * A KFD node of a compute device ties to no GPU of the driver, or to
         * more than one (a kernel from before KFD reported PCI domains, and
         * GPUs of several domains at its bus, device and function); or a GPU
         * has no KFD node although the topology was read. Its memory,
         * {@code gpu_id} and links are unknown.
         */
        KFD_NODE_UNTIED,
        /**
         * A GPU is in CPX mode, and nothing on the host tells how many
         * partitions that gives it (no other GPU of its PCI ID, no memory
         * total that a partition's divides), so a missing one cannot be named.
         */
        PARTITION_COUNT_UNKNOWN,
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
            return internal().usable();
        }

        /**
         * Whether this is a DRM device, as the kernel's card and render nodes
         * are: a usable character device with major 226.
         *
         * @return true for a readable character device of major 226
         */
        public boolean drm() {
            return internal().drm();
        }

        static Node of(io.quelt.management.amd.internal.model.Node node) {
            Optional<io.quelt.management.amd.internal.model.Node.Present> read = node.read();
            return new Node(node.path(), node.present(), read.isPresent(), node.typeLabel().orElse(null),
                    node.number().map(DeviceNumber::of).orElse(null), read.map(r -> r.permissions()).orElse(-1),
                    read.map(r -> r.uid()).orElse(-1L), read.map(r -> r.gid()).orElse(-1L),
                    read.flatMap(r -> r.hostPath()).orElse(null));
        }

        io.quelt.management.amd.internal.model.Node internal() {
            io.quelt.management.amd.internal.model.Node.Status status;
            if (!present) {
                status = new io.quelt.management.amd.internal.model.Node.Missing();
            } else if (!statusReadable || type == null) {
                status = new io.quelt.management.amd.internal.model.Node.Unreadable();
            } else {
                int mode = FileType.modeOf(type).orElse(0) | (fileMode < 0 ? 0 : fileMode & 07777);
                status = new io.quelt.management.amd.internal.model.Node.Present(mode,
                        Optional.ofNullable(number).map(DeviceNumber::internal), ownerUid, ownerGid,
                        Optional.ofNullable(hostPath));
            }
            return new io.quelt.management.amd.internal.model.Node(path, status);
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
            return internal().usable();
        }

        /**
         * Whether a rule may be made for this GPU: it is listed, and both of
         * its nodes are DRM devices, so a rule cannot grant another device.
         *
         * @return true when it is listed and both nodes are DRM devices
         */
        public boolean ruled() {
            return Grants.ruled(listed, internal().nodes());
        }

        /** Its node of {@code role}, or null. */
        Node node(Role role) {
            return role == Role.CARD ? card : render;
        }

        static Gpu of(io.quelt.management.amd.internal.model.Gpu gpu) {
            return new Gpu(gpu.pci(), gpu.directory(), gpu.entries(Role.CARD), gpu.entries(Role.RENDER),
                    gpu.node(Role.CARD).map(Node::of).orElse(null), gpu.node(Role.RENDER).map(Node::of).orElse(null),
                    gpu.numaNode().orElse(null), gpu.vendor().orElse(null), gpu.device().orElse(null), gpu.listed());
        }

        io.quelt.management.amd.internal.model.Gpu internal() {
            Map<Role, List<String>> entries = new EnumMap<>(Role.class);
            entries.put(Role.CARD, cardEntries);
            entries.put(Role.RENDER, renderEntries);
            Map<Role, io.quelt.management.amd.internal.model.Node> nodes = new EnumMap<>(Role.class);
            for (Role role : Role.values()) {
                if (node(role) != null) {
                    nodes.put(role, node(role).internal());
                }
            }
            return new io.quelt.management.amd.internal.model.Gpu(pci, directory, entries, nodes, Map.of(),
                    Optional.ofNullable(numaNode), Optional.ofNullable(vendor), Optional.ofNullable(device),
                    Optional.empty(), Modes.NONE, OptionalLong.empty(), listed);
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
            return of(LibraryQuery.NATIVES.ask());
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
            return of(LibraryQuery.NATIVES.ask(first));
        }

        static Natives of(NativeAnswers answers) {
            return new Natives(answers.initialize(), answers.count().orElse(null), answers.mandatory(),
                    answers.available().orElse(null), answers.error().orElse(null), answers.first(),
                    answers.firstAvailable().orElse(null));
        }

        NativeAnswers internal() {
            return new NativeAnswers(initialize, Optional.ofNullable(count), mandatory, Optional.ofNullable(available),
                    Optional.ofNullable(error), first, Optional.ofNullable(firstAvailable));
        }
    }

    /**
     * Reads this host and asks the natives (which loads the library).
     * {@link HostTopology#examine()} gives the compute devices too.
     *
     * @return what was found
     */
    public static HostDiagnosis examine() {
        return of(Examine.host(HostRoot.SYSTEM, LibraryQuery.NATIVES).diagnosis());
    }

    /**
     * Reads this host with java.nio and pairs {@code natives}' answers with
     * the GPUs found.
     *
     * @param natives the natives' answers, taken just before
     * @return what was found
     */
    public static HostDiagnosis read(Natives natives) {
        return of(Examine.diagnosis(HostRoot.SYSTEM, natives.internal()));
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
        int index = gpus.indexOf(gpu);
        return index >= 0 && Host.of(internal()).devices().get(index).granted();
    }

    /**
     * Whether {@code /dev/kfd} may be handed out: a character device that is
     * the kernel's kfd, as far as the host tells.
     *
     * @return true when a rule may give it
     */
    public boolean kfdGrantable() {
        return Grants.kfd(internal());
    }

    /**
     * How many GPUs, from the first, the natives answer for: every request
     * for more GPUs than this throws, unless it is every GPU there is.
     *
     * @return the number of GPUs before the first without a {@code card*} or
     *     {@code render*} entry, or the number of GPUs
     */
    public int reachableGpus() {
        return internal().reachable();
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
        return Selection.listedAmongFirst(internal(), requestedGPUs).stream().map(gpus::get).toList();
    }

    /** The diagnosis of {@code diagnosis}, each finding worded. */
    static HostDiagnosis of(Diagnosis diagnosis) {
        List<Gpu> gpus = new ArrayList<>();
        for (io.quelt.management.amd.internal.model.Gpu gpu : diagnosis.gpus()) {
            gpus.add(Gpu.of(gpu));
        }
        List<Problem> problems = new ArrayList<>();
        for (Finding finding : diagnosis.findings()) {
            problems.add(new Problem(Cause.valueOf(finding.kind().name()), finding.path(), Wording.sentence(finding),
                    finding.subject().orElse(null)));
        }
        return new HostDiagnosis(diagnosis.version(), diagnosis.uid(), diagnosis.moduleLoaded(),
                diagnosis.driverDirectory(), diagnosis.entriesWithoutDrm(), gpus, Node.of(diagnosis.kfd()),
                Natives.of(diagnosis.natives()), diagnosis.paired(), problems);
    }

    /** This diagnosis as the internals read it; each problem keeps its sentence. */
    Diagnosis internal() {
        List<io.quelt.management.amd.internal.model.Gpu> read = new ArrayList<>();
        for (Gpu gpu : gpus) {
            read.add(gpu.internal());
        }
        List<Finding> findings = new ArrayList<>();
        for (Problem problem : problems) {
            findings.add(new Finding.Given(Kind.valueOf(problem.cause().name()), problem.path(),
                    Optional.ofNullable(problem.gpu()), problem.sentence()));
        }
        return new Diagnosis(version, uid, moduleLoaded, driverDirectory, entriesWithoutDrm, read, kfd.internal(),
                natives.internal(), paired, findings);
    }
}
