package io.quelt.management.amd.internal.model;

import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * One GPU: a driver entry with a {@code drm} directory, and what sysfs and
 * {@code /dev} show of it.
 *
 * @param pci the driver entry's name, its PCI address
 * @param directory its {@code drm} directory
 * @param entries its entries of each role, sorted
 * @param nodes the node of each role's first entry; a role without an entry has none
 * @param kernels each node's number as its sysfs {@code dev} file gives it, where one was read
 * @param numaNode its NUMA node, where sysfs says (and says no -1)
 * @param vendor its PCI vendor ID as sysfs writes it ({@code 0x1002})
 * @param device its PCI device ID
 * @param product its PCI device's {@code product_name}, where sysfs gives one (server boards)
 * @param modes its partition modes and unique ID
 * @param vram its memory as {@code mem_info_vram_total} gives it, in bytes
 * @param listed whether the natives' available list has its entry
 */
public record Gpu(String pci, String directory, Map<Role, List<String>> entries, Map<Role, Node> nodes,
        Map<Role, DevNumber> kernels, Optional<Integer> numaNode, Optional<String> vendor, Optional<String> device,
        Optional<String> product, Modes modes, OptionalLong vram, boolean listed) {
    /** Copies of the maps. */
    public Gpu {
        entries = copy(entries);
        nodes = copy(nodes);
        kernels = copy(kernels);
    }

    private static <V> Map<Role, V> copy(Map<Role, V> map) {
        return map.isEmpty() ? Map.of() : new EnumMap<>(map);
    }

    /** The node of {@code role}, or empty when the GPU has no entry of that role. */
    public Optional<Node> node(Role role) {
        return Optional.ofNullable(nodes.get(role));
    }

    /** Its entries of {@code role}. */
    public List<String> entries(Role role) {
        return entries.getOrDefault(role, List.of());
    }

    /** Whether it has an entry of every role, as a request of the natives that reaches it needs. */
    public boolean reachable() {
        return nodes.size() == Role.values().length;
    }

    /** Whether the natives give it an entry: every node a character device whose status was read. */
    public boolean usable() {
        if (!reachable()) {
            return false;
        }
        for (Node node : nodes.values()) {
            if (!node.usable()) {
                return false;
            }
        }
        return true;
    }

    /** The same GPU, listed or not. */
    public Gpu withListed(boolean value) {
        return new Gpu(pci, directory, entries, nodes, kernels, numaNode, vendor, device, product, modes, vram,
                value);
    }
}
