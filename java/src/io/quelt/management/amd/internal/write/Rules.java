package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Node;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * Device rules for a launcher that hands devices to a container: cgroup v1
 * {@code devices.allow} lines, and the {@code linux.devices} and
 * {@code linux.resources.devices} entries of an OCI runtime's
 * {@code config.json}. Access is {@code rw}: a process opens the nodes for
 * reading and writing (ioctls need no more), and never needs {@code m},
 * which would let it make new nodes of those numbers.
 */
public final class Rules {
    /** What a GPU's work is allowed to do with each device. */
    public static final String ACCESS = "rw";

    private Rules() {}

    /** One {@code c MAJOR:MINOR rw} line for each number. */
    public static List<String> cgroupLines(List<DevNumber> numbers) {
        List<String> lines = new ArrayList<>();
        for (DevNumber number : numbers) {
            lines.add("c " + number + " " + ACCESS);
        }
        return lines;
    }

    /** The numbers of {@code nodes}, each a character device whose status was read. */
    public static List<DevNumber> numbers(List<Node> nodes) {
        List<DevNumber> numbers = new ArrayList<>();
        for (Node node : nodes) {
            numbers.add(node.usableNumber());
        }
        return numbers;
    }

    /**
     * One JSON object to merge into an OCI {@code config.json}:
     * {@code {"linux": {"devices": [...], "resources": {"devices": [...]}}}}.
     * The resources deny every device first, then allow each node's number.
     */
    public static String oci(List<Node> nodes) {
        List<Object> devices = new ArrayList<>();
        List<Object> allowed = new ArrayList<>();
        allowed.add(Json.object("allow", false, "access", "rwm"));
        for (Node node : nodes) {
            devices.add(node(node, false));
            DevNumber number = node.usableNumber();
            allowed.add(Json.object("allow", true, "type", "c", "major", number.major(), "minor", number.minor(),
                    "access", ACCESS));
        }
        Map<String, Object> resources = Json.object("devices", allowed);
        return Json.write(Json.object("linux", Json.object("devices", devices, "resources", resources)));
    }

    /**
     * One node as OCI's {@code linux.devices} and CDI's {@code deviceNodes}
     * both write it; CDI adds the cgroup access and, for a node reached
     * through a link, the real node on the host.
     */
    static Object node(Node node, boolean cdi) {
        Node.Present status = node.read().orElseThrow();
        DevNumber number = node.usableNumber();
        // Fields that are only written: a CDI file has hundreds of nodes, and a map of each costs more.
        List<Object> fields = new ArrayList<>(18);
        Collections.addAll(fields, "path", node.path());
        if (cdi && status.hostPath().isPresent()) {
            Collections.addAll(fields, "hostPath", status.hostPath().get());
        }
        Collections.addAll(fields, "type", "c", "major", number.major(), "minor", number.minor(), "fileMode",
                status.permissions());
        if (cdi) {
            Collections.addAll(fields, "permissions", ACCESS);
        }
        Collections.addAll(fields, "uid", status.uid(), "gid", status.gid());
        return Json.fields(fields.toArray());
    }
}
