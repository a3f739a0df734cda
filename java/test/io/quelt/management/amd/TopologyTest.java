package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Each compute device's links as the KFD topology has them, and the choice
 * of devices by them, on hosts laid out as the kernel lays them out.
 */
@Tag("host")
class TopologyTest {
    private static final String NODES = "/sys/class/kfd/kfd/topology/nodes/";

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static void host(String name) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host")));
    }

    /** The properties of a KFD file, read here on their own. */
    private static Map<String, Long> properties(Path file) throws IOException {
        Map<String, Long> values = new HashMap<>();
        for (String line : Files.readAllLines(file)) {
            String[] words = line.split(" ");
            values.put(words[0], Long.parseUnsignedLong(words[1]));
        }
        return values;
    }

    /** "device:type:weight" for each compute device that node {@code node}'s files reach, io_links first. */
    private static List<String> linksOnFile(int node, Map<Integer, Integer> devices) throws IOException {
        Map<Integer, String> reached = new LinkedHashMap<>();
        for (String kind : List.of("io_links", "p2p_links")) {
            List<Path> links = new ArrayList<>();
            try (DirectoryStream<Path> stream = Files.newDirectoryStream(Path.of(NODES + node, kind))) {
                stream.forEach(links::add);
            }
            for (Path link : links) {
                Map<String, Long> values = properties(link.resolve("properties"));
                Integer device = devices.get(values.get("node_to").intValue());
                long type = values.get("type");
                if (device != null) {
                    reached.putIfAbsent(device, device + ":" + (type == 11 ? "xgmi" : type == 2 ? "pcie" : type)
                            + ":" + values.get("weight"));
                }
            }
        }
        return reached.keySet().stream().sorted().map(reached::get).toList();
    }

    @ParameterizedTest
    @MethodSource("linkedHosts")
    void everyLinkIsInTheJsonAsTheTopologyHasIt(String name) throws Exception {
        host(name);
        HostTopology topology = HostTopology.examine();
        Map<Integer, Integer> devices = new HashMap<>();
        for (ComputeDevice device : topology.computeDevices()) {
            devices.put(device.kfdNode().getAsInt(), device.index());
        }
        String json = JsonParser.python(HostReport.json(topology), """
                for d in v["compute_devices"]:
                    print(d["index"], d["hive_id"], d["numa_node"], " ".join(
                        f"{l['device']}:{l['type']}:{l['weight']}" for l in d["links"]))
                """);
        List<String> expected = new ArrayList<>();
        for (ComputeDevice device : topology.computeDevices()) {
            int node = device.kfdNode().getAsInt();
            Map<String, Long> values = properties(Path.of(NODES + node, "properties"));
            expected.add(device.index() + " " + Long.toUnsignedString(values.get("hive_id")) + " "
                    + device.numaNode().getAsInt() + " " + String.join(" ", linksOnFile(node, devices)));
        }
        assertEquals(String.join("\n", expected) + "\n", json);
    }

    /** A link file's numbers, as a hostile host may write them, and what must become of that link. */
    static Stream<Arguments> wrappingLinks() {
        return Stream.of(
                // 2^64 - 2^32 + 3: as 32 bits, node 3.
                Arguments.of("node_to 18446744069414584323\ntype 11\nweight 15\n"),
                // 2^64 - 1: as a long, -1, which is "no link".
                Arguments.of("node_to 3\ntype 11\nweight 18446744073709551615\n"),
                // 2^63 - 1: two of them summed wrap to -2.
                Arguments.of("node_to 3\ntype 11\nweight 9223372036854775807\n"),
                Arguments.of("node_to 3\ntype 4294967307\nweight 15\n"));
    }

    @ParameterizedTest
    @MethodSource("wrappingLinks")
    void aNumberPastItsRangeIsAProblemAndNoLink(String properties) throws Exception {
        host("mixed-partitions");
        // Node 2 is the CPX GPU's partition 0; its first io_link, rewritten.
        Path link = Path.of(NODES + 2, "io_links", "0", "properties");
        Files.writeString(link, properties);
        String json = HostReport.json(HostTopology.examine());
        String read = JsonParser.python(json, """
                d = v["compute_devices"][1]
                print(sorted(l["weight"] for l in d["links"])[-1] < 2**32, len(d["links"]))
                print([p for p in v["problems"] if "link" in p])
                """);
        assertTrue(read.startsWith("True "), read);
        assertTrue(read.contains(link + " (node_to, type or weight is out of range) cannot be read: the links"
                + " they describe are unknown"), read);
    }

    @Test
    void hiveIdsAreStringsThatKeepEveryDigit() throws Exception {
        host("hives-2x4");
        // As numbers, jq 1.6 and JavaScript read both as 6503088056264248000.
        String read = JsonParser.python(HostReport.json(HostTopology.examine()), """
                print(sorted(set((type(d["hive_id"]).__name__, d["hive_id"]) for d in v["compute_devices"])))
                """);
        assertEquals("[('str', '6503088056264248600'), ('str', '6503088056264248601')]\n", read);
    }

    static Stream<String> linkedHosts() {
        return Stream.of("mixed-partitions", "hives-2x4", "mi300x-cpx");
    }

    private static String probe(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int status = Probe.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        return status + "\n" + out.toString(StandardCharsets.UTF_8).strip().replace('\n', ' ');
    }

    /** Host, the probe's arguments, its exit status and the chosen indices. */
    static Stream<Arguments> choices() {
        return Stream.of(
                // Two hives of four joined over PCIe: four in one hive; five spill over to the other's first.
                Arguments.of("hives-2x4", "--choose=4", "0\n0 1 2 3"),
                Arguments.of("hives-2x4", "--choose=5", "0\n0 1 2 3 4"),
                Arguments.of("hives-2x4", "--choose=2 --policy=spread", "0\n0 4"),
                // The scheduler's free devices: the hive with three free is filled, not the one with four.
                Arguments.of("hives-2x4", "--choose=3 --from=1 --from=2 --from=3 --from=4 --from=5 --from=6"
                        + " --from=7", "0\n1 2 3"),
                Arguments.of("hives-2x4", "--choose=9", "1\n"),
                // Eight of an all-free CPX host: the first whole GPU.
                Arguments.of("mi300x-cpx", "--choose=8", "0\n0 1 2 3 4 5 6 7"),
                // Less weight wins first: four of the GPU with eight free, not three and one.
                Arguments.of("mi300x-cpx", "--choose=4 --from=0000:26:00.0 --from=0 --from=1 --from=2",
                        "0\n8 9 10 11"),
                // Equal weight: the GPU with three free is filled, not the one with eight broken into.
                Arguments.of("mi300x-cpx", "--choose=3 --from=0000:26:00.0 --from=0 --from=1 --from=2",
                        "0\n0 1 2"),
                // 0000:65:00.0 lost a partition (24 to 30); 0000:85:00.0 has all eight (31 to 38).
                Arguments.of("mi300x-cpx-63", "--choose=8 --from=0000:65:00.0 --from=0000:85:00.0",
                        "0\n31 32 33 34 35 36 37 38"),
                // The mixed host: the CPX GPU's partitions, then the SPX GPU over XGMI before the MI210 over PCIe.
                Arguments.of("mixed-partitions", "--choose=9", "0\n0 1 2 3 4 5 6 7 8"),
                Arguments.of("mixed-partitions", "--choose=2 --from=9 --from=8 --from=0000:05:00.0-p3", "0\n3 8"),
                Arguments.of("mixed-partitions", "--choose=3 --policy=spread", "0\n0 8 9"));
    }

    @ParameterizedTest
    @MethodSource("choices")
    void theProbeChoosesByTopology(String name, String args, String expected) throws Exception {
        host(name);
        assertEquals(expected, probe(args.split(" ")), name + ": " + args);
    }

    /** GPUs, the choice asked, and what the probe answers: past the bound, a refusal that says why. */
    static Stream<Arguments> absurdSizes() {
        return Stream.of(
                Arguments.of(1000, "--choose=2", "0\n0 1"),
                Arguments.of(1000, "--choose=999", "0\n" + String.join(" ",
                        java.util.stream.IntStream.range(0, 999).mapToObj(String::valueOf).toList())),
                Arguments.of(1025, "--choose=1", "1\n"),
                Arguments.of(1025, "--choose=2 --from=0 --from=1 --from=1024", "0\n0 1"));
    }

    @ParameterizedTest
    @MethodSource("absurdSizes")
    void anySizeIsAnsweredOrRefusedWithinSeconds(int gpus, String args, String expected) throws Exception {
        StringBuilder description = new StringBuilder("node /dev/kfd 240:0\n");
        for (int i = 0; i < gpus; i++) {
            String address = String.format("0000:%02x:%02x.0", i / 32 + 1, i % 32);
            description.append("gpu ").append(address).append(" card").append(i).append(" renderD").append(2000 + i)
                    .append("\nnode /dev/dri/card").append(i).append(" 226:").append(i)
                    .append("\nnode /dev/dri/renderD").append(2000 + i).append(" 226:").append(2000 + i).append('\n');
        }
        SimulatedHost.apply(description.toString());
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        long start = System.nanoTime();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int status = Probe.run(args.split(" "), new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        long millis = java.util.concurrent.TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        String said = err.toString(StandardCharsets.UTF_8);
        assertEquals(expected, status + "\n" + out.toString(StandardCharsets.UTF_8).strip().replace('\n', ' '), said);
        assertTrue(millis < 10_000, millis + " ms");
        if (status == 1) {
            assertTrue(said.contains("no choice: 1025 compute devices can be handed out, and a choice weighs every pair"
                    + " of them: past 1024 it is not made"), said);
        }
    }

    @Test
    void theChoiceGivesRulesAndACdiFileForItsDevicesAlone() throws Exception {
        host("mixed-partitions");
        assertEquals("0\nc 510:0 rw c 226:9 rw c 226:137 rw c 226:0 rw c 226:128 rw",
                probe("--rules=cgroup", "--choose=2", "--from=1", "--from=8", "--from=9"));
        String cdi = probe("--cdi", "--choose=2", "--from=1", "--from=8", "--from=9");
        String names = JsonParser.python(cdi.substring(2), "print(' '.join(d['name'] for d in v['devices']))");
        // A name means here what it means everywhere: 0000:05:00.0 (all its partitions) and all are not in a
        // file of two chosen devices; the SPX GPU's one compute device is all of it.
        assertEquals("1 0000:05:00.0-p1 8 0000:26:00.0-p0 0000:26:00.0\n", names);
    }

    /**
     * Host, a change, the list's options, and lines of it. The tests' own PCI
     * ID database (tests/pci.ids) names 0x74a1 and 0x740f.
     */
    static Stream<Arguments> lists() {
        String driver = HostDiagnosis.DRIVER;
        String refused = "remove " + driver + "/0000:43:00.0/device\nfile " + driver
                + "/0000:43:00.0/device 0x0bad\nremove /dev/dri/renderD129\n";
        return Stream.of(
                // product_name where sysfs gives one, else the database's name: short, then whole.
                Arguments.of("mixed-partitions", "", List.of("--list"), List.of(
                        "DEVICE  CDI NAME                     PRODUCT     MEMORY   NUMA  HANDED OUT",
                        "0       amd.com/gpu=0000:05:00.0-p0  MI300X OAM  24 GiB   0     yes",
                        "8       amd.com/gpu=0000:26:00.0-p0  MI300X OAM  192 GiB  0     yes",
                        "9       amd.com/gpu=0000:46:00.0     MI210       64 GiB   0     yes")),
                Arguments.of("mixed-partitions", "", List.of("--list", "--wide"), List.of(
                        // ROCR: the number the ROCm runtime gives it, its KFD node's rank among the GPUs' nodes.
                        "DEVICE  CDI NAME                     GPU  PCI ADDRESS   UNIQUE ID         PARTITION  ROCR  PRODUCT"
                                + "                  MEMORY   NUMA  HANDED OUT",
                        "0       amd.com/gpu=0000:05:00.0-p0  0    0000:05:00.0  4c9e0f7a12b35d60  0          1     AMD"
                                + " Instinct MI300X OAM  24 GiB   0     yes",
                        "8       amd.com/gpu=0000:26:00.0-p0  1    0000:26:00.0  4c9e0f7a12b36d71  0          0     AMD"
                                + " Instinct MI300X OAM  192 GiB  0     yes",
                        "9       amd.com/gpu=0000:46:00.0     2    0000:46:00.0  4c9e0f7a12b37d82  -          9     Instinct"
                                + " MI210           64 GiB   0     yes")),
                // A device of no database's, with no product_name: its PCI ID. A refused device has no CDI
                // name, and says why in the last column, wrapped within 80 columns.
                Arguments.of("three-gpus", refused, List.of("--list"), List.of(
                        "DEVICE  CDI NAME                  PRODUCT    MEMORY  NUMA  HANDED OUT",
                        "1       -                         MI300X     -       0     no: its render node",
                        "                                                           /dev/dri/renderD129",
                        "                                                           is missing",
                        "2       amd.com/gpu=0000:43:00.0  1002:0bad  -       1     yes")),
                Arguments.of("three-gpus", refused, List.of("--list", "--wide"), List.of(
                        "DEVICE  CDI NAME                  GPU  PCI ADDRESS   UNIQUE ID  PARTITION  ROCR  PRODUCT      "
                                + "         MEMORY  NUMA  HANDED OUT",
                        "1       -                         1    0000:23:00.0  -          -          -     Instinct MI300"
                                + "X       -       0     no: its render node /dev/dri/renderD129 is missing",
                        "2       amd.com/gpu=0000:43:00.0  2    0000:43:00.0  -          -          -     PCI ID 0x1002"
                                + ":0x0bad  -       1     yes")));
    }

    @ParameterizedTest(name = "{0} {2}")
    @MethodSource("lists")
    void theListGivesEachDevice(String name, String change, List<String> options, List<String> lines)
            throws Exception {
        host(name);
        SimulatedHost.add(change);
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int status = Probe.run(options.toArray(String[]::new), new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8));
        List<String> printed = out.toString(StandardCharsets.UTF_8).lines().toList();
        assertEquals(Probe.SOME_GPU, status, String.join("\n", printed));
        assertEquals(HostTopology.examine().computeDevices().size() + 1,
                printed.stream().filter(l -> !l.startsWith(" ")).count(), String.join("\n", printed));
        String text = String.join("\n", printed);
        assertTrue(text.contains(String.join("\n", lines)) || lines.stream().allMatch(printed::contains),
                String.join("\n", lines) + "\n--- printed:\n" + text);
    }

    /** Every example host's list, within 80 columns. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("exampleHosts")
    void theListFitsEightyColumnsOnEveryExampleHost(String name) throws Exception {
        host(name);
        for (String line : probeOut("--list").lines().toList()) {
            assertTrue(line.length() <= 80, line.length() + " columns: " + line);
        }
    }

    static Stream<String> exampleHosts() throws IOException {
        try (Stream<Path> files = Files.list(Path.of(System.getProperty("queltrocm.hosts")))) {
            return files.map(f -> f.getFileName().toString()).filter(f -> f.endsWith(".host"))
                    .map(f -> f.substring(0, f.length() - ".host".length())).sorted().toList().stream();
        }
    }

    private static String probeOut(String... args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Probe.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8));
        return out.toString(StandardCharsets.UTF_8);
    }

    /**
     * Where a GPU's own numa_node is -1, its KFD link to a CPU node gives
     * the NUMA node: the list, the JSON and gres.conf say the same.
     */
    @Test
    void theNumaNodeIsOneAnswerInEveryOutput() throws Exception {
        String numa = "/sys/devices/pci0000:26/0000:26:00.0/numa_node";
        host("mixed-partitions");
        SimulatedHost.add("remove " + numa + "\nfile " + numa + " -1\n");
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Probe.run(new String[] {"--list"}, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8));
        // Device 8, the SPX GPU: its NUMA column.
        String row = out.toString(StandardCharsets.UTF_8).lines().filter(l -> l.startsWith("8 ")).findFirst()
                .orElseThrow();
        assertTrue(row.matches(".* GiB +0 +yes$"), row);
        String json = JsonParser.python(HostReport.json(HostTopology.examine()),
                "print(v['compute_devices'][8]['numa_node'])");
        assertEquals("0\n", json);
        ByteArrayOutputStream gres = new ByteArrayOutputStream();
        Probe.run(new String[] {"--gres"}, new PrintStream(gres, true, StandardCharsets.UTF_8),
                new PrintStream(new ByteArrayOutputStream(), true, StandardCharsets.UTF_8));
        assertTrue(gres.toString(StandardCharsets.UTF_8).contains("/dev/dri/renderD128 Flags=amd_gpu_env Cores=0-3"),
                gres.toString(StandardCharsets.UTF_8));
    }

    @ParameterizedTest
    @MethodSource("linkedHosts")
    void theTopologyKeepsTo80ColumnsAndTheFullMatrixIsThereOnRequest(String name) throws Exception {
        host(name);
        HostTopology topology = HostTopology.examine();
        String table = HostReport.topology(topology);
        for (String line : table.split("\n")) {
            assertTrue(line.length() <= 80, line.length() + ": " + line);
        }
        assertTrue(table.contains("\"-\" a device to itself; on the GPUs' diagonal"), table);
        int devices = topology.computeDevices().size();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        assertEquals(Probe.SOME_GPU, Probe.run(new String[] {"--topology", "--full"},
                new PrintStream(out, true, StandardCharsets.UTF_8), new PrintStream(new ByteArrayOutputStream())));
        // The last line is the last device's row: its index, then a cell for every device, however wide.
        List<String> lines = out.toString(StandardCharsets.UTF_8).lines().toList();
        List<String> last = List.of(lines.get(lines.size() - 1).strip().split(" +"));
        assertEquals(String.valueOf(devices - 1), last.get(0), lines.get(lines.size() - 1));
        assertEquals(devices + 1, last.size(), lines.get(lines.size() - 1));
        if ((devices + 1) * 4 > 80) {
            // Too wide for a table: a line a device, its links grouped.
            assertTrue(table.contains("\n 0: x13 to 1-7; x15 to 8-"), table);
        }
    }

    @Test
    void theTopologyTableMarksEachLink() throws Exception {
        host("hives-2x4");
        String table = HostReport.topology(HostTopology.examine());
        assertTrue(table.contains("\n GPU0    -  x15  x15  x15  p72  p72  p72  p72\n"), table);
        assertTrue(table.contains("GPU 4 0000:85:00.0: device 4, NUMA node 1, XGMI hive 6503088056264248601\n"),
                table);
    }
}
