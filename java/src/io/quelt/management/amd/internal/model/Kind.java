package io.quelt.management.amd.internal.model;

/**
 * What a finding is about, by kind. The API's {@code HostDiagnosis.Cause}
 * has the same constants, by name.
 */
public enum Kind {
    DRIVER_NOT_LOADED,
    NO_GPU_BOUND,
    PERMISSION_DENIED,
    NO_CARD_ENTRY,
    NO_RENDER_ENTRY,
    NODE_MISSING,
    NOT_A_CHARACTER_DEVICE,
    NOT_A_DRM_DEVICE,
    UNDECODABLE_NAME,
    NOT_THE_KERNELS_NODE,
    SHARED_NODE,
    HOST_CHANGED,
    PARTITION_MISSING,
    PARTITION_UNTIED,
    PARTITIONS_INCONSISTENT,
    NO_KFD_TOPOLOGY,
    KFD_NODE_UNTIED,
    PARTITION_COUNT_UNKNOWN,
    UNREADABLE
}
