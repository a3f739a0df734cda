package io.quelt.management.amd.internal.model;

/**
 * One link of a KFD node, as its {@code io_links/M} or {@code p2p_links/M} gives it.
 *
 * @param from the node it leaves
 * @param to the node it reaches
 * @param type its type: 2 PCIe, 11 XGMI, others by number
 * @param weight its weight; lower is closer
 * @param p2p whether it is one of {@code p2p_links}, the indirect paths
 */
public record IoLink(int from, int to, long type, long weight, boolean p2p) {
    /** KFD's type of an XGMI link. */
    public static final long XGMI = 11;
    /** KFD's type of a PCIe link. */
    public static final long PCIE = 2;
}
