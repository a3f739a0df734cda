package io.quelt.management.amd.internal.model;

/** Why a compute device may not be handed out: the first of these that holds, in this order. */
public sealed interface Refusal {
    /** The host changed while it was read, so nothing read can be tied to the natives' list. */
    record HostChanged() implements Refusal {}

    /** Its GPU's drm directory has no entry of {@code role}. */
    record NoEntry(Role role) implements Refusal {}

    /**
     * The natives throw for every request that reaches it: GPU {@code gpu},
     * index {@code index}, before it has no entry of some role.
     */
    record Unreachable(String gpu, int index) implements Refusal {}

    /** A finding about it: a node that is not the kernel's, or shared, or a name that cannot be written. */
    record ByFinding(Finding finding) implements Refusal {}

    /** Its node of {@code role} is missing, unreadable or no character device. */
    record NodeState(Role role, Node node) implements Refusal {}

    /** Its node of {@code role} is a character device, but no DRM device. */
    record NotDrm(Role role, Node node) implements Refusal {}

    /** The natives' list has no entry for it. */
    record NotListed() implements Refusal {}

    /**
     * Its GPU's mode gives it, but its KFD node cannot be read: it holds its
     * index, so that the devices after it keep theirs.
     */
    record Unread() implements Refusal {}
}
