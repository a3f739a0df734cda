package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.model.Text;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.TreeMap;
import java.util.TreeSet;

/**
 * The host's CPUs as a scheduler numbers them: each socket, each core of a
 * socket, and the CPUs of each NUMA node, from {@code /sys/devices/system}.
 * Slurm numbers cores logically, as hwloc does: sockets in the order of
 * their first CPU, then each socket's cores in the order of their first
 * CPU, so core 0 is the first core of the first socket whatever the CPUs'
 * numbers.
 *
 * @param sockets each socket's CPUs, in Slurm's order
 * @param coreIndex each CPU's logical core index
 * @param nodes each NUMA node's CPUs, by node
 * @param unread what could not be read, or empty when the topology is whole
 */
public record CpuTopology(List<TreeSet<Integer>> sockets, Map<Integer, Integer> coreIndex,
        Map<Integer, TreeSet<Integer>> nodes, Optional<String> unread) {
    /** Cores by their first CPU, and sockets by their first core's: classes, not lambdas. */
    private static final Comparator<TreeSet<Integer>> BY_FIRST = new Comparator<>() {
        @Override
        public int compare(TreeSet<Integer> a, TreeSet<Integer> b) {
            return a.first().compareTo(b.first());
        }
    };
    private static final Comparator<List<TreeSet<Integer>>> BY_FIRST_CORE = new Comparator<>() {
        @Override
        public int compare(List<TreeSet<Integer>> a, List<TreeSet<Integer>> b) {
            return BY_FIRST.compare(a.get(0), b.get(0));
        }
    };

    /**
     * A directory standing for {@code /} to read the CPU topology below
     * instead of the host's: a test's own, so that what the probe prints
     * does not hang on the machine it runs on.
     */
    public static final String ROOT_PROPERTY = "io.quelt.management.amd.cpuTopology";
    private static final String SYSTEM = "/sys/devices/system/";
    /** More NUMA nodes than Linux numbers (its limit is 1024): a list naming more is not read. */
    private static final int MOST = 8192;

    /** The topology of this host, or of the directory {@link #ROOT_PROPERTY} names. */
    public static CpuTopology read() {
        String given = System.getProperty(ROOT_PROPERTY);
        return read(given != null ? new HostRoot(Path.of(given)) : HostRoot.SYSTEM);
    }

    /** The topology below {@code root}. */
    public static CpuTopology read(HostRoot root) {
        List<String> lists = AttributeReader.read(List.of(root.path(SYSTEM + "cpu/online"),
                root.path(SYSTEM + "node/online")));
        List<Integer> cpus = list(lists.get(0));
        List<Integer> nodeIds = list(lists.get(1));
        if (cpus == null) {
            return unread(SYSTEM + "cpu/online");
        }
        if (nodeIds == null) {
            return unread(SYSTEM + "node/online");
        }
        List<Path> files = new ArrayList<>();
        for (int cpu : cpus) {
            files.add(root.path(SYSTEM + "cpu/cpu" + cpu + "/topology/physical_package_id"));
            files.add(root.path(SYSTEM + "cpu/cpu" + cpu + "/topology/core_id"));
        }
        for (int node : nodeIds) {
            files.add(root.path(SYSTEM + "node/node" + node + "/cpulist"));
        }
        List<String> read = AttributeReader.read(files);
        // Each core is a socket's (package, core_id): core IDs repeat from one socket to the next.
        Map<Integer, Map<Integer, TreeSet<Integer>>> packages = new TreeMap<>();
        for (int i = 0; i < cpus.size(); i++) {
            Integer socket = number(read.get(2 * i));
            Integer core = number(read.get(2 * i + 1));
            if (socket == null || core == null) {
                return unread(SYSTEM + "cpu/cpu" + cpus.get(i) + "/topology");
            }
            // Loops, not lambdas: the first lambda costs a fresh JVM milliseconds.
            Map<Integer, TreeSet<Integer>> cores = packages.get(socket);
            if (cores == null) {
                cores = new TreeMap<>();
                packages.put(socket, cores);
            }
            if (!cores.containsKey(core)) {
                cores.put(core, new TreeSet<>());
            }
            cores.get(core).add(cpus.get(i));
        }
        Map<Integer, TreeSet<Integer>> nodes = new TreeMap<>();
        for (int i = 0; i < nodeIds.size(); i++) {
            List<Integer> list = list(read.get(2 * cpus.size() + i));
            if (list == null) {
                return unread(SYSTEM + "node/node" + nodeIds.get(i) + "/cpulist");
            }
            nodes.put(nodeIds.get(i), new TreeSet<>(list));
        }
        List<List<TreeSet<Integer>>> bySocket = new ArrayList<>();
        for (Map<Integer, TreeSet<Integer>> socket : packages.values()) {
            List<TreeSet<Integer>> cores = new ArrayList<>(socket.values());
            cores.sort(BY_FIRST);
            bySocket.add(cores);
        }
        bySocket.sort(BY_FIRST_CORE);
        List<TreeSet<Integer>> sockets = new ArrayList<>();
        Map<Integer, Integer> index = new TreeMap<>();
        int next = 0;
        for (List<TreeSet<Integer>> cores : bySocket) {
            TreeSet<Integer> all = new TreeSet<>();
            for (TreeSet<Integer> core : cores) {
                for (int cpu : core) {
                    index.put(cpu, next);
                }
                all.addAll(core);
                next++;
            }
            sockets.add(all);
        }
        return new CpuTopology(sockets, index, nodes, Optional.empty());
    }

    private static CpuTopology unread(String what) {
        return new CpuTopology(List.of(), Map.of(), Map.of(), Optional.of(what));
    }

    /**
     * The logical cores Slurm binds to {@code node}'s CPUs, as a list of
     * ranges ({@code 0-23,48-71}): only where the node's CPUs are whole
     * sockets, since Slurm places GRES by socket (24.11 drains a node whose
     * cores split one); otherwise why not.
     */
    public Cores cores(int node) {
        if (unread.isPresent()) {
            return new Cores(null, unread.get() + " cannot be read");
        }
        TreeSet<Integer> cpus = nodes.get(node);
        if (cpus == null) {
            return new Cores(null, "this host has no NUMA node " + node);
        }
        if (cpus.isEmpty()) {
            return new Cores(null, "NUMA node " + node + " has no CPUs");
        }
        TreeSet<Integer> covered = new TreeSet<>();
        for (int s = 0; s < sockets.size(); s++) {
            TreeSet<Integer> socket = sockets.get(s);
            boolean some = false;
            boolean every = true;
            for (int cpu : socket) {
                boolean in = cpus.contains(cpu);
                some |= in;
                every &= in;
            }
            if (some && !every) {
                return new Cores(null, "NUMA node " + node + " (CPUs " + ranges(cpus) + ") holds part of socket " + s
                        + " (CPUs " + ranges(socket) + ")");
            }
            if (every) {
                covered.addAll(socket);
            }
        }
        if (!covered.equals(cpus)) {
            return new Cores(null, "NUMA node " + node + " has CPUs that are not online");
        }
        TreeSet<Integer> logical = new TreeSet<>();
        for (int cpu : cpus) {
            logical.add(coreIndex.get(cpu));
        }
        return new Cores(ranges(logical), null);
    }

    /**
     * The cores of a NUMA node, or why none are given.
     *
     * @param list the logical cores as ranges, or null
     * @param why why there are none, or null
     */
    public record Cores(String list, String why) {}

    /** {@code 0-3,8}: the numbers as ranges, in order. */
    static String ranges(TreeSet<Integer> numbers) {
        StringBuilder text = new StringBuilder();
        Integer start = null;
        Integer last = null;
        for (int n : numbers) {
            if (last != null && n == last + 1) {
                last = n;
                continue;
            }
            if (start != null) {
                text.append(text.length() > 0 ? "," : "").append(start).append(last > start ? "-" + last : "");
            }
            start = n;
            last = n;
        }
        if (start != null) {
            text.append(text.length() > 0 ? "," : "").append(start).append(last > start ? "-" + last : "");
        }
        return text.toString();
    }

    /** The kernel's list ({@code 0-3,8-11}, empty for none), or null when it is none. */
    static List<Integer> list(String text) {
        if (text == null || text == AttributeReader.TOO_LARGE) {
            return null;
        }
        List<Integer> numbers = new ArrayList<>();
        if (text.isEmpty()) {
            return numbers;
        }
        for (String part : text.split(",", -1)) {
            int dash = part.indexOf('-');
            Integer from = number(dash < 0 ? part : part.substring(0, dash));
            Integer to = dash < 0 ? from : number(part.substring(dash + 1));
            if (from == null || to == null || to < from || numbers.size() + (to - from) >= MOST) {
                return null;
            }
            for (int n = from; n <= to; n++) {
                numbers.add(n);
            }
        }
        return numbers;
    }

    private static Integer number(String text) {
        Long n = Text.asciiUnsigned(text);
        return n != null && n <= Integer.MAX_VALUE ? (int) n.longValue() : null;
    }
}
