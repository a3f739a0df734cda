package io.quelt.management.amd.internal.choose;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * Groups of interchangeable candidates gathered into kinds: groups that are
 * each a whole GPU's free candidates, of one size and NUMA node, with the
 * same link within themselves, the same link to each other, and the same
 * link to every other group. On a full mesh of GPUs in CPX that is every
 * GPU of a NUMA node at once, so a choice need only say how many devices
 * each GPU of a kind gives, not which GPU: the lowest-numbered GPUs give
 * the most, which is the smallest set of indices.
 */
final class Kinds {
    /** Each kind's groups, in the order of their first candidates. */
    final List<int[]> members = new ArrayList<>();
    /** Each kind's group size. */
    final int[] size;
    /** The link of two candidates of one group of a kind; 0 where no group has two. */
    final long[] within;
    /** The link of two groups of a kind; 0 where it has one group. */
    final long[] across;
    /** The link of a group of one kind and one of another. */
    final long[][] between;

    /**
     * The kinds of {@code groups} of {@code candidates}, whose links are
     * {@code weight} (a group to itself: within it).
     */
    Kinds(List<Candidate> candidates, List<List<Integer>> groups, long[][] weight) {
        int k = groups.size();
        int[] groupsOfGpu = new int[k == 0 ? 0 : maxGpu(candidates) + 1];
        for (List<Integer> group : groups) {
            groupsOfGpu[candidates.get(group.get(0)).gpu()]++;
        }
        int[] kindOf = new int[k];
        List<Integer> representative = new ArrayList<>();
        for (int g = 0; g < k; g++) {
            kindOf[g] = -1;
            Candidate first = candidates.get(groups.get(g).get(0));
            for (int kind = 0; kind < representative.size() && groupsOfGpu[first.gpu()] == 1; kind++) {
                int r = representative.get(kind);
                if (alike(g, r, members.get(kind), candidates, groups, weight, groupsOfGpu)) {
                    kindOf[g] = kind;
                    int[] grown = java.util.Arrays.copyOf(members.get(kind), members.get(kind).length + 1);
                    grown[grown.length - 1] = g;
                    members.set(kind, grown);
                    break;
                }
            }
            if (kindOf[g] < 0) {
                kindOf[g] = representative.size();
                representative.add(g);
                members.add(new int[] {g});
            }
        }
        int kinds = members.size();
        size = new int[kinds];
        within = new long[kinds];
        across = new long[kinds];
        between = new long[kinds][kinds];
        for (int a = 0; a < kinds; a++) {
            int r = members.get(a)[0];
            size[a] = groups.get(r).size();
            within[a] = weight[r][r];
            across[a] = members.get(a).length > 1 ? weight[r][members.get(a)[1]] : 0;
            for (int b = 0; b < kinds; b++) {
                between[a][b] = a == b ? 0 : weight[r][members.get(b)[0]];
            }
        }
    }

    private static int maxGpu(List<Candidate> candidates) {
        int most = 0;
        for (Candidate candidate : candidates) {
            most = Math.max(most, candidate.gpu());
        }
        return most;
    }

    /** Whether group {@code g} can join the kind of {@code r}, whose groups are {@code kind}. */
    private static boolean alike(int g, int r, int[] kind, List<Candidate> candidates, List<List<Integer>> groups,
            long[][] weight, int[] groupsOfGpu) {
        Candidate a = candidates.get(groups.get(g).get(0));
        Candidate b = candidates.get(groups.get(r).get(0));
        if (groupsOfGpu[b.gpu()] != 1 || groups.get(g).size() != groups.get(r).size()
                || !Objects.equals(a.numa(), b.numa()) || weight[g][g] != weight[r][r]) {
            return false;
        }
        if (kind.length > 1 && weight[g][r] != weight[r][kind[1]]) {
            return false;
        }
        for (int x = 0; x < weight.length; x++) {
            if (x != g && x != r && weight[g][x] != weight[r][x]) {
                return false;
            }
        }
        return true;
    }
}
