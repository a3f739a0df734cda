package io.quelt.management.amd.internal.model;

import java.util.List;

/** Which compute devices a launcher asks for. */
public sealed interface Select {
    /**
     * The devices of the GPUs that have an entry in
     * {@code queryAvailableDevices(requestedGPUs)}: for a negative count
     * every compute device of each, else each one's own PCI device.
     */
    record First(int requestedGPUs) implements Select {}

    /** The devices named by IDs, each as {@link ComputeId} reads it. */
    record Chosen(List<String> ids) implements Select {
        /**
         * IDs that all are compute-device names.
         *
         * @throws IllegalArgumentException naming the forms for one that is none
         */
        public Chosen {
            ids = List.copyOf(ids);
            for (String id : ids) {
                ComputeId.parseOrThrow(id);
            }
        }
    }

    /** Every compute device. */
    Select ALL = new First(-1);
}
