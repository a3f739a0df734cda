package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Text;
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
import java.util.OptionalLong;

/**
 * Reads the KFD topology, {@code /sys/class/kfd/kfd/topology/nodes/N}: a
 * node for each CPU (NUMA) node, then one for each compute device, each
 * file once. Facts only; a file that cannot be read is named, never thrown
 * for (inside a container, the nodes of devices it was not given give
 * {@code EPERM}).
 */
public final class KfdReader {
    /**
     * What was read.
     *
     * @param present whether the topology's nodes directory exists
     * @param nodes the nodes whose properties could be read, by number
     * @param unreadable the paths that could not be read, as the host names them
     */
    public record Topology(boolean present, List<KfdNode> nodes, List<String> unreadable) {
        /** No topology at all. */
        public static final Topology NONE = new Topology(false, List.of(), List.of());
    }

    /**
     * The links read.
     *
     * @param links each node's links: its io_links, then its p2p_links
     * @param unreadable the paths that could not be read
     */
    public record Links(Map<Integer, List<IoLink>> links, List<String> unreadable) {}

    private KfdReader() {}

    /** Reads the topology of the host below {@code root}. */
    public static Topology read(HostRoot root) {
        Path nodesDir = root.path(Paths.KFD_NODES);
        List<String> unreadable = new ArrayList<>();
        if (!Files.exists(nodesDir)) {
            return Topology.NONE;
        }
        List<Path> nodes = numbered(nodesDir, unreadable, root);
        // Each node's files: gpu_id, properties, then its memory banks' properties.
        List<Path> files = new ArrayList<>();
        List<Integer> banks = new ArrayList<>();
        for (Path node : nodes) {
            files.add(node.resolve("gpu_id"));
            files.add(node.resolve("properties"));
            List<Path> bankDirs = numbered(node.resolve("mem_banks"), unreadable, root);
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
                unreadable.add(root.shown(files.get(at)));
            }
            if (properties == null) {
                unreadable.add(root.shown(files.get(at + 1)));
            }
            Long memory = null;
            for (int bank = 0; bank < banks.get(i); bank++) {
                String text = texts.get(at + 2 + bank);
                Long size = text == null ? null : properties(text).get("size_in_bytes");
                if (size == null) {
                    unreadable.add(root.shown(files.get(at + 2 + bank)));
                } else {
                    memory = memory == null ? size : memory + size;
                }
            }
            if (properties != null) {
                Long id = gpuId == null ? null : Text.asciiUnsigned(gpuId);
                read.add(new KfdNode(id(nodes.get(i)), id == null ? OptionalLong.empty() : OptionalLong.of(id),
                        properties(properties), memory == null ? OptionalLong.empty() : OptionalLong.of(memory)));
            }
            at += 2 + banks.get(i);
        }
        return new Topology(true, read, unreadable);
    }

    /** Reads the io_links and p2p_links of {@code nodes} of the host below {@code root}, each file once. */
    public static Links readLinks(HostRoot root, List<Integer> nodes) {
        List<String> unreadable = new ArrayList<>();
        List<Path> files = new ArrayList<>();
        List<int[]> owners = new ArrayList<>(); // node, and 1 for a p2p link
        Path nodesDir = root.path(Paths.KFD_NODES);
        for (int node : nodes) {
            for (String kind : new String[] {"io_links", "p2p_links"}) {
                Path dir = nodesDir.resolve(String.valueOf(node)).resolve(kind);
                for (Path link : numbered(dir, unreadable, root)) {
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
                unreadable.add(root.shown(files.get(i)));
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
    public static List<Path> numbered(Path dir, List<String> unreadable, HostRoot root) {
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
            unreadable.add(root.shown(dir));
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
    public static Map<String, Long> properties(String text) {
        Map<String, Long> properties = new HashMap<>();
        for (String line : text.split("\n")) {
            int blank = line.indexOf(' ');
            Long value = blank < 0 ? null : Text.asciiUnsigned(line.substring(blank + 1).strip());
            if (value != null) {
                properties.putIfAbsent(line.substring(0, blank), value);
            }
        }
        return properties;
    }
}
