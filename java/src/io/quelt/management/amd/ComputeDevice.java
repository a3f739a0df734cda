package io.quelt.management.amd;

import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;

/**
 * One compute device: an active partition of a partitioned GPU, or a GPU
 * without partition support. Compute devices are numbered in the natives'
 * order of their GPUs, then each GPU's partitions in order, so that on a
 * host without partitions compute device {@code i} is GPU {@code i}.
 */
public final class ComputeDevice {
    /** Whether a compute device may be handed out to a container, decided once. */
    public sealed interface Grant {}

    /** It may be handed out. */
    public record Granted() implements Grant {}

    /**
     * It may not.
     *
     * @param why a plain phrase saying why
     */
    public record Refused(String why) implements Grant {}

    private final int index;
    private final int gpuIndex;
    private final String gpu;
    private final Integer partition;
    private final String partitionDevice;
    private final HostDiagnosis.Node card;
    private final HostDiagnosis.Node render;
    private final Integer kfdNode;
    private final Long gpuId;
    private final Integer numaNode;
    private final Long memoryBytes;
    private final Long hiveId;
    private final Grant grant;

    ComputeDevice(int index, int gpuIndex, String gpu, Integer partition, String partitionDevice,
            HostDiagnosis.Node card, HostDiagnosis.Node render, KfdReader.KfdNode kfd, Integer numaNode,
            Grant grant) {
        this.index = index;
        this.gpuIndex = gpuIndex;
        this.gpu = Objects.requireNonNull(gpu, "gpu");
        this.partition = partition;
        this.partitionDevice = partitionDevice;
        this.card = card;
        this.render = render;
        this.kfdNode = kfd == null ? null : kfd.id();
        this.gpuId = kfd == null ? null : kfd.gpuId();
        this.memoryBytes = kfd == null ? null : kfd.memoryBytes();
        this.hiveId = kfd == null || !kfd.properties().containsKey("hive_id") ? null : kfd.properties().get("hive_id");
        this.numaNode = numaNode;
        this.grant = Objects.requireNonNull(grant, "grant");
    }

    /**
     * Its index.
     *
     * @return its place in the compute devices' order
     */
    public int index() {
        return index;
    }

    /**
     * The index of its GPU in {@link HostDiagnosis#gpus()}.
     *
     * @return the GPU's index
     */
    public int gpuIndex() {
        return gpuIndex;
    }

    /**
     * Its GPU's PCI address (the driver entry's name).
     *
     * @return the address
     */
    public String gpu() {
        return gpu;
    }

    /**
     * Its partition number, 0 for the GPU's own PCI device.
     *
     * @return the number, or empty for a GPU without partition support
     */
    public OptionalInt partition() {
        return partition == null ? OptionalInt.empty() : OptionalInt.of(partition);
    }

    /**
     * The platform device that holds its nodes ({@code amdgpu_xcp_K}), for
     * partitions 1 and up.
     *
     * @return the device's name, or empty for a GPU's own PCI device
     */
    public Optional<String> partitionDevice() {
        return Optional.ofNullable(partitionDevice);
    }

    /**
     * Its card node.
     *
     * @return the node, or null when its GPU has no card entry
     */
    public HostDiagnosis.Node card() {
        return card;
    }

    /**
     * Its render node.
     *
     * @return the node, or null when its GPU has no render entry
     */
    public HostDiagnosis.Node render() {
        return render;
    }

    /**
     * Its node in the KFD topology.
     *
     * @return the node's number, or empty when none is tied to it
     */
    public OptionalInt kfdNode() {
        return kfdNode == null ? OptionalInt.empty() : OptionalInt.of(kfdNode);
    }

    /**
     * Its KFD {@code gpu_id}, the ID that the ROCm runtime names it by.
     *
     * @return the ID, or empty when unknown
     */
    public OptionalLong gpuId() {
        return gpuId == null ? OptionalLong.empty() : OptionalLong.of(gpuId);
    }

    /**
     * Its NUMA node: its GPU's.
     *
     * @return the node, or empty when sysfs does not say
     */
    public OptionalInt numaNode() {
        return numaNode == null ? OptionalInt.empty() : OptionalInt.of(numaNode);
    }

    /**
     * Its memory, from its KFD node's memory banks: a partition's share.
     *
     * @return the bytes, or empty when unknown
     */
    public OptionalLong memoryBytes() {
        return memoryBytes == null ? OptionalLong.empty() : OptionalLong.of(memoryBytes);
    }

    /**
     * Its XGMI hive, as KFD's {@code hive_id} gives it (0 when in none).
     *
     * @return the hive's ID, an unsigned 64-bit value, or empty without a KFD node
     */
    public OptionalLong hiveId() {
        return hiveId == null ? OptionalLong.empty() : OptionalLong.of(hiveId);
    }

    /**
     * Whether it may be handed out.
     *
     * @return {@link Granted} or {@link Refused} with why
     */
    public Grant grant() {
        return grant;
    }

    /**
     * Whether it may be handed out: a rule or CDI device may give its nodes.
     *
     * @return true when {@link #grant()} is {@link Granted}
     */
    public boolean granted() {
        return grant instanceof Granted;
    }

    /**
     * Its name as a partition, {@code 0000:05:00.0-p3}.
     *
     * @return the name, or empty for a GPU without partition support
     */
    public Optional<String> partitionName() {
        return partition == null ? Optional.empty() : Optional.of(ComputeId.partitionName(gpu, partition));
    }

    @Override
    public String toString() {
        return "compute device " + index + " (" + partitionName().orElse(gpu) + ")";
    }
}
