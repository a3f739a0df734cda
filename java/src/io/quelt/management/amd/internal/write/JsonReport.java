package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.Link;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.wording.Wording;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;

/**
 * The report for scripts, one JSON object in ASCII; the README describes
 * its keys. With the compute devices, each {@code gpus[]} entry has its
 * modes, unique ID and compute devices, and the object the lists
 * {@code compute_devices} and {@code partitions_apart}.
 */
public final class JsonReport {
    private JsonReport() {}

    /**
     * The report of {@code host}, without a final line feed.
     *
     * @param computes whether to give the compute devices and partitions too
     */
    public static String json(Host host, boolean computes) {
        Diagnosis d = host.diagnosis();
        NativeAnswers natives = d.natives();
        List<Object> gpus = new ArrayList<>();
        for (int i = 0; i < d.gpus().size(); i++) {
            Map<String, Object> entry = gpu(d.gpus().get(i), host.devices().get(host.gpuDevices().get(i).get(0)));
            if (computes) {
                Gpu gpu = d.gpus().get(i);
                entry.putAll(Json.object("compute_partition", gpu.modes().compute().orElse(null),
                        "memory_partition", gpu.modes().memory().orElse(null),
                        "unique_id", gpu.modes().uniqueId().orElse(null), "compute_devices", host.gpuDevices().get(i)));
            }
            gpus.add(entry);
        }
        List<Object> problems = new ArrayList<>();
        List<Object> causes = new ArrayList<>();
        if (computes) {
            host.unreadableLinks(); // the links are in the report: what of them could not be read is a problem
        }
        for (Finding finding : host.findings()) {
            problems.add(Wording.sentence(finding));
            causes.add(Json.object("cause", finding.kind().name(), "path", finding.path()));
        }
        Map<String, Object> object = Json.object("version", d.version(), "mandatory", natives.mandatory(),
                "available", natives.available().orElse(null), "error", natives.error().orElse(null),
                "problems", problems, "gpus", gpus, "causes", causes, "initialize", natives.initialize(),
                "count", natives.count().orElse(null), "paired", d.paired(), "uid", d.uid(),
                "driver_loaded", d.moduleLoaded(), "driver_directory", d.driverDirectory(),
                "entries_without_drm", d.entriesWithoutDrm(), "kfd", node(Optional.of(d.kfd())));
        if (computes) {
            object.put("compute_devices", devices(host));
            object.put("partitions_apart", apart(host));
        }
        return Json.write(object);
    }

    private static Map<String, Object> gpu(Gpu gpu, Compute own) {
        Map<String, Object> entry = Json.object("pci", gpu.pci(), "numa_node", gpu.numaNode().orElse(null),
                "listed", gpu.listed());
        for (Role role : Role.values()) {
            entry.put(role.word(), node(gpu.node(role)));
        }
        entry.putAll(Json.object("vendor", gpu.vendor().orElse(null), "device_id", gpu.device().orElse(null),
                "directory", gpu.directory()));
        for (Role role : Role.values()) {
            entry.put(role.word() + "_entries", gpu.entries(role));
        }
        entry.put("ruled", own.granted());
        return entry;
    }

    private static List<Object> devices(Host host) {
        List<Object> devices = new ArrayList<>();
        for (Compute device : host.devices()) {
            Map<String, Object> entry = Json.object("index", device.index(), "gpu", device.gpu(),
                    "partition", device.partition().isPresent() ? device.partition().getAsInt() : null);
            for (Role role : Role.values()) {
                entry.put(role.word(), node(device.node(role)));
            }
            entry.putAll(Json.object("kfd_node", device.kfd().isPresent() ? device.kfd().get().id() : null,
                    "gpu_id", device.kfd().isPresent() && device.kfd().get().gpuId().isPresent()
                            ? device.kfd().get().gpuId().getAsLong() : null,
                    "numa_node", host.numaNode(device).orElse(null),
                    "memory_bytes", device.kfd().isPresent() && device.kfd().get().memoryBytes().isPresent()
                            ? device.kfd().get().memoryBytes().getAsLong() : null,
                    "ruled", device.granted(), "partition_device", device.partitionDevice().orElse(null),
                    "refused", device.grant() instanceof Grant.Refused refused ? Wording.why(device, refused.why())
                            : null,
                    "hive_id", hive(device), "links", links(host.links(device))));
            devices.add(entry);
        }
        return devices;
    }

    /**
     * KFD's {@code hive_id} of {@code device}, an unsigned 64-bit value, in
     * decimal as KFD prints it, as a string: past 2^53 a JSON number is read
     * as another by jq and JavaScript, and two hives would pass for one.
     */
    private static String hive(Compute device) {
        if (device.kfd().isEmpty() || device.kfd().get().hiveId().isEmpty()) {
            return null;
        }
        return Long.toUnsignedString(device.kfd().get().hiveId().getAsLong());
    }

    private static List<Object> apart(Host host) {
        List<Object> apart = new ArrayList<>();
        for (Apart one : host.apart()) {
            Map<String, Object> entry = Json.object("device", one.device().name());
            for (Role role : Role.values()) {
                entry.put(role.word(), one.device().entry(role));
            }
            entry.putAll(Json.object("reason", one.reason().name().toLowerCase(Locale.ROOT),
                    "why", Wording.apart(one.reason())));
            apart.add(entry);
        }
        return apart;
    }

    private static List<Object> links(List<Link> links) {
        List<Object> out = new ArrayList<>();
        for (Link link : links) {
            out.add(Json.fields("device", link.device(), "type", link.typeName().isPresent()
                    ? (Object) link.typeName().get() : (Object) link.type(), "weight", link.weight()));
        }
        return out;
    }

    private static Object node(Optional<Node> maybe) {
        if (maybe.isEmpty()) {
            return Json.fields("path", null, "device", null);
        }
        Node node = maybe.get();
        return Json.fields("path", node.path(), "device", node.usable() ? node.usableNumber().toString() : null,
                "present", node.present(), "status_readable", node.read().isPresent(),
                "type", node.typeLabel().orElse(null),
                "numbers", node.number().isPresent() ? node.number().get().toString() : null,
                "host_path", node.hostPath().orElse(null));
    }
}
