package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.Link;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;

/**
 * The links between compute devices as a table for people: a line for
 * each GPU and its compute devices, then the links between GPUs (the link
 * of their compute devices, where all are alike), then every compute
 * device's link to every other. A cell is the type (x XGMI, p PCIe, tN
 * another type N) and the weight of the row's link to the column's
 * device; "." where it has none. A table wider than 80 columns is a line
 * a row instead, its links grouped.
 */
public final class TopologyTable {
    private TopologyTable() {}

    /** The widest a table is drawn; past it, each row is a line of its links, grouped. */
    static final int COLUMNS = 80;

    /** What each mark means, said once above the tables. */
    static final String LEGEND = "each link: its type (x XGMI, p PCIe, tN: type N) and KFD's weight, lower is\n"
            + "  closer; \".\" no link; \"-\" a device to itself; on the GPUs' diagonal, the\n"
            + "  link between a GPU's own compute devices; \"*\" where the compute devices of\n"
            + "  two GPUs link differently";

    /** The table of {@code host}, without a final line feed. */
    public static String topology(Host host) {
        return topology(host, false);
    }

    /**
     * What is said in place of empty tables: that there is nothing to link,
     * and why, as the report words it (the host's first finding about its
     * GPUs rather than /dev/kfd).
     */
    private static String noDevices(Host host) {
        for (Finding finding : host.findings()) {
            if (finding.subject().isEmpty() && !Paths.KFD.equals(finding.path())) {
                return "No links: this host has no compute device. " + Text.escape(Wording.sentence(finding));
            }
        }
        return "No links: this host has no compute device.";
    }

    /**
     * The table of {@code host}, without a final line feed; {@code full}:
     * every compute device's link to every other as a matrix, however wide.
     */
    public static String topology(Host host, boolean full) {
        List<Compute> devices = host.devices();
        List<List<Integer>> gpus = host.gpuDevices();
        if (devices.isEmpty()) {
            return noDevices(host);
        }
        StringBuilder text = new StringBuilder();
        text.append("compute devices: ").append(devices.size()).append(" on ").append(gpus.size())
                .append(gpus.size() == 1 ? " GPU" : " GPUs").append('\n');
        for (int g = 0; g < gpus.size(); g++) {
            List<Integer> own = gpus.get(g);
            Compute first = devices.get(own.get(0));
            text.append("GPU ").append(g).append(' ').append(Text.escape(first.gpu()))
                    .append(own.size() > 1 ? ": devices " + own.get(0) + "-" + own.get(own.size() - 1)
                            : ": device " + own.get(0));
            if (host.numaNode(first).isPresent()) {
                text.append(", NUMA node ").append(host.numaNode(first).get());
            }
            if (first.kfd().isPresent() && first.kfd().get().hiveId().isPresent()) {
                long hive = first.kfd().get().hiveId().getAsLong();
                text.append(hive == 0 ? ", in no XGMI hive" : ", XGMI hive " + Long.toUnsignedString(hive));
            }
            text.append('\n');
        }
        List<Map<Integer, Link>> rows = new ArrayList<>();
        for (Compute device : devices) {
            Map<Integer, Link> row = new HashMap<>();
            for (Link link : host.links(device)) {
                row.put(link.device(), link);
            }
            rows.add(row);
        }
        text.append(LEGEND).append('\n');
        text.append("links between GPUs, by GPU index:\n");
        gpuTable(text, gpus, rows);
        text.append("links between compute devices, by compute device index (as --gpu takes it):\n");
        List<String> names = new ArrayList<>();
        List<List<String>> cells = new ArrayList<>();
        for (Compute a : devices) {
            names.add(String.valueOf(a.index()));
            List<String> row = new ArrayList<>();
            for (Compute b : devices) {
                row.add(a == b ? "-" : cell(rows.get(a.index()).get(b.index())));
            }
            cells.add(row);
        }
        if (full) {
            square(text, names, cells);
        } else {
            table(text, names, cells);
        }
        return text.toString().stripTrailing();
    }

    /** The links between GPUs: the link of their compute devices where all are alike, else "*". */
    private static void gpuTable(StringBuilder text, List<List<Integer>> gpus, List<Map<Integer, Link>> rows) {
        List<String> gpuNames = new ArrayList<>();
        List<List<String>> gpuCells = new ArrayList<>();
        for (int a = 0; a < gpus.size(); a++) {
            gpuNames.add("GPU" + a);
            List<String> cells = new ArrayList<>();
            for (List<Integer> b : gpus) {
                Set<String> seen = new TreeSet<>();
                for (int i : gpus.get(a)) {
                    for (int j : b) {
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
    }

    private static String cell(Link link) {
        if (link == null) {
            return ".";
        }
        String type = link.type() == IoLink.XGMI ? "x" : link.type() == IoLink.PCIE ? "p" : "t" + link.type() + ":";
        return type + link.weight();
    }

    /**
     * A square table where it fits in {@link #COLUMNS}; else a line for
     * each row, its links grouped by their mark: {@code 12: x13 to 8-11,
     * 13-15; x15 to 0-7, 16-63}.
     */
    private static void table(StringBuilder text, List<String> names, List<List<String>> cells) {
        if ((names.size() + 1) * (cellWidth(names, cells) + 1) <= COLUMNS) {
            square(text, names, cells);
            return;
        }
        for (int i = 0; i < names.size(); i++) {
            Map<String, List<Integer>> byMark = new java.util.LinkedHashMap<>();
            for (int j = 0; j < names.size(); j++) {
                if (i != j) {
                    List<Integer> marked = byMark.get(cells.get(i).get(j)); // a loop, not a lambda
                    if (marked == null) {
                        marked = new ArrayList<>();
                        byMark.put(cells.get(i).get(j), marked);
                    }
                    marked.add(j);
                }
            }
            StringBuilder line = new StringBuilder(Text.pad(names.get(i), width(names), true)).append(':');
            String between = " ";
            for (Map.Entry<String, List<Integer>> mark : byMark.entrySet()) {
                line.append(between).append(mark.getKey()).append(" to ").append(ranges(names, mark.getValue()));
                between = "; ";
            }
            if (!cells.get(i).get(i).equals("-")) {
                line.append(between).append(cells.get(i).get(i)).append(" within");
            }
            text.append(line).append('\n');
        }
    }

    /** The names of {@code at}, runs of consecutive ones as {@code A-B}. */
    private static String ranges(List<String> names, List<Integer> at) {
        List<String> parts = new ArrayList<>();
        for (int k = 0; k < at.size(); k++) {
            int start = k;
            while (k + 1 < at.size() && at.get(k + 1) == at.get(k) + 1) {
                k++;
            }
            parts.add(start == k ? names.get(at.get(k)) : names.get(at.get(start)) + "-" + names.get(at.get(k)));
        }
        return String.join(", ", parts);
    }

    private static int width(List<String> names) {
        int width = 1;
        for (String name : names) {
            width = Math.max(width, name.length());
        }
        return width;
    }

    private static int cellWidth(List<String> names, List<List<String>> cells) {
        int width = width(names);
        for (List<String> row : cells) {
            for (String cell : row) {
                width = Math.max(width, cell.length());
            }
        }
        return width;
    }

    /** A square table: a heading of {@code names}, then a row for each, its name first. */
    private static void square(StringBuilder text, List<String> names, List<List<String>> cells) {
        int width = 1;
        for (String name : names) {
            width = Math.max(width, name.length());
        }
        for (List<String> row : cells) {
            for (String cell : row) {
                width = Math.max(width, cell.length());
            }
        }
        int cell = width + 1;
        text.append(Text.pad("", cell, true));
        for (String name : names) {
            text.append(Text.pad(name, cell, true));
        }
        text.append('\n');
        for (int i = 0; i < names.size(); i++) {
            text.append(Text.pad(names.get(i), cell, true));
            for (String one : cells.get(i)) {
                text.append(Text.pad(one, cell, true));
            }
            text.append('\n');
        }
    }
}
