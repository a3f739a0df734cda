package io.quelt.management.amd.internal.model;

import java.util.ArrayList;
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

    /**
     * This hand-out, which is safe to make {@code what} of.
     *
     * @throws IllegalStateException when the host changed while it was read
     */
    public HandOut unchanged(String what) {
        if (hostChanged) {
            throw new IllegalStateException("the host changed while it was read; no " + what + " is safe to make");
        }
        return this;
    }

    /** Its nodes, {@code /dev/kfd} first, then each device's by role. */
    public List<Node> nodes() {
        List<Node> nodes = new ArrayList<>();
        if (kfd.isPresent()) {
            nodes.add(kfd.get());
        }
        for (Compute device : devices) {
            for (Role role : Role.values()) {
                nodes.add(device.node(role).orElseThrow());
            }
        }
        return nodes;
    }
}
