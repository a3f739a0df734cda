package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.write.JsonReport;
import io.quelt.management.amd.internal.write.TextReport;
import io.quelt.management.amd.internal.write.TopologyTable;

/**
 * The probe's reports of a {@link HostDiagnosis}, for people and for
 * scripts, so that a program gets them without the command line.
 */
public final class HostReport {
    private HostReport() {}

    /**
     * The report for people: each GPU with its nodes, and every problem, with
     * names escaped so that none can start a line of its own.
     *
     * @param d the host as read
     * @return the text, without a final line feed
     */
    public static String text(HostDiagnosis d) {
        return TextReport.text(Host.of(d.internal()), false);
    }

    /**
     * The report for people with the compute devices: {@link #text(HostDiagnosis)}'s
     * lines, and for each GPU its partition modes and compute devices, the
     * partition devices that are none, and a count of both.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String text(HostTopology t) {
        return TextReport.text(t.host(), true);
    }

    /**
     * The report for scripts, one JSON object in ASCII; the README describes
     * its keys.
     *
     * @param d the host as read
     * @return the text, without a final line feed
     */
    public static String json(HostDiagnosis d) {
        return JsonReport.json(Host.of(d.internal()), false);
    }

    /**
     * The report for scripts with the compute devices:
     * {@link #json(HostDiagnosis)}'s keys, each {@code gpus[]} entry with its
     * modes, unique ID and compute devices, and the lists
     * {@code compute_devices} and {@code partitions_apart}.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String json(HostTopology t) {
        return JsonReport.json(t.host(), true);
    }

    /**
     * The links between compute devices as a table for people: a line for
     * each GPU and its compute devices, then the links between GPUs (the
     * link of their compute devices, where all are alike), then every
     * compute device's link to every other. A cell is the type (x XGMI,
     * p PCIe, tN another type N) and the weight of the row's link to the
     * column's device; "." where it has none.
     *
     * @param t the host as read
     * @return the text, without a final line feed
     */
    public static String topology(HostTopology t) {
        return TopologyTable.topology(t.host());
    }
}
