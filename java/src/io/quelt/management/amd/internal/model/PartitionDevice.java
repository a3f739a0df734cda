package io.quelt.management.amd.internal.model;

import java.util.EnumMap;
import java.util.Map;

/**
 * One partition device of a partition-capable GPU,
 * {@code /sys/devices/platform/amdgpu_xcp_K}: partitions 1 to 7 of a GPU.
 *
 * @param name its name, {@code amdgpu_xcp_K} or {@code amdgpu_xcp.K}
 * @param number K, global across GPUs
 * @param entries its first entry of each role; none when the kernel gave it no DRM nodes
 * @param kernels each entry's number as its sysfs {@code dev} file gives it, where one was read
 */
public record PartitionDevice(String name, int number, Map<Role, String> entries, Map<Role, DevNumber> kernels) {
    /** Copies of the maps. */
    public PartitionDevice {
        entries = entries.isEmpty() ? Map.of() : new EnumMap<>(entries);
        kernels = kernels.isEmpty() ? Map.of() : new EnumMap<>(kernels);
    }

    /** Whether the kernel gave it DRM nodes of every role (it did not when it ran out of minors). */
    public boolean hasNodes() {
        return entries.size() == Role.values().length;
    }

    /** Its entry of {@code role}, or null. */
    public String entry(Role role) {
        return entries.get(role);
    }
}
