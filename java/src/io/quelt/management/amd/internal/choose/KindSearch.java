package io.quelt.management.amd.internal.choose;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * The exact search over kinds of groups: for each kind, how many devices
 * each of its groups gives, as a count for each group in the order of
 * the groups, none more than the one before. A walk with a stack of its
 * own, not a recursion, so that no number of kinds can overflow the
 * thread's stack; it gives up, before it starts, where the sets to weigh
 * would be more than a bound.
 */
final class KindSearch {
    private final List<Candidate> candidates;
    private final List<List<Integer>> groups;
    private final Kinds kinds;
    private final int[] free;
    private final Policy policy;
    private final int n;
    /** Each kind's counts, one array a way, with at most n devices in all. */
    private final List<List<int[]>> ways = new ArrayList<>();
    private Key best;

    KindSearch(List<Candidate> candidates, List<List<Integer>> groups, Kinds kinds, int[] free, Policy policy, int n) {
        this.candidates = candidates;
        this.groups = groups;
        this.kinds = kinds;
        this.free = free;
        this.policy = policy;
        this.n = n;
    }

    /**
     * The best set's indices, in order.
     *
     * @throws IllegalStateException when the sets to weigh are more than {@code most}
     */
    int[] search(long most) {
        int k = kinds.members.size();
        if (sets(most) > most) {
            throw new IllegalStateException("the candidates differ in too many ways to choose among them exactly ("
                    + k + " kinds)");
        }
        for (int a = 0; a < k; a++) {
            ways.add(ways(kinds.members.get(a).length, kinds.size[a], n));
        }
        // The walk: at depth a, the way of kind a tried last, and what the kinds before give.
        int[] choice = new int[k + 1];
        int[] total = new int[k + 1];
        long[] missing = new long[k + 1];
        long[] sum = new long[k + 1];
        int[] room = new int[k + 1];
        for (int a = k - 1; a >= 0; a--) {
            room[a] = room[a + 1] + kinds.members.get(a).length * kinds.size[a];
        }
        Arrays.fill(choice, -1);
        int a = 0;
        while (a >= 0) {
            if (a == k) {
                if (total[k] == n) {
                    consider(choice, missing[k], sum[k]);
                }
                a--;
                continue;
            }
            int next = choice[a] + 1;
            List<int[]> mine = ways.get(a);
            while (next < mine.size() && (total[a] + sum(mine.get(next)) > n
                    || total[a] + sum(mine.get(next)) + room[a + 1] < n)) {
                next++;
            }
            if (next == mine.size()) {
                choice[a] = -1;
                a--;
                continue;
            }
            choice[a] = next;
            step(a, mine.get(next), total, missing, sum);
            a++;
        }
        return best.indices();
    }

    /** What kind {@code a} giving {@code counts} adds to the kinds before it. */
    private void step(int a, int[] counts, int[] total, long[] missing, long[] sum) {
        long addMissing = 0;
        long addSum = 0;
        int t = sum(counts);
        long squares = 0;
        for (int c : counts) {
            squares += (long) c * c;
            long pairs = (long) c * (c - 1) / 2;
            if (pairs > 0 && kinds.within[a] < 0) {
                addMissing += pairs;
            } else {
                addSum += pairs * kinds.within[a];
            }
        }
        long pairs = ((long) t * t - squares) / 2;
        if (pairs > 0 && kinds.across[a] < 0) {
            addMissing += pairs;
        } else {
            addSum += pairs * kinds.across[a];
        }
        for (int b = 0; b < a && t > 0; b++) {
            long cross = (long) t * (total[b + 1] - total[b]);
            if (cross > 0 && kinds.between[a][b] < 0) {
                addMissing += cross;
            } else {
                addSum += cross * kinds.between[a][b];
            }
        }
        total[a + 1] = total[a] + t;
        missing[a + 1] = missing[a] + addMissing;
        sum[a + 1] = sum[a] + addSum;
    }

    private static int sum(int[] counts) {
        int total = 0;
        for (int c : counts) {
            total += c;
        }
        return total;
    }

    /** The set the walk stands at, weighed against the best so far. */
    private void consider(int[] choice, long missing, long sum) {
        int[] taken = new int[free.length];
        Set<Integer> numas = new HashSet<>();
        int[] indices = new int[n];
        int at = 0;
        for (int a = 0; a < kinds.members.size(); a++) {
            int[] counts = ways.get(a).get(choice[a]);
            for (int i = 0; i < counts.length; i++) {
                List<Integer> group = groups.get(kinds.members.get(a)[i]);
                for (int j = 0; j < counts[i]; j++) {
                    Candidate candidate = candidates.get(group.get(j));
                    taken[candidate.gpu()]++;
                    numas.add(candidate.numa() == null ? Integer.MIN_VALUE : candidate.numa());
                    indices[at++] = candidate.index();
                }
            }
        }
        Arrays.sort(indices);
        Key key = Key.of(missing, sum, taken, free, numas.size(), indices, policy);
        if (best == null || key.compareTo(best) < 0) {
            best = key;
        }
    }

    /**
     * How many sets the walk weighs, past {@code most} capped: for each way
     * of splitting n among the kinds, the product of each kind's ways.
     */
    private long sets(long most) {
        long[] reach = new long[n + 1];
        reach[0] = 1;
        for (int a = 0; a < kinds.members.size(); a++) {
            long[] each = counted(kinds.members.get(a).length, kinds.size[a], n);
            long[] next = new long[n + 1];
            for (int t = 0; t <= n; t++) {
                if (reach[t] == 0) {
                    continue;
                }
                for (int c = 0; c + t <= n; c++) {
                    if (each[c] > 0) {
                        next[t + c] = Math.min(most + 1, next[t + c] + Math.min(most + 1, reach[t] * each[c]));
                    }
                }
            }
            reach = next;
        }
        return reach[n];
    }

    /** How many non-increasing counts of {@code m} groups of {@code s} give each total up to {@code n}. */
    private static long[] counted(int m, int s, int n) {
        // Partitions of t into at most `parts` parts of at most `most`: one part fewer, or each of
        // `parts` parts one less (p(parts, most, t) = p(parts - 1, most, t) + p(parts, most - 1, t - parts)).
        long[][] p = new long[s + 1][n + 1];
        for (int most = 0; most <= s; most++) {
            p[most][0] = 1;
        }
        for (int parts = 1; parts <= Math.min(m, n); parts++) {
            long[][] next = new long[s + 1][n + 1];
            for (int most = 0; most <= s; most++) {
                for (int t = 0; t <= n; t++) {
                    long each = most > 0 && t >= parts ? next[most - 1][t - parts] : 0;
                    next[most][t] = Math.min(Long.MAX_VALUE / 4, p[most][t] + each);
                }
            }
            p = next;
        }
        return p[s];
    }

    /**
     * Every non-increasing count of {@code m} groups of {@code s}, with at
     * most {@code n} devices in all, as the counts up to the last group
     * that gives any (the rest give none). A walk with a stack of its own.
     */
    private static List<int[]> ways(int m, int s, int n) {
        List<int[]> found = new ArrayList<>();
        found.add(new int[0]);
        int limit = Math.min(m, n);
        if (limit == 0 || s == 0) {
            return found;
        }
        int[] counts = new int[limit];
        int[] before = new int[limit + 1]; // before[j]: what counts 0 to j - 1 give
        int j = 0;
        counts[0] = Math.min(s, n) + 1;
        while (j >= 0) {
            counts[j]--;
            if (counts[j] <= 0) {
                j--; // this count is spent: back to the one before
                continue;
            }
            if (before[j] + counts[j] > n) {
                continue;
            }
            found.add(Arrays.copyOf(counts, j + 1));
            if (j + 1 < limit) {
                before[j + 1] = before[j] + counts[j];
                counts[j + 1] = counts[j] + 1;
                j++;
            }
        }
        return found;
    }
}
