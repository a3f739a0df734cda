package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.read.ProductNames;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;

/**
 * One line per compute device, as {@code amd-smi list} or
 * {@code nvidia-smi -L} give one per GPU. The list fits 80 columns: its
 * index, the CDI name a container asks for it by, what it is, its memory,
 * its NUMA node, and whether it can be handed out, the reason wrapped in
 * the last column where it cannot. The wide list adds its GPU's index,
 * PCI address and unique ID, its partition, the number the ROCm runtime
 * gives it, and the whole product name, each on one line however long.
 */
public final class DeviceList {
    private static final String[] HEADER = {"DEVICE", "CDI NAME", "PRODUCT", "MEMORY", "NUMA", "HANDED OUT"};
    private static final String[] WIDE_HEADER = {"DEVICE", "CDI NAME", "GPU", "PCI ADDRESS", "UNIQUE ID",
        "PARTITION", "ROCR", "PRODUCT", "MEMORY", "NUMA", "HANDED OUT"};
    /** The columns the list fits. */
    static final int COLUMNS = 80;
    /** The most of a product name the list gives; the wide list gives it whole. */
    private static final int PRODUCT_WIDTH = 18;

    private DeviceList() {}

    /** The list of {@code host}'s compute devices, without a final line feed; {@code wide}: every column. */
    public static String list(Host host, String kind, boolean wide) {
        List<String[]> rows = new ArrayList<>();
        rows.add(wide ? WIDE_HEADER : HEADER);
        Set<Integer> indexOnly = CdiWriter.namedByIndexAlone(host);
        List<Gpu> gpus = host.diagnosis().gpus();
        for (Compute device : host.devices()) {
            Gpu gpu = gpus.get(device.gpuIndex());
            // A device not handed out is in no CDI file: a name would only fail in the runtime.
            String name = device.grant() instanceof Grant.Refused ? "-"
                    : kind + "=" + CdiWriter.name(device, gpu, indexOnly.contains(device.gpuIndex()));
            String handedOut = device.grant() instanceof Grant.Refused refused
                    ? "no: " + Text.escape(Wording.why(device, refused.why())) : "yes";
            // No lambdas here, nor regular expressions (whose classes use them): the first costs a fresh JVM.
            java.util.Optional<Integer> node = host.numaNode(device);
            String numa = node.isPresent() ? String.valueOf(node.get()) : "-";
            rows.add(wide ? new String[] {
                String.valueOf(device.index()), name, String.valueOf(device.gpuIndex()), Text.escape(device.gpu()),
                gpu.modes().uniqueId().isPresent() ? Text.escape(gpu.modes().uniqueId().get()) : "-",
                device.partition().isPresent() ? String.valueOf(device.partition().getAsInt()) : "-",
                host.runtimeIndex(device).isPresent() ? String.valueOf(host.runtimeIndex(device).getAsInt()) : "-",
                Text.escape(product(gpu)), memory(device, gpu), numa, handedOut}
                : new String[] {String.valueOf(device.index()), name, Text.escape(shortProduct(gpu)),
                    memory(device, gpu), numa, handedOut});
        }
        return table(rows, wide ? Integer.MAX_VALUE : COLUMNS);
    }

    /**
     * What {@code gpu} is, short: its product name without "AMD" and its
     * line ("Instinct", "Radeon"), else its PCI ID; cut at
     * {@link #PRODUCT_WIDTH}.
     */
    static String shortProduct(Gpu gpu) {
        String name = ProductNames.name(gpu);
        if (name == null) {
            String id = ProductNames.id(gpu);
            return id == null ? "unknown" : id.replace("0x", "");
        }
        String shorter = name.startsWith("AMD ") ? name.substring(4) : name;
        for (String line : new String[] {"Instinct ", "Radeon "}) {
            if (shorter.startsWith(line)) {
                shorter = shorter.substring(line.length());
                break;
            }
        }
        return shorter.length() > PRODUCT_WIDTH ? shorter.substring(0, PRODUCT_WIDTH - 3) + "..." : shorter;
    }

    /** What {@code gpu} is: its product name, else its PCI ID. */
    static String product(Gpu gpu) {
        String name = ProductNames.name(gpu);
        String id = ProductNames.id(gpu);
        return name != null ? name : id != null ? "PCI ID " + id : "unknown";
    }

    /** Its memory: its KFD node's, else its GPU's whole where it is the whole GPU. */
    static String memory(Compute device, Gpu gpu) {
        if (device.kfd().isPresent() && device.kfd().get().memoryBytes().isPresent()) {
            return bytes(device.kfd().get().memoryBytes().getAsLong());
        }
        boolean whole = !gpu.modes().partitionCapable() || "SPX".equals(gpu.modes().compute().orElse(null));
        return whole && gpu.vram().isPresent() ? bytes(gpu.vram().getAsLong()) : "-";
    }

    /** Bytes in GiB, as the drivers' tools give memory. */
    private static String bytes(long bytes) {
        double gib = bytes / (double) (1L << 30);
        return (gib == Math.rint(gib) ? String.valueOf((long) gib) : String.format(java.util.Locale.ROOT, "%.1f", gib))
                + " GiB";
    }

    /**
     * Columns two blanks apart, each as wide as its widest cell; the last
     * not padded, and wrapped at blanks onto lines of its own where a row
     * would pass {@code most} columns.
     */
    private static String table(List<String[]> rows, int most) {
        int columns = rows.get(0).length;
        int[] width = new int[columns];
        for (String[] row : rows) {
            for (int c = 0; c < columns - 1; c++) {
                width[c] = Math.max(width[c], row[c].length());
            }
        }
        int indent = 0;
        for (int c = 0; c < columns - 1; c++) {
            indent += width[c] + 2;
        }
        StringBuilder out = new StringBuilder();
        for (String[] row : rows) {
            if (out.length() > 0) {
                out.append('\n');
            }
            for (int c = 0; c < columns - 1; c++) {
                out.append(Text.pad(row[c], width[c] + 2, false));
            }
            List<String> lines = wrap(row[columns - 1], Math.max(most - indent, 16));
            for (int i = 0; i < lines.size(); i++) {
                out.append(i == 0 ? "" : "\n" + " ".repeat(indent)).append(lines.get(i));
            }
        }
        return out.toString();
    }

    /** {@code text} in lines of at most {@code width}, broken at blanks (a longer word is cut). */
    static List<String> wrap(String text, int width) {
        List<String> lines = new ArrayList<>();
        StringBuilder line = new StringBuilder();
        for (String word : text.split(" ")) {
            while (word.length() > width) {
                if (line.length() > 0) {
                    lines.add(line.toString());
                    line.setLength(0);
                }
                lines.add(word.substring(0, width));
                word = word.substring(width);
            }
            if (line.length() > 0 && line.length() + 1 + word.length() > width) {
                lines.add(line.toString());
                line.setLength(0);
            }
            line.append(line.length() > 0 ? " " : "").append(word);
        }
        lines.add(line.toString());
        return lines;
    }
}
