package io.quelt.management.amd.internal.choose;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The choice by topology against a search of every set, and its tie rules. */
class DeviceChoiceTest {
    /** Within a GPU, both directions of 13; XGMI between GPUs 15; PCIe through one CPU 40, two 72. */
    private static final long SAME_GPU = 26;
    private static final long[] BETWEEN = {30, 30, 80, 144, -1};

    /** A host: each device's GPU and NUMA node, and the summed weight of each pair. */
    private record Host(List<Candidate> devices, long[][] pair) {
        /** The host's devices at {@code free} positions, and their pairs. */
        Host only(List<Integer> free) {
            List<Candidate> kept = new ArrayList<>();
            long[][] pairs = new long[free.size()][free.size()];
            for (int a = 0; a < free.size(); a++) {
                kept.add(devices.get(free.get(a)));
                for (int b = 0; b < free.size(); b++) {
                    pairs[a][b] = pair[free.get(a)][free.get(b)];
                }
            }
            return new Host(kept, pairs);
        }

        @Override
        public String toString() {
            return devices + " " + Arrays.deepToString(pair);
        }
    }

    /** GPUs of {@code partitions} each; between two GPUs a weight from {@link #BETWEEN}; some devices odd. */
    private static Host randomHost(Random random, int[] partitions) {
        List<Candidate> devices = new ArrayList<>();
        for (int gpu = 0; gpu < partitions.length; gpu++) {
            for (int p = 0; p < partitions[gpu]; p++) {
                devices.add(new Candidate(devices.size(), gpu, gpu / 2));
            }
        }
        long[][] between = new long[partitions.length][partitions.length];
        for (int a = 0; a < partitions.length; a++) {
            for (int b = a + 1; b < partitions.length; b++) {
                between[a][b] = between[b][a] = BETWEEN[random.nextInt(BETWEEN.length)];
            }
        }
        int n = devices.size();
        long[][] pair = new long[n][n];
        for (int a = 0; a < n; a++) {
            for (int b = 0; b < n; b++) {
                int ga = devices.get(a).gpu();
                int gb = devices.get(b).gpu();
                pair[a][b] = ga == gb ? SAME_GPU : between[ga][gb];
            }
        }
        // A device whose links differ from its GPU's others: it must be treated apart.
        if (random.nextBoolean()) {
            int odd = random.nextInt(n);
            int other = random.nextInt(n);
            if (odd != other) {
                pair[odd][other] = pair[other][odd] = pair[odd][other] < 0 ? 50 : pair[odd][other] + 7;
            }
        }
        return new Host(devices, pair);
    }

    @Test
    void theChoiceIsTheBestOfEverySet() {
        Random random = new Random(20261221);
        for (int trial = 0; trial < 400; trial++) {
            int gpus = 2 + random.nextInt(3);
            int[] partitions = new int[gpus];
            int total = 0;
            for (int g = 0; g < gpus; g++) {
                partitions[g] = 1 + random.nextInt(Math.min(8, 16 - total - (gpus - g - 1)));
                total += partitions[g];
            }
            Host host = randomHost(random, partitions);
            // The free devices: all, or a fragment of them.
            List<Integer> free = new ArrayList<>();
            for (int d = 0; d < total; d++) {
                if (trial % 3 == 0 || random.nextInt(10) < 7) {
                    free.add(d);
                }
            }
            Host candidates = host.only(free);
            for (Policy policy : Policy.values()) {
                int n = 1 + random.nextInt(Math.max(1, Math.min(8, free.size())));
                assertEquals(DeviceChoice.exhaustive(n, candidates.devices(), candidates.pair(), policy),
                        DeviceChoice.choose(n, candidates.devices(), candidates.pair(), policy),
                        "trial " + trial + ", " + n + " by " + policy + " among " + candidates);
            }
        }
    }

    @Test
    void gpusAlikeInEveryLinkChooseAsASearchOfEverySetDoes() {
        // Full meshes, where whole GPUs are interchangeable: on one or two NUMA nodes, some GPUs part
        // taken, a GPU whose own devices differ, and one pair of GPUs linked otherwise.
        Random random = new Random(20261222);
        for (int trial = 0; trial < 200; trial++) {
            int gpus = 2 + random.nextInt(4);
            List<Candidate> devices = new ArrayList<>();
            for (int gpu = 0; gpu < gpus; gpu++) {
                int free = 1 + random.nextInt(gpus > 3 ? 3 : 4);
                for (int p = 0; p < free; p++) {
                    devices.add(new Candidate(devices.size(), gpu,
                            trial % 2 == 0 ? 0 : gpu % 2));
                }
            }
            int count = devices.size();
            long[][] pair = new long[count][count];
            int oddGpu = trial % 5 == 0 ? random.nextInt(gpus) : -1;
            for (int a = 0; a < count; a++) {
                for (int b = 0; b < count; b++) {
                    int ga = devices.get(a).gpu();
                    int gb = devices.get(b).gpu();
                    pair[a][b] = a == b ? 0 : ga == gb ? SAME_GPU + (ga == oddGpu && (a + b) % 2 == 0 ? 4 : 0)
                            : trial % 7 == 0 && ga + gb == 1 ? 80 : 30;
                }
            }
            for (Policy policy : Policy.values()) {
                int n = 1 + random.nextInt(Math.min(8, count));
                assertEquals(DeviceChoice.exhaustive(n, devices, pair, policy),
                        DeviceChoice.choose(n, devices, pair, policy),
                        "trial " + trial + ", " + n + " by " + policy + " among " + devices + " "
                                + Arrays.deepToString(pair));
            }
        }
    }

    @Test
    void thirtyTwoGpusOfEightChooseAtOnce() {
        // 256 devices in one full mesh: whole GPUs of a NUMA node are one kind, so the choice is small.
        Host host = gpus(8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                8, 8, 8, 8);
        long start = System.nanoTime();
        assertEquals(List.of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                DeviceChoice.choose(16, host.devices(), host.pair(), Policy.PACK));
        assertEquals(List.of(0, 8, 16, 24, 32, 40, 48, 56), DeviceChoice.choose(8, host.devices(), host.pair(),
                Policy.SPREAD));
        assertTrue(System.nanoTime() - start < 5_000_000_000L, "the choice took over 5 s");
    }

    /** GPUs with {@code free} devices each, all free, on one NUMA node. */
    private static Host gpus(int... free) {
        List<Candidate> devices = new ArrayList<>();
        for (int gpu = 0; gpu < free.length; gpu++) {
            for (int p = 0; p < free[gpu]; p++) {
                devices.add(new Candidate(devices.size(), gpu, 0));
            }
        }
        long[][] pair = new long[devices.size()][devices.size()];
        for (int a = 0; a < devices.size(); a++) {
            for (int b = 0; b < devices.size(); b++) {
                pair[a][b] = devices.get(a).gpu() == devices.get(b).gpu() ? SAME_GPU : 30;
            }
        }
        return new Host(devices, pair);
    }

    @Test
    void aNearlyFullGpuIsFilledBeforeAFreeOneIsBrokenInto() {
        // Free counts 3, 5 and 8: four come from the GPU with 5 free (devices 3 to 7).
        Host host = gpus(3, 5, 8);
        assertEquals(List.of(3, 4, 5, 6), DeviceChoice.choose(4, host.devices(), host.pair(), Policy.PACK));
    }

    @Test
    void eightOfAnAllFreeCpxHostAreOneWholeGpuTheFirst() {
        Host host = gpus(8, 8, 8, 8, 8, 8, 8, 8);
        assertEquals(List.of(0, 1, 2, 3, 4, 5, 6, 7), DeviceChoice.choose(8, host.devices(), host.pair(),
                Policy.PACK));
        // Spread: one of each GPU, the smallest indices.
        assertEquals(List.of(0, 8, 16, 24, 32, 40, 48, 56), DeviceChoice.choose(8, host.devices(), host.pair(),
                Policy.SPREAD));
    }

    @Test
    void fewerCandidatesThanAskedForChooseNothing() {
        Host host = gpus(2, 1);
        assertEquals(List.of(), DeviceChoice.choose(4, host.devices(), host.pair(), Policy.PACK));
        assertEquals(List.of(0, 1, 2), DeviceChoice.choose(3, host.devices(), host.pair(), Policy.PACK));
    }

    @Test
    void devicesWithTheSameLinksAreOneGroupAndOddOnesApart() {
        Host host = gpus(4, 4);
        assertEquals(2, DeviceChoice.groups(host.devices(), host.pair()).size());
        host.pair()[1][5] = 99;
        host.pair()[5][1] = 99;
        // Device 1 and device 5 now each differ from their GPU's others.
        assertEquals(List.of(List.of(0, 2, 3), List.of(1), List.of(4, 6, 7), List.of(5)),
                DeviceChoice.groups(host.devices(), host.pair()));
    }

    @Test
    void candidatesTooVariedForAnExactSearchAreRefused() {
        // 64 devices that all differ: no groups to count by.
        List<Candidate> devices = new ArrayList<>();
        long[][] pair = new long[64][64];
        for (int a = 0; a < 64; a++) {
            devices.add(new Candidate(a, a, 0));
            for (int b = 0; b < 64; b++) {
                pair[a][b] = a == b ? 0 : 10 + (a * 64 + b) % 97 + (b * 64 + a) % 97;
            }
        }
        assertThrows(IllegalStateException.class, () -> DeviceChoice.choose(8, devices, pair, Policy.PACK));
    }
}
