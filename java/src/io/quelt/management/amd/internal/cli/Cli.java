package io.quelt.management.amd.internal.cli;

import io.quelt.management.amd.internal.join.Examine;
import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.join.Selection;
import io.quelt.management.amd.internal.load.Platform;
import io.quelt.management.amd.internal.model.BuildInfo;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.read.AttributeReader;
import io.quelt.management.amd.internal.read.HealthReader;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.read.NativeQuery;
import io.quelt.management.amd.internal.slurm.SlurmNode;
import io.quelt.management.amd.internal.wording.Wording;
import io.quelt.management.amd.internal.write.CdiWriter;
import io.quelt.management.amd.internal.write.DeviceList;
import io.quelt.management.amd.internal.write.HealthReport;
import io.quelt.management.amd.internal.write.JsonReport;
import io.quelt.management.amd.internal.write.TextReport;
import io.quelt.management.amd.internal.write.TopologyTable;
import java.io.PrintStream;
import java.util.List;

/**
 * The command line: each mode a command that returns an outcome, and the
 * one exit rule over it. Errors go to standard error.
 */
public final class Cli {
    private final PrintStream out;
    private final Messages say;
    private final NativeQuery natives;

    private Cli(PrintStream out, PrintStream err, NativeQuery natives) {
        this.out = out;
        this.say = new Messages(err);
        this.natives = natives;
    }

    /** Runs the command line {@code args} against {@code natives}; returns its exit status. */
    public static int run(String[] args, PrintStream out, PrintStream err, NativeQuery natives) {
        Cli cli = new Cli(out, err, natives);
        Exit.Outcome outcome;
        try {
            outcome = cli.command(Options.parse(args));
        } catch (Options.UsageError e) {
            outcome = new Exit.Usage(e.getMessage());
        }
        if (outcome instanceof Exit.Usage usage) {
            cli.say.usage(usage.why());
        } else if (out.checkError()) {
            // A PrintStream keeps its write errors to itself: a cut-off file must not pass for an answer.
            cli.say.cannotWriteStandardOutput();
            outcome = Exit.winner(outcome, new Exit.NotWritten());
        }
        return Exit.status(outcome);
    }

    private Exit.Outcome command(Options options) {
        switch (options.mode()) {
            case HELP -> {
                out.print(Messages.HELP);
                return new Exit.Shown();
            }
            case VERSION -> {
                out.println("queltrocm " + BuildInfo.VERSION);
                out.println("Licensed under the Apache License, Version 2.0:"
                        + " https://www.apache.org/licenses/LICENSE-2.0");
                out.println("There is NO WARRANTY, to the extent permitted by law.");
                out.println("native copies in this jar: " + Platform.carriedText());
                return new Exit.Shown();
            }
            default -> {
                // every other mode reads the host
            }
        }
        if (options.watch()) {
            return new Outputs(out, say).watch(options, () -> examine(natives, say));
        }
        // Whatever blocks (a FUSE file that never answers, thousands of FIFOs), a command run once ends
        // within seconds, with the findings it has; the watch lives on and waits for each file anew.
        AttributeReader.finishBy(System.nanoTime() + ONE_SHOT_NANOS);
        try {
            return once(options);
        } finally {
            AttributeReader.finishBy(0);
        }
    }

    /** How long a command run once waits for the files it reads, in all. */
    private static final long ONE_SHOT_NANOS = 5_000_000_000L;

    private Exit.Outcome once(Options options) {
        // The health modes look through every process's open files, the most they read, beside the host.
        HealthReader.Clients clients = options.mode() == Mode.HEALTH || options.mode() == Mode.METRICS
                ? HealthReader.Clients.start(HostRoot.SYSTEM) : null;
        Host host = examine(natives, say);
        if (host == null) {
            return new Exit.NoLibrary();
        }
        // A choice by topology is made once, for whichever mode prints it.
        List<Compute> chosen = null;
        if (options.choice() != null) {
            Chosen choice = choose(host, options.choice());
            if (choice.outcome() != null) {
                return choice.outcome();
            }
            chosen = choice.devices();
        }
        Outputs outputs = new Outputs(out, say, clients);
        // Every row of Mode, and no default: a new mode without its arm does not compile.
        return switch (options.mode()) {
            case RULES -> outputs.rules(host, options, chosen);
            case CDI -> options.check() != null ? outputs.check(host, options, chosen)
                    : options.output() != null ? outputs.file(host, options, chosen, null).outcome()
                    : outputs.cdi(host, options, chosen);
            case GRES -> options.check() != null ? outputs.check(host, options, chosen)
                    : options.output() != null ? outputs.file(host, options, chosen, null).outcome()
                    : outputs.gres(host, options, chosen);
            case LIST -> {
                out.println(DeviceList.list(host, options.cdiKind(), options.wide()));
                say.problems(host, null);
                yield new Exit.Devices(host.devices(), false);
            }
            case CDI_NAMES -> {
                try {
                    for (String name : CdiWriter.names(host, host.handOut(host.devices()), options.cdiKind())) {
                        out.println(name);
                    }
                } catch (IllegalStateException e) {
                    say.problems(host, null);
                    say.noCdiFile(e.getMessage());
                    yield new Exit.Nothing();
                }
                say.problems(host, null);
                yield new Exit.Devices(host.devices(), false);
            }
            case TOPOLOGY, FULL_TOPOLOGY -> {
                out.println(TopologyTable.topology(host, options.mode() == Mode.FULL_TOPOLOGY));
                say.problems(host, null);
                yield new Exit.Devices(host.devices(), false);
            }
            case CHOOSE -> {
                for (Compute device : chosen) {
                    out.println(device.index());
                }
                yield new Exit.Devices(chosen, true);
            }
            case JSON -> {
                Outputs.printAscii(out, JsonReport.json(host, true));
                yield report(options, host);
            }
            case TEXT -> {
                out.println(TextReport.text(host, true));
                yield report(options, host);
            }
            case HEALTH -> health(host, options, chosen, outputs, clients);
            case SPARK -> outputs.spark(host, options, chosen);
            case METRICS -> {
                if (options.output() != null) {
                    yield outputs.file(host, options, chosen, null).outcome();
                }
                out.print(Outputs.metrics(host, clients));
                yield new Exit.Shown();
            }
            case HELP, VERSION -> throw new IllegalStateException(options.mode() + " reads no host");
        };
    }

    /**
     * The health of the GPUs of {@code chosen} (a choice by topology) or
     * of the selection: the counts read (the health modes alone read
     * them), judged, and printed.
     */
    private Exit.Outcome health(Host host, Options options, List<Compute> chosen, Outputs outputs,
            HealthReader.Clients clients) {
        Outputs.Selected selected = outputs.selected(host, options, chosen);
        if (selected.none() != null) {
            return selected.none();
        }
        List<Compute> devices = selected.devices();
        List<Integer> gpus = new java.util.ArrayList<>();
        for (Compute device : devices) {
            gpus.add(device.gpuIndex());
        }
        HealthJudge.Judged judged = HealthJudge.of(host, HostRoot.SYSTEM, gpus, options.limits(), clients);
        if (options.json()) {
            Outputs.printAscii(out, HealthReport.json(host, judged));
        } else {
            out.print(HealthReport.text(host, judged));
        }
        Verdict.State overall = HealthReport.overall(judged.verdicts());
        if (options.drain()) {
            StringBuilder why = new StringBuilder();
            String node = SlurmNode.nodeName(System.getenv(), why);
            if (node == null) {
                say.slurmUntold(why.toString());
                return new Exit.Untold();
            }
            SlurmNode.Told told = SlurmNode.tell(node, overall, Wording.worst(judged.verdicts()));
            say.slurmTold(told);
            return Exit.winner(new Exit.Health(overall), told.failure() != null ? new Exit.Untold() : null);
        }
        return new Exit.Health(overall);
    }

    /** A report's outcome: with --strict, its problems; else its devices. */
    private static Exit.Outcome report(Options options, Host host) {
        return Exit.winner(new Exit.Devices(host.devices(), false),
                options.strict() && !host.findings().isEmpty() ? new Exit.Problems() : null);
    }

    /** The host as read, or null (and why) when the library cannot be loaded. */
    private static Host examine(NativeQuery natives, Messages say) {
        try {
            return Examine.host(HostRoot.SYSTEM, natives);
        } catch (LinkageError e) {
            // UnsatisfiedLinkError, or the class's failed initialization.
            say.noLibrary(e);
            return null;
        }
    }

    /** The devices a choice took, or what the command came to when it took none. */
    private record Chosen(List<Compute> devices, Exit.Outcome outcome) {}

    /** The compute devices {@code choice} takes; none (and why) when fewer are free than asked for. */
    private Chosen choose(Host host, Options.Choice choice) {
        List<Compute> chosen;
        try {
            if (choice.from() != null) {
                for (Compute device : host.select(choice.from())) {
                    if (device.grant() instanceof Grant.Refused refused) {
                        say.noCandidate(device, Wording.why(device, refused.why()));
                    }
                }
            }
            chosen = host.choose(choice.count(), choice.from(), choice.policy());
        } catch (Selection.Absent e) {
            say.say("--from: " + e.getMessage());
            return new Chosen(null, new Exit.Nothing());
        } catch (IllegalArgumentException e) {
            return new Chosen(null, new Exit.Usage("--from: " + e.getMessage()));
        } catch (IllegalStateException e) {
            say.noChoice(e.getMessage());
            return new Chosen(null, new Exit.Nothing());
        }
        if (chosen.isEmpty()) {
            say.tooFewFree(choice.count(), Host.granted(choice.from() == null ? host.devices()
                    : host.select(choice.from())));
            return new Chosen(null, new Exit.Nothing());
        }
        return new Chosen(chosen, null);
    }
}
