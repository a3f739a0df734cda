package io.quelt.management.amd.internal.slurm;

import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.model.Verdict;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;

/**
 * This node's state in Slurm, followed by its GPUs' health, as a
 * HealthCheckProgram does it: an unhealthy node is drained with a reason
 * of ours, and resumed once healthy only while that reason is still ours,
 * so that a drain of the operator's stays. Health that cannot be told
 * changes nothing. Each step is one {@code scontrol} run with its words
 * as arguments, never through a shell.
 */
public final class SlurmNode {
    /** What our drain reasons begin with, and how a drain is known as ours. */
    public static final String REASON_PREFIX = "queltrocm: ";
    /** How long one scontrol may take: slurmd kills the whole check at 60 s. */
    private static final long SCONTROL_SECONDS = 20;
    /** The most of scontrol's output that is read; a node's record is a few hundred bytes. */
    private static final int OUTPUT_LIMIT = 64 * 1024;
    /** Slurm's node names: letters, digits and these; no hostlist brackets, no spaces. */
    private static final Pattern NODE_NAME = Pattern.compile("[A-Za-z0-9][A-Za-z0-9._-]{0,254}");
    /** What Slurm adds to a reason: " [USER@TIME]". */
    private static final Pattern SET_BY = Pattern.compile(" \\[[^\\[\\] ]+@[^\\[\\] ]+\\]$");
    /** The short host name, Slurm's default node name. */
    private static final Path HOSTNAME = Path.of("/proc/sys/kernel/hostname");

    private SlurmNode() {}

    /**
     * A node as {@code scontrol show node} gives it.
     *
     * @param drained whether it is drained or draining
     * @param reason its reason, without Slurm's "[user@time]", or "" for none
     */
    public record State(boolean drained, String reason) {
        /** Whether it was drained by us. */
        public boolean ours() {
            return drained && reason.startsWith(REASON_PREFIX);
        }
    }

    /** What is asked of Slurm. */
    public enum Step { DRAIN, RESUME, NONE }

    /**
     * What the node needs, from the health and its state: a healthy node
     * we drained is resumed; an unhealthy one is drained unless it already
     * is with this reason, or an operator drained it; else nothing.
     */
    public static Step step(Verdict.State health, String reason, State node) {
        return switch (health) {
            case HEALTHY -> node.ours() ? Step.RESUME : Step.NONE;
            case UNHEALTHY -> !node.drained() || node.ours() && !node.reason().equals(reason) ? Step.DRAIN
                    : Step.NONE;
            case UNKNOWN -> Step.NONE;
        };
    }

    /** The reason a drain of ours gives for {@code sentence}, the health's first line. */
    public static String reason(String sentence) {
        return REASON_PREFIX + sentence;
    }

    /**
     * The state of node {@code name} in {@code record}, the text of
     * {@code scontrol show node NAME}: its {@code State=} flags and its
     * {@code Reason=} line; null when the text holds no such node.
     */
    public static State parse(String record, String name) {
        String state = null;
        String reason = "";
        boolean named = false;
        for (String line : record.split("\n", -1)) {
            String stripped = line.strip();
            if (stripped.startsWith("NodeName=")) {
                named = stripped.startsWith("NodeName=" + name + " ") || stripped.equals("NodeName=" + name);
            } else if (stripped.startsWith("State=")) {
                int end = stripped.indexOf(' ');
                state = stripped.substring("State=".length(), end < 0 ? stripped.length() : end);
            } else if (stripped.startsWith("Reason=")) {
                reason = stripped.substring("Reason=".length());
                // Slurm adds who set it and when: "... [root@2027-01-03T17:55:00]".
                reason = SET_BY.matcher(reason).replaceFirst("");
            }
        }
        if (!named || state == null) {
            return null;
        }
        boolean drained = false;
        for (String flag : state.split("\\+")) {
            drained |= flag.equals("DRAIN") || flag.equals("DRAINED") || flag.equals("DRAINING");
        }
        return new State(drained, reason);
    }

    /** What came of telling Slurm: the step taken, or why none could be. */
    public record Told(String node, Step step, State before, String failure) {}

    /**
     * The node this runs on, as slurmd names it to its health check
     * ({@code SLURMD_NODENAME}), else the short host name; null (with
     * why, in {@code why}) when neither is a node name.
     */
    public static String nodeName(Map<String, String> environment, StringBuilder why) {
        String name = environment.get("SLURMD_NODENAME");
        if (name == null) {
            try {
                name = Files.readString(HOSTNAME, StandardCharsets.US_ASCII).strip();
            } catch (IOException | RuntimeException e) {
                why.append("no SLURMD_NODENAME, and the host name cannot be read: ").append(e.getMessage());
                return null;
            }
            int dot = name.indexOf('.');
            name = dot < 0 ? name : name.substring(0, dot);
        }
        if (!NODE_NAME.matcher(name).matches()) {
            why.append("not a Slurm node name: ").append(Text.quoteEscaped(name));
            return null;
        }
        return name;
    }

    /**
     * Node {@code name} drained or resumed by {@code health}, whose first
     * line is {@code sentence}, with the scontrol on PATH.
     */
    public static Told tell(String name, Verdict.State health, String sentence) {
        Ran shown = scontrol(List.of("show", "node", name));
        if (shown.failure() != null) {
            return new Told(name, Step.NONE, null, shown.failure());
        }
        State node = parse(shown.output(), name);
        if (node == null) {
            return new Told(name, Step.NONE, null, "scontrol show node " + name + " gave no such node: "
                    + firstLine(shown.output()));
        }
        String reason = reason(sentence);
        Step step = step(health, reason, node);
        Ran done = switch (step) {
            case DRAIN -> scontrol(List.of("update", "NodeName=" + name, "State=DRAIN", "Reason=" + reason));
            case RESUME -> scontrol(List.of("update", "NodeName=" + name, "State=RESUME"));
            case NONE -> new Ran("", null);
        };
        return new Told(name, step, node, done.failure());
    }

    /** What one scontrol said, and why it failed, or null. */
    private record Ran(String output, String failure) {}

    private static Ran scontrol(List<String> words) {
        List<String> command = new ArrayList<>();
        command.add("scontrol");
        command.addAll(words);
        String shown = "scontrol " + Text.escape(String.join(" ", words));
        Process process;
        try {
            process = new ProcessBuilder(command).redirectErrorStream(true)
                    .redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null"))).start();
        } catch (IOException e) {
            return new Ran("", shown + " cannot be run (is Slurm's scontrol on PATH?): " + e.getMessage());
        }
        try {
            ByteArrayOutputStream output = new ByteArrayOutputStream();
            Thread reader = new Thread(() -> drain(process.getInputStream(), output), "scontrol output");
            reader.setDaemon(true);
            reader.start();
            if (!process.waitFor(SCONTROL_SECONDS, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                return new Ran("", shown + " did not answer within " + SCONTROL_SECONDS + " s");
            }
            reader.join(TimeUnit.SECONDS.toMillis(SCONTROL_SECONDS));
            String text;
            synchronized (output) {
                text = output.toString(StandardCharsets.UTF_8);
            }
            return process.exitValue() == 0 ? new Ran(text, null)
                    : new Ran(text, shown + " failed with status " + process.exitValue() + ": " + firstLine(text));
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
            return new Ran("", shown + " was interrupted");
        }
    }

    /** {@code in} into {@code out}, up to the limit; the rest is read and dropped, so that scontrol ends. */
    private static void drain(InputStream in, ByteArrayOutputStream out) {
        byte[] buffer = new byte[8192];
        try (in) {
            for (int n; (n = in.read(buffer)) >= 0;) {
                synchronized (out) {
                    out.write(buffer, 0, Math.max(0, Math.min(n, OUTPUT_LIMIT - out.size())));
                }
            }
        } catch (IOException e) {
            // what was read stands
        }
    }

    private static String firstLine(String text) {
        String line = text.strip().lines().findFirst().orElse("(no output)");
        return Text.escape(line.length() > 300 ? line.substring(0, 300) + "..." : line);
    }
}
