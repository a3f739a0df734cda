package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Random simulated hosts, each native's answer compared with a small model of
 * what the answer must be, computed from the host's description alone.
 * {@code -Dqueltrocm.seed=N} repeats a run; a failure names its seed.
 */
@Tag("host")
class ModelTest {
    private static final int HOSTS = 300;
    private static final String DRIVER = "/sys/module/amdgpu/drivers/pci:amdgpu/";
    private static final String NO_MATCH = "! glob() failed with return_value 3";

    /** How a node under /dev is there: absent, a node, a link to a node, or a link to nothing. */
    private enum Presence { ABSENT, NODE, LINKED_NODE, DANGLING_LINK }

    private record Node(Presence presence, long major, long minor) {
        boolean readable() {
            return presence == Presence.NODE || presence == Presence.LINKED_NODE;
        }

        String text() {
            return major + ":" + minor;
        }
    }

    /** A random host: what it is, and its description for queltrocm-simhost. */
    private static final class Host {
        final StringBuilder description = new StringBuilder();
        Node kfd;
        final TreeMap<String, List<String>> gpus = new TreeMap<>(); // address -> drm entries
        final Map<String, Node> dri = new TreeMap<>();

        Host(Random random) {
            kfd = node(random);
            place("/dev/kfd", kfd, "kfd");
            int kind = random.nextInt(10);
            if (kind == 0) {
                return; // no driver at all
            }
            description.append("driver\n");
            TreeSet<Integer> buses = new TreeSet<>();
            int gpuCount = random.nextInt(6);
            int plain = random.nextInt(3);
            while (buses.size() < gpuCount + plain) {
                buses.add(random.nextInt(256));
            }
            List<Integer> order = new ArrayList<>(buses);
            Collections.shuffle(order, random);
            for (int i = 0; i < order.size(); i++) {
                String address = String.format("0000:%02x:00.0", order.get(i));
                if (i >= gpuCount) {
                    description.append("entry ").append(address).append('\n');
                    continue;
                }
                List<String> entries = new ArrayList<>();
                for (int c = cardCount(random); c > 0; c--) {
                    entries.add("card" + random.nextInt(12));
                }
                for (int r = cardCount(random); r > 0; r--) {
                    entries.add("renderD" + (128 + random.nextInt(12)));
                }
                if (random.nextInt(4) == 0) {
                    entries.add("controlD" + (64 + random.nextInt(4)));
                }
                entries = new ArrayList<>(new TreeSet<>(entries));
                gpus.put(address, entries);
                description.append("gpu ").append(address);
                for (String entry : entries) {
                    description.append(' ').append(entry);
                    dri.computeIfAbsent(entry, name -> node(random));
                }
                description.append('\n');
            }
            dri.forEach((name, node) -> place("/dev/dri/" + name, node, name));
        }

        /** 0, 1 or 2 entries of a kind, 1 most of the time. */
        private static int cardCount(Random random) {
            int roll = random.nextInt(20);
            return roll == 0 ? 0 : roll < 17 ? 1 : 2;
        }

        private static Node node(Random random) {
            int roll = random.nextInt(20);
            Presence presence = roll < 2 ? Presence.ABSENT
                    : roll < 15 ? Presence.NODE
                    : roll < 18 ? Presence.LINKED_NODE
                    : Presence.DANGLING_LINK;
            long major = random.nextInt(4) == 0 ? 1 + random.nextInt(4095) : 226;
            long minor = random.nextInt(3) == 0 ? random.nextInt(1 << 20) : random.nextInt(256);
            return new Node(presence, major, minor);
        }

        private void place(String path, Node node, String name) {
            String target = "/dev/nodes/" + name;
            switch (node.presence()) {
                case ABSENT -> { }
                case NODE -> description.append("node ").append(path).append(' ').append(node.text()).append('\n');
                case LINKED_NODE -> description.append("node ").append(target).append(' ').append(node.text())
                        .append("\nlink ").append(path).append(' ').append(target).append('\n');
                case DANGLING_LINK -> description.append("link ").append(path).append(' ').append(target).append('\n');
            }
        }

        // --- The model ------------------------------------------------------

        String initialize() {
            return "= " + kfd.readable();
        }

        String mandatory() {
            return "= \"" + (kfd.readable() ? kfd.text() + " " : "") + "\"";
        }

        String count() {
            return gpus.isEmpty() ? NO_MATCH : "= " + gpus.size();
        }

        String available(int requested) {
            long limit = Integer.toUnsignedLong(requested);
            if (limit == 0) {
                return "= \"\"";
            }
            if (gpus.isEmpty()) {
                return NO_MATCH;
            }
            StringBuilder text = new StringBuilder();
            long walked = 0;
            for (List<String> entries : gpus.values()) {
                if (walked++ == limit) {
                    break;
                }
                String card = first(entries, "card");
                String render = first(entries, "render");
                if (card == null || render == null) {
                    return NO_MATCH;
                }
                Node cardNode = dri.get(card);
                Node renderNode = dri.get(render);
                if (cardNode.readable() && renderNode.readable()) {
                    text.append(cardNode.text()).append('&').append(renderNode.text()).append(' ');
                }
            }
            return "= \"" + text + "\"";
        }

        private static String first(List<String> sortedEntries, String prefix) {
            return sortedEntries.stream().filter(e -> e.startsWith(prefix)).findFirst().orElse(null);
        }
    }

    @Test
    void nativesAgreeWithTheModelOnRandomHosts() {
        SimulatedHost.assumeInside();
        String given = System.getProperty("queltrocm.seed");
        long seed = given != null ? Long.parseLong(given) : new Random().nextLong();
        Random random = new Random(seed);
        for (int i = 0; i < HOSTS; i++) {
            Host host = new Host(random);
            SimulatedHost.apply(host.description.toString());
            String where = "seed " + seed + " (repeat with -Dqueltrocm.seed=" + seed + "), host " + i + ":\n"
                    + host.description;
            assertEquals(host.initialize(), NativeCasesTest.call("initialize"), where);
            assertEquals(host.mandatory(), NativeCasesTest.call("queryMandatoryDevices"), where);
            assertEquals(host.count(), NativeCasesTest.call("getNumGPUs"), where);
            int size = host.gpus.size();
            for (int requested : new int[] {0, 1, 2, size, size + 1, -1, Integer.MIN_VALUE}) {
                assertEquals(host.available(requested), NativeCasesTest.call("queryAvailableDevices " + requested),
                        where + "requestedGPUs " + requested);
            }
        }
    }
}
