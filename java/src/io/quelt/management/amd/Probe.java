package io.quelt.management.amd;

import io.quelt.management.amd.internal.cli.Cli;
import io.quelt.management.amd.internal.cli.Exit;
import java.io.PrintStream;

/**
 * What {@code libqueltrocm} reports on this host, why a GPU may be missing,
 * and device rules or a CDI file for launchers:
 * {@code queltrocm --help}, or {@code java -jar queltrocm.jar --help}.
 *
 * <p>Exit status, one rule in every mode: 0 when at least one GPU can be
 * handed out (it has an entry in the natives' list and DRM nodes) and every
 * GPU chosen by {@code --gpu} can; 1 when none can, or a chosen one cannot;
 * 2 on a usage error; 3 when the native library cannot be loaded; 4 when
 * the {@code --output} file or standard output cannot be written. Errors go
 * to standard error.
 */
public final class Probe {
    static final int SOME_GPU = Exit.SOME;
    static final int NO_GPU = Exit.NONE;
    static final int USAGE = Exit.USAGE;
    static final int NO_LIBRARY = Exit.NO_LIBRARY;
    static final int NOT_WRITTEN = Exit.NOT_WRITTEN;
    static final int PROBLEMS = Exit.PROBLEMS;

    private Probe() {}

    /**
     * Runs the probe and exits with its status.
     *
     * @param args see {@code --help}
     */
    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    /** The probe's work; returns its exit status. */
    static int run(String[] args, PrintStream out, PrintStream err) {
        return Cli.run(args, out, err, LibraryQuery.NATIVES);
    }
}
