package io.quelt.management.amd;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * What {@code libqueltrocm} reports on this host, why a GPU may be missing,
 * and device rules or a CDI file for launchers:
 * {@code queltrocm --help}, or {@code java -jar queltrocm.jar --help}.
 *
 * <p>Exit status, one rule in every mode: 0 when at least one GPU can be
 * handed out (it has an entry in the natives' list and DRM nodes) and every
 * GPU chosen by {@code --gpu} can; 1 when none can, or a chosen one cannot;
 * 2 on a usage error; 3 when the native library cannot be loaded; 4 when
 * the {@code --output} file cannot be written. Errors go to standard error.
 */
public final class Probe {
    static final int SOME_GPU = 0;
    static final int NO_GPU = 1;
    static final int USAGE = 2;
    static final int NO_LIBRARY = 3;
    static final int NOT_WRITTEN = 4;

    private static final String USAGE_TEXT = """
            Usage: queltrocm [--json]
              or:  queltrocm --rules=cgroup|oci [--gpus=N | --gpu=ID...]
              or:  queltrocm --cdi [--cdi-kind=VENDOR/CLASS] [--output=FILE [--watch]]
              or:  queltrocm --topology
              or:  queltrocm --choose=N [--from=ID...] [--policy=pack|spread]
                             [--rules=cgroup|oci | --cdi [--output=FILE]]
              or:  queltrocm --help | --version
            Report what libqueltrocm finds on this host: /dev/kfd, the GPUs bound to
            amdgpu with their PCI addresses and nodes, their compute devices (each
            active partition of a partitioned GPU, or the whole GPU), the natives'
            raw answers, and every cause that keeps a device out of them; or make
            device rules or a CDI file for a container runtime. queltrocm runs
            java -jar queltrocm.jar, which takes the same options.

              --json           the report as one JSON object
              --rules=cgroup   a cgroup v1 devices.allow line for each device
              --rules=oci      the OCI linux.devices and linux.resources.devices
                               entries
              --gpus=N         rules for the first N GPUs, as
                               queryAvailableDevices(N) walks them (negative: all);
                               on a partitioned GPU that is its partition 0; every
                               compute device without it
              --gpu=ID         rules for this compute device: its index (the GPUs
                               in that order, then each GPU's partitions), a GPU's
                               PCI address (0000:03:00.0: all its compute devices),
                               or one partition (0000:03:00.0-p3); repeat it to
                               choose more
              --cdi            a CDI file (CDI 0.5.0) naming each compute device
                               by index and, on a partitioned GPU, by partition
                               (0000:03:00.0-p3); each GPU's PCI address names all
                               of its compute devices, and "all" every one
              --cdi-kind=K     the CDI kind, VENDOR/CLASS (default amd.com/gpu)
              --output=FILE    write the CDI file to FILE (/etc/cdi/amd.json, say)
                               rather than standard output: whole or not at all,
                               mode 0644, its directory made when missing; an
                               unchanged file is left alone, and FILE is removed
                               when no GPU can be handed out
              --watch          with --output: keep running, and rewrite FILE within
                               a second of a change of the GPUs, their nodes or
                               the driver; ends on SIGTERM
              --topology       the links between compute devices (XGMI, PCIe, and
                               their weights), per GPU and device by device
              --choose=N       choose N compute devices by their links and print
                               their indices, one a line (with --rules or --cdi,
                               their rules or CDI file); ties go to the fewest
                               GPUs, the fullest GPUs, the fewest NUMA nodes and
                               the smallest indices
              --from=ID        a candidate for --choose, as --gpu takes it; repeat
                               it; without it, every compute device that can be
                               handed out
              --policy=pack    the least summed link weight (the default);
                               --policy=spread the most
              --help           this text
              --version        the version and the platforms this jar carries

            Exit status:
              0  at least one compute device can be handed out, and every one
                 chosen by --gpu can
              1  none can be handed out, or a chosen one cannot, or --choose finds
                 fewer free than N (then nothing is printed on standard output)
              2  a usage error
              3  the native library cannot be loaded
              4  the --output file cannot be written
            """;
    private static final String TRY_HELP = "Try 'queltrocm --help' (or java -jar queltrocm.jar --help).";

    private Probe() {}

    /** What to print. */
    enum Mode { TEXT, JSON, RULES, CDI, TOPOLOGY, CHOOSE, HELP, VERSION }

    /**
     * The command line, parsed.
     *
     * @param mode what to print
     * @param rules "cgroup" or "oci" for {@link Mode#RULES}
     * @param selection the GPUs the rules are for
     * @param cdiKind the kind of the CDI file
     * @param output the file the CDI file goes to, or null for standard output
     * @param watch whether to keep {@code output} up to date
     */
    record Options(Mode mode, String rules, GpuSelection selection, String cdiKind, Path output, boolean watch,
            Choice choice) {
        Options(Mode mode) {
            this(mode, null, null, null, null, false, null);
        }

        Options(Mode mode, String rules, GpuSelection selection, String cdiKind, Path output, boolean watch) {
            this(mode, rules, selection, cdiKind, output, watch, null);
        }
    }

    /**
     * A choice by topology: how many, among which (null: every compute
     * device that can be handed out), by which policy.
     */
    record Choice(int count, GpuSelection from, HostTopology.Policy policy) {}

    /** A usage error, with its reason. */
    static final class UsageError extends Exception {
        private static final long serialVersionUID = 1L;

        UsageError(String why) {
            super(why);
        }
    }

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
        Options options;
        try {
            options = parse(args);
        } catch (UsageError e) {
            return usage(err, e.getMessage());
        }
        if (options.mode() == Mode.HELP) {
            out.print(USAGE_TEXT);
            return SOME_GPU;
        }
        if (options.mode() == Mode.VERSION) {
            out.println("queltrocm " + BuildInfo.VERSION);
            out.println("native copies in this jar: " + Platform.carriedText());
            return SOME_GPU;
        }
        if (options.watch()) {
            return watch(options, err);
        }
        HostTopology topology = examine(err);
        if (topology == null) {
            return NO_LIBRARY;
        }
        // A choice by topology is made once, for whichever mode prints it.
        List<ComputeDevice> chosen = null;
        if (options.choice() != null) {
            Chosen choice = choose(topology, options.choice(), err);
            if (choice.devices() == null) {
                return choice.status();
            }
            chosen = choice.devices();
        }
        List<ComputeDevice> only = chosen;
        return switch (options.mode()) {
            case RULES -> rules(topology, options, only, out, err);
            case CDI -> options.output() != null ? cdiFile(topology, options, only, err, null).status()
                    : cdi(topology, options, only, out, err);
            case TOPOLOGY -> {
                out.println(HostReport.topology(topology));
                problems(topology, null, err);
                yield status(topology.computeDevices(), false);
            }
            case CHOOSE -> {
                only.forEach(device -> out.println(device.index()));
                yield SOME_GPU;
            }
            case JSON, TEXT -> {
                out.println(options.mode() == Mode.JSON ? HostReport.json(topology) : HostReport.text(topology));
                yield status(topology.computeDevices(), false);
            }
            default -> throw new IllegalStateException(options.mode().name());
        };
    }

    /** The devices a choice took, or null and the exit status when it took none. */
    private record Chosen(List<ComputeDevice> devices, int status) {}

    /**
     * The compute devices {@code choice} takes; none (and why on
     * {@code err}) when fewer are free than asked for.
     */
    private static Chosen choose(HostTopology topology, Choice choice, PrintStream err) {
        List<ComputeDevice> chosen;
        try {
            if (choice.from() != null) {
                for (ComputeDevice device : topology.select(choice.from())) {
                    if (device.grant() instanceof ComputeDevice.Refused refused) {
                        err.println("queltrocm: " + device + " is no candidate, since it cannot be handed out: "
                                + Text.escape(refused.why()));
                    }
                }
            }
            chosen = topology.choose(choice.count(), choice.from(), choice.policy());
        } catch (IllegalArgumentException e) {
            return new Chosen(null, usage(err, "--from: " + e.getMessage()));
        } catch (IllegalStateException e) {
            err.println("queltrocm: no choice: " + e.getMessage());
            return new Chosen(null, NO_GPU);
        }
        if (chosen.isEmpty()) {
            List<ComputeDevice> free = HostTopology.granted(choice.from() == null ? topology.computeDevices()
                    : topology.select(choice.from()));
            err.println("queltrocm: " + choice.count() + (choice.count() == 1 ? " compute device was" : " compute"
                    + " devices were") + " asked for, but " + free.size() + (free.size() == 1 ? " is" : " are")
                    + " free and can be handed out; nothing chosen");
            return new Chosen(null, NO_GPU);
        }
        return new Chosen(chosen, SOME_GPU);
    }

    /** The host as read, or null (and why on {@code err}) when the library cannot be loaded. */
    private static HostTopology examine(PrintStream err) {
        try {
            return HostTopology.examine();
        } catch (LinkageError e) {
            // UnsatisfiedLinkError, or the class's failed initialization.
            err.println("queltrocm: the native library cannot be loaded: " + e);
            // The cause only when its message is not already in the error's.
            Throwable cause = e.getCause();
            String message = String.valueOf(e.getMessage());
            if (cause != null && cause != e && !message.contains(String.valueOf(cause.getMessage()))) {
                err.println(cause);
            }
            return null;
        }
    }

    /**
     * The one exit rule once the host was read: 0 when at least one of
     * {@code asked} can be handed out and, when they were chosen one by one,
     * every one can; otherwise 1.
     */
    static int status(List<ComputeDevice> asked, boolean chosen) {
        boolean some = asked.stream().anyMatch(ComputeDevice::granted);
        boolean every = asked.stream().allMatch(ComputeDevice::granted);
        return some && (every || !chosen) ? SOME_GPU : NO_GPU;
    }

    /** The options that take a value, as {@code --NAME=VALUE}. */
    private static final List<String> VALUED = List.of("--rules", "--gpus", "--gpu", "--cdi-kind", "--output",
            "--choose", "--from", "--policy");
    /** The options that take none. */
    private static final List<String> FLAGS = List.of("--help", "-h", "--version", "--json", "--cdi", "--watch",
            "--topology");

    /** The options {@code args} give, or why they are wrong. */
    static Options parse(String[] args) throws UsageError {
        Map<String, String> given = new HashMap<>();
        List<String> ids = new ArrayList<>();
        List<String> from = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            int equals = arg.indexOf('=');
            String name = equals < 0 ? arg : arg.substring(0, equals);
            String value = equals < 0 ? null : arg.substring(equals + 1);
            if (FLAGS.contains(name) && value == null) {
                name = name.equals("-h") ? "--help" : name;
            } else if (VALUED.contains(name) && value == null) {
                boolean next = i + 1 < args.length && !args[i + 1].startsWith("-");
                throw new UsageError(name + " takes a value: " + name + "=" + (next
                        ? Text.escape(args[i + 1]) + ", not " + name + " " + Text.escape(args[i + 1])
                        : valueName(name)));
            } else if (!VALUED.contains(name)) {
                throw new UsageError((FLAGS.contains(name) ? name + " takes no value: " : "unknown argument: ")
                        + Text.escape(arg));
            }
            if (name.equals("--gpu")) {
                ids.add(value);
            } else if (name.equals("--from")) {
                from.add(value);
            } else if (given.containsKey(name)) {
                throw new UsageError(name + " is given twice; give it once");
            } else {
                given.put(name, value);
            }
        }
        if (given.containsKey("--help")) {
            return new Options(Mode.HELP);
        }
        if (given.containsKey("--version")) {
            return new Options(Mode.VERSION);
        }
        boolean json = given.containsKey("--json");
        boolean cdi = given.containsKey("--cdi");
        String rules = given.get("--rules");
        if (rules != null && !rules.equals("cgroup") && !rules.equals("oci")) {
            throw new UsageError("--rules is cgroup or oci, not " + DeviceNumber.quote(Text.escape(rules)));
        }
        String kind = given.get("--cdi-kind");
        if (kind != null) {
            String invalid = DeviceRules.invalidKind(kind);
            if (invalid != null) {
                throw new UsageError(invalid);
            }
        }
        Integer gpus = null;
        if (given.containsKey("--gpus")) {
            gpus = Text.asciiInteger(given.get("--gpus"));
            if (gpus == null) {
                throw new UsageError("--gpus takes a whole number from " + Integer.MIN_VALUE + " to "
                        + Integer.MAX_VALUE + " in ASCII digits (negative: all): "
                        + Text.escape("--gpus=" + given.get("--gpus")));
            }
        }
        String output = given.get("--output");
        boolean watch = given.containsKey("--watch");
        if (json && rules != null) {
            throw new UsageError("--json and --rules go apart");
        }
        if (cdi && (json || rules != null)) {
            throw new UsageError("--cdi goes apart from --json and --rules");
        }
        if (kind != null && !cdi) {
            throw new UsageError("--cdi-kind goes with --cdi");
        }
        if (output != null && !cdi) {
            throw new UsageError("--output goes with --cdi");
        }
        if (output != null && output.isEmpty()) {
            throw new UsageError("--output takes a file name: --output=/etc/cdi/amd.json");
        }
        if (watch && output == null) {
            throw new UsageError("--watch goes with --cdi --output=FILE");
        }
        if ((gpus != null || !ids.isEmpty()) && rules == null) {
            throw new UsageError((gpus != null ? "--gpus" : "--gpu") + " goes with --rules");
        }
        if (gpus != null && !ids.isEmpty()) {
            throw new UsageError("--gpu and --gpus go apart: choose GPUs, or take the first N");
        }
        Choice choice = choice(given, from, ids, gpus, json, watch);
        if (given.containsKey("--topology")) {
            if (json || cdi || rules != null || choice != null || gpus != null || !ids.isEmpty()) {
                throw new UsageError("--topology goes alone");
            }
            return new Options(Mode.TOPOLOGY);
        }
        if (choice != null && rules == null && !cdi) {
            return new Options(Mode.CHOOSE, null, null, null, null, false, choice);
        }
        if (cdi) {
            Path file;
            try {
                file = output == null ? null : Path.of(output);
            } catch (InvalidPathException e) {
                throw new UsageError("--output: no file can be named " + DeviceNumber.quote(Text.escape(output)));
            }
            return new Options(Mode.CDI, null, null, kind != null ? kind : DeviceRules.CDI_KIND, file, watch, choice);
        }
        if (rules != null) {
            GpuSelection selection;
            try {
                selection = ids.isEmpty() ? new GpuSelection.First(gpus == null ? -1 : gpus)
                        : new GpuSelection.Chosen(ids);
            } catch (IllegalArgumentException e) {
                throw new UsageError("--gpu: " + e.getMessage());
            }
            return new Options(Mode.RULES, rules, selection, null, null, false, choice);
        }
        return new Options(json ? Mode.JSON : Mode.TEXT);
    }

    /** The choice {@code --choose}, {@code --from} and {@code --policy} ask for, or null without {@code --choose}. */
    private static Choice choice(Map<String, String> given, List<String> from, List<String> ids, Integer gpus,
            boolean json, boolean watch) throws UsageError {
        String count = given.get("--choose");
        String policy = given.get("--policy");
        if (count == null) {
            if (!from.isEmpty() || policy != null) {
                throw new UsageError((from.isEmpty() ? "--policy" : "--from") + " goes with --choose=N");
            }
            return null;
        }
        Integer n = GpuSelection.Chosen.index(count) > 0 ? GpuSelection.Chosen.index(count) : null;
        if (n == null) {
            throw new UsageError("--choose takes how many compute devices, 1 or more in ASCII digits: "
                    + Text.escape("--choose=" + count));
        }
        if (policy != null && !policy.equals("pack") && !policy.equals("spread")) {
            throw new UsageError("--policy is pack or spread, not " + DeviceNumber.quote(Text.escape(policy)));
        }
        if (gpus != null || !ids.isEmpty()) {
            throw new UsageError("--choose and " + (gpus != null ? "--gpus" : "--gpu") + " go apart: --from=ID"
                    + " gives the candidates to choose among");
        }
        if (json || watch) {
            throw new UsageError("--choose goes apart from " + (json ? "--json" : "--watch"));
        }
        GpuSelection candidates;
        try {
            candidates = from.isEmpty() ? null : new GpuSelection.Chosen(from);
        } catch (IllegalArgumentException e) {
            throw new UsageError("--from: " + e.getMessage());
        }
        return new Choice(n, candidates, "spread".equals(policy) ? HostTopology.Policy.SPREAD
                : HostTopology.Policy.PACK);
    }

    /** What the value of option {@code name} looks like. */
    private static String valueName(String name) {
        return switch (name) {
            case "--rules" -> "cgroup or " + name + "=oci";
            case "--gpus" -> "N";
            case "--gpu" -> "ID";
            case "--cdi-kind" -> DeviceRules.CDI_KIND;
            case "--choose" -> "N";
            case "--from" -> "ID";
            case "--policy" -> "pack or " + name + "=spread";
            default -> "/etc/cdi/amd.json";
        };
    }

    /** A usage error: one line of why, and where help is. */
    private static int usage(PrintStream err, String why) {
        err.println("queltrocm: " + why);
        err.println(TRY_HELP);
        return USAGE;
    }

    /** The rules for {@code picked} (a choice by topology) or, when null, for the selection. */
    private static int rules(HostTopology topology, Options options, List<ComputeDevice> picked, PrintStream out,
            PrintStream err) {
        HostDiagnosis diagnosis = topology.diagnosis();
        List<DeviceRules.Device> devices;
        List<ComputeDevice> selected;
        try {
            selected = picked != null ? picked : topology.select(options.selection());
            devices = DeviceRules.devices(topology, selected);
        } catch (IllegalArgumentException e) {
            return usage(err, "--gpu: " + e.getMessage());
        } catch (IllegalStateException e) {
            problems(topology, null, err);
            err.println("queltrocm: " + e.getMessage());
            return NO_GPU;
        }
        boolean chosen = options.selection() instanceof GpuSelection.Chosen || options.choice() != null;
        int status = status(selected, chosen);
        problems(topology, chosen ? selected : null, err);
        if (options.selection() instanceof GpuSelection.First first && first.requestedGPUs() >= 0
                && topology.partitioned()) {
            err.println("queltrocm: --gpus=N takes the natives' first N GPUs, which on a partitioned GPU are its"
                    + " partition 0 alone; choose compute devices with --gpu=INDEX, --gpu=PCIADDRESS (all of a"
                    + " GPU's partitions) or --gpu=PCIADDRESS-pK");
        }
        if (chosen) {
            for (ComputeDevice device : selected) {
                if (device.grant() instanceof ComputeDevice.Refused refused) {
                    err.println("queltrocm: " + (device.partition().isPresent() ? "compute device " + device.index()
                            + " (" + Text.escape(device.partitionName().get()) + ")" : "GPU " + Text.escape(device.gpu())
                                    + " (index " + device.index() + ")") + " gets no rule: "
                            + Text.escape(refused.why()) + ".");
                }
            }
            if (status != SOME_GPU) {
                // Rules for fewer GPUs than were asked for would pass for all of them.
                err.println("queltrocm: no rules printed, since not every chosen GPU can be handed out");
                return status;
            }
        }
        if (options.rules().equals("cgroup")) {
            DeviceRules.cgroupLines(devices).forEach(out::println);
            if (!deviceCgroupV1Mounted()) {
                err.println("queltrocm: this host mounts no cgroup v1 devices controller (cgroup2 alone, as most"
                        + " current distributions): devices.allow lines apply to cgroup v1 only. Under cgroup2 the"
                        + " runtime enforces devices itself: give it these devices with --rules=oci, or as CDI"
                        + " devices with --cdi.");
            }
        } else {
            out.println(DeviceRules.oci(devices));
        }
        return status;
    }

    /** The CDI file for {@code only} (a choice by topology) or, when null, every compute device. */
    private static int cdi(HostTopology topology, Options options, List<ComputeDevice> only, PrintStream out,
            PrintStream err) {
        String document;
        try {
            document = DeviceRules.cdi(topology, options.cdiKind(), only);
        } catch (IllegalStateException e) {
            problems(topology, null, err);
            err.println("queltrocm: no CDI file: " + e.getMessage());
            return NO_GPU;
        }
        out.println(document);
        problems(topology, null, err);
        indexOnlyNotes(topology.diagnosis(), err);
        return status(topology.computeDevices(), false);
    }

    private static void indexOnlyNotes(HostDiagnosis diagnosis, PrintStream err) {
        for (HostDiagnosis.Gpu gpu : DeviceRules.namedByIndexAlone(diagnosis)) {
            err.println("queltrocm: GPU " + Text.escape(gpu.pci()) + " (index " + diagnosis.gpus().indexOf(gpu)
                    + ") is named by its index alone: its name is no PCI address, or another device has it");
        }
    }

    /**
     * What one look at the host did to the CDI file: the exit status, and
     * what was said on standard error, so that a watch repeats it only when
     * it changes.
     */
    record FileResult(int status, String said) {}

    /**
     * The CDI file for {@code diagnosis} written to {@code options.output()},
     * or that file removed when it would name no device. What is said goes
     * to {@code err} unless it equals {@code lastSaid}.
     */
    private static FileResult cdiFile(HostTopology topology, Options options, List<ComputeDevice> only,
            PrintStream err, String lastSaid) {
        HostDiagnosis diagnosis = topology.diagnosis();
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        PrintStream said = new PrintStream(buffer, true, StandardCharsets.UTF_8);
        Path file = options.output();
        int status;
        problems(topology, null, said);
        try {
            String document;
            try {
                document = DeviceRules.cdi(topology, options.cdiKind(), only);
            } catch (IllegalStateException e) {
                document = null;
                CdiFile.Outcome outcome = CdiFile.remove(file);
                said.println("queltrocm: " + (outcome == CdiFile.Outcome.REMOVED ? "removed " : "no file ")
                        + Text.escape(file.toString()) + ": " + e.getMessage() + "; a file left there could hand"
                        + " out device numbers that no longer are these GPUs'");
            }
            if (document != null) {
                CdiFile.Outcome outcome = CdiFile.write(file, document + "\n");
                indexOnlyNotes(diagnosis, said);
                for (Path other : CdiFile.sameKind(file, options.cdiKind())) {
                    said.println("queltrocm: warning: " + Text.escape(other.toString()) + " defines devices of kind "
                            + Text.escape(options.cdiKind()) + " too: podman, Docker and containerd then refuse"
                            + " every device that both files name; remove one of them, or give this one another"
                            + " --cdi-kind");
                }
                int granted = HostTopology.granted(only != null ? only : topology.computeDevices()).size();
                String what = topology.partitioned() ? " compute device" : " GPU";
                said.println("queltrocm: " + Text.escape(file.toString()) + (outcome == CdiFile.Outcome.WRITTEN
                        ? " written" : " unchanged") + ": " + granted + what + (granted == 1 ? "" : "s"));
            }
            status = status(topology.computeDevices(), false);
        } catch (CdiFile.Refused e) {
            said.println("queltrocm: " + Text.escape(e.getMessage()));
            status = NOT_WRITTEN;
        } catch (IOException | RuntimeException e) {
            said.println("queltrocm: cannot write " + Text.escape(file.toString()) + ": " + Text.escape(e.toString()));
            status = NOT_WRITTEN;
        }
        String text = buffer.toString(StandardCharsets.UTF_8);
        // "written" and "unchanged" are one state to a watcher: say it once.
        String state = text.replace(" written: ", " unchanged: ").replace(": removed ", ": no file ");
        if (!state.equals(lastSaid)) {
            err.print(text);
        }
        return new FileResult(status, state);
    }

    /**
     * Keeps the CDI file true until SIGTERM: a fresh look at the host after
     * each change, and at least each second. A file that cannot be written
     * ends the watch; a library that cannot be loaded ends it before the
     * file is touched.
     */
    private static int watch(Options options, PrintStream err) {
        HostWatch watch;
        try {
            watch = HostWatch.open();
        } catch (IOException e) {
            err.println("queltrocm: cannot watch the host: " + e);
            return NOT_WRITTEN;
        }
        CountDownLatch stopped = new CountDownLatch(1);
        // SIGTERM: the watch ends after the look in progress, so no temporary file is left behind.
        Thread hook = new Thread(() -> {
            watch.close();
            try {
                stopped.await(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "queltrocm-watch-stop");
        Runtime.getRuntime().addShutdownHook(hook);
        try (watch) {
            String said = null;
            int status = SOME_GPU;
            do {
                HostTopology topology = examine(err);
                if (topology == null) {
                    return NO_LIBRARY;
                }
                FileResult result = cdiFile(topology, options, null, err, said);
                if (result.status() == NOT_WRITTEN) {
                    return NOT_WRITTEN;
                }
                said = result.said();
                status = result.status();
            } while (watch.await());
            return status;
        } finally {
            stopped.countDown();
        }
    }

    /**
     * The diagnosis's problems on standard error: all of them, or, for
     * {@code chosen} GPUs, those of the host and of the GPUs that decide
     * whether the chosen ones get an entry.
     */
    private static void problems(HostTopology topology, List<ComputeDevice> chosen, PrintStream err) {
        HostDiagnosis diagnosis = topology.diagnosis();
        Set<String> concerned = new HashSet<>();
        if (chosen != null) {
            int reachable = diagnosis.reachableGpus();
            for (ComputeDevice device : chosen) {
                concerned.add(device.gpu());
                device.partitionName().ifPresent(concerned::add);
                if (device.gpuIndex() > reachable) {
                    concerned.add(diagnosis.gpus().get(reachable).pci());
                }
            }
        }
        for (HostDiagnosis.Problem problem : diagnosis.problems()) {
            if (chosen == null || problem.gpu() == null || concerned.contains(problem.gpu())) {
                err.println("queltrocm: " + Text.escape(problem.sentence()));
            }
        }
    }

    /**
     * Whether a cgroup v1 hierarchy with the devices controller is mounted
     * here, from {@code /proc/self/mountinfo}; true when that cannot be told,
     * so that no note misleads.
     */
    static boolean deviceCgroupV1Mounted() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/mountinfo"))) {
                // ... - FSTYPE SOURCE SUPER_OPTIONS
                int dash = line.indexOf(" - ");
                String[] fields = dash < 0 ? new String[0] : line.substring(dash + 3).split(" ");
                if (fields.length >= 3 && fields[0].equals("cgroup")
                        && List.of(fields[2].split(",")).contains("devices")) {
                    return true;
                }
            }
            return false;
        } catch (IOException | RuntimeException e) {
            return true;
        }
    }
}
