package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.IoLink;
import io.quelt.management.amd.internal.model.Link;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.CpuTopology;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;

/**
 * A node's {@code gres.conf} for Slurm: one {@code Name=gpu} line for each
 * compute device handed out, grouped by type in the order of the types'
 * first devices, and in index order within a type. slurmd groups a node's
 * devices by type in the order of the node's {@code Gres=} line and keeps
 * each line's {@code Links=} as written, so the lines come in that order
 * and their links are counted over it. The first line is a comment with the
 * {@code Gres=} value the node's line in {@code slurm.conf} needs, in the
 * order it must keep.
 */
public final class GresConf {
    /** The newest Slurm the lines are written for unless told otherwise. */
    public static final Slurm NEWEST = new Slurm(24, 11);

    /**
     * Links= between two partitions of one GPU, which share its die: more
     * than any XGMI link between two GPUs, which counts one.
     */
    static final int SAME_GPU = 2;
    static final int XGMI = 1;

    /**
     * What a path may hold after /dev/ for Slurm to parse it without taking
     * it apart: no commas, spaces, brackets or {@code #}.
     */
    private static final String PLAIN_PATH = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:-";

    private GresConf() {}

    /**
     * The Slurm release the lines are for: {@code MultipleFiles=} came with
     * 22.05, {@code Flags=amd_gpu_env} with 21.08.
     */
    public record Slurm(int major, int minor) {
        /** Whether one GRES may name several files (the card and render node). */
        boolean multipleFiles() {
            return major > 22 || major == 22 && minor >= 5;
        }

        /** Whether a line can ask for {@code ROCR_VISIBLE_DEVICES} alone. */
        boolean gpuEnvFlags() {
            return major > 21 || major == 21 && minor >= 8;
        }

        /** {@code 22.05} as Slurm numbers its releases (a third part of 1 to 3 digits may follow), or null. */
        public static Slurm parse(String text) {
            String[] parts = text.split("\\.", -1);
            boolean release = (parts.length == 2 || parts.length == 3) && parts[0].length() == 2
                    && parts[1].length() == 2 && only(parts[0], DIGITS) && only(parts[1], DIGITS)
                    && (parts.length == 2 || !parts[2].isEmpty() && parts[2].length() <= 3 && only(parts[2], DIGITS));
            return release ? new Slurm(Integer.parseInt(parts[0]), Integer.parseInt(parts[1])) : null;
        }
    }

    /**
     * The Slurm type of {@code gpu}'s compute devices: the model word of
     * the product name its board gives ({@code AMD Instinct MI300X OAM} is
     * {@code mi300x}: the first word holding a digit), else {@code amd} and
     * the PCI device ID ({@code amd74a1}); {@code amd} before a model word
     * that begins with a digit ({@code 7900} is {@code amd7900}, as Slurm
     * takes {@code gpu:7900} for a count); on a partition-capable GPU, then
     * {@code _} and its compute partition mode ({@code mi300x_cpx}). Letters,
     * digits and {@code _} alone, lower case. The PCI ID database is not
     * read: an update of it would change the types that slurm.conf names.
     */
    public static String type(Gpu gpu) {
        String type = null;
        if (gpu.product().isPresent()) {
            for (String word : words(gpu.product().get().toLowerCase(Locale.ROOT))) {
                if (hasDigit(word)) {
                    // Slurm reads gpu:7900 as a count of 7900: a type begins with a letter.
                    type = Character.isLetter(word.charAt(0)) ? word : "amd" + word;
                    break;
                }
            }
        }
        if (type == null) {
            String device = gpu.device().orElse("").toLowerCase(Locale.ROOT);
            type = device.length() == 6 && device.startsWith("0x") && only(device.substring(2), "0123456789abcdef")
                    ? "amd" + device.substring(2) : "amdgpu";
        }
        if (gpu.modes().compute().isPresent()) {
            String mode = gpu.modes().compute().get().toLowerCase(Locale.ROOT);
            type += "_" + (!mode.isEmpty() && mode.length() <= 16 && only(mode, LETTERS_AND_DIGITS) ? mode
                    : "unknown");
        }
        return type;
    }

    // By hand, not by regular expressions: their classes bootstrap lambdas, the first of which costs a fresh
    // JVM milliseconds.
    private static final String LETTERS_AND_DIGITS = "abcdefghijklmnopqrstuvwxyz0123456789";
    private static final String DIGITS = "0123456789";

    /** The runs of ASCII lower-case letters and digits in {@code text}, in order. */
    private static List<String> words(String text) {
        List<String> words = new ArrayList<>();
        int start = 0;
        for (int i = 0; i <= text.length(); i++) {
            if (i == text.length() || LETTERS_AND_DIGITS.indexOf(text.charAt(i)) < 0) {
                if (i > start) {
                    words.add(text.substring(start, i));
                }
                start = i + 1;
            }
        }
        return words;
    }

    private static boolean hasDigit(String word) {
        for (int i = 0; i < word.length(); i++) {
            if (Character.isDigit(word.charAt(i))) {
                return true;
            }
        }
        return false;
    }

    /** Whether {@code text} has no character but those of {@code allowed}. */
    private static boolean only(String text, String allowed) {
        for (int i = 0; i < text.length(); i++) {
            if (allowed.indexOf(text.charAt(i)) < 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * A gres.conf: its text, and why no line has {@code Cores=}, where none has.
     *
     * @param text the file
     * @param coresLeftOut why it has no {@code Cores=}, or empty
     */
    public record Conf(String text, Optional<String> coresLeftOut) {}

    /**
     * The file for {@code handOut}'s devices of {@code host}.
     *
     * @throws IllegalStateException when the host changed while it was read,
     *     nothing is handed out, or a node's path is not one Slurm reads whole
     */
    public static Conf gres(Host host, HandOut handOut, CpuTopology cpus, Slurm slurm) {
        handOut.unchanged("gres.conf");
        if (handOut.devices().isEmpty()) {
            throw new IllegalStateException("no compute device can be handed out");
        }
        Map<String, List<Compute>> byType = new LinkedHashMap<>();
        for (Compute device : handOut.devices()) {
            String type = type(host.gpu(device));
            if (!byType.containsKey(type)) {
                byType.put(type, new ArrayList<>());
            }
            byType.get(type).add(device);
        }
        List<Compute> devices = new ArrayList<>();
        List<String> types = new ArrayList<>();
        List<String> gres = new ArrayList<>();
        for (Map.Entry<String, List<Compute>> type : byType.entrySet()) {
            gres.add("gpu:" + type.getKey() + ":" + type.getValue().size());
            for (Compute device : type.getValue()) {
                devices.add(device);
                types.add(type.getKey());
            }
        }
        StringBuilder text = new StringBuilder("# Gres=").append(String.join(",", gres)).append('\n');

        Cores cores = cores(host, devices, cpus);
        if (cores.leftOut().isPresent()) {
            text.append("# ").append(cores.leftOut().get()).append('\n');
        }

        List<int[]> links = links(host, devices);
        for (int i = 0; i < devices.size(); i++) {
            Compute device = devices.get(i);
            String card = path(device, Role.CARD);
            String render = path(device, Role.RENDER);
            text.append("Name=gpu Type=").append(types.get(i))
                    .append(slurm.multipleFiles() ? " MultipleFiles=" + card + "," + render : " File=" + render);
            if (slurm.gpuEnvFlags()) {
                text.append(" Flags=amd_gpu_env");
            }
            if (cores.lists() != null) {
                text.append(" Cores=").append(cores.lists().get(i));
            }
            if (links != null) {
                StringBuilder list = new StringBuilder();
                for (int value : links.get(i)) {
                    list.append(list.length() > 0 ? "," : "").append(value);
                }
                text.append(" Links=").append(list);
            }
            text.append('\n');
        }
        return new Conf(text.toString(), cores.leftOut());
    }

    /** Each device's Cores=, or none at all and why. */
    private record Cores(List<String> lists, Optional<String> leftOut) {}

    /**
     * The cores of each device's NUMA node, on every line or none: Slurm
     * refuses a node whose Cores= are on some of its lines only.
     */
    private static Cores cores(Host host, List<Compute> devices, CpuTopology cpus) {
        Map<Integer, CpuTopology.Cores> byNode = new LinkedHashMap<>();
        List<String> left = new ArrayList<>();
        List<String> lists = new ArrayList<>();
        int unknown = 0;
        for (Compute device : devices) {
            Optional<Integer> node = host.numaNode(device);
            CpuTopology.Cores these = null;
            if (node.isPresent()) {
                these = byNode.get(node.get());
                if (these == null) {
                    these = cpus.cores(node.get());
                    byNode.put(node.get(), these);
                }
            }
            if (these == null) {
                unknown++;
            } else if (these.list() != null) {
                lists.add(these.list());
            } else if (!left.contains(these.why())) {
                left.add(these.why());
            }
        }
        if (unknown > 0) {
            left.add(0, "the host gives no NUMA node of " + unknown + " compute device" + (unknown == 1 ? "" : "s"));
        }
        return left.isEmpty() ? new Cores(lists, Optional.empty()) : new Cores(null, Optional.of(
                "Cores= left out, as Slurm takes them on every line or none: " + String.join("; ", left)));
    }

    /**
     * Each device's Links= list over the devices of the file: -1 itself, 2
     * a partition of the same GPU reached over XGMI, 1 another GPU's device
     * reached over XGMI, 0 anything else (PCIe through the host, or no
     * link); null when no device has an XGMI link to another of them.
     */
    private static List<int[]> links(Host host, List<Compute> devices) {
        Map<Integer, Integer> position = new LinkedHashMap<>();
        for (int i = 0; i < devices.size(); i++) {
            position.put(devices.get(i).index(), i);
        }
        List<int[]> all = new ArrayList<>();
        boolean any = false;
        for (int i = 0; i < devices.size(); i++) {
            Compute device = devices.get(i);
            int[] values = new int[devices.size()];
            values[i] = -1;
            for (Link link : host.links(device)) {
                Integer at = position.get(link.device());
                if (at != null && at != i && link.type() == IoLink.XGMI) {
                    values[at] = devices.get(at).gpuIndex() == device.gpuIndex() ? SAME_GPU : XGMI;
                    any = true;
                }
            }
            all.add(values);
        }
        return any ? all : null;
    }

    private static String path(Compute device, Role role) {
        String path = device.node(role).orElseThrow().path();
        if (!path.startsWith("/dev/") || path.length() == 5 || !only(path.substring(5), PLAIN_PATH)
                || path.contains("/../") || path.endsWith("/..")) {
            throw new IllegalStateException("the " + role.word() + " node of compute device " + device.index()
                    + " is no path Slurm reads whole");
        }
        return path;
    }
}
