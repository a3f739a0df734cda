package io.quelt.management.amd.internal.model;

import java.util.Optional;

/**
 * Whose a device node is: {@code /dev/kfd}, a GPU's node of a role, or a
 * partition's.
 *
 * @param device what it belongs to
 * @param name the GPU's PCI address or the partition's name; empty for {@code /dev/kfd}
 * @param role its role; empty for {@code /dev/kfd}
 * @param path the node's path
 */
public record Owner(Device device, Optional<String> name, Optional<Role> role, String path) {
    /** What a node can belong to. */
    public enum Device { KFD, GPU, PARTITION }

    /** {@code /dev/kfd}, at {@code path}. */
    public static Owner kfd(String path) {
        return new Owner(Device.KFD, Optional.empty(), Optional.empty(), path);
    }

    /** GPU {@code pci}'s node of {@code role}. */
    public static Owner gpu(String pci, Role role, String path) {
        return new Owner(Device.GPU, Optional.of(pci), Optional.of(role), path);
    }

    /** Partition {@code name}'s node of {@code role}. */
    public static Owner partition(String name, Role role, String path) {
        return new Owner(Device.PARTITION, Optional.of(name), Optional.of(role), path);
    }

    /** What a finding about this node concerns: its GPU or partition, or nothing for {@code /dev/kfd}. */
    public Optional<String> subject() {
        return name;
    }
}
