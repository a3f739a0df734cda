package io.quelt.management.amd;

import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.EnumMap;
import java.util.Map;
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

    private final Compute device;
    private final Map<Role, HostDiagnosis.Node> nodes;
    private final Grant grant;
    private final OptionalInt runtimeIndex;

    /** {@code device}, its nodes as the diagnosis has them, and the number the ROCm runtime gives it. */
    ComputeDevice(Compute device, Map<Role, HostDiagnosis.Node> nodes, OptionalInt runtimeIndex) {
        this.device = Objects.requireNonNull(device, "device");
        this.runtimeIndex = runtimeIndex;
        this.nodes = nodes.isEmpty() ? Map.of() : new EnumMap<>(nodes);
        this.grant = device.grant() instanceof io.quelt.management.amd.internal.model.Grant.Refused refused
                ? new Refused(Wording.why(device, refused.why())) : new Granted();
    }

    /**
     * Its index.
     *
     * @return its place in the compute devices' order
     */
    public int index() {
        return device.index();
    }

    /**
     * The index of its GPU in {@link HostDiagnosis#gpus()}.
     *
     * @return the GPU's index
     */
    public int gpuIndex() {
        return device.gpuIndex();
    }

    /**
     * Its GPU's PCI address (the driver entry's name).
     *
     * @return the address
     */
    public String gpu() {
        return device.gpu();
    }

    /**
     * Its partition number, 0 for the GPU's own PCI device.
     *
     * @return the number, or empty for a GPU without partition support
     */
    public OptionalInt partition() {
        return device.partition();
    }

    /**
     * The platform device that holds its nodes ({@code amdgpu_xcp_K}), for
     * partitions 1 and up.
     *
     * @return the device's name, or empty for a GPU's own PCI device
     */
    public Optional<String> partitionDevice() {
        return device.partitionDevice();
    }

    /**
     * Its card node.
     *
     * @return the node, or null when its GPU has no card entry
     */
    public HostDiagnosis.Node card() {
        return nodes.get(Role.CARD);
    }

    /**
     * Its render node.
     *
     * @return the node, or null when its GPU has no render entry
     */
    public HostDiagnosis.Node render() {
        return nodes.get(Role.RENDER);
    }

    /**
     * Its node in the KFD topology.
     *
     * @return the node's number, or empty when none is tied to it
     */
    public OptionalInt kfdNode() {
        return device.kfd().isPresent() ? OptionalInt.of(device.kfd().get().id()) : OptionalInt.empty();
    }

    /**
     * The number the ROCm runtime gives it, as {@code ROCR_VISIBLE_DEVICES}
     * and {@code HIP_VISIBLE_DEVICES} take it on this host: its KFD node's
     * rank among the topology's compute-device nodes, CPU nodes left out,
     * in node order.
     *
     * @return the number, or empty without a KFD node
     */
    public OptionalInt runtimeIndex() {
        return runtimeIndex;
    }

    /**
     * Its KFD {@code gpu_id}, the ID that the ROCm runtime names it by.
     *
     * @return the ID, or empty when unknown
     */
    public OptionalLong gpuId() {
        return device.kfd().isPresent() ? device.kfd().get().gpuId() : OptionalLong.empty();
    }

    /**
     * Its NUMA node: its GPU's.
     *
     * @return the node, or empty when sysfs does not say
     */
    public OptionalInt numaNode() {
        return device.numaNode().isPresent() ? OptionalInt.of(device.numaNode().get()) : OptionalInt.empty();
    }

    /**
     * Its memory, from its KFD node's memory banks: a partition's share.
     *
     * @return the bytes, or empty when unknown
     */
    public OptionalLong memoryBytes() {
        return device.kfd().isPresent() ? device.kfd().get().memoryBytes() : OptionalLong.empty();
    }

    /**
     * Its XGMI hive, as KFD's {@code hive_id} gives it (0 when in none).
     *
     * @return the hive's ID, an unsigned 64-bit value, or empty without a KFD node
     */
    public OptionalLong hiveId() {
        return device.kfd().isPresent() ? device.kfd().get().hiveId() : OptionalLong.empty();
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
        return device.partitionName();
    }

    @Override
    public String toString() {
        return "compute device " + index() + " (" + partitionName().orElse(gpu()) + ")";
    }

    Compute internal() {
        return device;
    }
}
