package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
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

    /**
     * The report for people with the compute devices: {@link #text(HostDiagnosis)}'s
     * lines, and for each GPU its partition modes and compute devices, the
     * partition devices that are none, and a count of both.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String text(HostTopology t) {
        HostDiagnosis d = t.diagnosis();
        List<String> lines = new ArrayList<>(List.of(text(d).split("\n", -1)));
        List<String> out = new ArrayList<>();
        // A GPU's lines are its heading and the indented ones after it; the
        // problems come last, so each GPU's block ends before them.
        int gpu = -1;
        int seen = 0;
        for (String line : lines) {
            if (gpu >= 0 && !line.startsWith("  ")) {
                out.addAll(computeLines(t, t.gpus().get(gpu)));
                gpu = -1;
            }
            if (line.startsWith("GPU ")) {
                gpu = seen++;
            }
            if (line.startsWith("problems:")) {
                out.addAll(apartLines(t));
                if (t.partitioned()) {
                    out.add("note: the natives list each GPU's own PCI device, which on a partitioned GPU is its"
                            + " partition 0 alone; the compute devices are every active partition");
                }
            }
            out.add(line);
            if (line.startsWith("available devices: ")) {
                int granted = HostTopology.granted(t.computeDevices()).size();
                out.add("compute devices: " + t.computeDevices().size() + " on " + t.gpus().size()
                        + (t.gpus().size() == 1 ? " GPU" : " GPUs") + ", " + granted + " can be handed out");
            }
        }
        return String.join("\n", out);
    }

    /** The lines of {@code gpu}'s modes and compute devices. */
    private static List<String> computeLines(HostTopology t, PciGpu gpu) {
        List<String> lines = new ArrayList<>();
        if (gpu.partitionCapable()) {
            lines.add("  modes  " + Text.escape(gpu.computePartition().get()) + ", memory "
                    + Text.escape(gpu.memoryPartition().orElse("unknown")) + " (partition 0 is the GPU's own"
                    + " nodes above)");
        }
        for (int index : gpu.computeDevices()) {
            ComputeDevice device = t.computeDevices().get(index);
            StringBuilder line = new StringBuilder("  compute device ").append(index);
            if (device.partition().isPresent()) {
                line.append(": partition ").append(device.partition().getAsInt());
            }
            if (device.partitionDevice().isPresent()) {
                line.append(" (").append(Text.escape(device.partitionDevice().get())).append("): ")
                        .append(shortNode(device.card())).append(", ").append(shortNode(device.render()));
            }
            device.kfdNode().ifPresent(node -> line.append(", KFD node ").append(node));
            if (device.grant() instanceof ComputeDevice.Refused refused) {
                line.append(", not handed out: ").append(Text.escape(refused.why()));
            }
            lines.add(line.toString());
        }
        return lines;
    }

    /** A node as a partition's line names it: its path, and its numbers or what it is. */
    private static String shortNode(HostDiagnosis.Node node) {
        return Text.escape(node.path()) + " " + (node.usable() ? node.number().toString() : nodeText(node));
    }

    /** The partition devices that are no compute device, one line for each reason. */
    private static List<String> apartLines(HostTopology t) {
        Map<ComputeJoin.Reason, List<String>> names = new java.util.EnumMap<>(ComputeJoin.Reason.class);
        for (ComputeJoin.Apart apart : t.apart()) {
            names.computeIfAbsent(apart.reason(), r -> new ArrayList<>()).add(Text.escape(apart.device().name()));
        }
        List<String> lines = new ArrayList<>();
        names.forEach((reason, devices) -> lines.add("partition device" + (devices.size() == 1 ? " " : "s ")
                + String.join(", ", devices) + ": " + reason.text() + "; no compute device"));
        return lines;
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

    /**
     * The report for scripts with the compute devices:
     * {@link #json(HostDiagnosis)}'s keys, each {@code gpus[]} entry with its
     * modes, unique ID and compute devices, and the lists
     * {@code compute_devices} and {@code partitions_apart}.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String json(HostTopology t) {
        Map<String, Object> object = jsonObject(t.diagnosis());
        @SuppressWarnings("unchecked")
        List<Object> gpus = (List<Object>) object.get("gpus");
        for (int i = 0; i < gpus.size(); i++) {
            @SuppressWarnings("unchecked")
            Map<String, Object> entry = (Map<String, Object>) gpus.get(i);
            PciGpu gpu = t.gpus().get(i);
            entry.putAll(Json.object("compute_partition", gpu.computePartition().orElse(null),
                    "memory_partition", gpu.memoryPartition().orElse(null), "unique_id", gpu.uniqueId().orElse(null),
                    "compute_devices", gpu.computeDevices()));
        }
        List<Object> devices = new ArrayList<>();
        for (ComputeDevice device : t.computeDevices()) {
            devices.add(Json.object("index", device.index(), "gpu", device.gpu(),
                    "partition", device.partition().isPresent() ? device.partition().getAsInt() : null,
                    "card", nodeJson(device.card()), "render", nodeJson(device.render()),
                    "kfd_node", device.kfdNode().isPresent() ? device.kfdNode().getAsInt() : null,
                    "gpu_id", device.gpuId().isPresent() ? device.gpuId().getAsLong() : null,
                    "numa_node", t.numaNode(device).isPresent() ? t.numaNode(device).getAsInt() : null,
                    "memory_bytes", device.memoryBytes().isPresent() ? device.memoryBytes().getAsLong() : null,
                    "ruled", device.granted(), "partition_device", device.partitionDevice().orElse(null),
                    "refused", device.grant() instanceof ComputeDevice.Refused refused ? refused.why() : null,
                    "hive_id", device.hiveId().isPresent()
                            ? new java.math.BigInteger(Long.toUnsignedString(device.hiveId().getAsLong())) : null,
                    "links", linksJson(t.links(device))));
        }
        List<Object> apart = new ArrayList<>();
        for (ComputeJoin.Apart one : t.apart()) {
            apart.add(Json.object("device", one.device().name(), "card", one.device().card(),
                    "render", one.device().render(), "reason", one.reason().name().toLowerCase(Locale.ROOT),
                    "why", one.reason().text()));
        }
        object.put("compute_devices", devices);
        object.put("partitions_apart", apart);
        return Json.write(object);
    }

    private static List<Object> linksJson(List<HostTopology.Link> links) {
        List<Object> out = new ArrayList<>();
        for (HostTopology.Link link : links) {
            out.add(Json.object("device", link.device(), "type", link.typeName().isPresent()
                    ? (Object) link.typeName().get() : (Object) link.type(), "weight", link.weight()));
        }
        return out;
    }

    /**
     * The links between compute devices as a table for people: a line for
     * each GPU and its compute devices, then the links between GPUs (the
     * link of their compute devices, where all are alike), then every
     * compute device's link to every other. A cell is the type (x XGMI,
     * p PCIe, tN another type N) and the weight of the row's link to the
     * column's device; "." where it has none.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String topology(HostTopology t) {
        List<ComputeDevice> devices = t.computeDevices();
        StringBuilder text = new StringBuilder();
        text.append("compute devices: ").append(devices.size()).append(" on ").append(t.gpus().size())
                .append(t.gpus().size() == 1 ? " GPU" : " GPUs").append('\n');
        for (PciGpu gpu : t.gpus()) {
            List<Integer> own = gpu.computeDevices();
            ComputeDevice first = devices.get(own.get(0));
            text.append("GPU ").append(gpu.index()).append(' ').append(Text.escape(gpu.gpu().pci()))
                    .append(own.size() > 1 ? ": compute devices " + own.get(0) + "-" + own.get(own.size() - 1)
                            : ": compute device " + own.get(0));
            first.hiveId().ifPresent(hive -> text.append(", hive ").append(Long.toUnsignedString(hive)));
            t.numaNode(first).ifPresent(node -> text.append(", NUMA node ").append(node));
            text.append('\n');
        }
        List<Map<Integer, HostTopology.Link>> rows = new ArrayList<>();
        for (ComputeDevice device : devices) {
            Map<Integer, HostTopology.Link> row = new java.util.HashMap<>();
            for (HostTopology.Link link : t.links(device)) {
                row.put(link.device(), link);
            }
            rows.add(row);
        }
        text.append("links between GPUs (x XGMI, p PCIe, tN type N; the weight; * where their compute devices"
                + " differ):\n");
        List<String> gpuNames = new ArrayList<>();
        List<List<String>> gpuCells = new ArrayList<>();
        for (PciGpu a : t.gpus()) {
            gpuNames.add("GPU" + a.index());
            List<String> cells = new ArrayList<>();
            for (PciGpu b : t.gpus()) {
                java.util.Set<String> seen = new java.util.TreeSet<>();
                for (int i : a.computeDevices()) {
                    for (int j : b.computeDevices()) {
                        if (i != j) {
                            seen.add(cell(rows.get(i).get(j)));
                        }
                    }
                }
                cells.add(seen.isEmpty() ? "-" : seen.size() == 1 ? seen.iterator().next() : "*");
            }
            gpuCells.add(cells);
        }
        table(text, gpuNames, gpuCells);
        text.append("links between compute devices:\n");
        List<String> names = new ArrayList<>();
        List<List<String>> cells = new ArrayList<>();
        for (ComputeDevice a : devices) {
            names.add(String.valueOf(a.index()));
            List<String> row = new ArrayList<>();
            for (ComputeDevice b : devices) {
                row.add(a == b ? "-" : cell(rows.get(a.index()).get(b.index())));
            }
            cells.add(row);
        }
        table(text, names, cells);
        return text.toString().stripTrailing();
    }

    private static String cell(HostTopology.Link link) {
        if (link == null) {
            return ".";
        }
        String type = link.type() == HostTopology.Link.XGMI ? "x" : link.type() == HostTopology.Link.PCIE ? "p"
                : "t" + link.type() + ":";
        return type + link.weight();
    }

    /** A square table: a heading of {@code names}, then a row for each, its name first. */
    private static void table(StringBuilder text, List<String> names, List<List<String>> cells) {
        int width = 1;
        for (String name : names) {
            width = Math.max(width, name.length());
        }
        for (List<String> row : cells) {
            for (String cell : row) {
                width = Math.max(width, cell.length());
            }
        }
        String format = "%" + (width + 1) + "s";
        text.append(String.format(Locale.ROOT, format, ""));
        for (String name : names) {
            text.append(String.format(Locale.ROOT, format, name));
        }
        text.append('\n');
        for (int i = 0; i < names.size(); i++) {
            text.append(String.format(Locale.ROOT, format, names.get(i)));
            for (String cell : cells.get(i)) {
                text.append(String.format(Locale.ROOT, format, cell));
            }
            text.append('\n');
        }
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
