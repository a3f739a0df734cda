package io.quelt.management.amd.internal.model;

import java.util.Optional;

/**
 * A link from one compute device to another, as the KFD topology has it.
 *
 * @param device the index of the compute device it reaches
 * @param type its type: 2 PCIe, 11 XGMI, or another type's number
 * @param weight its weight; lower is closer
 */
public record Link(int device, long type, long weight) {
    /** The type's name: {@code xgmi}, {@code pcie}, or empty for another type. */
    public Optional<String> typeName() {
        return type == IoLink.XGMI ? Optional.of("xgmi") : type == IoLink.PCIE ? Optional.of("pcie") : Optional.empty();
    }
}
