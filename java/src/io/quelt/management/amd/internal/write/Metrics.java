package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.read.ProductNames;
import java.util.ArrayList;
import java.util.List;

/**
 * The GPUs' health as Prometheus's text format, for node_exporter's
 * textfile collector: each metric with its HELP and TYPE, every sample
 * labelled with its GPU's PCI address. A GPU whose health is unknown has
 * no {@code queltrocm_gpu_healthy} sample, and a count that cannot be
 * read has none either: an absent sample is no zero.
 */
public final class Metrics {
    private Metrics() {}

    /** One metric: its name, type, help, and samples. */
    private record Metric(String name, String type, String help, List<String> samples) {
        Metric(String name, String type, String help) {
            this(name, type, help, new ArrayList<>());
        }

        void add(String labels, String value) {
            samples.add(name + "{" + labels + "} " + value);
        }
    }

    /** The text of {@code judged}, the GPUs of {@code host}. */
    public static String text(Host host, HealthJudge.Judged judged) {
        Metric errors = new Metric("queltrocm_ras_errors_total", "counter",
                "RAS errors the GPU counted in a block, by severity (uncorrectable, correctable, deferred)");
        Metric pages = new Metric("queltrocm_retired_pages", "gauge",
                "The GPU's bad pages of memory, by status (retired, pending, failed to retire)");
        Metric temperatures = new Metric("queltrocm_temperature_celsius", "gauge",
                "A temperature sensor of the GPU, in degrees Celsius");
        Metric healthy = new Metric("queltrocm_gpu_healthy", "gauge",
                "1 when queltrocm --health judges the GPU healthy, 0 when unhealthy; absent while unknown");
        Metric processes = new Metric("queltrocm_gpu_processes", "gauge",
                "The processes that hold one of the GPU's compute devices");
        Metric devices = new Metric("queltrocm_compute_devices", "gauge",
                "The GPU's compute devices: its active partitions, or the GPU whole");
        Metric info = new Metric("queltrocm_gpu_info", "gauge", "The GPU's product and compute partition mode");
        for (int i = 0; i < judged.gpus().size(); i++) {
            int index = judged.gpus().get(i);
            Gpu gpu = host.diagnosis().gpus().get(index);
            Health health = judged.reading().gpus().get(i);
            Verdict verdict = judged.verdicts().get(i);
            String label = "gpu=\"" + escape(gpu.pci()) + "\"";
            for (Health.Block block : health.ras()) {
                if (block.counts().value().isPresent()) {
                    Health.Counts c = block.counts().value().get();
                    String of = label + ",block=\"" + escape(block.name()) + "\",severity=";
                    errors.add(of + "\"uncorrectable\"", Long.toUnsignedString(c.ue()));
                    errors.add(of + "\"correctable\"", Long.toUnsignedString(c.ce()));
                    if (c.de().isPresent()) {
                        errors.add(of + "\"deferred\"", Long.toUnsignedString(c.de().getAsLong()));
                    }
                }
            }
            if (health.pages().value().isPresent()) {
                Health.Pages p = health.pages().value().get();
                pages.add(label + ",status=\"retired\"", Long.toString(p.retired()));
                pages.add(label + ",status=\"pending\"", Long.toString(p.pending()));
                pages.add(label + ",status=\"failed\"", Long.toString(p.failed()));
            }
            for (Health.Temperature sensor : health.temperatures()) {
                if (sensor.milliCelsius().value().isPresent()) {
                    temperatures.add(label + ",sensor=\"" + escape(sensor.sensor()) + "\"",
                            Health.celsius(sensor.milliCelsius().value().get()).toPlainString());
                }
            }
            if (verdict.state() != Verdict.State.UNKNOWN) {
                healthy.add(label, verdict.state() == Verdict.State.HEALTHY ? "1" : "0");
            }
            processes.add(label, Integer.toString(health.holders().size()));
            devices.add(label, Integer.toString(host.gpuDevices().get(index).size()));
            String product = ProductNames.name(gpu);
            info.add(label + ",product=\"" + escape(product == null ? "" : product) + "\",mode=\""
                    + escape(gpu.modes().compute().orElse("")) + "\"", "1");
        }
        StringBuilder text = new StringBuilder();
        for (Metric metric : List.of(errors, pages, temperatures, healthy, processes, devices, info)) {
            text.append("# HELP ").append(metric.name()).append(' ').append(metric.help()).append('\n');
            text.append("# TYPE ").append(metric.name()).append(' ').append(metric.type()).append('\n');
            for (String sample : metric.samples()) {
                text.append(sample).append('\n');
            }
        }
        return text.toString();
    }

    /** A label value as Prometheus's text format takes it: backslash, quote and line feed escaped. */
    static String escape(String value) {
        StringBuilder out = new StringBuilder(value.length());
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            switch (c) {
                case '\\' -> out.append("\\\\");
                case '"' -> out.append("\\\"");
                case '\n' -> out.append("\\n");
                default -> out.append(c);
            }
        }
        return out.toString();
    }
}
