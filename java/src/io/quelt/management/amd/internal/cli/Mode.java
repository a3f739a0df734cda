package io.quelt.management.amd.internal.cli;

import java.util.List;
import java.util.Set;

/**
 * What the command prints, one row each: the options that ask for it, the
 * options it also takes, what it may do (write its output to a file and
 * keep it true, take a selection of devices, exit 5 on problems), and its
 * usage lines. The parser decides the mode, checks that the options given
 * ask for one mode, and words what goes with what from this list alone;
 * the help's usage lines come from it, and {@code Cli}'s one switch over
 * it, which the compiler holds to every row, prints each. A new output is
 * one row here, its arm there, and its writer.
 *
 * <p>The mode of a command line is the first row, in this order, whose
 * options are all given. Where the modes that can do a thing are named
 * ("--rules or --gres"), they come in this order too.
 */
enum Mode {
    HELP(List.of("--help"), List.of(), Set.of(), "-h | --help | --version"),
    VERSION(List.of("--version"), List.of(), Set.of()),
    FULL_TOPOLOGY(List.of("--topology", "--full"), List.of("--list", "--strict"), Set.of()),
    TOPOLOGY(List.of("--topology"), List.of("--list", "--strict"), Set.of(), "--topology [--full]"),
    CDI_NAMES(List.of("--list", "--cdi"), List.of(), Set.of(Can.CDI_KIND)),
    LIST(List.of("--list"), List.of("--strict", "--wide"), Set.of(), "-l | --list [--wide]"),
    CDI(List.of("--cdi"), List.of("--choose"), Set.of(Can.FILE, Can.CDI_KIND, Can.CHECK),
            "--cdi [--cdi-kind=KIND] [--list | --output=FILE [--watch]]"),
    RULES(List.of("--rules"), List.of("--choose"), Set.of(Can.SELECT),
            "--rules=cgroup|oci [--gpus=N | --gpu=ID[,ID...]...]"),
    GRES(List.of("--gres"), List.of("--choose"), Set.of(Can.FILE, Can.SELECT, Can.SLURM, Can.CHECK),
            "--gres [--gpus=N | --gpu=ID...] [--slurm=RELEASE]", "--gres [...] --output=FILE [--watch]",
            "--cdi | --gres [...] --check=FILE"),
    HEALTH(List.of("--health"), List.of("--json", "--choose"), Set.of(Can.SELECT, Can.DRAIN),
            "--health [--json] [--idle] [--max-correctable=N] [--gpu=ID...]", "--health --slurm [...]"),
    SPARK(List.of("--spark"), List.of("--choose"), Set.of(Can.SELECT), "--spark [--gpus=N | --gpu=ID...]"),
    METRICS(List.of("--metrics"), List.of(), Set.of(Can.FILE),
            "--metrics [--output=FILE [--watch [--interval=SECONDS]]]"),
    CHOOSE(List.of("--choose"), List.of(), Set.of(), "--choose=N [--from=ID[,ID...]...] [--policy=pack|spread]",
            "--choose=N [...] --rules=cgroup|oci | --cdi | --gres [...]"),
    JSON(List.of("--json"), List.of("--strict"), Set.of(Can.STRICT)),
    TEXT(List.of(), List.of("--strict"), Set.of(Can.STRICT), "[--json] [--strict]");

    /** What a mode may do beyond printing. */
    enum Can {
        /** Write its output to {@code --output=FILE}, and keep it true with {@code --watch}. */
        FILE,
        /** Be given the devices it is for, by {@code --gpus} or {@code --gpu}. */
        SELECT,
        /** Exit 5 with {@code --strict} when the report names a problem. */
        STRICT,
        /** Name its CDI kind with {@code --cdi-kind}. */
        CDI_KIND,
        /** Be written for a Slurm release, {@code --slurm=RELEASE}. */
        SLURM,
        /** Drain this Slurm node, and resume it, by what it finds: {@code --slurm}. */
        DRAIN,
        /** Say whether {@code --check=FILE} is what it would write now. */
        CHECK
    }

    /**
     * The options that ask for one mode or another, each with what is
     * said when it is given with one it does not go with; where two such
     * are given, the first of them in this order says it.
     */
    static final List<String[]> SPEAKERS = List.of(
            new String[] {"--topology", "--topology goes alone"},
            new String[] {"--list", "--list goes alone, or with --cdi"},
            new String[] {"--strict", "--strict goes with the report (and --json) alone"},
            new String[] {"--health", "--health goes alone, or with --json"},
            new String[] {"--metrics", "--metrics goes alone"},
            new String[] {"--spark", "--spark goes alone, or with --gpus, --gpu or --choose"},
            new String[] {"--choose", "--choose goes apart from --json"},
            new String[] {"--gres", "--gres goes apart from --json, --rules and --cdi"},
            new String[] {"--cdi", "--cdi goes apart from --json and --rules"},
            new String[] {"--json", "--json and --rules go apart"},
            new String[] {"--rules", null});

    private final List<String> asks;
    private final List<String> takes;
    private final Set<Can> can;
    private final List<String> usage;

    Mode(List<String> asks, List<String> takes, Set<Can> can, String... usage) {
        this.asks = asks;
        this.takes = takes;
        this.can = can;
        this.usage = List.of(usage);
    }

    /** Whether it takes option {@code option} beside those that ask for it. */
    boolean takes(String option) {
        return takes.contains(option);
    }

    /** Whether it may do {@code what}. */
    boolean can(Can what) {
        return can.contains(what);
    }

    /**
     * Whether options {@code a} and {@code b} may be given together with
     * the options {@code given}: some mode that those ask for asks for or
     * takes both.
     */
    static boolean together(String a, String b, Set<String> given) {
        for (Mode mode : values()) {
            if (given.containsAll(mode.asks) && (mode.asks.contains(a) || mode.takes.contains(a))
                    && (mode.asks.contains(b) || mode.takes.contains(b))) {
                return true;
            }
        }
        return false;
    }

    /** The mode of the options {@code given}: the first row whose options are all given. */
    static Mode of(Set<String> given) {
        for (Mode mode : values()) {
            if (given.containsAll(mode.asks)) {
                return mode;
            }
        }
        throw new IllegalStateException("TEXT asks for no option");
    }

    /** The option of each mode that can do {@code what} and is asked for by one option alone. */
    static List<String> optionsThatCan(Can what) {
        List<String> options = new java.util.ArrayList<>();
        for (Mode mode : values()) {
            if (mode.can(what) && mode.asks.size() == 1) {
                options.add(mode.asks.get(0));
            }
        }
        return options;
    }

    /** {@link #optionsThatCan} in words, each followed by {@code after}: "--cdi or --gres", "A, B or C". */
    static String wordsThatCan(Can what, String after) {
        List<String> options = optionsThatCan(what);
        StringBuilder words = new StringBuilder();
        for (int i = 0; i < options.size(); i++) {
            words.append(i == 0 ? "" : i == options.size() - 1 ? " or " : ", ").append(options.get(i)).append(after);
        }
        return words.toString();
    }

    /** The help's usage lines. */
    static String usageLines() {
        StringBuilder text = new StringBuilder();
        // The report first, as a user reaches for it, then the rest in the help's order.
        List<Mode> order = List.of(TEXT, LIST, RULES, CDI, GRES, TOPOLOGY, CHOOSE, HEALTH, METRICS, SPARK, HELP);
        for (Mode mode : order) {
            for (String line : mode.usage) {
                text.append(text.length() == 0 ? "Usage: queltrocm " : "  or:  queltrocm ").append(line).append('\n');
            }
        }
        return text.toString();
    }
}
