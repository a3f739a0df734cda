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
 * {@code nvidia-smi -L} give one per GPU: its index, the CDI name a
 * container asks for it by, its GPU's index and PCI address, its
 * partition, what it is, its memory, its NUMA node, and whether it can be
 * handed out.
 */
public final class DeviceList {
    private static final String[] HEADER = {"DEVICE", "CDI NAME", "GPU", "PCI ADDRESS", "PARTITION", "PRODUCT",
        "MEMORY", "NUMA", "HANDED OUT"};

    private DeviceList() {}

    /** The list of {@code host}'s compute devices, without a final line feed. */
    public static String list(Host host, String kind) {
        List<String[]> rows = new ArrayList<>();
        rows.add(HEADER);
        Set<Integer> indexOnly = CdiWriter.namedByIndexAlone(host);
        List<Gpu> gpus = host.diagnosis().gpus();
        for (Compute device : host.devices()) {
            Gpu gpu = gpus.get(device.gpuIndex());
            rows.add(new String[] {
                String.valueOf(device.index()),
                kind + "=" + CdiWriter.name(device, gpu, indexOnly.contains(device.gpuIndex())),
                String.valueOf(device.gpuIndex()),
                Text.escape(device.gpu()),
                device.partition().isPresent() ? String.valueOf(device.partition().getAsInt()) : "-",
                Text.escape(product(gpu)),
                memory(device, gpu),
                host.numaNode(device).map(String::valueOf).orElse("-"),
                device.grant() instanceof Grant.Refused refused
                        ? "no: " + Text.escape(Wording.why(device, refused.why())) : "yes"});
        }
        return table(rows);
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

    /** Columns two blanks apart, each as wide as its widest cell; the last not padded. */
    private static String table(List<String[]> rows) {
        int columns = HEADER.length;
        int[] width = new int[columns];
        for (String[] row : rows) {
            for (int c = 0; c < columns; c++) {
                width[c] = Math.max(width[c], row[c].length());
            }
        }
        StringBuilder out = new StringBuilder();
        for (String[] row : rows) {
            if (out.length() > 0) {
                out.append('\n');
            }
            for (int c = 0; c < columns; c++) {
                out.append(c == columns - 1 ? row[c] : Text.pad(row[c], width[c] + 2, false));
            }
        }
        return out.toString();
    }
}
