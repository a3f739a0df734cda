package io.quelt.management.amd;

import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.wording.Wording;
import io.quelt.management.amd.internal.write.HealthReport;
import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * The health of a host's GPUs, as {@code queltrocm --health} judges it: each
 * GPU's RAS error counts, bad pages, temperatures and the processes that
 * hold it, and whether that makes it healthy, unhealthy, or unknown. A
 * partition shares its GPU's counts and verdict.
 *
 * <p>Some firmware clears the counts as they are read: each call of
 * {@link #examine} reads them once, and nothing else in this library reads
 * them.
 */
public final class HostHealth {
    private final List<GpuHealth> gpus;
    private final Optional<Boolean> healthy;
    private final String sentence;
    private final String json;

    private HostHealth(List<GpuHealth> gpus, Optional<Boolean> healthy, String sentence, String json) {
        this.gpus = gpus;
        this.healthy = healthy;
        this.sentence = sentence;
        this.json = json;
    }

    /**
     * One GPU's health.
     *
     * @param gpu its PCI address
     * @param healthy true or false, or empty where a count that could tell cannot be read
     * @param reasons why it is not healthy (or not known to be), worst first
     * @param computeDevices its compute devices
     * @param ras each RAS block's counts, by block name; empty where inaccessible or unreadable
     * @param badPages its bad pages, where the GPU retires pages and the list can be read
     * @param temperatures its sensors
     * @param processes the processes that hold it
     */
    public record GpuHealth(String gpu, Optional<Boolean> healthy, List<String> reasons,
            List<ComputeDevice> computeDevices, Map<String, Optional<Counts>> ras, Optional<BadPages> badPages,
            List<Temperature> temperatures, List<Holder> processes) {}

    /** A RAS block's uncorrectable, correctable and (on newer kernels) deferred errors, as unsigned counts. */
    public record Counts(long uncorrectable, long correctable, OptionalLong deferred) {}

    /** Bad pages by state, and the retired pages at which the GPU is unhealthy, where there is a limit. */
    public record BadPages(long retired, long pending, long failed, OptionalLong threshold) {}

    /** A sensor, in degrees Celsius: what it reads (empty where it cannot be read), and its critical limit. */
    public record Temperature(String sensor, Optional<BigDecimal> celsius, Optional<BigDecimal> critical) {}

    /** A process that holds the GPU, and the VRAM it holds there. */
    public record Holder(long pid, Optional<String> command, long vramBytes) {}

    /**
     * The health of every GPU of {@code topology}, no process counting against it.
     *
     * @param topology the host, as examined
     * @return each GPU's health
     */
    public static HostHealth examine(HostTopology topology) {
        return examine(topology, topology.computeDevices(), false);
    }

    /**
     * The health of the GPUs of {@code devices}; with {@code idle}, a GPU
     * that a process holds is unhealthy too.
     *
     * @param topology the host, as examined
     * @param devices compute devices of it, whose GPUs are judged
     * @param idle whether a process that holds a GPU makes it unhealthy
     * @return those GPUs' health
     */
    public static HostHealth examine(HostTopology topology, List<ComputeDevice> devices, boolean idle) {
        List<Integer> indices = new ArrayList<>();
        for (ComputeDevice device : devices) {
            indices.add(device.internal().gpuIndex());
        }
        HealthJudge.Judged judged = HealthJudge.of(topology.host(), HostRoot.SYSTEM, indices,
                new HealthJudge.Limits(OptionalLong.empty(), idle));
        List<GpuHealth> gpus = new ArrayList<>();
        for (int i = 0; i < judged.gpus().size(); i++) {
            gpus.add(gpu(topology, judged.gpus().get(i), judged.reading().gpus().get(i), judged.verdicts().get(i),
                    judged.thresholds().get(i)));
        }
        return new HostHealth(List.copyOf(gpus), healthy(HealthReport.overall(judged.verdicts())),
                Wording.worst(judged.verdicts()), HealthReport.json(topology.host(), judged));
    }

    /**
     * Each GPU judged, in the host's order.
     *
     * @return the GPUs' health
     */
    public List<GpuHealth> gpus() {
        return gpus;
    }

    /**
     * Whether the GPUs judged are healthy.
     *
     * @return true when every one is, false when one is not, empty where that cannot be told
     */
    public Optional<Boolean> healthy() {
        return healthy;
    }

    /**
     * The worst finding in one sentence: {@code queltrocm --health}'s first line.
     *
     * @return the sentence
     */
    public String sentence() {
        return sentence;
    }

    /**
     * The same as {@code queltrocm --health --json}.
     *
     * @return one JSON object
     */
    public String json() {
        return json;
    }

    private static GpuHealth gpu(HostTopology topology, int index, Health health, Verdict verdict,
            OptionalLong threshold) {
        List<ComputeDevice> devices = new ArrayList<>();
        for (int device : topology.gpus().get(index).computeDevices()) {
            devices.add(topology.computeDevices().get(device));
        }
        Map<String, Optional<Counts>> ras = new LinkedHashMap<>();
        for (Health.Block block : health.ras()) {
            ras.put(block.name(), block.counts().value().map(c -> new Counts(c.ue(), c.ce(), c.de())));
        }
        List<Temperature> temperatures = new ArrayList<>();
        for (Health.Temperature sensor : health.temperatures()) {
            temperatures.add(new Temperature(sensor.sensor(), sensor.milliCelsius().value().map(Health::celsius),
                    sensor.critical().isPresent() ? Optional.of(Health.celsius(sensor.critical().getAsLong()))
                            : Optional.empty()));
        }
        List<Holder> holders = new ArrayList<>();
        for (Health.Holder holder : health.holders()) {
            holders.add(new Holder(holder.pid(), holder.command(), holder.vramBytes()));
        }
        return new GpuHealth(verdict.gpu(), healthy(verdict.state()), HealthReport.reasons(verdict), List.copyOf(devices),
                Map.copyOf(ras), health.pages().value().map(p -> new BadPages(p.retired(), p.pending(), p.failed(),
                        threshold)), List.copyOf(temperatures), List.copyOf(holders));
    }

    private static Optional<Boolean> healthy(Verdict.State state) {
        return state == Verdict.State.UNKNOWN ? Optional.empty() : Optional.of(state == Verdict.State.HEALTHY);
    }
}
