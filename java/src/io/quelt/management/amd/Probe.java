package io.quelt.management.amd;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * What {@code libqueltrocm} reports on this host, why a GPU may be missing,
 * and device rules or a CDI file for launchers:
 * {@code java -jar queltrocm.jar --help}.
 *
 * <p>Exit status: 0 when at least one GPU has an entry in what is printed
 * (the report's available list, the rules, the CDI file), 1 when none has,
 * 2 on a usage error, 3 when the native library cannot be loaded. Errors go
 * to standard error.
 */
public final class Probe {
    static final int SOME_GPU = 0;
    static final int NO_GPU = 1;
    static final int USAGE = 2;
    static final int NO_LIBRARY = 3;

    private static final String USAGE_TEXT = """
            usage: java -jar queltrocm.jar [--json]
                   java -jar queltrocm.jar --rules=cgroup|oci [--gpus=N | --gpu=ID...]
                   java -jar queltrocm.jar --cdi [--cdi-kind=VENDOR/CLASS]
                   java -jar queltrocm.jar --help | --version

            Reports what libqueltrocm finds on this host: /dev/kfd, the GPUs bound to
            amdgpu with their PCI addresses and nodes, the natives' raw answers, and
            every cause that keeps a GPU out of them.

              --json          the report as one JSON object
              --rules=cgroup  a cgroup v1 devices.allow line for each device
              --rules=oci     the OCI linux.devices and linux.resources.devices entries
              --gpus=N        rules for the first N GPUs, as queryAvailableDevices(N)
                              walks them (negative: all); all without it
              --gpu=ID        rules for this GPU: its index in that order, or its PCI
                              address (0000:03:00.0); repeat it to choose more
              --cdi           a CDI file (CDI 0.5.0) naming each GPU by index and by
                              PCI address, and all of them as "all"
              --cdi-kind=K    the CDI kind, VENDOR/CLASS (default amd.com/gpu)

            Exit status: 0 when at least one GPU has an entry in what is printed,
            1 when none has, 2 on a usage error,
            3 when the native library cannot be loaded.
            """;

    private Probe() {}

    /** What to print. */
    enum Mode { TEXT, JSON, RULES, CDI, HELP, VERSION }

    /**
     * The command line, parsed.
     *
     * @param mode what to print
     * @param rules "cgroup" or "oci" for {@link Mode#RULES}
     * @param selection the GPUs the rules are for
     * @param cdiKind the kind of the CDI file
     */
    record Options(Mode mode, String rules, GpuSelection selection, String cdiKind) {}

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
        HostDiagnosis diagnosis;
        try {
            diagnosis = HostDiagnosis.examine();
        } catch (LinkageError e) {
            // UnsatisfiedLinkError, or the class's failed initialization.
            err.println("queltrocm: the native library cannot be loaded: " + e);
            // The cause only when its message is not already in the error's.
            Throwable cause = e.getCause();
            String message = String.valueOf(e.getMessage());
            if (cause != null && cause != e && !message.contains(String.valueOf(cause.getMessage()))) {
                err.println(cause);
            }
            return NO_LIBRARY;
        }
        return switch (options.mode()) {
            case RULES -> rules(diagnosis, options, out, err);
            case CDI -> cdi(diagnosis, options.cdiKind(), out, err);
            case JSON, TEXT -> {
                out.println(options.mode() == Mode.JSON ? HostReport.json(diagnosis) : HostReport.text(diagnosis));
                String available = diagnosis.natives().available();
                yield status(available != null && !available.isEmpty());
            }
            default -> throw new IllegalStateException(options.mode().name());
        };
    }

    /** The one rule of the exit status once the host was read: did any GPU get an entry in what was printed? */
    private static int status(boolean someGpu) {
        return someGpu ? SOME_GPU : NO_GPU;
    }

    /** The options {@code args} give, or why they are wrong. */
    static Options parse(String[] args) throws UsageError {
        boolean json = false;
        boolean cdi = false;
        String rules = null;
        String kind = null;
        Integer gpus = null;
        List<String> ids = new ArrayList<>();
        for (String arg : args) {
            if (arg.equals("--help") || arg.equals("-h")) {
                return new Options(Mode.HELP, null, null, null);
            } else if (arg.equals("--version")) {
                return new Options(Mode.VERSION, null, null, null);
            } else if (arg.equals("--json")) {
                json = true;
            } else if (arg.equals("--cdi")) {
                cdi = true;
            } else if (arg.startsWith("--cdi-kind=")) {
                kind = arg.substring("--cdi-kind=".length());
                String invalid = DeviceRules.invalidKind(kind);
                if (invalid != null) {
                    throw new UsageError(invalid);
                }
            } else if (arg.equals("--rules=cgroup") || arg.equals("--rules=oci")) {
                rules = arg.substring("--rules=".length());
            } else if (arg.startsWith("--gpus=")) {
                gpus = Text.asciiInteger(arg.substring("--gpus=".length()));
                if (gpus == null) {
                    throw new UsageError("--gpus takes a whole number from " + Integer.MIN_VALUE + " to "
                            + Integer.MAX_VALUE + " in ASCII digits (negative: all): " + Text.escape(arg));
                }
            } else if (arg.startsWith("--gpu=")) {
                ids.add(arg.substring("--gpu=".length()));
            } else {
                throw new UsageError("unknown argument: " + Text.escape(arg));
            }
        }
        if (json && rules != null) {
            throw new UsageError("--json and --rules go apart");
        }
        if (cdi && (json || rules != null)) {
            throw new UsageError("--cdi goes apart from --json and --rules");
        }
        if (kind != null && !cdi) {
            throw new UsageError("--cdi-kind goes with --cdi");
        }
        if ((gpus != null || !ids.isEmpty()) && rules == null) {
            throw new UsageError((gpus != null ? "--gpus" : "--gpu") + " goes with --rules");
        }
        if (gpus != null && !ids.isEmpty()) {
            throw new UsageError("--gpu and --gpus go apart: choose GPUs, or take the first N");
        }
        if (cdi) {
            return new Options(Mode.CDI, null, null, kind != null ? kind : DeviceRules.CDI_KIND);
        }
        if (rules != null) {
            GpuSelection selection;
            try {
                selection = ids.isEmpty() ? new GpuSelection.First(gpus == null ? -1 : gpus)
                        : new GpuSelection.Chosen(ids);
            } catch (IllegalArgumentException e) {
                throw new UsageError("--gpu: " + e.getMessage());
            }
            return new Options(Mode.RULES, rules, selection, null);
        }
        return new Options(json ? Mode.JSON : Mode.TEXT, null, null, null);
    }

    private static int usage(PrintStream err, String why) {
        err.println("queltrocm: " + why);
        err.print(USAGE_TEXT);
        return USAGE;
    }

    private static int rules(HostDiagnosis diagnosis, Options options, PrintStream out, PrintStream err) {
        List<DeviceRules.Device> devices;
        List<HostDiagnosis.Gpu> selected;
        try {
            selected = options.selection().select(diagnosis);
            devices = DeviceRules.devices(diagnosis, options.selection());
        } catch (IllegalArgumentException e) {
            return usage(err, "--gpu: " + e.getMessage());
        } catch (IllegalStateException e) {
            problems(diagnosis, null, err);
            err.println("queltrocm: " + e.getMessage());
            return NO_GPU;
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
        boolean chosen = options.selection() instanceof GpuSelection.Chosen;
        problems(diagnosis, chosen ? selected : null, err);
        if (chosen) {
            for (HostDiagnosis.Gpu gpu : selected) {
                if (!gpu.ruled()) {
                    err.println("queltrocm: GPU " + Text.escape(gpu.pci()) + " (index " + diagnosis.gpus().indexOf(gpu)
                            + ") gets no rule: " + Text.escape(whyNoRule(diagnosis, gpu)) + ".");
                }
            }
        }
        return status(selected.stream().anyMatch(HostDiagnosis.Gpu::ruled));
    }

    private static int cdi(HostDiagnosis diagnosis, String kind, PrintStream out, PrintStream err) {
        String document;
        try {
            document = DeviceRules.cdi(diagnosis, kind);
        } catch (IllegalStateException e) {
            problems(diagnosis, null, err);
            err.println("queltrocm: no CDI file: " + e.getMessage());
            return NO_GPU;
        }
        out.println(document);
        problems(diagnosis, null, err);
        for (HostDiagnosis.Gpu gpu : diagnosis.gpus()) {
            if (gpu.ruled() && !DeviceRules.validDeviceName(gpu.pci())) {
                err.println("queltrocm: GPU " + Text.escape(gpu.pci()) + " is named by its index alone: its name is"
                        + " no valid CDI device name");
            }
        }
        return status(true);
    }

    /**
     * The diagnosis's problems on standard error: all of them, or, for
     * {@code chosen} GPUs, those of the host and of the GPUs that decide
     * whether the chosen ones get an entry.
     */
    private static void problems(HostDiagnosis diagnosis, List<HostDiagnosis.Gpu> chosen, PrintStream err) {
        Set<String> concerned = new HashSet<>();
        if (chosen != null) {
            int reachable = diagnosis.reachableGpus();
            for (HostDiagnosis.Gpu gpu : chosen) {
                concerned.add(gpu.pci());
                if (diagnosis.gpus().indexOf(gpu) > reachable) {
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
            for (String line : java.nio.file.Files.readAllLines(java.nio.file.Path.of("/proc/self/mountinfo"))) {
                // ... - FSTYPE SOURCE SUPER_OPTIONS
                int dash = line.indexOf(" - ");
                String[] fields = dash < 0 ? new String[0] : line.substring(dash + 3).split(" ");
                if (fields.length >= 3 && fields[0].equals("cgroup")
                        && List.of(fields[2].split(",")).contains("devices")) {
                    return true;
                }
            }
            return false;
        } catch (java.io.IOException | RuntimeException e) {
            return true;
        }
    }

    /** Why {@code gpu}, listed or not, gets no rule. */
    private static String whyNoRule(HostDiagnosis diagnosis, HostDiagnosis.Gpu gpu) {
        int index = diagnosis.gpus().indexOf(gpu);
        int reachable = diagnosis.reachableGpus();
        if (gpu.card() == null) {
            return "it has no card* entry";
        }
        if (gpu.render() == null) {
            return "it has no render* entry";
        }
        if (index > reachable) {
            return "queryAvailableDevices throws for every request that reaches GPU "
                    + diagnosis.gpus().get(reachable).pci() + " (index " + reachable + "), which has no card* or"
                    + " render* entry";
        }
        for (HostDiagnosis.Node node : List.of(gpu.card(), gpu.render())) {
            String role = node == gpu.card() ? "card" : "render";
            if (!node.usable()) {
                return "its " + role + " node " + node.path() + " is " + HostReport.nodeText(node);
            }
            if (!node.drm()) {
                return "its " + role + " node " + node.path() + " is the character device " + node.number()
                        + ", not a DRM device (major " + HostReader.DRM_MAJOR + ")";
            }
        }
        return "the natives' list has no entry for it";
    }
}
