package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.Grants;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.FileType;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.write.CdiWriter;
import io.quelt.management.amd.internal.write.Rules;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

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
    public static final String ACCESS = Rules.ACCESS;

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

        static Device of(Node node) {
            Node.Present status = node.read().orElseThrow();
            return new Device(node.path(), DeviceNumber.of(node.usableNumber()), status.permissions(), status.uid(),
                    status.gid(), status.hostPath().orElse(null));
        }

        Node internal() {
            return new Node(path, new Node.Present(FileType.CHARACTER_DEVICE.mode() | fileMode,
                    Optional.of(number.internal()), uid, gid, Optional.ofNullable(hostPath)));
        }
    }

    /** The CDI kind of AMD's own container documentation. */
    public static final String CDI_KIND = CdiWriter.KIND;
    /** The CDI version written: the newest that podman 4.3 (Debian 12) reads. */
    public static final String CDI_VERSION = CdiWriter.VERSION;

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
        List<DevNumber> numbers = new ArrayList<>();
        kfd.ifPresent(number -> numbers.add(number.internal()));
        for (GpuDevices gpu : gpus) {
            if (Grants.numbers(gpu.internal())) {
                numbers.add(gpu.card().internal());
                numbers.add(gpu.render().internal());
            }
        }
        return Rules.cgroupLines(numbers);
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
        Host host = Host.of(diagnosis.internal());
        List<Compute> chosen = new ArrayList<>();
        for (HostDiagnosis.Gpu gpu : gpus) {
            chosen.add(host.devices().get(diagnosis.gpus().indexOf(gpu)));
        }
        return devices(host.handOut(chosen));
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
        return devices(topology, topology.select(selection));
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
        return devices(topology.host().handOut(chosen.stream().map(ComputeDevice::internal).toList()));
    }

    private static List<Device> devices(HandOut handOut) {
        return handOut.unchanged("rule").nodes().stream().map(Device::of).toList();
    }

    /**
     * {@code devices.allow} lines: {@code c MAJOR:MINOR rw} for each device.
     *
     * @param devices the devices
     * @return the lines, without line feeds
     */
    public static List<String> cgroupLines(List<Device> devices) {
        return Rules.cgroupLines(devices.stream().map(device -> device.number().internal()).toList());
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
        return Rules.oci(devices.stream().map(Device::internal).toList());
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
        Host host = Host.of(diagnosis.internal());
        return CdiWriter.cdi(host, host.handOut(host.devices()), kind);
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
        Host host = topology.host();
        return CdiWriter.cdi(host, host.handOut(only == null ? host.devices()
                : only.stream().map(ComputeDevice::internal).toList()), kind);
    }
}
