package io.quelt.management.amd.internal.model;

import java.util.List;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * One thing found on the host that keeps a device out of an answer, as
 * facts: what kind, which path, which GPU or partition, and the numbers
 * involved. The wording turns each into its sentence; nothing else does.
 */
public sealed interface Finding {
    /** Its kind. */
    Kind kind();

    /** The path it concerns, or null. */
    String path();

    /** The GPU (PCI address) or partition ({@code 0000:05:00.0-p3}) it concerns alone; empty for the host. */
    default Optional<String> subject() {
        return Optional.empty();
    }

    /** A finding about one device node: its path and its subject are its owner's. */
    sealed interface OfNode extends Finding {
        /** Whose node it is, and where. */
        Owner owner();

        default String path() {
            return owner().path();
        }

        default Optional<String> subject() {
            return owner().subject();
        }
    }

    /** Which listing a name or a denial is of: the driver directory's, or a GPU's drm directory's. */
    record Listing(Optional<String> gpu) {
        /** The driver directory. */
        public static final Listing DRIVER = new Listing(Optional.empty());
    }

    /** What a directory that cannot be searched keeps from being read. */
    enum Blocked { KFD_NODE, GPU_NODES, LISTING, BELOW }

    /** Why the host changed while it was read. */
    enum Change { BEFORE_AND_AFTER, ANSWERS_DIFFER, LIST_UNREADABLE, LIST_DIFFERS, LIST_LONGER }

    /** The driver's module directory is missing. */
    record DriverNotLoaded(String path) implements Finding {
        public Kind kind() {
            return Kind.DRIVER_NOT_LOADED;
        }
    }

    /** The driver is loaded, but no entry has a drm directory. */
    record NoGpuBound(String path, List<String> withoutDrm) implements Finding {
        public NoGpuBound {
            withoutDrm = List.copyOf(withoutDrm);
        }

        public Kind kind() {
            return Kind.NO_GPU_BOUND;
        }
    }

    /** A driver entry could not be read. */
    record EntryUnreadable(String path, String error) implements Finding {
        public Kind kind() {
            return Kind.UNREADABLE;
        }
    }

    /** A directory could not be listed. */
    record ListUnreadable(String path, Listing listing, String error) implements Finding {
        public Kind kind() {
            return Kind.UNREADABLE;
        }
    }

    /** A directory on the way cannot be searched (or listed) by this process. */
    record Denied(String path, long uid, Blocked blocked, Listing listing) implements Finding {
        public Kind kind() {
            return Kind.PERMISSION_DENIED;
        }
    }

    /** A GPU's drm directory has no entry of a role. */
    record NoEntry(String path, String gpu, Role role) implements Finding {
        public Kind kind() {
            return role.noEntry();
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** The name of a GPU's first node entry of a role cannot be decoded. */
    record UndecodableNode(String path, String gpu, String name, String encoding) implements Finding {
        public Kind kind() {
            return Kind.UNDECODABLE_NAME;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** Another name read cannot be decoded. */
    record UndecodableEntry(String path, Listing listing, String name, String encoding) implements Finding {
        public Kind kind() {
            return Kind.UNDECODABLE_NAME;
        }
    }

    /** A node that sysfs names is missing under /dev. */
    record NodeMissing(Owner owner, boolean dangling) implements OfNode {
        public Kind kind() {
            return Kind.NODE_MISSING;
        }
    }

    /** A node's status cannot be read. */
    record StatusUnreadable(Owner owner, Optional<String> error) implements OfNode {
        public Kind kind() {
            return Kind.UNREADABLE;
        }
    }

    /** A node is there, but no character device. */
    record NotCharacter(Owner owner, String type, Optional<DevNumber> number) implements OfNode {
        public Kind kind() {
            return Kind.NOT_A_CHARACTER_DEVICE;
        }
    }

    /** A GPU's or partition's node is a character device, but no DRM device. */
    record NotDrm(Owner owner, DevNumber number) implements OfNode {
        public Kind kind() {
            return Kind.NOT_A_DRM_DEVICE;
        }
    }

    /** A GPU's or partition's node is another device than its sysfs {@code dev} file names. */
    record NotKernels(Owner owner, DevNumber number, DevNumber kernels, String file) implements OfNode {
        public Kind kind() {
            return Kind.NOT_THE_KERNELS_NODE;
        }
    }

    /** A sysfs attribute longer than any the kernel writes: read as it is, it would be cut short. */
    record TooLarge(String path, int most) implements Finding {
        public Kind kind() {
            return Kind.UNREADABLE;
        }
    }

    /**
     * A GPU's or partition's node whose number the kernel's sysfs {@code dev}
     * file ({@code file}) does not give: missing, unreadable, or no number.
     * It cannot be confirmed as the kernel's node, so it is refused as one
     * that is not.
     */
    record KernelsUnknown(Owner owner, String file) implements OfNode {
        public Kind kind() {
            return Kind.NOT_THE_KERNELS_NODE;
        }
    }

    /**
     * {@code /dev/kfd} is not the kernel's kfd: another number than sysfs
     * gives ({@code sysfs}), a major other than the one /proc/devices names
     * kfd ({@code kfdMajor}), or one it gives another driver ({@code majorOwner}).
     */
    record KfdNotKernels(String path, DevNumber number, Optional<DevNumber> sysfs, OptionalLong kfdMajor,
            Optional<String> majorOwner) implements Finding {
        public Kind kind() {
            return Kind.NOT_THE_KERNELS_NODE;
        }
    }

    /** A node has the number of a node seen before it. */
    record Shared(Owner owner, DevNumber number, Owner first) implements OfNode {
        public Kind kind() {
            return Kind.SHARED_NODE;
        }
    }

    /** The host changed between the reads and the natives' answers. */
    record HostChanged(Change change, Optional<String> detail) implements Finding {
        public Kind kind() {
            return Kind.HOST_CHANGED;
        }

        public String path() {
            return null;
        }
    }

    /** A partition device has no DRM nodes, so a compute partition may be missing. */
    record NoNodes(String path, String device) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }
    }

    /** Fewer partition devices than the driver makes for the partition-capable GPUs. */
    record TooFewPartitionDevices(String path, int devices, long capable, int each) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }
    }

    /**
     * A KFD node of a partition names the render minor of partition device
     * {@code device}, which is not one of its GPU's: the driver makes each
     * GPU's seven as a run ({@code amdgpu_xcp_0} to {@code _6} for one,
     * {@code _7} to {@code _13} for the next), and this one is in another
     * run than the GPU's other partitions, or in a run another GPU's are in.
     */
    record Foreign(String path, int node, String gpu, int partition, long renderMinor, String device)
            implements Finding {
        public Kind kind() {
            return Kind.PARTITION_UNTIED;
        }

        public Optional<String> subject() {
            return Optional.of(ComputeId.partitionName(gpu, partition));
        }
    }

    /** How a GPU's KFD nodes do not fit what it says of its partitions. */
    enum Misfit {
        /** Its current_compute_partition is there, but gives no mode (unreadable, empty, a FIFO). */
        MODE_UNREADABLE,
        /** It has no current_compute_partition, but KFD nodes of partitions past 0. */
        MODE_MISSING,
        /** More KFD nodes claim partitions of it than its mode gives. */
        MORE_THAN_MODE,
        /** Its own KFD node (partition 0) names a render minor that is not its render node's. */
        RENDER_NOT_ITS_OWN
    }

    /**
     * A GPU's KFD nodes do not fit what it says of its partitions, so which
     * of its devices are active cannot be told: nothing of it is handed out.
     *
     * @param path the file or KFD node that does not fit
     * @param gpu the GPU
     * @param misfit how
     * @param mode its mode, where it has one
     * @param partitions the KFD nodes that claim partitions of it
     * @param renderMinor the render minor of its own KFD node, for {@link Misfit#RENDER_NOT_ITS_OWN}
     * @param own its own render node's minor, for {@link Misfit#RENDER_NOT_ITS_OWN}
     */
    record PartitionsMisfit(String path, String gpu, Misfit misfit, Optional<String> mode, int partitions,
            long renderMinor, long own) implements Finding {
        public Kind kind() {
            return Kind.PARTITIONS_INCONSISTENT;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** A KFD node of a partition names a render minor that no partition device has. */
    record Untied(String path, int node, String gpu, int partition, long renderMinor) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_UNTIED;
        }

        public Optional<String> subject() {
            return Optional.of(ComputeId.partitionName(gpu, partition));
        }
    }

    /** A partition's node is not under /dev/dri. */
    record PartitionNodeMissing(String path, String gpu, int partition, int node) implements Finding {
        public Kind kind() {
            return Kind.NODE_MISSING;
        }

        public Optional<String> subject() {
            return Optional.of(ComputeId.partitionName(gpu, partition));
        }
    }

    /** A GPU is in a partition mode, but the KFD topology is missing or cannot be read. */
    record NoTopology(String path, String gpu, String mode, boolean present) implements Finding {
        public Kind kind() {
            return Kind.NO_KFD_TOPOLOGY;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** A GPU has fewer compute partitions than its mode gives. */
    record FewerThanMode(String path, String gpu, String mode, int expected, int count) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** A CPX GPU has fewer compute partitions than other GPUs like it in that mode. */
    record FewerThanLike(String path, String gpu, String mode, int count, int like) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** How a KFD node of a compute device fails to tie to one GPU. */
    enum Tie {
        /** Its {@code location_id} or {@code domain} is no PCI address. */
        NO_ADDRESS,
        /** No GPU of the driver has its domain, bus and device. */
        NO_GPU,
        /** It gives no domain, and GPUs of several domains have its bus and device. */
        AMBIGUOUS,
        /** Its function lies below its GPU's, so it is no partition of it. */
        BELOW
    }

    /**
     * A KFD node of a compute device that ties to no GPU.
     *
     * @param location the PCI address its properties give, or empty
     * @param gpus the GPUs it could be, for {@link Tie#AMBIGUOUS} and {@link Tie#BELOW}
     */
    record KfdUntied(String path, int node, Optional<String> location, Tie tie, List<String> gpus)
            implements Finding {
        public KfdUntied {
            gpus = List.copyOf(gpus);
        }

        public Kind kind() {
            return Kind.KFD_NODE_UNTIED;
        }
    }

    /** A GPU has no KFD node, though the topology was read whole. */
    record NoKfdNode(String path, String gpu) implements Finding {
        public Kind kind() {
            return Kind.KFD_NODE_UNTIED;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /**
     * A CPX GPU has fewer compute partitions than it has XCDs, as a GPU of
     * its PCI ID in another mode tells: {@code xcds}, {@code perPartition}
     * of them to a partition.
     */
    record FewerThanXcds(String path, String gpu, String mode, int count, String other, String otherMode, long xcds,
            long perPartition) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** A CPX GPU has fewer compute partitions than its memory is a partition's times. */
    record FewerThanMemory(String path, String gpu, String mode, int count, long vram, long partition)
            implements Finding {
        public Kind kind() {
            return Kind.PARTITION_MISSING;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** A CPX GPU's count of partitions that nothing on the host confirms. */
    record CountUnknown(String path, String gpu, String mode, int count) implements Finding {
        public Kind kind() {
            return Kind.PARTITION_COUNT_UNKNOWN;
        }

        public Optional<String> subject() {
            return Optional.of(gpu);
        }
    }

    /** Link files of the KFD topology cannot be read, or hold a number out of range: those links are unknown. */
    record LinksUnreadable(List<String> paths) implements Finding {
        public LinksUnreadable {
            paths = List.copyOf(paths);
        }

        public Kind kind() {
            return Kind.UNREADABLE;
        }

        public String path() {
            return paths.get(0);
        }
    }

    /** Files of the KFD topology or the partition devices cannot be read. */
    record TopologyUnreadable(List<String> paths) implements Finding {
        public TopologyUnreadable {
            paths = List.copyOf(paths);
        }

        public Kind kind() {
            return Kind.UNREADABLE;
        }

        public String path() {
            return paths.get(0);
        }
    }

    /** A finding that came already worded, from a diagnosis a caller built. */
    record Given(Kind kind, String path, Optional<String> subject, String sentence) implements Finding {}
}
