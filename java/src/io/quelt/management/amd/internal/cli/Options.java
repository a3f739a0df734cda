package io.quelt.management.amd.internal.cli;

import io.quelt.management.amd.internal.choose.Policy;
import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.model.ComputeId;
import io.quelt.management.amd.internal.model.Select;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.write.CdiWriter;
import io.quelt.management.amd.internal.write.GresConf;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The command line, parsed from one table of options: each row is an
 * option's name, how many values it takes, what its value looks like, how
 * its value is checked, and which options it needs or goes apart from.
 * Which options ask for one mode together, and what each mode may do, is
 * {@link Mode}'s: the options' needs of a mode are worded from it. The
 * words are checked first (an unknown one, a value missing or given, an
 * option twice), then each value in the table's order, then that the
 * options ask for one mode, then each option's company in the table's
 * order.
 *
 * @param mode what to print
 * @param rules {@code cgroup} or {@code oci} for {@link Mode#RULES}
 * @param selection the compute devices the rules or gres.conf are for
 * @param cdiKind the kind of the CDI file
 * @param output the file the CDI file or gres.conf goes to, or null for standard output
 * @param watch whether to keep {@code output} up to date
 * @param choice the choice by topology, or null
 * @param strict whether a report with any problem exits {@link Exit#PROBLEMS}
 * @param slurm the Slurm release a gres.conf is for
 * @param drain whether the health drains and resumes this Slurm node
 * @param json whether the health is one JSON object
 * @param limits what the health is judged by besides the counts
 * @param interval how often a watch of the metrics reads them again, in nanoseconds
 * @param wide whether the list has every column
 * @param cdiDirs the directories beside /etc/cdi and /var/run/cdi that the runtimes read CDI files in
 * @param check the file to hold against what would be written now, or null
 */
public record Options(Mode mode, String rules, Select selection, String cdiKind, Path output, boolean watch,
        Choice choice, boolean strict, GresConf.Slurm slurm, boolean drain, boolean json,
        HealthJudge.Limits limits, long interval, boolean wide, List<Path> cdiDirs, Path check) {
    /** How often a watch of the metrics reads them again unless told: node_exporter's own textfile pace. */
    static final int INTERVAL_SECONDS = 30;

    /** The options of a mode that needs no other. */
    private Options(Mode mode, boolean strict) {
        this(mode, null, null, null, null, false, null, strict, null, false, false, HealthJudge.Limits.DEFAULT, 0,
                false, List.of(), null);
    }

    /**
     * A choice by topology: how many, among which (null: every compute
     * device that can be handed out), by which policy.
     */
    public record Choice(int count, Select from, Policy policy) {}

    /** A usage error, with its reason. */
    public static final class UsageError extends Exception {
        private static final long serialVersionUID = 1L;

        UsageError(String why) {
            super(why);
        }
    }

    /** How many values an option takes: none, one, one or none, or one each time it is given. */
    private enum Arity { FLAG, ONE, OPTIONAL, MANY }

    /**
     * One option.
     *
     * @param name its name, {@code --NAME}
     * @param alias another name, or null
     * @param arity how many values it takes
     * @param hint what its value looks like, after {@code --NAME=}
     * @param value the kind of value it takes
     * @param needs the options it needs one of, if any
     * @param needsWhy what is said when none is given
     * @param apart options it goes apart from, each with what is said
     */
    private record Row(String name, String alias, Arity arity, String hint, Value value, List<String> needs,
            String needsWhy, Map<String, String> apart) {
        /** This option, needing {@code other}. */
        Row needing(String other, String why) {
            return needing(List.of(other), why);
        }

        /** This option, needing one of {@code others}. */
        Row needing(List<String> others, String why) {
            return new Row(name, alias, arity, hint, value, others, why, apart);
        }

        /** This option, going apart from {@code others}. */
        Row apartFrom(Map<String, String> others) {
            return new Row(name, alias, arity, hint, value, needs, needsWhy, others);
        }
    }

    /**
     * The kinds of value an option takes, each checked in one place: an
     * enum, not lambdas, which a fresh JVM would bootstrap first.
     */
    private enum Value {
        /** A flag's: none. */
        NONE,
        RULES,
        COUNT_OF_GPUS,
        IDS,
        KIND,
        OUTPUT,
        COUNT_TO_CHOOSE,
        POLICY,
        SLURM,
        DIRECTORY,
        COUNT_OF_ERRORS,
        SECONDS;

        /** {@code value} of option {@code name} as the options hold it, or a usage error. */
        Object check(String name, String value) throws UsageError {
            switch (this) {
                case RULES -> {
                    if (!value.equals("cgroup") && !value.equals("oci")) {
                        throw new UsageError("--rules is cgroup or oci, not " + Text.quoteEscaped(value));
                    }
                    return value;
                }
                case COUNT_OF_GPUS -> {
                    Integer n = Text.asciiInteger(value);
                    if (n == null) {
                        throw new UsageError("--gpus takes a whole number from " + Integer.MIN_VALUE + " to "
                                + Integer.MAX_VALUE + " in ASCII digits (negative: all): "
                                + Text.escape("--gpus=" + value));
                    }
                    return n;
                }
                case IDS -> {
                    if (ComputeId.parse(value) == null) {
                        throw new UsageError(name + ": " + ComputeId.FORMS + Text.quoteEscaped(value));
                    }
                    return value;
                }
                case KIND -> {
                    String invalid = CdiWriter.invalidKind(value);
                    if (invalid != null) {
                        throw new UsageError(invalid);
                    }
                    return value;
                }
                case OUTPUT -> {
                    return output(name, value);
                }
                case DIRECTORY -> {
                    try {
                        if (!value.isEmpty()) {
                            return Path.of(value);
                        }
                    } catch (InvalidPathException e) {
                        // as empty
                    }
                    throw new UsageError(name + " takes a directory: " + name + "=/etc/cdi, not "
                            + Text.quoteEscaped(value));
                }
                case COUNT_TO_CHOOSE -> {
                    int n = Text.index(value);
                    if (n <= 0) {
                        throw new UsageError("--choose takes how many compute devices, 1 or more in ASCII digits: "
                                + Text.escape("--choose=" + value));
                    }
                    return n;
                }
                case POLICY -> {
                    if (!value.equals("pack") && !value.equals("spread")) {
                        throw new UsageError("--policy is pack or spread, not " + Text.quoteEscaped(value));
                    }
                    return value.equals("spread") ? Policy.SPREAD : Policy.PACK;
                }
                case SLURM -> {
                    GresConf.Slurm slurm = GresConf.Slurm.parse(value);
                    if (slurm == null) {
                        throw new UsageError("--slurm takes the Slurm release the file is for, as 22.05 or 24.11.3: "
                                + Text.escape("--slurm=" + value));
                    }
                    return slurm;
                }
                case SECONDS -> {
                    int n = Text.index(value);
                    if (n <= 0 || n > 86400) {
                        throw new UsageError("--interval takes how many seconds between reads, 1 to 86400 in ASCII"
                                + " digits: " + Text.escape("--interval=" + value));
                    }
                    return n;
                }
                case COUNT_OF_ERRORS -> {
                    Long n = Text.asciiUnsigned(value);
                    if (n == null || n < 0) {
                        throw new UsageError(name + " takes how many correctable errors a RAS block may have, 0 or"
                                + " more in ASCII digits: " + Text.escape(name + "=" + value));
                    }
                    return n;
                }
                default -> {
                    return Boolean.TRUE;
                }
            }
        }
    }

    private static final String FROM_IDS = " gives the candidates to choose among";
    /** What makes a CDI file of some devices: the file names every device, and a choice picks among them. */
    private static final String CDI_OF_SOME = "; a CDI file names every device, and --cdi --choose=N --from=ID"
            + " makes one of N of those IDs";
    private static final String INTERVAL_WITH = "--interval goes with --metrics --watch";
    private static final String CDI_DIR_WITH = "--cdi-dir goes with --cdi --output=FILE";
    /** The modes --slurm goes with: those written for a release, and those that tell Slurm. */
    private static final List<String> FOR_SLURM = both(Mode.optionsThatCan(Mode.Can.SLURM),
            Mode.optionsThatCan(Mode.Can.DRAIN));
    /** The outputs that --gpu and --gpus choose the devices of. */
    private static final List<String> SELECTING = Mode.optionsThatCan(Mode.Can.SELECT);
    private static final String SELECTING_WORDS = Mode.wordsThatCan(Mode.Can.SELECT, "");

    /** The options, in the order their values and their company are checked. */
    private static final List<Row> TABLE = List.of(
            flag("--help", "-h"),
            flag("--version", null),
            flag("--json", null),
            flag("--cdi", null),
            flag("--gres", null),
            one("--rules", "cgroup or --rules=oci", Value.RULES),
            one("--gpus", "N", Value.COUNT_OF_GPUS).needing(SELECTING, "--gpus goes with " + SELECTING_WORDS)
                    .apartFrom(Map.of("--cdi", "--gpus goes with " + SELECTING_WORDS + CDI_OF_SOME)),
            many("--gpu", "ID", Value.IDS).needing(SELECTING, "--gpu goes with " + SELECTING_WORDS)
                    .apartFrom(ordered("--gpus", "--gpu and --gpus go apart: choose GPUs, or take the first N",
                            "--cdi", "--gpu goes with " + SELECTING_WORDS + CDI_OF_SOME)),
            one("--cdi-kind", CdiWriter.KIND, Value.KIND).needing(Mode.optionsThatCan(Mode.Can.CDI_KIND),
                    "--cdi-kind goes with " + Mode.wordsThatCan(Mode.Can.CDI_KIND, "")),
            // --gres --slurm is for the newest release; --health --slurm takes none (see parse).
            optional("--slurm", Value.SLURM).needing(FOR_SLURM, "--slurm goes with " + String.join(" or ",
                    FOR_SLURM)),
            one("--output", "/etc/cdi/amd.json", Value.OUTPUT).needing(Mode.optionsThatCan(Mode.Can.FILE),
                    "--output goes with " + Mode.wordsThatCan(Mode.Can.FILE, "")),
            one("--check", "/etc/cdi/amd.json", Value.OUTPUT).needing(Mode.optionsThatCan(Mode.Can.CHECK),
                    "--check goes with " + Mode.wordsThatCan(Mode.Can.CHECK, "")).apartFrom(ordered(
                            "--output", "--check and --output go apart: --check reads FILE, --output writes it",
                            "--list", "--check and --list go apart: --cdi --check=FILE checks the file whole")),
            // It needs --output too: see parse.
            many("--cdi-dir", "DIR", Value.DIRECTORY).needing("--cdi", CDI_DIR_WITH),
            flag("--watch", null).needing("--output", "--watch goes with "
                    + Mode.wordsThatCan(Mode.Can.FILE, " --output=FILE")),
            // It needs --watch too: see parse.
            one("--interval", "SECONDS", Value.SECONDS).needing("--metrics", INTERVAL_WITH),
            one("--choose", "N", Value.COUNT_TO_CHOOSE).apartFrom(ordered(
                    "--gpus", "--choose and --gpus go apart: --from=ID" + FROM_IDS,
                    "--gpu", "--choose and --gpu go apart: --from=ID" + FROM_IDS,
                    "--watch", "--choose goes apart from --watch")),
            many("--from", "ID", Value.IDS).needing("--choose", "--from goes with --choose=N"),
            one("--policy", "pack or --policy=spread", Value.POLICY).needing("--choose", "--policy goes with --choose=N"),
            flag("--list", "-l").apartFrom(ordered("--output", "--list and --output go apart: --cdi"
                    + " --list prints the names the file would define")),
            flag("--wide", null).needing("--list", "--wide goes with --list").apartFrom(ordered("--cdi",
                    "--wide goes with --list alone: --cdi --list prints the names alone")),
            flag("--strict", null),
            flag("--health", null),
            flag("--metrics", null),
            flag("--spark", null),
            flag("--idle", null).needing("--health", "--idle goes with --health"),
            one("--max-correctable", "N", Value.COUNT_OF_ERRORS).needing("--health",
                    "--max-correctable goes with --health"),
            flag("--full", null).needing("--topology", "--full goes with --topology"),
            // --gpus and --gpu need a mode that takes a selection, which --topology is not.
            flag("--topology", null));

    /** {@code a}, then {@code b}: a loop, not a stream, whose lambdas a fresh JVM would bootstrap first. */
    private static List<String> both(List<String> a, List<String> b) {
        List<String> all = new ArrayList<>(a);
        all.addAll(b);
        return List.copyOf(all);
    }

    /** Whether {@code given} holds any of {@code names}. */
    private static boolean any(Map<String, ?> given, List<String> names) {
        for (String name : names) {
            if (given.containsKey(name)) {
                return true;
            }
        }
        return false;
    }

    private static Row flag(String name, String alias) {
        return new Row(name, alias, Arity.FLAG, null, Value.NONE, List.of(), null, Map.of());
    }

    private static Row one(String name, String hint, Value value) {
        return new Row(name, null, Arity.ONE, hint, value, List.of(), null, Map.of());
    }

    private static Row optional(String name, Value value) {
        return new Row(name, null, Arity.OPTIONAL, null, value, List.of(), null, Map.of());
    }

    private static Row many(String name, String hint, Value value) {
        return new Row(name, null, Arity.MANY, hint, value, List.of(), null, Map.of());
    }

    /** A map that keeps the order of its keys, key, value, key, value... */
    private static Map<String, String> ordered(String... keysAndValues) {
        Map<String, String> map = new java.util.LinkedHashMap<>();
        for (int i = 0; i < keysAndValues.length; i += 2) {
            map.put(keysAndValues[i], keysAndValues[i + 1]);
        }
        return map;
    }

    private static Object output(String name, String value) throws UsageError {
        if (value.isEmpty()) {
            throw new UsageError(name + " takes a file name: " + name + "=/etc/cdi/amd.json");
        }
        try {
            return Path.of(value);
        } catch (InvalidPathException e) {
            throw new UsageError(name + ": no file can be named " + Text.quoteEscaped(value));
        }
    }

    /** The options {@code args} give, or why they are wrong. */
    public static Options parse(String[] args) throws UsageError {
        Map<String, List<String>> given = words(args);
        if (given.containsKey("--help")) {
            return new Options(Mode.HELP, false);
        }
        if (given.containsKey("--version")) {
            return new Options(Mode.VERSION, false);
        }
        Map<String, Object> values = new HashMap<>();
        for (Row row : TABLE) {
            List<String> texts = given.get(row.name());
            if (texts != null && row.arity() != Arity.FLAG && texts.get(0) != null) {
                List<Object> checked = new ArrayList<>();
                for (String text : texts) {
                    // IDs as other GPU tools take them: --gpu=0,1 is --gpu=0 --gpu=1.
                    for (String part : row.value() == Value.IDS ? text.split(",", -1) : new String[] {text}) {
                        checked.add(row.value().check(row.name(), part));
                    }
                }
                values.put(row.name(), row.arity() == Arity.MANY ? checked : checked.get(0));
            }
        }
        oneMode(given.keySet());
        // The one option that needs two others: the table's rows need one of a list.
        if (given.containsKey("--interval") && !given.containsKey("--watch")) {
            throw new UsageError(INTERVAL_WITH);
        }
        if (given.containsKey("--cdi-dir") && !given.containsKey("--output")) {
            throw new UsageError(CDI_DIR_WITH);
        }
        if (values.containsKey("--slurm") && !Mode.of(given.keySet()).can(Mode.Can.SLURM)
                && any(given, FOR_SLURM)) {
            throw new UsageError("--slurm takes no release with " + String.join(" or ",
                    Mode.optionsThatCan(Mode.Can.DRAIN)) + ": " + Text.escape("--slurm=" + given.get("--slurm").get(0)));
        }
        for (Row row : TABLE) {
            if (!given.containsKey(row.name())) {
                continue;
            }
            // What it goes apart from first: that says more than what it needs.
            for (Map.Entry<String, String> other : row.apart().entrySet()) {
                if (given.containsKey(other.getKey())) {
                    throw new UsageError(other.getValue());
                }
            }
            if (!row.needs().isEmpty() && !any(given, row.needs())) {
                throw new UsageError(row.needsWhy());
            }
        }
        return of(given.keySet(), values);
    }

    /**
     * That the options given ask for one mode: of every two that ask for
     * modes, some mode asks for or takes both; where not, the first of
     * them in {@link Mode#SPEAKERS} says why.
     */
    private static void oneMode(java.util.Set<String> given) throws UsageError {
        for (String[] speaker : Mode.SPEAKERS) {
            if (!given.contains(speaker[0])) {
                continue;
            }
            for (String[] other : Mode.SPEAKERS) {
                if (other != speaker && given.contains(other[0]) && !Mode.together(speaker[0], other[0], given)) {
                    throw new UsageError(speaker[1]);
                }
            }
        }
    }

    /** The options of the words, each name with its values; a flag's value is null. */
    private static Map<String, List<String>> words(String[] args) throws UsageError {
        Map<String, List<String>> given = new HashMap<>();
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            int equals = arg.indexOf('=');
            String name = equals < 0 ? arg : arg.substring(0, equals);
            String value = equals < 0 ? null : arg.substring(equals + 1);
            Row row = row(name);
            if (row == null) {
                String near = nearest(name);
                throw new UsageError("unknown argument: " + Text.escape(arg)
                        + (near == null ? "" : "; did you mean " + near + "?"));
            }
            if (row.arity() == Arity.FLAG && value != null) {
                throw new UsageError(name + " takes no value: " + Text.escape(arg));
            }
            if ((row.arity() == Arity.ONE || row.arity() == Arity.MANY) && value == null) {
                boolean next = i + 1 < args.length && !args[i + 1].startsWith("-");
                throw new UsageError(name + " takes a value: " + name + "=" + (next
                        ? Text.escape(args[i + 1]) + ", not " + name + " " + Text.escape(args[i + 1]) : row.hint()));
            }
            given.putIfAbsent(row.name(), new ArrayList<>());
            List<String> values = given.get(row.name());
            if (!values.isEmpty() && row.arity() != Arity.MANY) {
                throw new UsageError(row.name() + " is given twice; give it once");
            }
            values.add(value);
        }
        return given;
    }

    /**
     * The option nearest to {@code name}, a slip of the fingers away (a
     * letter left out, added, changed, or two swapped: --lsit, --gress, a
     * mode without its dashes), or null when none is that near.
     */
    static String nearest(String name) {
        // The dashes off by hand: a regular expression's classes would fill the class-data archive.
        int dashes = 0;
        while (dashes < name.length() && name.charAt(dashes) == '-') {
            dashes++;
        }
        String bare = name.substring(dashes);
        String best = null;
        int least = Integer.MAX_VALUE;
        for (Row row : TABLE) {
            String option = row.name().substring(2);
            int distance = distance(bare, option);
            // A slip is one or two edits, and fewer than the option has letters left.
            if (distance < least && distance <= Math.min(2, (option.length() - 1) / 2)) {
                least = distance;
                best = row.name();
            }
        }
        return best == null || best.equals(name) ? null : best;
    }

    /** The edits from {@code a} to {@code b}: letters inserted, removed, changed, or two neighbours swapped. */
    private static int distance(String a, String b) {
        int[][] d = new int[a.length() + 1][b.length() + 1];
        for (int i = 0; i <= a.length(); i++) {
            for (int j = 0; j <= b.length(); j++) {
                if (i == 0 || j == 0) {
                    d[i][j] = i + j;
                    continue;
                }
                int change = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
                d[i][j] = Math.min(Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + change);
                if (i > 1 && j > 1 && a.charAt(i - 1) == b.charAt(j - 2) && a.charAt(i - 2) == b.charAt(j - 1)) {
                    d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.length()][b.length()];
    }

    private static Row row(String name) {
        for (Row row : TABLE) {
            if (row.name().equals(name) || name.equals(row.alias())) {
                return row;
            }
        }
        return null;
    }

    /** The options of what was given, once each value is checked and the company is right. */
    @SuppressWarnings("unchecked")
    private static Options of(java.util.Set<String> given, Map<String, Object> values) {
        Mode mode = Mode.of(given);
        Choice choice = null;
        if (values.containsKey("--choose")) {
            List<String> from = (List<String>) values.getOrDefault("--from", List.of());
            choice = new Choice((Integer) values.get("--choose"), from.isEmpty() ? null : new Select.Chosen(from),
                    (Policy) values.getOrDefault("--policy", Policy.PACK));
        }
        List<String> ids = (List<String>) values.get("--gpu");
        Integer gpus = (Integer) values.get("--gpus");
        Select selection = !mode.can(Mode.Can.SELECT) ? null
                : ids != null ? new Select.Chosen(ids) : new Select.First(gpus == null ? -1 : gpus);
        boolean file = mode.can(Mode.Can.FILE);
        return new Options(mode, (String) values.get("--rules"), selection,
                (String) values.getOrDefault("--cdi-kind", CdiWriter.KIND),
                file ? (Path) values.get("--output") : null, file && given.contains("--watch"),
                mode == Mode.CHOOSE || mode.takes("--choose") ? choice : null,
                given.contains("--strict") && mode.can(Mode.Can.STRICT),
                mode.can(Mode.Can.SLURM) ? (GresConf.Slurm) values.getOrDefault("--slurm", GresConf.NEWEST) : null,
                mode.can(Mode.Can.DRAIN) && given.contains("--slurm"), given.contains("--json"), new HealthJudge.Limits(values.containsKey("--max-correctable")
                        ? java.util.OptionalLong.of((Long) values.get("--max-correctable"))
                        : java.util.OptionalLong.empty(), given.contains("--idle")),
                java.util.concurrent.TimeUnit.SECONDS.toNanos((Integer) values.getOrDefault("--interval",
                        INTERVAL_SECONDS)), given.contains("--wide"),
                (List<Path>) (List<?>) values.getOrDefault("--cdi-dir", List.of()),
                mode.can(Mode.Can.CHECK) ? (Path) values.get("--check") : null);
    }
}
