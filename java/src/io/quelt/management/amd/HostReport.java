package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The probe's reports of a {@link HostDiagnosis}, for people and for
 * scripts, so that a program gets them without the command line.
 */
public final class HostReport {
    private HostReport() {}

    /**
     * The report for people: each GPU with its nodes, and every problem, with
     * names escaped so that none can start a line of its own.
     *
     * @param d the host as read
     * @return the text, without a final line feed
     */
    public static String text(HostDiagnosis d) {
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

    static String nodeText(HostDiagnosis.Node node) {
        if (!node.present()) {
            return "missing";
        }
        if (!node.statusReadable()) {
            return "status not readable";
        }
        return node.type() + (node.number() != null ? " " + node.number() : "");
    }

    /**
     * The report for scripts, one JSON object in ASCII; the README describes
     * its keys.
     *
     * @param d the host as read
     * @return the text, without a final line feed
     */
    public static String json(HostDiagnosis d) {
        return Json.write(jsonObject(d));
    }

    static Map<String, Object> jsonObject(HostDiagnosis d) {
        HostDiagnosis.Natives natives = d.natives();
        List<Object> gpus = new ArrayList<>();
        for (HostDiagnosis.Gpu gpu : d.gpus()) {
            gpus.add(Json.object("pci", gpu.pci(), "numa_node", gpu.numaNode(), "listed", gpu.listed(),
                    "card", nodeJson(gpu.card()), "render", nodeJson(gpu.render()),
                    "vendor", gpu.vendor(), "device_id", gpu.device(), "directory", gpu.directory(),
                    "card_entries", gpu.cardEntries(), "render_entries", gpu.renderEntries(),
                    "ruled", d.grantable(gpu)));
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
                "numbers", node.number() != null ? node.number().toString() : null, "host_path", node.hostPath());
    }
}
