package io.quelt.management.amd.internal.cli;

import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Verdict;
import java.util.List;

/**
 * What a command came to, and the one rule that turns it into the exit
 * status: 0 when at least one compute device can be handed out and, when
 * they were chosen one by one, every one chosen can; 1 when none can, or a
 * chosen one cannot, or nothing could be made; 2 on a usage error; 3 when
 * the native library cannot be loaded; 4 when the {@code --output} file,
 * or standard output, cannot be written whole; 5 with {@code --strict} on
 * a report with problems; and for {@code --health}, 0 healthy, 1
 * unhealthy, 6 where the health cannot be told, 7 with {@code --slurm}
 * when Slurm could not be told; for {@code --check}, 0 the file is what
 * would be written, 1 it is not, 8 it cannot be read.
 */
public final class Exit {
    /** At least one compute device can be handed out. */
    public static final int SOME = 0;
    /** None can, or a chosen one cannot. */
    public static final int NONE = 1;
    /** The command line is wrong. */
    public static final int USAGE = 2;
    /** The native library cannot be loaded. */
    public static final int NO_LIBRARY = 3;
    /** The {@code --output} file, or standard output, cannot be written. */
    public static final int NOT_WRITTEN = 4;
    /** With --strict: the report has a problem, whatever else holds; a health check's failure. */
    public static final int PROBLEMS = 5;
    /** With --health: a GPU's health cannot be told (a count that cannot be read), and none is unhealthy. */
    public static final int UNKNOWN = 6;
    /** With --health --slurm: the node's state could not be read or changed. */
    public static final int UNTOLD = 7;
    /** With --check: the file cannot be read. */
    public static final int UNREAD = 8;

    private Exit() {}

    /** What a command came to. */
    public sealed interface Outcome {}

    /** It printed what was asked for that needs no host: the help, the version. */
    public record Shown() implements Outcome {}

    /**
     * It answered for {@code asked}, the compute devices it was about.
     *
     * @param oneByOne whether they were chosen one by one, so that each must be handed out
     */
    public record Devices(List<Compute> asked, boolean oneByOne) implements Outcome {}

    /** It could make nothing of what was asked for; standard error says why. */
    public record Nothing() implements Outcome {}

    /** The command line is wrong, and why. */
    public record Usage(String why) implements Outcome {}

    /** The native library cannot be loaded. */
    public record NoLibrary() implements Outcome {}

    /** The {@code --output} file, or standard output, cannot be written. */
    public record NotWritten() implements Outcome {}

    /** The report was printed, and it has problems (asked for with --strict). */
    public record Problems() implements Outcome {}

    /** The health of the GPUs judged: 0 healthy, 1 unhealthy, {@link #UNKNOWN} where it cannot be told. */
    public record Health(Verdict.State state) implements Outcome {}

    /** With --check: whether the file is what would be written now. */
    public record Checked(boolean same) implements Outcome {}

    /** With --check: the file cannot be read; standard error says why. */
    public record Unread() implements Outcome {}

    /** With --health --slurm: Slurm could not be told what the health came to; standard error says why. */
    public record Untold() implements Outcome {}

    /**
     * Which outcomes win where more than one applies, first first: a usage
     * error, no library, output not written, a file to check not read,
     * Slurm not told, problems under --strict; then whatever the command
     * came to.
     */
    private static final List<Class<? extends Outcome>> PRECEDENCE = List.of(Usage.class, NoLibrary.class,
            NotWritten.class, Unread.class, Untold.class, Problems.class);

    /** Of {@code outcome} and {@code also} (null for none), the one whose status is the exit's. */
    public static Outcome winner(Outcome outcome, Outcome also) {
        if (also == null) {
            return outcome;
        }
        int a = PRECEDENCE.indexOf(outcome.getClass());
        int b = PRECEDENCE.indexOf(also.getClass());
        return b >= 0 && (a < 0 || b < a) ? also : outcome;
    }

    /** The exit status of {@code outcome}. */
    public static int status(Outcome outcome) {
        if (outcome instanceof Devices devices) {
            boolean some = false;
            boolean every = true;
            for (Compute device : devices.asked()) {
                some |= device.granted();
                every &= device.granted();
            }
            return some && (every || !devices.oneByOne()) ? SOME : NONE;
        }
        if (outcome instanceof Shown) {
            return SOME;
        }
        if (outcome instanceof Usage) {
            return USAGE;
        }
        if (outcome instanceof NoLibrary) {
            return NO_LIBRARY;
        }
        if (outcome instanceof NotWritten) {
            return NOT_WRITTEN;
        }
        if (outcome instanceof Problems) {
            return PROBLEMS;
        }
        if (outcome instanceof Untold) {
            return UNTOLD;
        }
        if (outcome instanceof Unread) {
            return UNREAD;
        }
        if (outcome instanceof Checked checked) {
            return checked.same() ? SOME : NONE;
        }
        if (outcome instanceof Health health) {
            return switch (health.state()) {
                case HEALTHY -> SOME;
                case UNHEALTHY -> NONE;
                case UNKNOWN -> UNKNOWN;
            };
        }
        return NONE;
    }
}
