package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.PartitionDevice;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.model.Text;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.EnumMap;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Function;

/**
 * Reads the partition devices of partition-capable GPUs: the platform
 * devices {@code /sys/devices/platform/amdgpu_xcp_K} (or
 * {@code amdgpu_xcp.K} on kernels from before mid-2024), which hold
 * partitions 1 to 7. They have no link to their GPU: the KFD topology ties
 * them to it. Facts only; the join says what they mean.
 */
public final class PartitionReader {
    /**
     * What was read.
     *
     * @param devices the partition devices, by K
     * @param unreadable the paths that could not be read (listed or read), as the host names them
     */
    public record Partitions(List<PartitionDevice> devices, List<String> unreadable) {}

    /** Partition devices' names in the order of K. */
    private static final Comparator<String> BY_NUMBER = new Comparator<>() {
        @Override
        public int compare(String a, String b) {
            return Integer.compare(number(a), number(b));
        }
    };

    private PartitionReader() {}

    /** K of a partition device's name, or -1 when the name is none. */
    public static int number(String name) {
        String prefix = "amdgpu_xcp";
        if (!name.startsWith(prefix) || name.length() < prefix.length() + 2) {
            return -1;
        }
        char separator = name.charAt(prefix.length());
        String digits = name.substring(prefix.length() + 1);
        Integer value = Text.asciiInteger(digits);
        if ((separator != '_' && separator != '.') || value == null || value < 0
                || (digits.length() > 1 && digits.startsWith("0"))) {
            return -1;
        }
        return value;
    }

    /** Reads the partition devices of the host below {@code root}. */
    public static Partitions read(HostRoot root) {
        List<String> unreadable = new ArrayList<>();
        Path platform = root.path(Paths.PLATFORM);
        // java.io: a plain list of names; a partition device's is ASCII, and one that does not decode is none.
        // By name from here on, no path of each: the names are strings already.
        String[] names = platform.toFile().list();
        if (names == null) {
            return new Partitions(List.of(), Files.exists(platform) ? List.of(root.shown(platform)) : List.of());
        }
        List<String> found = new ArrayList<>();
        for (String name : names) {
            if (number(name) >= 0) {
                found.add(name);
            }
        }
        found.sort(BY_NUMBER);
        String base = platform + "/";
        List<Map<Role, String>> entries = new ArrayList<>();
        List<String> devFiles = new ArrayList<>();
        for (String name : found) {
            String drm = base + name + "/drm";
            Map<Role, String> first = firstEntries(drm, unreadable, root);
            entries.add(first);
            for (Role role : Role.values()) {
                String entry = first.get(role);
                devFiles.add(entry == null ? null : drm + "/" + entry + "/dev");
            }
        }
        List<String> texts = AttributeReader.readNamed(devFiles);
        List<PartitionDevice> devices = new ArrayList<>();
        int roles = Role.values().length;
        for (int i = 0; i < found.size(); i++) {
            String name = found.get(i);
            Map<Role, DevNumber> kernels = new EnumMap<>(Role.class);
            for (Role role : Role.values()) {
                String text = texts.get(roles * i + role.ordinal());
                if (text == AttributeReader.TOO_LARGE) {
                    unreadable.add(root.shown(Path.of(devFiles.get(roles * i + role.ordinal()))) + " (longer than "
                            + AttributeReader.MOST_BYTES + " bytes)");
                    text = null;
                }
                DevNumber number = text == null ? null : DevNumber.ofSysfs(text);
                if (number != null) {
                    kernels.put(role, number);
                }
            }
            devices.add(new PartitionDevice(name, number(name), entries.get(i), kernels));
        }
        return new Partitions(devices, unreadable);
    }

    /**
     * The nodes under the host's /dev/dri of {@code partitions}' entries,
     * each stat'ed once now, by name; a name not among them is stat'ed
     * when asked for.
     */
    public static Function<String, Node> nodes(HostRoot root, Partitions partitions) {
        Path dri = root.path(Paths.DRI);
        List<String> names = new ArrayList<>();
        List<Path> paths = new ArrayList<>();
        Map<String, Node> read = new HashMap<>();
        for (PartitionDevice device : partitions.devices()) {
            for (String entry : device.entries().values()) {
                if (read.putIfAbsent(entry, UNSEEN) == null) {
                    names.add(entry);
                    paths.add(dri.resolve(entry));
                }
            }
        }
        // A batch, as files are read: side by side on the cores, and each within the bound.
        List<Node> stats = AttributeReader.each(paths, new Status(root));
        for (int i = 0; i < names.size(); i++) {
            Node node = stats.get(i);
            read.put(names.get(i), node != null ? node : new Node(root.shown(paths.get(i)), new Node.Unreadable()));
        }
        Function<String, Node> more = DriverReader.driNodes(root);
        return new Function<>() {
            @Override
            public Node apply(String name) {
                Node node = read.get(name);
                return node != null ? node : more.apply(name);
            }
        };
    }

    /** What a name's node is until it is stat'ed. */
    private static final Node UNSEEN = new Node("", new Node.Unreadable());

    /** A node's status, as {@link DriverReader#stat} reads it. */
    private static final class Status implements Function<Path, Node> {
        private final HostRoot root;

        Status(HostRoot root) {
            this.root = root;
        }

        @Override
        public Node apply(Path node) {
            return DriverReader.stat(node, root);
        }
    }

    /** The first entry of each role in {@code drm}, in byte order; none of a role it has none of. */
    private static Map<Role, String> firstEntries(String drm, List<String> unreadable, HostRoot root) {
        Map<Role, String> first = new EnumMap<>(Role.class);
        // java.io: a plain list of names, no path of each; a DRM node's name is ASCII.
        String[] names = new java.io.File(drm).list();
        if (names == null) {
            Path dir = Path.of(drm);
            if (Files.exists(dir)) {
                unreadable.add(root.shown(dir));
            }
            return first; // else no DRM nodes: the kernel ran out of minors
        }
        for (String name : names) {
            for (Role role : Role.values()) {
                String seen = first.get(role);
                if (role.names(name) && (seen == null || name.compareTo(seen) < 0)) {
                    first.put(role, name);
                }
            }
        }
        return first;
    }
}
