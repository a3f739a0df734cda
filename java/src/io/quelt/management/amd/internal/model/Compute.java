package io.quelt.management.amd.internal.model;

import java.util.EnumMap;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalInt;

/**
 * One compute device: an active partition of a partitioned GPU, or a GPU
 * without partition support. Numbered in the natives' order of their GPUs,
 * then each GPU's partitions in order.
 *
 * @param index its index
 * @param gpuIndex its GPU's index
 * @param gpu its GPU's PCI address
 * @param partition its partition number, 0 for the GPU's own PCI device; empty without partition support
 * @param partitionDevice the platform device holding its nodes ({@code amdgpu_xcp_K}), for partitions 1 and up
 * @param nodes its nodes by role; a role its GPU has no entry of has none
 * @param kfd its node in the KFD topology
 * @param numaNode its GPU's NUMA node
 * @param grant whether it may be handed out
 */
public record Compute(int index, int gpuIndex, String gpu, OptionalInt partition, Optional<String> partitionDevice,
        Map<Role, Node> nodes, Optional<KfdNode> kfd, Optional<Integer> numaNode, Grant grant) {
    /** A copy of the nodes. */
    public Compute {
        nodes = nodes.isEmpty() ? Map.of() : new EnumMap<>(nodes);
    }

    /** Its node of {@code role}, or empty. */
    public Optional<Node> node(Role role) {
        return Optional.ofNullable(nodes.get(role));
    }

    /** Whether it may be handed out. */
    public boolean granted() {
        return grant.granted();
    }

    /** Its name as a partition, {@code 0000:05:00.0-p3}; empty without partition support. */
    public Optional<String> partitionName() {
        return partition.isPresent() ? Optional.of(ComputeId.partitionName(gpu, partition.getAsInt()))
                : Optional.empty();
    }

    /** Whether its nodes are a partition device's, not its GPU's own. */
    public boolean onPartitionDevice() {
        return partitionDevice.isPresent();
    }

    /** What a finding about it names it by: its partition's name, or its GPU's address. */
    public String subject() {
        return onPartitionDevice() ? partitionName().orElseThrow() : gpu;
    }

    /** The same device, with {@code value} as its grant. */
    public Compute withGrant(Grant value) {
        return new Compute(index, gpuIndex, gpu, partition, partitionDevice, nodes, kfd, numaNode, value);
    }
}
