package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.KfdNode;
import io.quelt.management.amd.internal.model.Text;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.OptionalLong;
import java.util.function.Function;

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
        String nodesDir = root.path(Paths.KFD_NODES).toString();
        List<String> unreadable = new ArrayList<>();
        // java.io: one listing, and where it gives none, one look whether the directory is there.
        String[] names = new java.io.File(nodesDir).list();
        if (names == null && !new java.io.File(nodesDir).exists()) {
            return Topology.NONE;
        }
        List<String> nodes = numberedNames(nodesDir, names, unreadable, root);
        // Each node's files by name, no path of each: the properties first, each parsed by the worker that
        // read it; then each node's gpu_id and the memory banks its properties count.
        List<String> files = new ArrayList<>();
        for (String node : nodes) {
            files.add(node + "/properties");
        }
        List<Map<String, Long>> values = new ArrayList<>(AttributeReader.readNamed(files, KEPT_PROPERTIES));
        List<String> more = new ArrayList<>();
        List<Integer> banks = new ArrayList<>();
        // What each node's properties gave to be named, named after its gpu_id as they are read.
        List<List<String>> said = new ArrayList<>();
        for (int i = 0; i < nodes.size(); i++) {
            Map<String, Long> kept = values.get(i);
            String file = files.get(i);
            List<String> issues = new ArrayList<>();
            said.add(issues);
            more.add(nodes.get(i) + "/gpu_id");
            if (kept == null || kept == CUT_SHORT) {
                // Cut short, it would pass for a node with fewer properties: it is none.
                issues.add(unread(root, Path.of(file), kept == null ? null : AttributeReader.TOO_LARGE, null));
                values.set(i, null);
                banks.add(0);
                continue;
            }
            for (String name : outOfRange(kept)) {
                issues.add(unread(root, Path.of(file), "", name + " " + Long.toUnsignedString(kept.remove(name))));
            }
            // The banks its count names, as the links are found, without a listing; else those listed.
            int before = more.size();
            Long count = kept.remove(BANKS);
            if (count != null && count >= 0 && count <= MOST_LINKS) {
                for (int bank = 0; bank < count; bank++) {
                    more.add(nodes.get(i) + "/mem_banks/" + bank + "/properties");
                }
            } else {
                for (String bank : numberedNames(nodes.get(i) + "/mem_banks", unreadable, root)) {
                    more.add(bank + "/properties");
                }
            }
            banks.add(more.size() - before);
        }
        List<String> texts = AttributeReader.readNamed(more);
        List<KfdNode> read = new ArrayList<>();
        int at = 0;
        for (int i = 0; i < nodes.size(); i++) {
            String gpuId = texts.get(at);
            Long id = gpuId == null || gpuId == AttributeReader.TOO_LARGE ? null : Text.asciiUnsigned(gpuId);
            if (gpuId == null || gpuId == AttributeReader.TOO_LARGE) {
                unreadable.add(unread(root, Path.of(more.get(at)), gpuId, null));
            } else if (id != null && (id < 0 || id > U32)) {
                unreadable.add(unread(root, Path.of(more.get(at)), gpuId, "gpu_id " + Long.toUnsignedString(id)));
                id = null;
            }
            unreadable.addAll(said.get(i));
            Long memory = null;
            boolean wrapped = false;
            for (int bank = 1; bank <= banks.get(i); bank++) {
                String text = texts.get(at + bank);
                Long size = text == null || text == AttributeReader.TOO_LARGE ? null
                        : properties(text, SIZE).get("size_in_bytes");
                if (size == null || size < 0) {
                    unreadable.add(unread(root, Path.of(more.get(at + bank)), text,
                            size == null ? null : "size_in_bytes " + Long.toUnsignedString(size)));
                } else if (memory != null && memory > Long.MAX_VALUE - size) {
                    wrapped = true;
                } else {
                    memory = memory == null ? size : memory + size;
                }
            }
            at += 1 + banks.get(i);
            if (wrapped) {
                unreadable.add(root.shown(Path.of(nodes.get(i) + "/mem_banks")) + " (sizes that sum past 2^63 bytes)");
                memory = null;
            }
            if (values.get(i) != null) {
                String name = nodes.get(i).substring(nodes.get(i).lastIndexOf('/') + 1);
                read.add(new KfdNode(id(name), id == null ? OptionalLong.empty() : OptionalLong.of(id),
                        values.get(i), memory == null ? OptionalLong.empty() : OptionalLong.of(memory)));
            }
        }
        return new Topology(true, read, unreadable);
    }

    /**
     * Reads the io_links of {@code nodes} of the host below {@code root},
     * then the p2p_links (the indirect paths) of those whose io_links leave
     * some of the others unreached: a p2p link to a node an io_link reaches
     * changes nothing. Each file once; a node's links are named by their
     * count in its properties where it gives one.
     */
    public static Links readLinks(HostRoot root, List<KfdNode> nodes) {
        List<String> unreadable = new ArrayList<>();
        Map<Integer, List<IoLink>> links = new HashMap<>();
        for (KfdNode node : nodes) {
            links.put(node.id(), new ArrayList<>());
        }
        readLinks(root, nodes, false, links, unreadable);
        List<KfdNode> unreached = new ArrayList<>();
        for (KfdNode node : nodes) {
            java.util.Set<Integer> reached = new java.util.HashSet<>();
            for (IoLink link : links.get(node.id())) {
                reached.add(link.to());
            }
            for (KfdNode other : nodes) {
                if (other.id() != node.id() && !reached.contains(other.id())) {
                    unreached.add(node);
                    break;
                }
            }
        }
        readLinks(root, unreached, true, links, unreadable);
        return new Links(links, unreadable);
    }

    /** The links of one kind of each of {@code nodes}, added to theirs in {@code links}. */
    private static void readLinks(HostRoot root, List<KfdNode> nodes, boolean p2p, Map<Integer, List<IoLink>> links,
            List<String> unreadable) {
        String kind = p2p ? "p2p_links" : "io_links";
        // By name: a node of a partitioned host has tens of links, a host thousands.
        List<String> files = new ArrayList<>();
        List<Integer> owners = new ArrayList<>();
        Path nodesDir = root.path(Paths.KFD_NODES);
        for (KfdNode node : nodes) {
            Path dir = nodesDir.resolve(String.valueOf(node.id())).resolve(kind);
            OptionalLong count = node.property(kind + "_count");
            if (count.isPresent() && count.getAsLong() <= MOST_LINKS) {
                // One name each, not a listing: DIR/M/properties for M below the count.
                String base = dir.toString() + "/";
                for (int i = 0; i < count.getAsLong(); i++) {
                    files.add(base + i + "/properties");
                    owners.add(node.id());
                }
                continue;
            }
            for (Path link : numbered(dir, unreadable, root)) {
                files.add(link.resolve("properties").toString());
                owners.add(node.id());
            }
        }
        // Each parsed by the worker that read it: a host has thousands.
        List<long[]> read = AttributeReader.readNamed(files, LINK);
        for (int i = 0; i < files.size(); i++) {
            long[] fields = read.get(i);
            if (fields == null || fields.length == 0 || fields[0] > Integer.MAX_VALUE || fields[1] > U32
                    || fields[2] > U32) {
                // A number past its type's range (or past 2^63, which reads as none) would wrap into another.
                unreadable.add(unread(root, Path.of(files.get(i)), fields == LINK_CUT_SHORT
                        ? AttributeReader.TOO_LARGE : null, fields == null || fields.length == 0 ? null
                        : "node_to, type or weight"));
                continue;
            }
            int from = owners.get(i);
            links.get(from).add(new IoLink(from, (int) fields[0], fields[1], fields[2], p2p));
        }
    }

    private static final long U32 = 0xffffffffL;

    /**
     * The largest value of each property this reads, as the kernel's types
     * hold them: past it, a number read as it stands would wrap into another.
     */
    private static final String[] MOST_NAMES = {"cpu_cores_count", "domain", "drm_render_minor", "io_links_count",
        "location_id", "num_xcc", "p2p_links_count", "simd_count"};
    /** Each of {@link #MOST_NAMES}' largest value, in their (name) order. */
    private static final long[] MOST = {U32, U32, (1L << 20) - 1, U32, U32, U32, U32, U32};
    /**
     * The properties a node is judged by (those with a range, and its hive)
     * and its banks' count; the others are not kept.
     */
    private static final Kept KEPT = kept();

    private static Kept kept() {
        List<String> names = new ArrayList<>(List.of(MOST_NAMES));
        names.add("hive_id");
        names.add(BANKS);
        return Kept.of(names.toArray(new String[0]));
    }

    /** A node's properties cut short: too long to be read whole. Compare by identity. */
    private static final Map<String, Long> CUT_SHORT = java.util.Collections.unmodifiableMap(new HashMap<>());

    /** A node's properties as the worker that read them parses them: those it is judged by. */
    private static final Function<String, Map<String, Long>> KEPT_PROPERTIES = new Function<>() {
        @Override
        public Map<String, Long> apply(String text) {
            return text == AttributeReader.TOO_LARGE ? CUT_SHORT : properties(text, KEPT);
        }
    };

    /** How many memory banks a node has, which names their directories; not kept past the read. */
    private static final String BANKS = "mem_banks_count";

    /** The properties of {@code values} out of their range, in name order: mostly none, and no list made. */
    private static List<String> outOfRange(Map<String, Long> values) {
        List<String> out = List.of();
        for (int i = 0; i < MOST_NAMES.length; i++) {
            Long value = values.get(MOST_NAMES[i]);
            if (value != null && (value < 0 || value > MOST[i])) {
                if (out.isEmpty()) {
                    out = new ArrayList<>();
                }
                out.add(MOST_NAMES[i]);
            }
        }
        return out;
    }

    /** How a file that gave no answer is named in the findings: its path, and why where it read. */
    private static String unread(HostRoot root, Path file, String text, String outOfRange) {
        String shown = root.shown(file);
        if (text == AttributeReader.TOO_LARGE) {
            return shown + " (longer than " + AttributeReader.MOST_BYTES + " bytes)";
        }
        return outOfRange != null ? shown + " (" + outOfRange + " is out of range)" : shown;
    }

    /** The most links of a kind a node's count is taken for; past it, the directory is listed. */
    private static final long MOST_LINKS = 1 << 16;

    /**
     * A link's {@code node_to}, {@code type} and {@code weight}, the first of
     * each as {@link #properties} reads them; null when one is missing.
     */
    static long[] linkFields(String text) {
        long[] fields = {-1, -1, -1};
        int start = 0;
        while (start < text.length()) {
            int end = text.indexOf('\n', start);
            end = end < 0 ? text.length() : end;
            for (int f = 0; f < LINK_FIELDS.length; f++) {
                String name = LINK_FIELDS[f];
                int blank = start + name.length();
                if (fields[f] < 0 && blank < end && text.charAt(blank) == ' '
                        && text.regionMatches(start, name, 0, name.length())) {
                    fields[f] = unsigned(text, blank + 1, end);
                    break;
                }
            }
            start = end + 1;
        }
        return fields[0] < 0 || fields[1] < 0 || fields[2] < 0 ? null : fields;
    }

    private static final String[] LINK_FIELDS = {"node_to", "type", "weight"};

    /** A link's fields cut short, and a link without them: compare by identity. */
    private static final long[] LINK_CUT_SHORT = new long[0];
    private static final long[] NO_LINK_FIELDS = new long[0];

    /** A link's fields as the worker that read it parses them. */
    private static final Function<String, long[]> LINK = new Function<>() {
        @Override
        public long[] apply(String text) {
            if (text == AttributeReader.TOO_LARGE) {
                return LINK_CUT_SHORT;
            }
            long[] fields = linkFields(text);
            return fields == null ? NO_LINK_FIELDS : fields;
        }
    };

    /**
     * The unsigned number {@code text} holds from {@code from} to {@code to},
     * blanks around it aside; -1 when it holds none. Thousands of links are
     * read each time: no string is made of one that is plainly short.
     */
    private static long unsigned(String text, int from, int to) {
        while (from < to && Character.isWhitespace(text.charAt(from))) {
            from++;
        }
        while (to > from && Character.isWhitespace(text.charAt(to - 1))) {
            to--;
        }
        if (to - from > 18) {
            Long value = Text.asciiUnsigned(text.substring(from, to));
            // Past 2^63 a long reads negative, as none: it is out of every range here instead.
            return value == null ? -1 : value < 0 ? Long.MAX_VALUE : value;
        }
        if (from == to) {
            return -1;
        }
        long value = 0;
        for (int i = from; i < to; i++) {
            char c = text.charAt(i);
            if (c < '0' || c > '9') {
                return -1;
            }
            value = value * 10 + (c - '0');
        }
        return value;
    }

    /**
     * The entries of {@code dir} named by numbers (nodes, banks, links), in
     * their numbers' order; none when it is missing, and none (its path in
     * {@code unreadable}) when it cannot be listed.
     */
    public static List<Path> numbered(Path dir, List<String> unreadable, HostRoot root) {
        List<Path> entries = new ArrayList<>();
        for (String name : numberedNames(dir.toString(), unreadable, root)) {
            entries.add(Path.of(name));
        }
        return entries;
    }

    /**
     * As {@link #numbered}, the entries' absolute names: where a reader
     * makes hundreds, it makes no path of each.
     */
    private static List<String> numberedNames(String dir, List<String> unreadable, HostRoot root) {
        // java.io: a plain list of names. A name that does not decode is no number either.
        return numberedNames(dir, new java.io.File(dir).list(), unreadable, root);
    }

    /** As {@link #numberedNames(String, List, HostRoot)}, of {@code dir}'s names as listed (null: none). */
    private static List<String> numberedNames(String dir, String[] names, List<String> unreadable, HostRoot root) {
        List<String> entries = new ArrayList<>();
        if (names == null) {
            if (Files.exists(Path.of(dir))) {
                unreadable.add(root.shown(Path.of(dir))); // there, but no directory this process can list
            }
            return entries;
        }
        // Each number with its name's place, sorted as one primitive: no comparator, each name parsed once.
        long[] order = new long[names.length];
        int count = 0;
        for (int i = 0; i < names.length; i++) {
            int id = id(names[i]);
            if (id >= 0) {
                order[count++] = ((long) id << 32) | i;
            }
        }
        Arrays.sort(order, 0, count);
        String base = dir.endsWith("/") ? dir : dir + "/";
        for (int i = 0; i < count; i++) {
            entries.add(base + names[(int) order[i]]);
        }
        return entries;
    }

    /** A numbered directory's number, or -1 when its name is none. */
    private static int id(String name) {
        Integer id = name.length() > 1 && name.startsWith("0") ? null : Text.asciiInteger(name);
        return id == null || id < 0 ? -1 : id;
    }

    /** {@code name value} lines, as KFD writes them; lines of any other form are passed over. */
    public static Map<String, Long> properties(String text) {
        return properties(text, null);
    }

    /** A memory bank's one property read. */
    private static final Kept SIZE = Kept.of("size_in_bytes");

    /**
     * As {@link #properties(String)}, of the names {@code kept} alone (null:
     * all): a node has some 40, of which it is judged by a few.
     */
    static Map<String, Long> properties(String text, Kept kept) {
        Map<String, Long> properties = new HashMap<>();
        int length = text.length();
        for (int start = 0; start < length;) {
            int end = text.indexOf('\n', start);
            if (end < 0) {
                end = length;
            }
            int blank = text.indexOf(' ', start);
            if (blank >= 0 && blank < end && (kept == null || kept.has(text, start, blank))) {
                Long value = value(text, blank + 1, end);
                if (value != null) {
                    properties.putIfAbsent(text.substring(start, blank), value);
                }
            }
            start = end + 1;
        }
        return properties;
    }

    /**
     * The names a read keeps, and a mask of their lengths: most lines name
     * none of them, and are passed over by their name's length alone.
     */
    private record Kept(String[] names, long lengths) {
        static Kept of(String... names) {
            long lengths = 0;
            for (String name : names) {
                lengths |= 1L << Math.min(name.length(), 63);
            }
            return new Kept(names, lengths);
        }

        /** Whether the name from {@code from} to {@code to} of {@code text} is one of them. */
        boolean has(String text, int from, int to) {
            if ((lengths & 1L << Math.min(to - from, 63)) == 0) {
                return false;
            }
            for (String name : names) {
                if (name.length() == to - from && text.startsWith(name, from)) {
                    return true;
                }
            }
            return false;
        }
    }

    /**
     * The unsigned value of {@code text} from {@code from} to {@code to},
     * blanks around it stripped, or null: at the cost of no string where it
     * is a short run of ASCII digits, as KFD writes them all.
     */
    private static Long value(String text, int from, int to) {
        int first = from;
        int last = to;
        while (first < last && (text.charAt(first) == ' ' || text.charAt(first) == '\t')) {
            first++;
        }
        while (last > first && (text.charAt(last - 1) == ' ' || text.charAt(last - 1) == '\t'
                || text.charAt(last - 1) == '\r')) {
            last--;
        }
        if (first == last || last - first > 18) {
            return Text.asciiUnsigned(text.substring(from, to).strip());
        }
        long value = 0;
        for (int i = first; i < last; i++) {
            char c = text.charAt(i);
            if (c < '0' || c > '9') {
                return Text.asciiUnsigned(text.substring(from, to).strip());
            }
            value = value * 10 + (c - '0');
        }
        return value;
    }
}
