package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.Set;

/**
 * Device rules for a launcher that hands GPUs to a container: cgroup v1
 * {@code devices.allow} lines, and the {@code linux.devices} and
 * {@code linux.resources.devices} entries of an OCI runtime's
 * {@code config.json} (runc, crun).
 *
 * <p>The devices are {@code /dev/kfd} and the card and render nodes of the
 * GPUs that have an entry in {@code queryAvailableDevices(n)}: only
 * character devices whose status can be read, so a node that is missing or
 * is something else gives no rule, and of GPUs whose nodes are both DRM
 * devices (major 226), so that a planted node of other numbers cannot
 * grant another device (the {@link HostDiagnosis} says why).
 * Access is {@code rw}: a process opens the nodes for reading and writing
 * (ioctls need no more), and never needs {@code m}, which would let it make
 * new nodes of those numbers.
 */
public final class DeviceRules {
    private DeviceRules() {}

    /** What a GPU's work is allowed to do with each device. */
    public static final String ACCESS = "rw";

    /**
     * One device node a rule names.
     *
     * @param path the node's path, where a container gets it too
     * @param number its device number
     * @param fileMode its permission bits
     * @param uid its owner's user id
     * @param gid its group's id
     * @param hostPath the real path of the node on the host when {@code path}
     *     is a symbolic link to it, else null
     */
    public record Device(String path, DeviceNumber number, int fileMode, long uid, long gid, String hostPath) {
        /**
         * A device; only {@code hostPath} may be null.
         *
         * @param path the node's path
         * @param number its device number
         * @param fileMode its permission bits
         * @param uid its owner's user id
         * @param gid its group's id
         * @param hostPath its real path when {@code path} is a link, or null
         */
        public Device {
            Objects.requireNonNull(path, "path");
            Objects.requireNonNull(number, "number");
        }

        static Device of(HostDiagnosis.Node node) {
            return new Device(node.path(), node.number(), node.fileMode(), node.ownerUid(), node.ownerGid(),
                    node.hostPath());
        }
    }

    /** The CDI kind of AMD's own container documentation. */
    public static final String CDI_KIND = "amd.com/gpu";
    /** The CDI version written: the newest that podman 4.3 (Debian 12) reads. */
    public static final String CDI_VERSION = "0.5.0";

    /**
     * {@code devices.allow} lines from the typed lists alone: one
     * {@code c MAJOR:MINOR rw} for {@code /dev/kfd} and one for each card and
     * render node, in list order. A GPU whose card or render number is no
     * DRM device's (major 226) is left out: its rules would grant another
     * device, and {@link HostDiagnosis} says which.
     *
     * @param kfd the device number of {@code /dev/kfd}, or empty
     * @param gpus the GPUs' entries, as {@link GpuDevices#parseAvailableList} reads them
     * @return the lines, without line feeds
     */
    public static List<String> cgroupLines(Optional<DeviceNumber> kfd, List<GpuDevices> gpus) {
        List<DeviceNumber> numbers = new ArrayList<>();
        kfd.ifPresent(numbers::add);
        for (GpuDevices gpu : gpus) {
            if (gpu.card().major() == HostReader.DRM_MAJOR && gpu.render().major() == HostReader.DRM_MAJOR) {
                numbers.add(gpu.card());
                numbers.add(gpu.render());
            }
        }
        List<String> lines = new ArrayList<>();
        for (DeviceNumber number : numbers) {
            lines.add("c " + number + " " + ACCESS);
        }
        return lines;
    }

    /**
     * The devices for {@code /dev/kfd} and the GPUs that have an entry in
     * {@code queryAvailableDevices(requestedGPUs)}, less those whose nodes
     * are not both DRM devices, with their nodes' paths and owners.
     *
     * @param diagnosis the host as read, its list paired with its GPUs
     * @param requestedGPUs how many GPUs, as the natives read it (negative: all)
     * @return the devices, {@code /dev/kfd} first
     * @throws IllegalStateException when the host changed while it was read,
     *     so that no entry can be tied to a node
     */
    public static List<Device> devices(HostDiagnosis diagnosis, int requestedGPUs) {
        return devices(diagnosis, new GpuSelection.First(requestedGPUs));
    }

    /**
     * The devices for {@code /dev/kfd} and the GPUs {@code selection} names
     * that have an entry in the natives' list, less those whose nodes are not
     * both DRM devices, with their nodes' paths and owners, in the natives'
     * order. A chosen GPU without an entry gets none; the diagnosis's
     * problems say why.
     *
     * @param diagnosis the host as read, its list paired with its GPUs
     * @param selection the GPUs
     * @return the devices, {@code /dev/kfd} first
     * @throws IllegalStateException when the host changed while it was read,
     *     so that no entry can be tied to a node
     * @throws IllegalArgumentException when the selection names a GPU the
     *     host does not have
     */
    public static List<Device> devices(HostDiagnosis diagnosis, GpuSelection selection) {
        List<HostDiagnosis.Gpu> gpus = selection.select(diagnosis);
        if (!diagnosis.paired()) {
            throw new IllegalStateException("the host changed while it was read; no rule is safe to make");
        }
        List<Device> devices = new ArrayList<>();
        if (diagnosis.kfdGrantable()) {
            devices.add(Device.of(diagnosis.kfd()));
        }
        for (HostDiagnosis.Gpu gpu : gpus) {
            if (diagnosis.grantable(gpu)) {
                devices.add(Device.of(gpu.card()));
                devices.add(Device.of(gpu.render()));
            }
        }
        return devices;
    }

    /**
     * The devices for {@code /dev/kfd} and the compute devices
     * {@code selection} names that may be handed out, with their nodes'
     * paths and owners, in index order.
     *
     * @param topology the host as read
     * @param selection the compute devices (see {@link HostTopology#select})
     * @return the devices, {@code /dev/kfd} first
     * @throws IllegalStateException when the host changed while it was read
     * @throws IllegalArgumentException when the selection names a device the
     *     host does not have
     */
    public static List<Device> devices(HostTopology topology, GpuSelection selection) {
        List<ComputeDevice> chosen = topology.select(selection);
        return devices(topology, chosen);
    }

    /**
     * The devices for {@code /dev/kfd} and those of {@code chosen} that may
     * be handed out.
     *
     * @param topology the host as read
     * @param chosen compute devices of that host
     * @return the devices, {@code /dev/kfd} first
     * @throws IllegalStateException when the host changed while it was read
     */
    public static List<Device> devices(HostTopology topology, List<ComputeDevice> chosen) {
        HostDiagnosis diagnosis = topology.diagnosis();
        if (!diagnosis.paired()) {
            throw new IllegalStateException("the host changed while it was read; no rule is safe to make");
        }
        List<Device> devices = new ArrayList<>();
        if (diagnosis.kfdGrantable()) {
            devices.add(Device.of(diagnosis.kfd()));
        }
        for (ComputeDevice device : HostTopology.granted(chosen)) {
            devices.add(Device.of(device.card()));
            devices.add(Device.of(device.render()));
        }
        return devices;
    }

    /**
     * {@code devices.allow} lines: {@code c MAJOR:MINOR rw} for each device.
     *
     * @param devices the devices
     * @return the lines, without line feeds
     */
    public static List<String> cgroupLines(List<Device> devices) {
        List<String> lines = new ArrayList<>();
        for (Device device : devices) {
            lines.add("c " + device.number() + " " + ACCESS);
        }
        return lines;
    }

    /**
     * One JSON object to merge into an OCI {@code config.json}:
     * {@code {"linux": {"devices": [...], "resources": {"devices": [...]}}}}.
     * The resources deny every device first, then allow each of
     * {@code devices} with {@value #ACCESS}.
     *
     * @param devices the devices
     * @return the object's text
     */
    public static String oci(List<Device> devices) {
        List<Object> nodes = new ArrayList<>();
        List<Object> allowed = new ArrayList<>();
        allowed.add(Json.object("allow", false, "access", "rwm"));
        for (Device device : devices) {
            nodes.add(node(device, false));
            allowed.add(Json.object("allow", true, "type", "c", "major", device.number().major(),
                    "minor", device.number().minor(), "access", ACCESS));
        }
        Map<String, Object> resources = Json.object("devices", allowed);
        return Json.write(Json.object("linux", Json.object("devices", nodes, "resources", resources)));
    }

    /**
     * A Container Device Interface file (CDI {@value #CDI_VERSION}) for this
     * host, for podman, CRI-O, containerd or Docker to read from
     * {@code /etc/cdi} or {@code /var/run/cdi}. Each GPU that has an entry
     * is a device named by its index in the natives' order and again by its
     * PCI address (when that is a valid CDI name), and {@code all} names
     * every one of them; a GPU without an entry leaves its index unused.
     * A device's nodes are its card and render node; {@code /dev/kfd}, when
     * it is a character device, goes to every container that gets any.
     *
     * @param diagnosis the host as read, its list paired with its GPUs
     * @param kind the CDI kind, {@code vendor/class}, such as {@value #CDI_KIND}
     * @return the document's text
     * @throws IllegalArgumentException when {@code kind} is no valid CDI kind
     * @throws IllegalStateException when the host changed while it was read,
     *     or no GPU has an entry (a CDI file must name a device)
     */
    public static String cdi(HostDiagnosis diagnosis, String kind) {
        String invalid = invalidKind(kind);
        if (invalid != null) {
            throw new IllegalArgumentException(invalid);
        }
        if (!diagnosis.paired()) {
            throw new IllegalStateException("the host changed while it was read; no CDI file is safe to make");
        }
        List<Object> devices = new ArrayList<>();
        List<Object> all = new ArrayList<>();
        List<HostDiagnosis.Gpu> indexOnly = namedByIndexAlone(diagnosis);
        for (int i = 0; i < diagnosis.gpus().size(); i++) {
            HostDiagnosis.Gpu gpu = diagnosis.gpus().get(i);
            if (!diagnosis.grantable(gpu)) {
                continue;
            }
            List<Object> nodes = List.of(node(Device.of(gpu.card()), true), node(Device.of(gpu.render()), true));
            all.addAll(nodes);
            devices.add(Json.object("name", String.valueOf(i), "containerEdits", Json.object("deviceNodes", nodes)));
            if (!indexOnly.contains(gpu)) {
                devices.add(Json.object("name", gpu.pci(), "containerEdits", Json.object("deviceNodes", nodes)));
            }
        }
        if (devices.isEmpty()) {
            throw new IllegalStateException("no GPU has an entry, and a CDI file must name at least one device");
        }
        devices.add(Json.object("name", "all", "containerEdits", Json.object("deviceNodes", all)));
        Map<String, Object> document = Json.object("cdiVersion", CDI_VERSION, "kind", kind, "devices", devices);
        if (diagnosis.kfdGrantable()) {
            document.put("containerEdits", Json.object("deviceNodes", List.of(node(Device.of(diagnosis.kfd()), true))));
        }
        return Json.write(document);
    }

    /**
     * A CDI file with a device for each compute device that may be handed
     * out: named by its index and, on a partition-capable GPU, by
     * {@code PCIADDRESS-pK}. A GPU's PCI address names all of its compute
     * devices, and {@code all} every one. An idle partition's nodes are in no
     * device. On a host without partitions this is
     * {@link #cdi(HostDiagnosis, String)}'s file.
     *
     * @param topology the host as read
     * @param kind the CDI kind, {@code vendor/class}
     * @return the document's text
     * @throws IllegalArgumentException when {@code kind} is no valid CDI kind
     * @throws IllegalStateException when the host changed while it was read,
     *     or no compute device may be handed out
     */
    public static String cdi(HostTopology topology, String kind) {
        return cdi(topology, kind, null);
    }

    /**
     * As {@link #cdi(HostTopology, String)}, for the compute devices
     * {@code only} (say, those {@link HostTopology#choose} took) and no others.
     *
     * @param topology the host as read
     * @param kind the CDI kind, {@code vendor/class}
     * @param only the compute devices the file may name, or null for all
     * @return the document's text
     * @throws IllegalArgumentException when {@code kind} is no valid CDI kind
     * @throws IllegalStateException when the host changed while it was read,
     *     or no compute device may be handed out
     */
    public static String cdi(HostTopology topology, String kind, List<ComputeDevice> only) {
        String invalid = invalidKind(kind);
        if (invalid != null) {
            throw new IllegalArgumentException(invalid);
        }
        HostDiagnosis diagnosis = topology.diagnosis();
        if (!diagnosis.paired()) {
            throw new IllegalStateException("the host changed while it was read; no CDI file is safe to make");
        }
        List<Object> devices = new ArrayList<>();
        List<Object> all = new ArrayList<>();
        List<HostDiagnosis.Gpu> indexOnly = namedByIndexAlone(diagnosis);
        for (PciGpu gpu : topology.gpus()) {
            List<Object> whole = new ArrayList<>();
            for (int index : gpu.computeDevices()) {
                ComputeDevice device = topology.computeDevices().get(index);
                if (!device.granted() || (only != null && !only.contains(device))) {
                    continue;
                }
                List<Object> nodes = List.of(node(Device.of(device.card()), true),
                        node(Device.of(device.render()), true));
                whole.addAll(nodes);
                devices.add(Json.object("name", String.valueOf(index), "containerEdits",
                        Json.object("deviceNodes", nodes)));
                if (gpu.partitionCapable() && !indexOnly.contains(gpu.gpu())) {
                    devices.add(Json.object("name", device.partitionName().get(), "containerEdits",
                            Json.object("deviceNodes", nodes)));
                }
            }
            if (!whole.isEmpty() && !indexOnly.contains(gpu.gpu())) {
                devices.add(Json.object("name", gpu.gpu().pci(), "containerEdits", Json.object("deviceNodes", whole)));
            }
            all.addAll(whole);
        }
        if (devices.isEmpty()) {
            throw new IllegalStateException("no GPU has an entry, and a CDI file must name at least one device");
        }
        devices.add(Json.object("name", "all", "containerEdits", Json.object("deviceNodes", all)));
        Map<String, Object> document = Json.object("cdiVersion", CDI_VERSION, "kind", kind, "devices", devices);
        if (diagnosis.kfdGrantable()) {
            document.put("containerEdits", Json.object("deviceNodes", List.of(node(Device.of(diagnosis.kfd()), true))));
        }
        return Json.write(document);
    }

    /**
     * One node as OCI's {@code linux.devices} and CDI's {@code deviceNodes}
     * both write it; CDI adds the cgroup access and, for a node reached
     * through a link, the real node on the host.
     */
    private static Map<String, Object> node(Device device, boolean cdi) {
        Map<String, Object> node = Json.object("path", device.path());
        if (cdi && device.hostPath() != null) {
            node.put("hostPath", device.hostPath());
        }
        node.putAll(Json.object("type", "c", "major", device.number().major(), "minor", device.number().minor(),
                "fileMode", device.fileMode()));
        if (cdi) {
            node.put("permissions", ACCESS);
        }
        node.putAll(Json.object("uid", device.uid(), "gid", device.gid()));
        return node;
    }

    /**
     * Why {@code kind} is no CDI kind, or null when it is one:
     * {@code vendor/class}, the vendor a letter, then letters, digits,
     * {@code _ - .}, ending in a letter or digit; the class the same without
     * {@code .}; each of two characters or more.
     */
    static String invalidKind(String kind) {
        int slash = kind.indexOf('/');
        // One character is too few: podman 4.3 panics on such a kind.
        if (slash < 2 || kind.length() - slash - 1 < 2 || !validName(kind.substring(0, slash), true, "_-.")
                || !validName(kind.substring(slash + 1), true, "_-")) {
            return "a CDI kind is VENDOR/CLASS, such as " + CDI_KIND + ": the vendor a letter, then letters, digits,"
                    + " '_', '-' or '.', the class the same without '.', each two characters or more and ending in a"
                    + " letter or digit; not " + DeviceNumber.quote(Text.escape(kind));
        }
        return null;
    }

    /**
     * The grantable GPUs of {@code diagnosis} that a CDI file names by their
     * index alone: a driver entry whose name is no PCI address (which could
     * be {@code all}, or another GPU's index), or one whose PCI address an
     * earlier GPU has already, in any case. A name that two devices had
     * would make the runtimes refuse the whole file.
     */
    static List<HostDiagnosis.Gpu> namedByIndexAlone(HostDiagnosis diagnosis) {
        List<HostDiagnosis.Gpu> indexOnly = new ArrayList<>();
        Set<String> taken = new HashSet<>();
        for (HostDiagnosis.Gpu gpu : diagnosis.gpus()) {
            if (diagnosis.grantable(gpu)
                    && (PciAddress.parse(gpu.pci()) == null || !taken.add(gpu.pci().toLowerCase(Locale.ROOT)))) {
                indexOnly.add(gpu);
            }
        }
        return indexOnly;
    }

    /**
     * Whether {@code name} is a CDI name: a letter (or, unless
     * {@code letterFirst}, a digit), then letters, digits and {@code inner},
     * ending in a letter or digit.
     */
    private static boolean validName(String name, boolean letterFirst, String inner) {
        if (name.isEmpty() || !(letterFirst ? asciiLetter(name.charAt(0)) : asciiLetterOrDigit(name.charAt(0)))
                || !asciiLetterOrDigit(name.charAt(name.length() - 1))) {
            return false;
        }
        for (int i = 1; i < name.length() - 1; i++) {
            char c = name.charAt(i);
            if (!asciiLetterOrDigit(c) && inner.indexOf(c) < 0) {
                return false;
            }
        }
        return true;
    }

    private static boolean asciiLetter(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    private static boolean asciiLetterOrDigit(char c) {
        return asciiLetter(c) || (c >= '0' && c <= '9');
    }
}
