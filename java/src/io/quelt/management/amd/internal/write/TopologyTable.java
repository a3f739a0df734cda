package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.Link;
import io.quelt.management.amd.internal.model.Text;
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
 * device; "." where it has none.
 */
public final class TopologyTable {
    private TopologyTable() {}

    /** The table of {@code host}, without a final line feed. */
    public static String topology(Host host) {
        List<Compute> devices = host.devices();
        List<List<Integer>> gpus = host.gpuDevices();
        StringBuilder text = new StringBuilder();
        text.append("compute devices: ").append(devices.size()).append(" on ").append(gpus.size())
                .append(gpus.size() == 1 ? " GPU" : " GPUs").append('\n');
        for (int g = 0; g < gpus.size(); g++) {
            List<Integer> own = gpus.get(g);
            Compute first = devices.get(own.get(0));
            text.append("GPU ").append(g).append(' ').append(Text.escape(first.gpu()))
                    .append(own.size() > 1 ? ": compute devices " + own.get(0) + "-" + own.get(own.size() - 1)
                            : ": compute device " + own.get(0));
            if (first.kfd().isPresent() && first.kfd().get().hiveId().isPresent()) {
                text.append(", hive ").append(Long.toUnsignedString(first.kfd().get().hiveId().getAsLong()));
            }
            if (host.numaNode(first).isPresent()) {
                text.append(", NUMA node ").append(host.numaNode(first).get());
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
        text.append("links between GPUs (x XGMI, p PCIe, tN type N; the weight; * where their compute devices"
                + " differ):\n");
        gpuTable(text, gpus, rows);
        text.append("links between compute devices:\n");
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
        table(text, names, cells);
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
