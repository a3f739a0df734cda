package io.quelt.management.amd.internal.model;

/**
 * A partition device that is no compute device, and why.
 *
 * @param device the partition device
 * @param reason why it is none
 */
public record Apart(PartitionDevice device, Reason reason) {
    /** Why a partition device is no compute device. */
    public enum Reason {
        /** It has DRM nodes but no KFD node: a partition outside the current mode. */
        IDLE,
        /** Some of the KFD topology cannot be read, so whether it is active is unknown. */
        UNKNOWN,
        /** The kernel gave it no DRM nodes, and a compute partition may be missing for it. */
        NO_NODES,
        /**
         * The kernel gave it no DRM nodes, but every GPU has all the
         * partitions of its mode: it is an idle one that got no minor.
         */
        IDLE_NO_NODES,
        /** It has a KFD node, but its nodes are not under /dev/dri. */
        NODE_MISSING
    }
}
