package io.quelt.management.amd;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * What {@code libqueltrocm} reports on this host, why a GPU may be missing,
 * and device rules for launchers: {@code java -jar queltrocm.jar --help}.
 *
 * <p>Exit status: 0 when at least one GPU has an entry (in the report, or in
 * the rules printed), 1 when none has, 2 on a usage error, 3 when the native
 * library cannot be loaded. Errors go to standard error.
 */
public final class Probe {
    static final int SOME_GPU = 0;
    static final int NO_GPU = 1;
    static final int USAGE = 2;
    static final int NO_LIBRARY = 3;

    private static final String USAGE_TEXT = """
            usage: java -jar queltrocm.jar [--json]
                   java -jar queltrocm.jar --rules=cgroup|oci [--gpus=N]
                   java -jar queltrocm.jar --help | --version

            Reports what libqueltrocm finds on this host: /dev/kfd, the GPUs bound to
            amdgpu with their PCI addresses and nodes, the natives' raw answers, and
            every cause that keeps a GPU out of them.

              --json          the report as one JSON object
              --rules=cgroup  a cgroup v1 devices.allow line for each device
              --rules=oci     the OCI linux.devices and linux.resources.devices entries
              --gpus=N        rules for the first N GPUs, as queryAvailableDevices(N)
                              walks them (negative: all); all without it

            Exit status: 0 when at least one GPU has an entry, 1 when none has,
            2 on a usage error, 3 when the native library cannot be loaded.
            """;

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
        boolean json = false;
        String rules = null;
        Integer gpus = null;
        for (String arg : args) {
            if (arg.equals("--help") || arg.equals("-h")) {
                out.print(USAGE_TEXT);
                return SOME_GPU;
            } else if (arg.equals("--version")) {
                out.println("queltrocm " + BuildInfo.VERSION);
                out.println("native copies in this jar: " + Platform.carriedText());
                return SOME_GPU;
            } else if (arg.equals("--json")) {
                json = true;
            } else if (arg.equals("--rules=cgroup") || arg.equals("--rules=oci")) {
                rules = arg.substring("--rules=".length());
            } else if (arg.startsWith("--gpus=")) {
                gpus = Text.asciiInteger(arg.substring("--gpus=".length()));
                if (gpus == null) {
                    return usage(err, "--gpus takes a whole number from " + Integer.MIN_VALUE + " to "
                            + Integer.MAX_VALUE + " in ASCII digits (negative: all): " + Text.escape(arg));
                }
            } else {
                return usage(err, "unknown argument: " + Text.escape(arg));
            }
        }
        if (json && rules != null) {
            return usage(err, "--json and --rules go apart");
        }
        if (gpus != null && rules == null) {
            return usage(err, "--gpus goes with --rules");
        }

        HostDiagnosis diagnosis;
        try {
            diagnosis = HostDiagnosis.examine();
        } catch (LinkageError e) {
            // UnsatisfiedLinkError, or the class's failed initialization.
            err.println("queltrocm: the native library cannot be loaded: " + e);
            if (e.getCause() != null && e.getCause() != e) {
                err.println(e.getCause());
            }
            return NO_LIBRARY;
        }
        if (rules != null) {
            return rules(diagnosis, rules, gpus == null ? -1 : gpus, out, err);
        }
        out.println(json ? Json.write(jsonReport(diagnosis)) : textReport(diagnosis));
        String available = diagnosis.natives().available();
        return available != null && !available.isEmpty() ? SOME_GPU : NO_GPU;
    }

    private static int usage(PrintStream err, String why) {
        err.println("queltrocm: " + why);
        err.print(USAGE_TEXT);
        return USAGE;
    }

    private static int rules(HostDiagnosis diagnosis, String form, int gpus, PrintStream out, PrintStream err) {
        List<DeviceRules.Device> devices;
        try {
            devices = DeviceRules.devices(diagnosis, gpus);
        } catch (IllegalStateException e) {
            err.println("queltrocm: " + e.getMessage());
            return NO_GPU;
        }
        if (form.equals("cgroup")) {
            DeviceRules.cgroupLines(devices).forEach(out::println);
        } else {
            out.println(DeviceRules.oci(devices));
        }
        for (HostDiagnosis.Problem problem : diagnosis.problems()) {
            err.println("queltrocm: " + Text.escape(problem.sentence()));
        }
        return diagnosis.listedAmongFirst(gpus).stream().anyMatch(HostDiagnosis.Gpu::ruled) ? SOME_GPU : NO_GPU;
    }

    /** The report for people. */
    static String textReport(HostDiagnosis d) {
        HostDiagnosis.Natives natives = d.natives();
        StringBuilder text = new StringBuilder();
        text.append("queltrocm ").append(d.version()).append(", uid ").append(d.uid()).append('\n');
        text.append("/dev/kfd: ").append(nodeText(d.kfd())).append('\n');
        text.append("GPUs: ").append(natives.count() != null ? natives.count().toString()
                : "none (" + natives.error().strip() + ")").append('\n');
        text.append("mandatory devices: \"").append(natives.mandatory()).append("\"\n");
        text.append("available devices: ").append(natives.available() != null
                ? "\"" + natives.available() + "\"" : "none (" + natives.error().strip() + ")").append('\n');
        for (HostDiagnosis.Gpu gpu : d.gpus()) {
            text.append("GPU ").append(Text.escape(gpu.pci())).append(": ")
                    .append(gpu.listed() ? "listed" : d.paired() ? "not listed" : "not paired");
            if (gpu.numaNode() != null) {
                text.append(", NUMA node ").append(gpu.numaNode());
            }
            if (gpu.vendor() != null || gpu.device() != null) {
                text.append(", PCI ID ").append(Text.escape(gpu.vendor())).append(':')
                        .append(Text.escape(gpu.device()));
            }
            text.append('\n');
            text.append("  card   ").append(gpu.card() == null ? "no card* entry"
                    : Text.escape(gpu.card().path()) + " " + nodeText(gpu.card())).append('\n');
            text.append("  render ").append(gpu.render() == null ? "no render* entry"
                    : Text.escape(gpu.render().path()) + " " + nodeText(gpu.render())).append('\n');
        }
        for (String entry : d.entriesWithoutDrm()) {
            text.append("driver entry ").append(Text.escape(entry)).append(": no drm directory, not a GPU\n");
        }
        if (d.problems().isEmpty()) {
            text.append("problems: none");
        } else {
            text.append("problems:");
            for (HostDiagnosis.Problem problem : d.problems()) {
                text.append("\n  - ").append(Text.escape(problem.sentence()));
            }
        }
        return text.toString();
    }

    private static String nodeText(HostDiagnosis.Node node) {
        if (!node.present()) {
            return "missing";
        }
        if (!node.statusReadable()) {
            return "status not readable";
        }
        return node.type() + (node.number() != null ? " " + node.number() : "");
    }

    /** The report for scripts; the keys are described in the README. */
    static Map<String, Object> jsonReport(HostDiagnosis d) {
        HostDiagnosis.Natives natives = d.natives();
        List<Object> gpus = new ArrayList<>();
        for (HostDiagnosis.Gpu gpu : d.gpus()) {
            gpus.add(Json.object("pci", gpu.pci(), "numa_node", gpu.numaNode(), "listed", gpu.listed(),
                    "card", nodeJson(gpu.card()), "render", nodeJson(gpu.render()),
                    "vendor", gpu.vendor(), "device_id", gpu.device(), "directory", gpu.directory(),
                    "card_entries", gpu.cardEntries(), "render_entries", gpu.renderEntries()));
        }
        List<Object> problems = new ArrayList<>();
        List<Object> causes = new ArrayList<>();
        for (HostDiagnosis.Problem problem : d.problems()) {
            problems.add(problem.sentence());
            causes.add(Json.object("cause", problem.cause().name(), "path", problem.path()));
        }
        return Json.object("version", d.version(), "mandatory", natives.mandatory(),
                "available", natives.available(), "error", natives.error(), "problems", problems, "gpus", gpus,
                "causes", causes, "initialize", natives.initialize(), "count", natives.count(),
                "paired", d.paired(), "uid", d.uid(), "driver_loaded", d.moduleLoaded(),
                "driver_directory", d.driverDirectory(), "entries_without_drm", d.entriesWithoutDrm(),
                "kfd", nodeJson(d.kfd()));
    }

    private static Map<String, Object> nodeJson(HostDiagnosis.Node node) {
        if (node == null) {
            return Json.object("path", null, "device", null);
        }
        return Json.object("path", node.path(), "device", node.usable() ? node.number().toString() : null,
                "present", node.present(), "status_readable", node.statusReadable(), "type", node.type(),
                "numbers", node.number() != null ? node.number().toString() : null);
    }
}
