package io.quelt.management.amd.internal.model;

import java.util.List;
import java.util.Optional;

/**
 * What may be handed to a container: {@code /dev/kfd} when it is the
 * kernel's, and the granted compute devices among those chosen, with their
 * nodes. Every writer of rules and CDI files reads this and nothing else.
 *
 * @param hostChanged whether the host changed while it was read, so that nothing is safe to hand out
 * @param kfd {@code /dev/kfd}, when it may be handed out
 * @param devices the granted compute devices, in index order
 */
public record HandOut(boolean hostChanged, Optional<Node> kfd, List<Compute> devices) {
    /** A copy of the list. */
    public HandOut {
        devices = List.copyOf(devices);
    }

    /** Its nodes, {@code /dev/kfd} first, then each device's by role. */
    public List<Node> nodes() {
        List<Node> nodes = new java.util.ArrayList<>();
        kfd.ifPresent(nodes::add);
        for (Compute device : devices) {
            for (Role role : Role.values()) {
                nodes.add(device.node(role).orElseThrow());
            }
        }
        return nodes;
    }
}
