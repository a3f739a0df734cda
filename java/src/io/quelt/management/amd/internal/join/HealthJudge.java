package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.read.HealthReader;
import io.quelt.management.amd.internal.read.HostRoot;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.OptionalLong;

/**
 * The one place that judges a GPU's health. Unhealthy: an uncorrectable
 * error in any RAS block, a page that failed to retire, retired pages at
 * or past the bad-page threshold, a sensor at or past its critical limit,
 * more correctable errors in a block than {@code --max-correctable}
 * allows, and, where it should be idle, a process that holds it. Unknown:
 * none of those, but a count that could tell one cannot be read (a block
 * inaccessible during a recovery, a file malformed). Healthy otherwise;
 * correctable and deferred errors and pending pages are reported alone.
 */
public final class HealthJudge {
    /** Reasons by rank: a class, not a lambda, which a fresh JVM would bootstrap first. */
    private static final Comparator<Verdict.Reason> BY_RANK = new Comparator<>() {
        @Override
        public int compare(Verdict.Reason a, Verdict.Reason b) {
            return Integer.compare(rank(a), rank(b));
        }
    };

    /** VRAM one retired page stands for where the threshold is the driver's own (-1), as amdgpu counts it. */
    static final long PAGE_COVER = 100L * 1024 * 1024;

    private HealthJudge() {}

    /**
     * What the judge weighs besides the counts.
     *
     * @param mostCorrectable the most correctable errors a block may have, or empty for no limit
     * @param idle whether a process that holds a GPU makes it unhealthy
     */
    public record Limits(OptionalLong mostCorrectable, boolean idle) {
        /** No limit on correctable errors, and processes allowed. */
        public static final Limits DEFAULT = new Limits(OptionalLong.empty(), false);
    }

    /**
     * GPUs judged: their indices on the host, what was read of them, each
     * one's verdict, and the retired pages at which each is unhealthy.
     */
    public record Judged(List<Integer> gpus, HealthReader.Reading reading, List<Verdict> verdicts,
            List<OptionalLong> thresholds) {}

    /** The GPUs {@code indices} of {@code host}, below {@code root}, read and judged by {@code limits}. */
    public static Judged of(Host host, HostRoot root, java.util.Collection<Integer> indices, Limits limits) {
        return of(host, root, indices, limits, null);
    }

    /**
     * As {@link #of(Host, HostRoot, java.util.Collection, Limits)}, the
     * processes' DRM files as {@code open} found them, where it is not null.
     */
    public static Judged of(Host host, HostRoot root, java.util.Collection<Integer> indices, Limits limits,
            HealthReader.Clients open) {
        List<Integer> gpus = List.copyOf(new java.util.TreeSet<>(indices));
        List<Gpu> judged = new ArrayList<>();
        for (int gpu : gpus) {
            judged.add(host.diagnosis().gpus().get(gpu));
        }
        HealthReader.Reading reading = HealthReader.read(root, judged, host.devices(), open);
        List<OptionalLong> thresholds = new ArrayList<>();
        for (Gpu gpu : judged) {
            thresholds.add(threshold(reading.threshold(), gpu));
        }
        return new Judged(gpus, reading, judge(reading, judged, limits), thresholds);
    }

    /** Each GPU's verdict, in the reading's order; {@code gpus} are the host's, for their VRAM. */
    static List<Verdict> judge(HealthReader.Reading reading, List<Gpu> gpus, Limits limits) {
        List<Verdict> verdicts = new ArrayList<>();
        for (int g = 0; g < reading.gpus().size(); g++) {
            verdicts.add(judge(reading.gpus().get(g), threshold(reading.threshold(), gpus.get(g)), limits));
        }
        return verdicts;
    }

    /**
     * The retired pages at which {@code gpu} is unhealthy: the module's
     * threshold where it is a count; for -1 (the driver's own) one page a
     * 100 MiB of its VRAM, as amdgpu counts it; none for -2 (no limit), 0
     * (no retirement), or where that cannot be told.
     */
    static OptionalLong threshold(Health.Read<Long> threshold, Gpu gpu) {
        if (threshold.value().isEmpty()) {
            return OptionalLong.empty();
        }
        long value = threshold.value().get();
        if (value > 0) {
            return OptionalLong.of(value);
        }
        if (value == -1 && gpu.vram().isPresent() && gpu.vram().getAsLong() >= PAGE_COVER) {
            return OptionalLong.of(gpu.vram().getAsLong() / PAGE_COVER);
        }
        return OptionalLong.empty();
    }

    private static Verdict judge(Health health, OptionalLong threshold, Limits limits) {
        List<Verdict.Reason> reasons = new ArrayList<>();
        for (Health.Block block : health.ras()) {
            if (block.counts().value().isEmpty()) {
                reasons.add(new Verdict.Unknown("the " + block.name() + " error counts",
                        block.counts().why().orElse("unknown")));
                continue;
            }
            Health.Counts counts = block.counts().value().get();
            if (counts.ue() != 0) {
                reasons.add(new Verdict.Uncorrectable(block.name(), counts.ue()));
            }
            if (limits.mostCorrectable().isPresent()
                    && Long.compareUnsigned(counts.ce(), limits.mostCorrectable().getAsLong()) > 0) {
                reasons.add(new Verdict.Correctable(block.name(), counts.ce(), limits.mostCorrectable().getAsLong()));
            } else if (counts.ce() != 0) {
                reasons.add(new Verdict.Reported(Verdict.Noted.CORRECTABLE, block.name(), counts.ce()));
            }
            if (counts.de().isPresent() && counts.de().getAsLong() != 0) {
                reasons.add(new Verdict.Reported(Verdict.Noted.DEFERRED, block.name(), counts.de().getAsLong()));
            }
        }
        Health.Read<Health.Pages> pages = health.pages();
        if (pages.value().isPresent()) {
            Health.Pages p = pages.value().get();
            if (p.failed() > 0) {
                reasons.add(new Verdict.FailedPages(p.failed()));
            }
            if (threshold.isPresent() && p.retired() >= threshold.getAsLong()) {
                reasons.add(new Verdict.RetiredPages(p.retired(), threshold.getAsLong()));
            }
            if (p.pending() > 0) {
                reasons.add(new Verdict.Reported(Verdict.Noted.PENDING_PAGES, "", p.pending()));
            }
        } else if (pages.why().isPresent()) {
            reasons.add(new Verdict.Unknown("the bad pages", pages.why().get()));
        }
        for (Health.Temperature sensor : health.temperatures()) {
            if (sensor.milliCelsius().value().isEmpty()) {
                // A sensor whose limit is unknown could tell nothing either way.
                if (sensor.critical().isPresent()) {
                    reasons.add(new Verdict.Unknown("the " + sensor.sensor() + " temperature",
                            sensor.milliCelsius().why().orElse("unknown")));
                }
            } else if (sensor.critical().isPresent()
                    && sensor.milliCelsius().value().get() >= sensor.critical().getAsLong()) {
                reasons.add(new Verdict.Hot(sensor.sensor(), sensor.milliCelsius().value().get(),
                        sensor.critical().getAsLong()));
            }
        }
        if (limits.idle()) {
            for (Health.Holder holder : health.holders()) {
                reasons.add(new Verdict.Held(holder.pid(), holder.command()));
            }
        }
        reasons.sort(BY_RANK);
        Verdict.State state = reasons.isEmpty() || reasons.get(0).weight() == Verdict.State.HEALTHY
                ? Verdict.State.HEALTHY : reasons.get(0).weight();
        return new Verdict(health.gpu(), state, List.copyOf(reasons));
    }

    /** Unhealthy reasons first, then what is unknown, then what is reported; each kind in the order found. */
    private static int rank(Verdict.Reason reason) {
        return switch (reason.weight()) {
            case UNHEALTHY -> 0;
            case UNKNOWN -> 1;
            case HEALTHY -> 2;
        };
    }
}
