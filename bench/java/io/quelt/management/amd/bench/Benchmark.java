package io.quelt.management.amd.bench;

import io.quelt.management.amd.AMDManagementLibrary;
import io.quelt.management.amd.ComputeDevice;
import io.quelt.management.amd.HostDiagnosis;
import io.quelt.management.amd.HostTopology;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;

/**
 * Times the natives against {@link JavaPeer} in one JVM, on simulated hosts
 * (run it under queltrocm-simhost run; it replaces the host with each file).
 *
 * <pre>
 *   Benchmark [--smoke] SIMHOST HOST...      timing table, Markdown
 *   Benchmark --memory SIMHOST HOST CALLS    resident size after 10,000 and CALLS calls
 *   Benchmark --partitions [--smoke] SIMHOST PARTITIONED FLAT
 *                                            HostTopology.examine() on each host, in turns
 *   Benchmark --choose [--smoke] SIMHOST N HOST...
 *                                            choose(N), its links read, on each host
 * </pre>
 */
public final class Benchmark {
    private Benchmark() {}

    private record Call(String name, Supplier<Object> nativeCall, Supplier<Object> peerCall) {}

    private static final List<Call> CALLS = List.of(
            new Call("queryAvailableDevices(-1)",
                    () -> AMDManagementLibrary.queryAvailableDevices(-1), () -> JavaPeer.queryAvailableDevices(-1)),
            new Call("getNumGPUs", AMDManagementLibrary::getNumGPUs, JavaPeer::getNumGPUs),
            new Call("queryMandatoryDevices",
                    AMDManagementLibrary::queryMandatoryDevices, JavaPeer::queryMandatoryDevices));

    private static volatile Object sink;

    public static void main(String[] args) throws Exception {
        List<String> rest = new ArrayList<>(Arrays.asList(args));
        if (rest.get(0).equals("--memory")) {
            memory(rest.get(1), rest.get(2), Long.parseLong(rest.get(3)));
            return;
        }
        boolean smoke = rest.remove("--smoke");
        if (rest.get(0).equals("--partitions")) {
            partitions(rest.get(1), rest.get(2), rest.get(3), smoke);
            return;
        }
        if (rest.get(0).equals("--choose")) {
            choose(rest.get(1), Integer.parseInt(rest.get(2)), rest.subList(3, rest.size()), smoke);
            return;
        }
        String simhost = rest.remove(0);
        System.out.println("| GPUs | call | native ns/call | Java peer ns/call | native/peer |");
        System.out.println("|---:|---|---:|---:|---:|");
        List<String> diagnosis = new ArrayList<>();
        for (String host : rest) {
            apply(simhost, host);
            int gpus = AMDManagementLibrary.getNumGPUs();
            for (Call call : CALLS) {
                agree(call, host);
                long[] medians = time(call, smoke);
                System.out.printf("| %d | `%s` | %d | %d | %.2f |%n",
                        gpus, call.name(), medians[0], medians[1], (double) medians[0] / medians[1]);
            }
            // The whole diagnosis against the one native call it must not cost much more than.
            if (!HostDiagnosis.examine().paired()) {
                throw new IllegalStateException("the diagnosis of " + host + " is not paired");
            }
            long[] medians = time(new Call("examine()", HostDiagnosis::examine,
                    () -> AMDManagementLibrary.queryAvailableDevices(-1)), smoke);
            diagnosis.add(String.format("| %d | %d | %d | %.2f |", gpus, medians[0], medians[1],
                    (double) medians[0] / medians[1]));
        }
        System.out.println();
        System.out.println("`HostDiagnosis.examine()` against one `queryAvailableDevices(-1)`:");
        System.out.println();
        System.out.println("| GPUs | examine() ns | queryAvailableDevices(-1) ns | ratio |");
        System.out.println("|---:|---:|---:|---:|");
        diagnosis.forEach(System.out::println);
    }

    /** The native and the peer must give the same answer before they are timed. */
    private static void agree(Call call, String host) {
        Object mine = call.nativeCall().get();
        Object peer = call.peerCall().get();
        if (!mine.equals(peer)) {
            throw new IllegalStateException(call.name() + " on " + host + ": native \"" + mine
                    + "\" but peer \"" + peer + "\"");
        }
    }

    /** Median nanoseconds per call of the native and of the peer, batches alternating. */
    private static long[] time(Call call, boolean smoke) {
        int rounds = smoke ? 3 : 31;
        int warmup = smoke ? 1 : 10;
        long batchNanos = smoke ? 1_000_000 : 20_000_000;
        int batch = 1;
        while (batch < (1 << 24) && batchTime(call.peerCall(), batch) < batchNanos) {
            batch *= 2;
        }
        long[] mine = new long[rounds];
        long[] peer = new long[rounds];
        for (int r = -warmup; r < rounds; r++) {
            boolean nativeFirst = (r & 1) == 0;
            long a = batchTime(nativeFirst ? call.nativeCall() : call.peerCall(), batch) / batch;
            long b = batchTime(nativeFirst ? call.peerCall() : call.nativeCall(), batch) / batch;
            if (r >= 0) {
                mine[r] = nativeFirst ? a : b;
                peer[r] = nativeFirst ? b : a;
            }
        }
        Arrays.sort(mine);
        Arrays.sort(peer);
        return new long[] {mine[rounds / 2], peer[rounds / 2]};
    }

    private static long batchTime(Supplier<Object> body, int count) {
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) {
            sink = body.get();
        }
        return System.nanoTime() - start;
    }

    /**
     * HostTopology.examine() on a partitioned host against a host of as many
     * GPUs without partitions (as many render nodes), in turns: each round
     * makes one host, times a batch there, then the other; the medians of
     * the rounds are compared.
     */
    private static void partitions(String simhost, String partitioned, String flat, boolean smoke)
            throws Exception {
        int rounds = smoke ? 2 : 15;
        int calls = smoke ? 3 : 40;
        String[] hosts = {partitioned, flat};
        long[][] micros = new long[2][rounds];
        int[] devices = new int[2];
        for (int r = 0; r < rounds; r++) {
            for (int h = 0; h < 2; h++) {
                // Alternate which host goes first, so that neither always follows the other.
                int which = (r & 1) == 0 ? h : 1 - h;
                apply(simhost, hosts[which]);
                HostTopology topology = HostTopology.examine();
                if (!topology.diagnosis().paired()) {
                    throw new IllegalStateException("the diagnosis of " + hosts[which] + " is not paired");
                }
                devices[which] = topology.computeDevices().size();
                for (int i = 0; i < calls / 4; i++) {
                    sink = HostTopology.examine();
                }
                long[] each = new long[calls];
                for (int i = 0; i < calls; i++) {
                    long start = System.nanoTime();
                    sink = HostTopology.examine();
                    each[i] = (System.nanoTime() - start) / 1000;
                }
                Arrays.sort(each);
                micros[which][r] = each[calls / 2];
            }
        }
        long[] medians = new long[2];
        for (int h = 0; h < 2; h++) {
            Arrays.sort(micros[h]);
            medians[h] = micros[h][rounds / 2];
        }
        System.out.println("| host | compute devices | examine() µs |");
        System.out.println("|---|---:|---:|");
        for (int h = 0; h < 2; h++) {
            System.out.printf("| %s | %d | %d |%n", Path.of(hosts[h]).getFileName(), devices[h], medians[h]);
        }
        System.out.printf("%nThe partitioned host costs %.2f times the other (the aim: at most 2.5).%n",
                (double) medians[0] / medians[1]);
    }

    /**
     * The choice itself on each host: the host examined and its links read
     * by a first choice, then the median of the next few.
     */
    private static void choose(String simhost, int n, List<String> hosts, boolean smoke) throws Exception {
        System.out.println("| GPUs | compute devices | links read, ms | choose(" + n + "), ms | chosen |");
        System.out.println("|---:|---:|---:|---:|---|");
        for (String host : hosts) {
            apply(simhost, host);
            HostTopology topology = HostTopology.examine();
            long start = System.nanoTime();
            List<ComputeDevice> chosen = topology.choose(n, null, HostTopology.Policy.PACK);
            long first = System.nanoTime() - start;
            long[] each = new long[smoke ? 1 : 7];
            for (int i = 0; i < each.length; i++) {
                start = System.nanoTime();
                sink = topology.choose(n, null, HostTopology.Policy.PACK);
                each[i] = System.nanoTime() - start;
            }
            Arrays.sort(each);
            List<Integer> indices = new ArrayList<>();
            for (ComputeDevice device : chosen) {
                indices.add(device.index());
            }
            System.out.printf("| %d | %d | %.1f | %.2f | %s |%n", topology.diagnosis().gpus().size(),
                    topology.computeDevices().size(), (first - each[each.length / 2]) / 1e6,
                    each[each.length / 2] / 1e6, indices);
        }
    }

    private static void memory(String simhost, String host, long calls) throws Exception {
        apply(simhost, host);
        long first = 10_000;
        for (long i = 0; i < first; i++) {
            sink = AMDManagementLibrary.queryAvailableDevices(-1);
        }
        long early = residentKilobytes();
        for (long i = first; i < calls; i++) {
            sink = AMDManagementLibrary.queryAvailableDevices(-1);
        }
        long late = residentKilobytes();
        System.out.printf("| %,d | %,d kB |%n| %,d | %,d kB |%n", first, early, calls, late);
        System.out.printf("%nGrowth: %d kB over %,d calls.%n", late - early, calls - first);
    }

    private static long residentKilobytes() throws IOException, InterruptedException {
        System.gc();
        Thread.sleep(200);
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IllegalStateException("no VmRSS");
    }

    private static void apply(String simhost, String host) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(simhost, "apply", host).inheritIO().start();
        if (process.waitFor() != 0) {
            throw new IllegalStateException("cannot apply " + host);
        }
    }
}
