package io.quelt.management.amd.internal.choose;

import java.util.Arrays;

/** What decides between two sets, in order; lower is better. */
record Key(long missing, long weight, int gpus, int left, int numas, int[] indices)
        implements Comparable<Key> {
    static Key of(long missing, long sum, int[] taken, int[] free, int numas, int[] indices, Policy policy) {
        int gpus = 0;
        int left = 0;
        for (int i = 0; i < taken.length; i++) {
            if (taken[i] > 0) {
                gpus++;
                left += free[i] - taken[i];
            }
        }
        return new Key(missing, policy == Policy.PACK ? sum : -sum, gpus, left, numas, indices);
    }

    @Override
    public int compareTo(Key other) {
        int c = Long.compare(missing, other.missing);
        c = c != 0 ? c : Long.compare(weight, other.weight);
        c = c != 0 ? c : Integer.compare(gpus, other.gpus);
        c = c != 0 ? c : Integer.compare(left, other.left);
        c = c != 0 ? c : Integer.compare(numas, other.numas);
        return c != 0 ? c : Arrays.compare(indices, other.indices);
    }
}
