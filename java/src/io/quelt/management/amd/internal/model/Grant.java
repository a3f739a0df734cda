package io.quelt.management.amd.internal.model;

/** Whether a compute device may be handed out; decided once, by the join's grant. */
public sealed interface Grant {
    /** It may. */
    record Granted() implements Grant {}

    /** It may not, and why. */
    record Refused(Refusal why) implements Grant {}

    /** Whether it may. */
    default boolean granted() {
        return this instanceof Granted;
    }
}
