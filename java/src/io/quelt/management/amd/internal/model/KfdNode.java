package io.quelt.management.amd.internal.model;

import java.util.Map;
import java.util.OptionalLong;

/**
 * One node of the KFD topology, {@code /sys/class/kfd/kfd/topology/nodes/N}:
 * a CPU (NUMA) node, or a compute device.
 *
 * @param id its number, N
 * @param gpuId its {@code gpu_id} (0 for a CPU node), empty when unreadable
 * @param properties the {@code properties} it is judged by, name to value (unsigned 64-bit)
 * @param memoryBytes the sum of its memory banks' sizes, empty when none could be read
 */
public record KfdNode(int id, OptionalLong gpuId, Map<String, Long> properties, OptionalLong memoryBytes) {
    /** A copy of the properties. */
    public KfdNode {
        properties = Map.copyOf(properties);
    }

    /** A property's value, or empty when the node has none. */
    public OptionalLong property(String name) {
        Long value = properties.get(name);
        return value == null ? OptionalLong.empty() : OptionalLong.of(value);
    }

    /** Its XGMI hive, KFD's {@code hive_id} (0 when in none), an unsigned 64-bit value. */
    public OptionalLong hiveId() {
        return property("hive_id");
    }

    /** Whether it is a compute device's node: it has SIMDs and a GPU ID. */
    public boolean gpu() {
        return property("simd_count").orElse(0) > 0 && gpuId.orElse(0) != 0;
    }

    /** Its render minor, the tie to {@code /dev/dri/renderD<minor>}; empty when it gives none. */
    public OptionalLong renderMinor() {
        return property("drm_render_minor");
    }

    /**
     * The PCI address its {@code domain} and {@code location_id} give, the
     * function bits as they stand; null when out of range. A kernel from
     * before KFD reported PCI domains writes no {@code domain}: that is 0.
     */
    public PciAddress location() {
        OptionalLong location = property("location_id");
        long domain = property("domain").orElse(0);
        if (location.isEmpty() || location.getAsLong() > 0xffff || domain > 0xffff || domain < 0
                || location.getAsLong() < 0) {
            return null;
        }
        long at = location.getAsLong();
        return new PciAddress((int) domain, (int) (at >> 8), (int) ((at >> 3) & 0x1f), (int) (at & 7));
    }

    /** Whether its {@code properties} give a {@code domain}. */
    public boolean hasDomain() {
        return properties.containsKey("domain");
    }
}
