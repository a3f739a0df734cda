package io.quelt.management.amd;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Reads the KFD topology, {@code /sys/class/kfd/kfd/topology/nodes/N}: a
 * node for each CPU (NUMA) node, then one for each compute device, each
 * file once. Facts only; a file that cannot be read is named, never thrown
 * for (inside a container, the nodes of devices it was not given give
 * {@code EPERM}).
 */
final class KfdReader {
    /** The topology's nodes, below the root. */
    static final String NODES = "sys/class/kfd/kfd/topology/nodes";
    /** The same on a host, as the problems name it. */
    static final String NODES_PATH = "/" + NODES + "/";

    /**
     * One node of the topology.
     *
     * @param id its number, N
     * @param gpuId its {@code gpu_id} (0 for a CPU node), or null when unreadable
     * @param properties its {@code properties}, name to value (values read as unsigned 64-bit)
     * @param memoryBytes the sum of its memory banks' sizes, or null when none could be read
     */
    record KfdNode(int id, Long gpuId, Map<String, Long> properties, Long memoryBytes) {
        KfdNode {
            properties = Map.copyOf(properties);
        }

        /** A property's value, or -1 when it has none. */
        long property(String name) {
            Long value = properties.get(name);
            return value == null ? -1 : value;
        }

        /** Whether it is a compute device's node: it has SIMDs and a GPU ID. */
        boolean gpu() {
            return property("simd_count") > 0 && gpuId != null && gpuId != 0;
        }

        /** Its render minor, the tie to {@code /dev/dri/renderD<minor>}. */
        long renderMinor() {
            return property("drm_render_minor");
        }

        /** The PCI address its {@code domain} and {@code location_id} give, function bits as they stand. */
        PciAddress location() {
            long location = property("location_id");
            long domain = property("domain");
            if (location < 0 || location > 0xffff || domain < 0 || domain > 0xffff) {
                return null;
            }
            return new PciAddress((int) domain, (int) (location >> 8), (int) ((location >> 3) & 0x1f),
                    (int) (location & 7));
        }
    }

    /**
     * What was read.
     *
     * @param present whether the topology's nodes directory exists
     * @param nodes the nodes whose properties could be read, by number
     * @param unreadable the paths that could not be read
     */
    record Topology(boolean present, List<KfdNode> nodes, List<String> unreadable) {}

    private KfdReader() {}

    /** Reads the topology below {@code root} ({@code /} on a host). */
    static Topology read(Path root) {
        Path nodesDir = root.resolve(NODES);
        List<String> unreadable = new ArrayList<>();
        if (!Files.exists(nodesDir)) {
            return new Topology(false, List.of(), List.of());
        }
        List<Path> nodes = numbered(nodesDir, unreadable);
        // Each node's files: gpu_id, properties, then its memory banks' properties.
        List<Path> files = new ArrayList<>();
        List<Integer> banks = new ArrayList<>();
        for (Path node : nodes) {
            files.add(node.resolve("gpu_id"));
            files.add(node.resolve("properties"));
            List<Path> bankDirs = numbered(node.resolve("mem_banks"), unreadable);
            for (Path bank : bankDirs) {
                files.add(bank.resolve("properties"));
            }
            banks.add(bankDirs.size());
        }
        List<String> texts = AttributeReader.read(files);
        List<KfdNode> read = new ArrayList<>();
        int at = 0;
        for (int i = 0; i < nodes.size(); i++) {
            String gpuId = texts.get(at);
            String properties = texts.get(at + 1);
            if (gpuId == null) {
                unreadable.add(files.get(at).toString());
            }
            if (properties == null) {
                unreadable.add(files.get(at + 1).toString());
            }
            Long memory = null;
            for (int bank = 0; bank < banks.get(i); bank++) {
                String text = texts.get(at + 2 + bank);
                Long size = text == null ? null : properties(text).get("size_in_bytes");
                if (size == null) {
                    unreadable.add(files.get(at + 2 + bank).toString());
                } else {
                    memory = memory == null ? size : memory + size;
                }
            }
            if (properties != null) {
                read.add(new KfdNode(id(nodes.get(i)), gpuId == null ? null : unsigned(gpuId), properties(properties),
                        memory));
            }
            at += 2 + banks.get(i);
        }
        return new Topology(true, read, unreadable);
    }

    /**
     * One link of a node, as its {@code io_links/M} or {@code p2p_links/M}
     * gives it.
     *
     * @param from the node it leaves
     * @param to the node it reaches
     * @param type its type: 2 PCIe, 11 XGMI, others by number
     * @param weight its weight; lower is closer
     * @param p2p whether it is one of {@code p2p_links}, the indirect paths
     */
    record IoLink(int from, int to, long type, long weight, boolean p2p) {}

    /**
     * The links read.
     *
     * @param links each node's links: its io_links, then its p2p_links
     * @param unreadable the paths that could not be read
     */
    record Links(Map<Integer, List<IoLink>> links, List<String> unreadable) {}

    /** Reads the io_links and p2p_links of {@code nodes} below {@code root}, each file once. */
    static Links readLinks(Path root, List<Integer> nodes) {
        List<String> unreadable = new ArrayList<>();
        List<Path> files = new ArrayList<>();
        List<int[]> owners = new ArrayList<>(); // node, and 1 for a p2p link
        for (int node : nodes) {
            for (String kind : new String[] {"io_links", "p2p_links"}) {
                Path dir = root.resolve(NODES).resolve(String.valueOf(node)).resolve(kind);
                for (Path link : numbered(dir, unreadable)) {
                    files.add(link.resolve("properties"));
                    owners.add(new int[] {node, kind.equals("p2p_links") ? 1 : 0});
                }
            }
        }
        List<String> texts = AttributeReader.read(files);
        Map<Integer, List<IoLink>> links = new HashMap<>();
        for (int node : nodes) {
            links.put(node, new ArrayList<>());
        }
        for (int i = 0; i < files.size(); i++) {
            Map<String, Long> properties = texts.get(i) == null ? Map.of() : properties(texts.get(i));
            Long to = properties.get("node_to");
            Long type = properties.get("type");
            Long weight = properties.get("weight");
            if (to == null || type == null || weight == null || to > Integer.MAX_VALUE) {
                unreadable.add(files.get(i).toString());
                continue;
            }
            links.get(owners.get(i)[0]).add(new IoLink(owners.get(i)[0], to.intValue(), type, weight,
                    owners.get(i)[1] == 1));
        }
        return new Links(links, unreadable);
    }

    /**
     * The entries of {@code dir} named by numbers (nodes, banks, links), in
     * their numbers' order; none when it is missing, and none (its path in
     * {@code unreadable}) when it cannot be listed.
     */
    private static List<Path> numbered(Path dir, List<String> unreadable) {
        List<Path> entries = new ArrayList<>();
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(dir)) {
            for (Path entry : stream) {
                if (id(entry) >= 0) {
                    entries.add(entry);
                }
            }
        } catch (NoSuchFileException e) {
            return entries;
        } catch (IOException | RuntimeException e) {
            unreadable.add(dir.toString());
        }
        entries.sort(Comparator.comparingInt(KfdReader::id));
        return entries;
    }

    /** A numbered directory's number, or -1 when its name is none. */
    private static int id(Path node) {
        String name = node.getFileName().toString();
        Integer id = name.length() > 1 && name.startsWith("0") ? null : Text.asciiInteger(name);
        return id == null || id < 0 ? -1 : id;
    }

    /** {@code name value} lines, as KFD writes them; lines of any other form are passed over. */
    static Map<String, Long> properties(String text) {
        Map<String, Long> properties = new HashMap<>();
        for (String line : text.split("\n")) {
            int blank = line.indexOf(' ');
            Long value = blank < 0 ? null : unsigned(line.substring(blank + 1).strip());
            if (value != null) {
                properties.putIfAbsent(line.substring(0, blank), value);
            }
        }
        return properties;
    }

    /** ASCII decimal digits as an unsigned 64-bit value, or null. */
    private static Long unsigned(String digits) {
        if (digits.isEmpty() || digits.length() > 20) {
            return null;
        }
        for (int i = 0; i < digits.length(); i++) {
            if (digits.charAt(i) < '0' || digits.charAt(i) > '9') {
                return null;
            }
        }
        try {
            return Long.parseUnsignedLong(digits);
        } catch (NumberFormatException e) {
            return null;
        }
    }
}
