package io.quelt.management.amd;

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
    public static final String ACCESS = "rw";

    /**
     * One device node a rule names.
     *
     * @param path the node's path, where a container gets it too
     * @param number its device number
     * @param fileMode its permission bits
     * @param uid its owner's user id
     * @param gid its group's id
     */
    public record Device(String path, DeviceNumber number, int fileMode, long uid, long gid) {
        /**
         * A device; none of it may be null.
         *
         * @param path the node's path
         * @param number its device number
         * @param fileMode its permission bits
         * @param uid its owner's user id
         * @param gid its group's id
         */
        public Device {
            Objects.requireNonNull(path, "path");
            Objects.requireNonNull(number, "number");
        }

        static Device of(HostDiagnosis.Node node) {
            return new Device(node.path(), node.number(), node.fileMode(), node.ownerUid(), node.ownerGid());
        }
    }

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
        if (!diagnosis.paired()) {
            throw new IllegalStateException("the host changed while it was read; no rule is safe to make");
        }
        List<Device> devices = new ArrayList<>();
        if (diagnosis.kfd().usable()) {
            devices.add(Device.of(diagnosis.kfd()));
        }
        for (HostDiagnosis.Gpu gpu : diagnosis.listedAmongFirst(requestedGPUs)) {
            if (gpu.ruled()) {
                devices.add(Device.of(gpu.card()));
                devices.add(Device.of(gpu.render()));
            }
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
            nodes.add(Json.object("path", device.path(), "type", "c", "major", device.number().major(),
                    "minor", device.number().minor(), "fileMode", device.fileMode(), "uid", device.uid(),
                    "gid", device.gid()));
            allowed.add(Json.object("allow", true, "type", "c", "major", device.number().major(),
                    "minor", device.number().minor(), "access", ACCESS));
        }
        return Json.write(Json.object("linux", Json.object("devices", nodes, "resources", Json.object("devices", allowed))));
    }
}
