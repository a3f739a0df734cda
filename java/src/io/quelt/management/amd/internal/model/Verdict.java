package io.quelt.management.amd.internal.model;

import java.util.List;
import java.util.Optional;

/**
 * What one GPU's health comes to, as facts: healthy, unhealthy, or
 * unknown, and each reason in order of weight (unhealthy first, then
 * what is unknown, then what is reported but not judged). The sentences
 * are the wording's.
 *
 * @param gpu its PCI address
 * @param state what it comes to
 * @param reasons why
 */
public record Verdict(String gpu, State state, List<Reason> reasons) {
    /** What a GPU's health comes to. */
    public enum State { HEALTHY, UNHEALTHY, UNKNOWN }

    /** One reason, and whether it makes the GPU unhealthy or unknown or is only reported. */
    public sealed interface Reason {
        /** What it makes the GPU: unhealthy, but where the reason says otherwise. */
        default State weight() {
            return State.UNHEALTHY;
        }
    }

    /** A RAS block has uncorrectable errors. */
    public record Uncorrectable(String block, long count) implements Reason {}

    /** A RAS block has more correctable errors than the operator allows ({@code --max-correctable}). */
    public record Correctable(String block, long count, long most) implements Reason {}

    /** Pages the GPU failed to retire. */
    public record FailedPages(long count) implements Reason {}

    /** Retired pages at or past the threshold. */
    public record RetiredPages(long count, long threshold) implements Reason {}

    /** A sensor at or past its critical limit, in millidegrees. */
    public record Hot(String sensor, long milliCelsius, long critical) implements Reason {}

    /** A process holds the GPU, where it should be idle ({@code --idle}). */
    public record Held(long pid, Optional<String> command) implements Reason {}

    /** A count that cannot be read: {@code what} ("the umc error counts", "the bad pages"), and why. */
    public record Unknown(String what, String why) implements Reason {
        public State weight() {
            return State.UNKNOWN;
        }
    }

    /** What is reported but not judged. */
    public enum Noted { CORRECTABLE, DEFERRED, PENDING_PAGES }

    /** Correctable or deferred errors in a block, or pages pending retirement ({@code block} empty). */
    public record Reported(Noted what, String block, long count) implements Reason {
        public State weight() {
            return State.HEALTHY;
        }
    }
}
