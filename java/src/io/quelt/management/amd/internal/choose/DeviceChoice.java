package io.quelt.management.amd.internal.choose;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Objects;
import java.util.Set;

/**
 * The exact choice of n devices among candidates by their links: pack takes
 * the set whose summed pairwise link weight is the least, spread the most.
 * A pair without a link counts before any weight: the set with the fewest
 * such pairs wins. Among sets of equal weight: the fewest GPUs; then the
 * fewest free devices left on the GPUs it touches (a nearly full GPU is
 * filled before a free one is broken into); then the fewest NUMA nodes;
 * then the smallest indices.
 *
 * <p>Devices of one GPU and NUMA node with the same links to every other
 * candidate, and the same link to each other, are interchangeable: the
 * search is over how many to take of each such group, and takes the
 * smallest indices of each; the partitions of a GPU form one group. Groups
 * that are each a whole GPU and alike in every link are interchangeable in
 * turn ({@link Kinds}): the search is over how many devices the GPUs of
 * each kind give, the lowest-numbered giving the most. That is exact, and
 * small: a full mesh of GPUs of one NUMA node is one kind.
 */
public final class DeviceChoice {
    /** How many sets the search may weigh before it gives up. */
    static final long MOST_VECTORS = 5_000_000;

    /**
     * The most candidates a choice is made among: it weighs every pair, and
     * past this (four times the largest node there is) the pairs alone would
     * cost more memory and time than a command run once may take.
     */
    public static final int MOST_CANDIDATES = 1024;

    private DeviceChoice() {}

    /**
     * The chosen indices, in order; empty when fewer than {@code n} candidates.
     *
     * @param pair the summed link weight of two candidates (by position in
     *     {@code candidates}), or -1 where they have no link
     * @throws IllegalStateException when the candidates are too varied for
     *     the exact search to end soon
     */
    public static List<Integer> choose(int n, List<Candidate> candidates, long[][] pair, Policy policy) {
        if (n <= 0 || candidates.size() < n) {
            return List.of();
        }
        List<List<Integer>> groups = groups(candidates, pair);
        int k = groups.size();
        int[] size = new int[k];
        long[][] weight = new long[k][k];
        for (int g = 0; g < k; g++) {
            size[g] = groups.get(g).size();
            for (int h = 0; h < k; h++) {
                int a = groups.get(g).get(0);
                int b = groups.get(h).size() > (g == h ? 1 : 0) ? groups.get(h).get(g == h ? 1 : 0) : -1;
                weight[g][h] = b < 0 ? 0 : pair[a][b];
            }
        }
        if (n == candidates.size()) {
            return indices(candidates); // every one: nothing to choose
        }
        int gpus = 0;
        for (Candidate candidate : candidates) {
            gpus = Math.max(gpus, candidate.gpu() + 1);
        }
        int[] free = new int[gpus];
        for (Candidate candidate : candidates) {
            free[candidate.gpu()]++;
        }
        Kinds kinds = new Kinds(candidates, groups, weight);
        List<Integer> chosen = new ArrayList<>();
        for (int index : new KindSearch(candidates, groups, kinds, free, policy, n).search(MOST_VECTORS)) {
            chosen.add(index);
        }
        return chosen;
    }

    private static List<Integer> indices(List<Candidate> candidates) {
        List<Integer> all = new ArrayList<>();
        for (Candidate candidate : candidates) {
            all.add(candidate.index());
        }
        all.sort(null);
        return all;
    }

    /** The same choice by trying every set: for tests, on few candidates. */
    public static List<Integer> exhaustive(int n, List<Candidate> candidates, long[][] pair, Policy policy) {
        if (n <= 0 || candidates.size() < n) {
            return List.of();
        }
        int[] free = new int[candidates.stream().mapToInt(Candidate::gpu).max().orElse(0) + 1];
        for (Candidate candidate : candidates) {
            free[candidate.gpu()]++;
        }
        int[] set = new int[n];
        for (int i = 0; i < n; i++) {
            set[i] = i;
        }
        Key best = null;
        while (true) {
            long missing = 0;
            long sum = 0;
            for (int i = 0; i < n; i++) {
                for (int j = i + 1; j < n; j++) {
                    long w = pair[set[i]][set[j]];
                    if (w < 0) {
                        missing++;
                    } else {
                        sum += w;
                    }
                }
            }
            int[] taken = new int[free.length];
            Set<Integer> numas = new HashSet<>();
            int[] indices = new int[n];
            for (int i = 0; i < n; i++) {
                Candidate candidate = candidates.get(set[i]);
                taken[candidate.gpu()]++;
                numas.add(candidate.numa() == null ? Integer.MIN_VALUE : candidate.numa());
                indices[i] = candidate.index();
            }
            Arrays.sort(indices);
            Key key = Key.of(missing, sum, taken, free, numas.size(), indices, policy);
            if (best == null || key.compareTo(best) < 0) {
                best = key;
            }
            int i = n - 1;
            while (i >= 0 && set[i] == candidates.size() - n + i) {
                i--;
            }
            if (i < 0) {
                break;
            }
            set[i]++;
            for (int j = i + 1; j < n; j++) {
                set[j] = set[j - 1] + 1;
            }
        }
        List<Integer> chosen = new ArrayList<>();
        for (int index : best.indices()) {
            chosen.add(index);
        }
        return chosen;
    }

    /**
     * The candidates in groups of interchangeable ones, each group's members
     * (positions) in index order, the groups in order of their first member.
     */
    public static List<List<Integer>> groups(List<Candidate> candidates, long[][] pair) {
        List<List<Integer>> groups = new ArrayList<>();
        int[] group = new int[candidates.size()];
        Arrays.fill(group, -1);
        for (int d = 0; d < candidates.size(); d++) {
            for (int g = 0; g < groups.size() && group[d] < 0; g++) {
                if (fits(d, groups.get(g), candidates, pair, group, g)) {
                    groups.get(g).add(d);
                    group[d] = g;
                }
            }
            if (group[d] < 0) {
                group[d] = groups.size();
                groups.add(new ArrayList<>(List.of(d)));
            }
        }
        return groups;
    }

    /** Whether {@code d} is interchangeable with every member of {@code members}, group {@code g}. */
    private static boolean fits(int d, List<Integer> members, List<Candidate> candidates, long[][] pair, int[] group,
            int g) {
        int r = members.get(0);
        Candidate a = candidates.get(d);
        Candidate b = candidates.get(r);
        if (a.gpu() != b.gpu() || !Objects.equals(a.numa(), b.numa())) {
            return false;
        }
        long inner = members.size() > 1 ? pair[r][members.get(1)] : pair[d][r];
        for (int x = 0; x < candidates.size(); x++) {
            if (x == d) {
                continue;
            }
            if (group[x] == g || x == r) {
                if (pair[d][x] != inner) {
                    return false;
                }
            } else if (pair[d][x] != pair[r][x]) {
                return false;
            }
        }
        return true;
    }


}
