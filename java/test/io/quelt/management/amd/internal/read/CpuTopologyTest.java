package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The cores Slurm binds a NUMA node's GPUs to: its logical cores where the
 * node's CPUs are whole sockets, and otherwise why none.
 */
class CpuTopologyTest {
    @TempDir
    Path top;

    /**
     * A host: each CPU as SOCKET:CORE in the order of their numbers ("-"
     * for one offline), then each NUMA node's cpulist.
     */
    private CpuTopology host(String cpus, String... nodes) throws IOException {
        String system = "sys/devices/system/";
        String[] each = cpus.split(" ");
        StringBuilder online = new StringBuilder();
        for (int cpu = 0; cpu < each.length; cpu++) {
            if (each[cpu].equals("-")) {
                continue;
            }
            online.append(online.length() > 0 ? "," : "").append(cpu);
            String[] socketCore = each[cpu].split(":");
            Path topology = Files.createDirectories(top.resolve(system + "cpu/cpu" + cpu + "/topology"));
            Files.writeString(topology.resolve("physical_package_id"), socketCore[0] + "\n");
            Files.writeString(topology.resolve("core_id"), socketCore[1] + "\n");
        }
        Files.createDirectories(top.resolve(system + "cpu"));
        Files.writeString(top.resolve(system + "cpu/online"), online + "\n");
        Files.createDirectories(top.resolve(system + "node"));
        Files.writeString(top.resolve(system + "node/online"), (nodes.length == 1 ? "0" : "0-" + (nodes.length - 1))
                + "\n");
        for (int node = 0; node < nodes.length; node++) {
            Path dir = Files.createDirectories(top.resolve(system + "node/node" + node));
            Files.writeString(dir.resolve("cpulist"), nodes[node] + "\n");
        }
        return CpuTopology.read(new HostRoot(top));
    }

    /** The host, the NUMA node asked about, and the cores or why none. */
    static Stream<Arguments> cases() {
        String twoByFourByTwo = "0:0 0:1 0:2 0:3 1:0 1:1 1:2 1:3 0:0 0:1 0:2 0:3 1:0 1:1 1:2 1:3";
        return Stream.of(
                // Threads of one core count once; the second socket's cores follow the first's.
                Arguments.of(twoByFourByTwo, new String[] {"0-3,8-11", "4-7,12-15"}, 0, "0-3"),
                Arguments.of(twoByFourByTwo, new String[] {"0-3,8-11", "4-7,12-15"}, 1, "4-7"),
                // Two sockets in one node: both.
                Arguments.of("0:0 0:1 1:0 1:1", new String[] {"0-3"}, 0, "0-3"),
                // Sockets are numbered by their first CPU, not by their package ID.
                Arguments.of("7:0 7:1 2:0 2:1", new String[] {"2-3", "0-1"}, 0, "2-3"),
                // NPS4 on one socket: a node is a quarter of it.
                Arguments.of("0:0 0:1 0:2 0:3 0:4 0:5 0:6 0:7", new String[] {"0-1", "2-3", "4-5", "6-7"}, 1,
                        "why: NUMA node 1 (CPUs 2-3) holds part of socket 0 (CPUs 0-7)"),
                // A node of memory alone, a node the host does not have.
                Arguments.of("0:0 0:1", new String[] {"0-1", ""}, 1, "why: NUMA node 1 has no CPUs"),
                Arguments.of("0:0 0:1", new String[] {"0-1"}, 3, "why: this host has no NUMA node 3"),
                // A CPU offline: the node's CPUs are not what Slurm sees.
                Arguments.of("0:0 - 1:0 1:1", new String[] {"0-1", "2-3"}, 0,
                        "why: NUMA node 0 has CPUs that are not online"));
    }

    @ParameterizedTest(name = "{0} {1}: node {2}")
    @MethodSource("cases")
    void coresOfANodeAreWholeSocketsOrNone(String cpus, String[] nodes, int node, String want) throws IOException {
        CpuTopology.Cores cores = host(cpus, nodes).cores(node);
        assertEquals(want, cores.list() != null ? cores.list() : "why: " + cores.why(), cpus);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unreadable")
    void aTopologyNotReadGivesNoCores(String file, String why) throws IOException {
        host("0:0 0:1", "0-1");
        Files.writeString(top.resolve("sys/devices/system/" + file), "0-x\n");
        assertEquals(why, CpuTopology.read(new HostRoot(top)).cores(0).why());
    }

    static Stream<Arguments> unreadable() {
        return Stream.of(
                Arguments.of("cpu/online", "/sys/devices/system/cpu/online cannot be read"),
                Arguments.of("cpu/cpu1/topology/core_id", "/sys/devices/system/cpu/cpu1/topology cannot be read"),
                Arguments.of("node/node0/cpulist", "/sys/devices/system/node/node0/cpulist cannot be read"));
    }
}
