package io.quelt.management.amd.yarn;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.ComputeDevice;
import io.quelt.management.amd.GpuSelection;
import io.quelt.management.amd.HostTopology;
import java.lang.reflect.Proxy;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.yarn.api.records.ApplicationAttemptId;
import org.apache.hadoop.yarn.api.records.ApplicationId;
import org.apache.hadoop.yarn.api.records.ApplicationSubmissionContext;
import org.apache.hadoop.yarn.api.records.ContainerId;
import org.apache.hadoop.yarn.api.records.ContainerLaunchContext;
import org.apache.hadoop.yarn.api.records.Resource;
import org.apache.hadoop.yarn.client.api.YarnClient;
import org.apache.hadoop.yarn.conf.YarnConfiguration;
import org.apache.hadoop.yarn.server.MiniYARNCluster;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.Device;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.DeviceRuntimeSpec;
import org.apache.hadoop.yarn.server.nodemanager.api.deviceplugin.YarnRuntimeType;
import org.apache.hadoop.yarn.server.nodemanager.containermanager.container.Container;
import org.apache.hadoop.yarn.server.nodemanager.containermanager.container.ResourceMappings;
import org.apache.hadoop.yarn.server.nodemanager.containermanager.resourceplugin.deviceframework.DeviceMappingManager;
import org.apache.hadoop.yarn.server.nodemanager.containermanager.resourceplugin.deviceframework.DevicePluginAdapter;
import org.apache.hadoop.yarn.server.resourcemanager.ResourceManager;
import org.apache.hadoop.yarn.server.resourcemanager.rmapp.RMApp;
import org.apache.hadoop.yarn.server.resourcemanager.rmnode.RMNode;
import org.apache.hadoop.yarn.util.resource.ResourceUtils;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A real YARN, a MiniYARNCluster, inside a simulated host, its NodeManager
 * running the plugin through the pluggable device framework: the node
 * offers one amd.com/gpu per compute device that can be handed out; the
 * scheduler places a container of 2 and not one of more than the node
 * has; and the NodeManager's own allocation gives a container of 2 the
 * devices the choice by links gives, and never one already given.
 */
class YarnClusterTest {
    private static final String RESOURCE = AmdDevicePlugin.DEFAULT_RESOURCE;

    /** The simulated host becomes {@code name}'s. */
    private static void host(String name) throws Exception {
        Path file = Path.of(System.getProperty("queltrocm.hosts"), name + ".host");
        Process apply = new ProcessBuilder(System.getProperty("queltrocm.simhost"), "apply", file.toString())
                .redirectErrorStream(true).start();
        String said = new String(apply.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, apply.waitFor(), said);
    }

    private static void await(String what, BooleanSupplier done) throws InterruptedException {
        // Long enough for a loaded machine; a working cluster answers in seconds.
        long end = System.nanoTime() + 120_000_000_000L;
        while (!done.getAsBoolean()) {
            assertTrue(System.nanoTime() < end, "not within 120 s: " + what);
            Thread.sleep(100);
        }
    }

    /** The properties of the README's block after the comment "<!-- MARK:". */
    private static Map<String, String> readme(String mark) throws Exception {
        String text = Files.readString(Path.of(System.getProperty("queltrocm.readme")));
        int at = text.indexOf("<!-- " + mark + ":");
        assertTrue(at >= 0, "no " + mark + " block in the README");
        int start = text.indexOf("```xml\n", at) + "```xml\n".length();
        String block = text.substring(start, text.indexOf("```", start));
        Map<String, String> properties = new HashMap<>();
        Matcher m = Pattern.compile("<name>([^<]*)</name>\\s*<value>([^<]*)</value>").matcher(block);
        while (m.find()) {
            properties.put(m.group(1), m.group(2));
        }
        assertFalse(properties.isEmpty(), "no property in the README's " + mark + " block");
        return properties;
    }

    private static YarnConfiguration conf() throws Exception {
        YarnConfiguration conf = new YarnConfiguration();
        // yarn-site.xml's and resource-types.xml's lines as the README gives them.
        readme("yarn-site.xml").forEach(conf::set);
        readme("resource-types.xml").forEach(conf::set);
        // The custom resource counts in scheduling only with the dominant resource calculator.
        conf.set("yarn.scheduler.capacity.resource-calculator",
                "org.apache.hadoop.yarn.util.resource.DominantResourceCalculator");
        // Application masters alone run here: let them take the whole queue, each resource counted.
        conf.set("yarn.scheduler.capacity.maximum-am-resource-percent", "1.0");
        return conf;
    }

    /** Submits an application whose AM container asks for {@code gpus} of the resource. */
    private static ApplicationId submit(YarnClient client, int gpus) throws Exception {
        ApplicationSubmissionContext app = client.createApplication().getApplicationSubmissionContext();
        app.setApplicationName("queltrocm-" + gpus);
        Resource resource = Resource.newInstance(128, 1);
        resource.setResourceValue(RESOURCE, gpus);
        app.setResource(resource);
        app.setAMContainerSpec(ContainerLaunchContext.newInstance(Map.of(), Map.of(), List.of("sleep", "60"),
                null, null, null));
        client.submitApplication(app);
        return app.getApplicationId();
    }

    /** Whether {@code app} got its first container. */
    private static boolean placed(ResourceManager rm, ApplicationId app) {
        RMApp rmApp = rm.getRMContext().getRMApps().get(app);
        return rmApp != null && rmApp.getCurrentAppAttempt() != null
                && rmApp.getCurrentAppAttempt().getMasterContainer() != null;
    }

    /** A NodeManager's container as the device framework reads it: its ID, resource, launch context and mappings. */
    private static Container container(ApplicationId app, int id, int gpus) {
        ContainerId containerId = ContainerId.newContainerId(ApplicationAttemptId.newInstance(app, 1), id);
        Resource resource = Resource.newInstance(128, 1);
        resource.setResourceValue(RESOURCE, gpus);
        ContainerLaunchContext launch = ContainerLaunchContext.newInstance(Map.of(), new HashMap<>(), List.of(),
                null, null, null);
        ResourceMappings mappings = new ResourceMappings();
        return (Container) Proxy.newProxyInstance(Container.class.getClassLoader(), new Class<?>[] {Container.class},
                (proxy, method, args) -> switch (method.getName()) {
                    case "getContainerId" -> containerId;
                    case "getResource" -> resource;
                    case "getLaunchContext" -> launch;
                    case "getResourceMappings" -> mappings;
                    case "getUser" -> "root";
                    case "toString" -> containerId.toString();
                    case "hashCode" -> containerId.hashCode();
                    case "equals" -> proxy == args[0];
                    default -> null;
                });
    }

    /** The indices of {@code devices}, in order. */
    private static Set<Integer> ids(Set<Device> devices) {
        Set<Integer> ids = new TreeSet<>();
        for (Device device : devices) {
            ids.add(device.getId());
        }
        return ids;
    }

    private static Set<Integer> indices(List<ComputeDevice> devices) {
        Set<Integer> ids = new TreeSet<>();
        for (ComputeDevice device : devices) {
            ids.add(device.index());
        }
        return ids;
    }

    /**
     * A GPU with an uncorrectable error is no healthy device, the reason its
     * status, unless the health is not to be read; the resource name is
     * the setting's.
     */
    @Test
    void eachDeviceCarriesItsGpusHealthAndTheNameIsTheSettings() throws Exception {
        String spx = Files.readString(Path.of(System.getProperty("queltrocm.hosts"), "mi300x-spx.host"));
        Process apply = new ProcessBuilder(System.getProperty("queltrocm.simhost"), "apply", "-").start();
        apply.getOutputStream().write((spx + "ras 0000:26:00.0 umc ue=1 ce=0\n").getBytes(StandardCharsets.UTF_8));
        apply.getOutputStream().close();
        assertEquals(0, apply.waitFor());
        AmdDevicePlugin plugin = new AmdDevicePlugin();
        Configuration conf = new Configuration(false);
        plugin.setConf(conf);
        Map<String, String> status = new TreeMap<>();
        for (Device device : plugin.getDevices()) {
            status.put(device.getBusID(), device.isHealthy() + " " + device.getStatus());
        }
        assertEquals(Map.of("0000:05:00.0", "true healthy", "0000:26:00.0", "false 1 uncorrectable error in umc"),
                status);
        conf.setBoolean(AmdDevicePlugin.HEALTH, false);
        conf.set(AmdDevicePlugin.RESOURCE_NAME, "example.com/amd");
        assertTrue(plugin.getDevices().stream().allMatch(d -> d.isHealthy()
                && d.getStatus().equals("health not read")));
        assertEquals("example.com/amd", plugin.getRegisterRequestInfo().getResourceName());
    }

    @ParameterizedTest
    @ValueSource(strings = {"mixed-partitions", "mi300x-cpx"})
    void theNodeOffersEachComputeDeviceAndYarnPlacesByThem(String name) throws Exception {
        host(name);
        HostTopology topology = HostTopology.examine();
        int devices = HostTopology.granted(topology.computeDevices()).size();
        YarnConfiguration conf = conf();
        ResourceUtils.resetResourceTypes(conf);
        try (MiniYARNCluster cluster = new MiniYARNCluster("queltrocm-" + name, 1, 1, 1)) {
            cluster.init(conf);
            cluster.start();
            assertTrue(cluster.waitForNodeManagersToConnect(120_000), "the NodeManager did not register");
            ResourceManager rm = cluster.getResourceManager();
            RMNode node = rm.getRMContext().getRMNodes().values().iterator().next();
            assertEquals(devices, node.getTotalCapability().getResourceValue(RESOURCE), node.toString());

            YarnClient client = YarnClient.createYarnClient();
            client.init(cluster.getConfig());
            client.start();
            try {
                ApplicationId two = submit(client, 2);
                await("a container of 2 " + RESOURCE + " placed", () -> placed(rm, two));
                // More than the node has is never placed, while one that fits, asked for after it, is.
                ApplicationId tooMany = null;
                try {
                    tooMany = submit(client, devices + 1);
                } catch (Exception refused) {
                    // Refused at once, as larger than any node: not placed either.
                }
                ApplicationId one = submit(client, 1);
                await("a container of 1 " + RESOURCE + " placed", () -> placed(rm, one));
                if (tooMany != null) {
                    assertFalse(placed(rm, tooMany), "a container of " + (devices + 1) + " was placed");
                }
            } finally {
                client.stop();
            }

            // The NodeManager's own allocation, with the plugin's scheduler.
            DevicePluginAdapter adapter = (DevicePluginAdapter) cluster.getNodeManager(0).getNMContext()
                    .getResourcePluginManager().getNameToPlugins().get(RESOURCE);
            assertNotNull(adapter, "no device plugin for " + RESOURCE);
            DeviceMappingManager mapping = adapter.getDeviceMappingManager();
            assertTrue(mapping.getDevicePluginSchedulers().get(RESOURCE) instanceof AmdDevicePlugin,
                    "the framework took the plugin as no scheduler");
            // What the device resource handler does as the NodeManager starts, which runs under the
            // LinuxContainerExecutor alone.
            mapping.addDeviceSet(RESOURCE, adapter.getDevicePlugin().getDevices());
            assertEquals(devices, mapping.getAvailableDevices(RESOURCE));
            ApplicationId app = ApplicationId.newInstance(1, 1);
            Container first = container(app, 1, 2);
            Container second = container(app, 2, 2);
            mapping.assignDevices(RESOURCE, first);
            mapping.assignDevices(RESOURCE, second);
            Set<Integer> a = ids(mapping.getAllocatedDevices(RESOURCE, first.getContainerId()));
            Set<Integer> b = ids(mapping.getAllocatedDevices(RESOURCE, second.getContainerId()));
            // As --choose=2 picks among all, then among those left.
            assertEquals(indices(topology.choose(2, null, HostTopology.Policy.PACK)), a);
            List<String> left = new ArrayList<>();
            for (ComputeDevice device : HostTopology.granted(topology.computeDevices())) {
                if (!a.contains(device.index())) {
                    left.add(Integer.toString(device.index()));
                }
            }
            assertEquals(indices(topology.choose(2, new GpuSelection.Chosen(left), HostTopology.Policy.PACK)), b);
            Set<Integer> both = new TreeSet<>(a);
            both.retainAll(b);
            assertEquals(Set.of(), both, "a device given twice");
            assertEquals(devices - 4, mapping.getAvailableDevices(RESOURCE));
            // What a container of the first two gets: for Docker their nodes and /dev/kfd, numbered from 0
            // inside; for the default runtime the host's numbers alone.
            Set<Device> given = mapping.getAllocatedDevices(RESOURCE, first.getContainerId());
            AmdDevicePlugin plugin = (AmdDevicePlugin) adapter.getDevicePlugin();
            DeviceRuntimeSpec docker = plugin.onDevicesAllocated(given, YarnRuntimeType.RUNTIME_DOCKER);
            Set<String> mounted = new TreeSet<>();
            docker.getDeviceMounts().forEach(m -> mounted.add(m.getDevicePathInHost() + ">"
                    + m.getDevicePathInContainer()));
            Set<String> nodes = new TreeSet<>();
            nodes.add(topology.diagnosis().kfd().path() + ">" + topology.diagnosis().kfd().path());
            List<String> numbers = new ArrayList<>();
            for (int index : a) {
                ComputeDevice device = topology.computeDevices().get(index);
                nodes.add(device.card().path() + ">" + device.card().path());
                nodes.add(device.render().path() + ">" + device.render().path());
                numbers.add(Integer.toString(device.runtimeIndex().getAsInt()));
            }
            assertEquals(nodes, mounted);
            assertEquals(Map.of("ROCR_VISIBLE_DEVICES", "0,1"), docker.getEnvs());
            DeviceRuntimeSpec plain = plugin.onDevicesAllocated(given, YarnRuntimeType.RUNTIME_DEFAULT);
            numbers.sort(java.util.Comparator.comparingInt(Integer::parseInt));
            assertEquals(Map.of("ROCR_VISIBLE_DEVICES", String.join(",", numbers)), plain.getEnvs());
            assertEquals(Set.of(), plain.getDeviceMounts());
            mapping.cleanupAssignedDevices(RESOURCE, first.getContainerId());
            assertNull(mapping.getAllUsedDevices().get(RESOURCE).entrySet().stream()
                    .filter(e -> e.getValue().equals(first.getContainerId())).findFirst().orElse(null));
        }
    }
}
