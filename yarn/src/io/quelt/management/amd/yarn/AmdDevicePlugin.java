package io.quelt.management.amd.yarn;

import io.quelt.management.amd.ComputeDevice;
import io.quelt.management.amd.DeviceNumber;
import io.quelt.management.amd.GpuSelection;
import io.quelt.management.amd.HostHealth;
import io.quelt.management.amd.HostTopology;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeSet;
import org.apache.hadoop.conf.Configurable;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.Device;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.DevicePlugin;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.DevicePluginScheduler;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.DeviceRegisterRequest;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.DeviceRuntimeSpec;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.MountDeviceSpec;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.YarnRuntimeType;

/**
 * YARN's pluggable device framework for AMD GPUs: each compute device
 * that can be handed out (an active partition of a partitioned GPU, or a
 * whole GPU) is one device of resource {@code amd.com/gpu}, and a
 * container asking for several gets those the exact choice by links
 * picks, as {@code queltrocm --choose=N --from=...} does. It reaches the
 * library through its API alone.
 *
 * <p>Settings, in yarn-site.xml: {@value #RESOURCE_NAME} (default
 * {@value #DEFAULT_RESOURCE}), the name to register, which
 * {@code yarn.resource-types} must list; and {@value #HEALTH} (default
 * true), whether each device's health is read. Some firmware clears the
 * RAS counts when they are read: where another reader (the metrics) must
 * see them, set it to false.
 */
public final class AmdDevicePlugin implements DevicePlugin, DevicePluginScheduler, Configurable {
    /** The setting that names the resource. */
    public static final String RESOURCE_NAME = "queltrocm.yarn.resource-name";
    /** The setting that says whether the health is read. */
    public static final String HEALTH = "queltrocm.yarn.health";
    /** The resource registered unless told. */
    public static final String DEFAULT_RESOURCE = "amd.com/gpu";
    /** The runtime a Docker container is started with. */
    private static final String DOCKER_RUNTIME = "runc";

    private Configuration conf = new Configuration(false);

    @Override
    public void setConf(Configuration conf) {
        this.conf = conf;
    }

    @Override
    public Configuration getConf() {
        return conf;
    }

    @Override
    public DeviceRegisterRequest getRegisterRequestInfo() {
        return DeviceRegisterRequest.Builder.newInstance().setResourceName(conf.get(RESOURCE_NAME, DEFAULT_RESOURCE))
                .setPluginVersion(AmdDevicePlugin.class.getPackage().getImplementationVersion() != null
                        ? AmdDevicePlugin.class.getPackage().getImplementationVersion() : "unknown")
                .build();
    }

    /**
     * One device per compute device that can be handed out: its index as
     * the ID, its render node as the dev path, with its number, its GPU's
     * PCI address as the bus ID, and its GPU's health.
     */
    @Override
    public Set<Device> getDevices() {
        HostTopology topology = HostTopology.examine();
        List<ComputeDevice> granted = HostTopology.granted(topology.computeDevices());
        HostHealth health = conf.getBoolean(HEALTH, true) ? HostHealth.examine(topology, granted, false) : null;
        Set<Device> devices = new TreeSet<>();
        for (ComputeDevice device : granted) {
            DeviceNumber number = device.render().number();
            Optional<HostHealth.GpuHealth> gpu = health == null ? Optional.empty()
                    : health.gpus().stream().filter(g -> g.gpu().equals(device.gpu())).findFirst();
            // Unhealthy or unknown is no device to place work on; the reasons say why.
            boolean healthy = gpu.map(g -> g.healthy().orElse(false)).orElse(true);
            devices.add(Device.Builder.newInstance().setId(device.index()).setDevPath(device.render().path())
                    .setMajorNumber((int) number.major()).setMinorNumber((int) number.minor())
                    .setBusID(device.gpu()).setHealthy(healthy)
                    .setStatus(gpu.map(g -> g.reasons().isEmpty() ? "healthy" : String.join("; ", g.reasons()))
                            .orElse(health == null ? "health not read" : "healthy"))
                    .build());
        }
        return devices;
    }

    /**
     * For Docker, each allocated device's card and render node and
     * {@code /dev/kfd}, with {@code ROCR_VISIBLE_DEVICES} numbering them
     * as the runtime does in the container (0 to N-1, in host order); for
     * the default runtime, {@code ROCR_VISIBLE_DEVICES} with the host's
     * numbers alone.
     */
    @Override
    public DeviceRuntimeSpec onDevicesAllocated(Set<Device> allocated, YarnRuntimeType runtime) {
        HostTopology topology = HostTopology.examine();
        List<ComputeDevice> devices = devices(topology, allocated);
        List<Integer> numbers = new ArrayList<>();
        for (ComputeDevice device : devices) {
            numbers.add(device.runtimeIndex().orElseThrow(() -> new IllegalStateException("compute device "
                    + device.index() + " has no KFD node, so the ROCm runtime gives it no number")));
        }
        numbers.sort(null);
        DeviceRuntimeSpec.Builder edits = DeviceRuntimeSpec.Builder.newInstance();
        if (runtime == YarnRuntimeType.RUNTIME_DOCKER) {
            Set<String> paths = new LinkedHashSet<>();
            paths.add(topology.diagnosis().kfd().path());
            for (ComputeDevice device : devices) {
                paths.add(device.card().path());
                paths.add(device.render().path());
            }
            for (String path : paths) {
                edits.addMountDeviceSpec(MountDeviceSpec.Builder.newInstance().setDevicePathInHost(path)
                        .setDevicePathInContainer(path).setDevicePermission("rwm").build());
            }
            List<String> inContainer = new ArrayList<>();
            for (int i = 0; i < numbers.size(); i++) {
                inContainer.add(Integer.toString(i));
            }
            return edits.setContainerRuntime(DOCKER_RUNTIME).addEnv("ROCR_VISIBLE_DEVICES",
                    String.join(",", inContainer)).build();
        }
        List<String> onHost = new ArrayList<>();
        for (int number : numbers) {
            onHost.add(Integer.toString(number));
        }
        return edits.addEnv("ROCR_VISIBLE_DEVICES", String.join(",", onHost)).build();
    }

    @Override
    public void onDevicesReleased(Set<Device> released) {
        // Nothing is held for a container beyond what YARN keeps.
    }

    /**
     * The {@code count} devices among {@code available} that the exact
     * choice by links picks, the pack policy's: the least summed link
     * weight, then the fewest GPUs, the fullest GPUs, the fewest NUMA
     * nodes and the smallest indices. None where fewer are available.
     */
    @Override
    public Set<Device> allocateDevices(Set<Device> available, int count, Map<String, String> env) {
        HostTopology topology = HostTopology.examine();
        List<String> ids = new ArrayList<>();
        for (Device device : available) {
            ids.add(Integer.toString(device.getId()));
        }
        Set<Device> chosen = new TreeSet<>();
        if (ids.isEmpty() || count <= 0) {
            return chosen;
        }
        for (ComputeDevice device : topology.choose(count, new GpuSelection.Chosen(ids),
                HostTopology.Policy.PACK)) {
            for (Device candidate : available) {
                if (candidate.getId() == device.index()) {
                    chosen.add(candidate);
                }
            }
        }
        return chosen;
    }

    /** The compute devices of {@code allocated}, by their IDs. */
    private static List<ComputeDevice> devices(HostTopology topology, Set<Device> allocated) {
        List<ComputeDevice> devices = new ArrayList<>();
        for (Device device : allocated) {
            ComputeDevice found = topology.computeDevices().stream().filter(d -> d.index() == device.getId())
                    .findFirst().orElseThrow(() -> new IllegalStateException("no compute device " + device.getId()
                            + " on this host now"));
            if (!found.render().path().equals(device.getDevPath())) {
                throw new IllegalStateException("compute device " + device.getId() + " is "
                        + found.render().path() + " now, not " + device.getDevPath() + ": the host changed");
            }
            devices.add(found);
        }
        devices.sort(java.util.Comparator.comparingInt(ComputeDevice::index));
        return devices;
    }
}
