package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.read.ProductNames;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The report for people: {@code /dev/kfd}, the natives' answers, each GPU
 * with its nodes and, with the compute devices, its modes and compute
 * devices, then the partition devices that are none and every finding.
 * Names are escaped so that none can start a line of its own.
 */
public final class TextReport {
    /** The width of a node's role before its path. */
    private static final int ROLE_WIDTH = roleWidth();

    private TextReport() {}

    private static int roleWidth() {
        int width = 0;
        for (Role role : Role.values()) {
            width = Math.max(width, role.word().length());
        }
        return width + 1;
    }

    /**
     * The report of {@code host}, without a final line feed.
     *
     * @param computes whether to show the compute devices and partitions too
     */
    public static String text(Host host, boolean computes) {
        Diagnosis d = host.diagnosis();
        NativeAnswers natives = d.natives();
        List<String> lines = new ArrayList<>();
        lines.add("queltrocm " + d.version() + ", uid " + d.uid());
        lines.add("/dev/kfd: " + Wording.nodeText(d.kfd()));
        lines.add("GPUs: " + (natives.count().isPresent() ? String.valueOf(natives.count().get())
                : "none (" + error(natives) + ")"));
        lines.add("mandatory devices: \"" + natives.mandatory() + "\"");
        lines.add("available devices: " + (natives.available().isPresent() ? "\"" + natives.available().get() + "\""
                : "none (" + error(natives) + ")"));
        if (computes) {
            int granted = Host.granted(host.devices()).size();
            int gpus = d.gpus().size();
            lines.add("compute devices: " + host.devices().size() + " on " + gpus + (gpus == 1 ? " GPU" : " GPUs")
                    + ", " + granted + " can be handed out");
        }
        Set<Integer> indexOnly = computes ? CdiWriter.namedByIndexAlone(host) : Set.of();
        for (int i = 0; i < d.gpus().size(); i++) {
            gpu(lines, d, d.gpus().get(i));
            if (computes) {
                computeLines(lines, host, i, indexOnly.contains(i));
            }
        }
        for (String entry : d.entriesWithoutDrm()) {
            lines.add("driver entry " + Text.escape(entry) + ": no drm directory, not a GPU");
        }
        if (computes) {
            apartLines(lines, host);
            if (host.partitioned()) {
                lines.add("note: the natives list each GPU's own PCI device, which on a partitioned GPU is its"
                        + " partition 0 alone; the compute devices are every active partition");
            }
        }
        if (d.findings().isEmpty()) {
            lines.add("problems: none");
        } else {
            lines.add("problems:");
            for (Finding finding : d.findings()) {
                lines.add("  - " + Text.escape(Wording.sentence(finding)));
            }
        }
        return String.join("\n", lines);
    }

    private static String error(NativeAnswers natives) {
        return natives.error().orElse("").strip();
    }

    /** A GPU's heading and its nodes. */
    private static void gpu(List<String> lines, Diagnosis d, Gpu gpu) {
        StringBuilder heading = new StringBuilder("GPU ").append(Text.escape(gpu.pci())).append(": ")
                .append(gpu.listed() ? "listed" : d.paired() ? "not listed" : "not paired");
        if (gpu.numaNode().isPresent()) {
            heading.append(", NUMA node ").append(gpu.numaNode().get());
        }
        String product = ProductNames.name(gpu);
        if (product != null) {
            heading.append(", ").append(Text.escape(product));
        }
        if (gpu.vendor().isPresent() || gpu.device().isPresent()) {
            heading.append(product != null ? " (PCI ID " : ", PCI ID ").append(Text.escape(gpu.vendor().orElse(null)))
                    .append(':').append(Text.escape(gpu.device().orElse(null))).append(product != null ? ")" : "");
        }
        lines.add(heading.toString());
        for (Role role : Role.values()) {
            String label = "  " + Text.pad(role.word(), ROLE_WIDTH, false);
            Node node = gpu.nodes().get(role);
            lines.add(label + (node != null ? Text.escape(node.path()) + " " + Wording.nodeText(node)
                    : "no " + role.word() + "* entry"));
        }
    }

    /** The lines of GPU {@code index}'s modes and compute devices; {@code indexOnly}: its CDI names by index. */
    private static void computeLines(List<String> lines, Host host, int index, boolean indexOnly) {
        Gpu gpu = host.diagnosis().gpus().get(index);
        if (gpu.modes().partitionCapable()) {
            lines.add("  modes  " + Text.escape(gpu.modes().compute().orElse("unknown")) + ", memory "
                    + Text.escape(gpu.modes().memory().orElse("unknown")) + " (partition 0 is the GPU's own nodes"
                    + " above)");
        }
        for (int i : host.gpuDevices().get(index)) {
            Compute device = host.devices().get(i);
            StringBuilder line = new StringBuilder("  compute device ").append(i);
            if (device.partition().isPresent()) {
                line.append(": partition ").append(device.partition().getAsInt());
            }
            if (device.partitionDevice().isPresent()) {
                line.append(" (").append(Text.escape(device.partitionDevice().get())).append("): ");
                List<String> nodes = new ArrayList<>();
                for (Role role : Role.values()) {
                    nodes.add(shortNode(device.node(role).orElseThrow()));
                }
                line.append(String.join(", ", nodes));
            }
            if (device.kfd().isPresent()) {
                line.append(", KFD node ").append(device.kfd().get().id());
            }
            String memory = DeviceList.memory(device, gpu);
            if (!memory.equals("-")) {
                line.append(", ").append(memory);
            }
            if (device.grant() instanceof Grant.Refused refused) {
                line.append(", not handed out: ").append(Text.escape(Wording.why(device, refused.why())));
            } else {
                // The name a container asks for it by, as the CDI file of every device gives it.
                line.append(", CDI name ").append(CdiWriter.KIND).append('=').append(Text.escape(
                        CdiWriter.name(device, gpu, indexOnly)));
            }
            lines.add(line.toString());
        }
    }

    /** A node as a partition's line names it: its path, and its numbers or what it is. */
    private static String shortNode(Node node) {
        return Text.escape(node.path()) + " " + (node.usable() ? node.usableNumber().toString()
                : Wording.nodeText(node));
    }

    /** The partition devices that are no compute device, one line for each reason. */
    private static void apartLines(List<String> lines, Host host) {
        Map<Apart.Reason, List<String>> names = new EnumMap<>(Apart.Reason.class);
        for (Apart apart : host.apart()) {
            names.putIfAbsent(apart.reason(), new ArrayList<>());
            names.get(apart.reason()).add(Text.escape(apart.device().name()));
        }
        for (Map.Entry<Apart.Reason, List<String>> reason : names.entrySet()) {
            List<String> devices = reason.getValue();
            lines.add("partition device" + (devices.size() == 1 ? " " : "s ") + String.join(", ", devices) + ": "
                    + Wording.apart(reason.getKey()) + "; no compute device");
        }
    }
}
