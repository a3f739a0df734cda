package io.quelt.management.amd.internal.model;

import java.util.List;

/**
 * What one look at the host found of its GPUs, tied to the natives' answers.
 *
 * @param version this jar's version
 * @param uid the user id the process runs as
 * @param moduleLoaded whether the driver's module directory exists
 * @param driverDirectory whether the driver directory exists
 * @param entriesWithoutDrm the driver entries without a drm directory
 * @param gpus the GPUs, in the natives' order, each marked listed or not
 * @param kfd {@code /dev/kfd}
 * @param natives what the natives answered
 * @param paired whether the natives' list could be tied to the GPUs read
 * @param findings every finding, in the order the host was read and checked
 */
public record Diagnosis(String version, long uid, boolean moduleLoaded, boolean driverDirectory,
        List<String> entriesWithoutDrm, List<Gpu> gpus, Node kfd, NativeAnswers natives, boolean paired,
        List<Finding> findings) {
    /** Copies of the lists. */
    public Diagnosis {
        entriesWithoutDrm = List.copyOf(entriesWithoutDrm);
        gpus = List.copyOf(gpus);
        findings = List.copyOf(findings);
    }

    /**
     * How many GPUs, from the first, the natives answer for: all, or those
     * before the first without an entry of every role, where a request
     * that reaches it throws.
     */
    public int reachable() {
        return reachable(gpus);
    }

    /** {@link #reachable()} of {@code gpus}. */
    public static int reachable(List<Gpu> gpus) {
        for (int i = 0; i < gpus.size(); i++) {
            if (!gpus.get(i).reachable()) {
                return i;
            }
        }
        return gpus.size();
    }
}
