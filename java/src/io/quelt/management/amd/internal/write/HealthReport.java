package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.read.HealthReader;
import io.quelt.management.amd.internal.wording.Wording;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.OptionalLong;

/**
 * The health of the GPUs judged: as text, the worst finding in one
 * sentence and then a line per GPU; or as one JSON object with the counts
 * each verdict was made from.
 */
public final class HealthReport {
    private HealthReport() {}

    /**
     * The text: the worst finding's sentence, then for each GPU its
     * address, its compute devices, what it comes to and why.
     */
    public static String text(Host host, HealthJudge.Judged judged) {
        List<Integer> gpus = judged.gpus();
        List<Verdict> verdicts = judged.verdicts();
        StringBuilder text = new StringBuilder(Wording.worst(verdicts)).append('\n');
        for (int i = 0; i < verdicts.size(); i++) {
            Verdict verdict = verdicts.get(i);
            List<String> said = new ArrayList<>();
            for (Verdict.Reason reason : verdict.reasons()) {
                said.add((reason.weight() == Verdict.State.HEALTHY ? "reported: " : "") + Wording.reason(reason));
            }
            text.append("GPU ").append(Text.escape(verdict.gpu())).append(" (compute device")
                    .append(devices(host, gpus.get(i)).size() == 1 ? " " : "s ")
                    .append(String.join(", ", indices(host, gpus.get(i)))).append("): ")
                    .append(verdict.state().name().toLowerCase(java.util.Locale.ROOT))
                    .append(said.isEmpty() ? "" : ": " + String.join("; ", said)).append('\n');
        }
        return text.toString();
    }

    /** The JSON object: what all come to, and each GPU's verdict with its counts. */
    public static String json(Host host, HealthJudge.Judged judged) {
        List<Integer> gpus = judged.gpus();
        HealthReader.Reading reading = judged.reading();
        List<Verdict> verdicts = judged.verdicts();
        List<OptionalLong> thresholds = judged.thresholds();
        List<Object> entries = new ArrayList<>();
        for (int i = 0; i < verdicts.size(); i++) {
            Verdict verdict = verdicts.get(i);
            Health health = reading.gpus().get(i);
            Map<String, Object> ras = new LinkedHashMap<>();
            for (Health.Block block : health.ras()) {
                // No lambdas: the first costs a fresh JVM milliseconds.
                Health.Counts c = block.counts().value().orElse(null);
                ras.put(block.name(), c == null ? null : Json.object("ue", unsigned(c.ue()), "ce", unsigned(c.ce()),
                        "de", c.de().isPresent() ? unsigned(c.de().getAsLong()) : null));
            }
            OptionalLong threshold = thresholds.get(i);
            Health.Pages p = health.pages().value().orElse(null);
            Object pages = p == null ? null : Json.object("retired", p.retired(), "pending", p.pending(), "failed",
                    p.failed(), "threshold", threshold.isPresent() ? threshold.getAsLong() : null);
            List<Object> temperatures = new ArrayList<>();
            for (Health.Temperature sensor : health.temperatures()) {
                temperatures.add(Json.object("sensor", sensor.sensor(), "celsius",
                        sensor.milliCelsius().value().isPresent()
                                ? Health.celsius(sensor.milliCelsius().value().get()) : null, "critical",
                        sensor.critical().isPresent() ? Health.celsius(sensor.critical().getAsLong()) : null));
            }
            List<Object> processes = new ArrayList<>();
            for (Health.Holder holder : health.holders()) {
                processes.add(Json.object("pid", holder.pid(), "command", holder.command().orElse(null),
                        "vram_bytes", unsigned(holder.vramBytes())));
            }
            entries.add(Json.object("gpu", verdict.gpu(), "healthy", healthy(verdict.state()), "reasons",
                    reasons(verdict), "compute_devices", names(host, gpus.get(i)), "ras", ras, "bad_pages", pages,
                    "temperatures", temperatures, "processes", processes));
        }
        Verdict.State all = overall(verdicts);
        List<String> reasons = new ArrayList<>();
        if (all != Verdict.State.HEALTHY) {
            reasons.add(Wording.worst(verdicts));
        }
        return Json.write(Json.object("healthy", healthy(all), "reasons", reasons, "gpus", entries));
    }

    /**
     * What the GPUs come to together: unhealthy if one is, else unknown if
     * one is, else healthy; unknown where there is none to judge (a GPU
     * node whose driver is not loaded is no healthy one).
     */
    public static Verdict.State overall(List<Verdict> verdicts) {
        Verdict.State all = verdicts.isEmpty() ? Verdict.State.UNKNOWN : Verdict.State.HEALTHY;
        for (Verdict verdict : verdicts) {
            if (verdict.state() == Verdict.State.UNHEALTHY) {
                return Verdict.State.UNHEALTHY;
            }
            if (verdict.state() == Verdict.State.UNKNOWN) {
                all = Verdict.State.UNKNOWN;
            }
        }
        return all;
    }

    private static Boolean healthy(Verdict.State state) {
        return state == Verdict.State.UNKNOWN ? null : state == Verdict.State.HEALTHY;
    }

    /** Why {@code verdict} is not healthy (or not known to be), worst first: what is only reported left out. */
    public static List<String> reasons(Verdict verdict) {
        List<String> reasons = new ArrayList<>();
        for (Verdict.Reason reason : verdict.reasons()) {
            if (reason.weight() != Verdict.State.HEALTHY) {
                reasons.add(Wording.reason(reason));
            }
        }
        return reasons;
    }

    private static List<Compute> devices(Host host, int gpu) {
        List<Compute> devices = new ArrayList<>();
        for (int index : host.gpuDevices().get(gpu)) {
            devices.add(host.devices().get(index));
        }
        return devices;
    }

    private static List<String> indices(Host host, int gpu) {
        List<String> indices = new ArrayList<>();
        for (Compute device : devices(host, gpu)) {
            indices.add(String.valueOf(device.index()));
        }
        return indices;
    }

    /** Its compute devices by name: each partition's ({@code 0000:05:00.0-p3}), or the GPU's address. */
    private static List<String> names(Host host, int gpu) {
        List<String> names = new ArrayList<>();
        for (Compute device : devices(host, gpu)) {
            names.add(device.partitionName().orElse(device.gpu()));
        }
        return names;
    }

    /** A count of 64 bits, as the kernel gives it: unsigned. */
    private static Object unsigned(long value) {
        return value >= 0 ? (Object) value : new BigInteger(Long.toUnsignedString(value));
    }
}
