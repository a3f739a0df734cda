package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.Paths;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Text;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;
import java.util.TreeMap;

/**
 * Reads what amdgpu tells of each GPU's health: the RAS error counts and
 * bad pages below its PCI device's {@code ras/}, the bad-page threshold,
 * the temperatures of its hwmon device, and the processes that hold it:
 * those KFD names, and the DRM clients of its nodes. Some firmware clears the counts as
 * they are read: nothing else reads these files, and only the health
 * modes call this. Every file goes through the bounded reader.
 */
public final class HealthReader {
    /** The amdgpu module's bad-page threshold: -1 the driver's own, -2 no limit, 0 no retirement, N a count. */
    public static final String THRESHOLD = Paths.MODULE + "/parameters/bad_page_threshold";
    /** KFD's processes, one directory each by PID. */
    public static final String KFD_PROCESSES = "/sys/class/kfd/kfd/proc";
    /** The most of the bad pages' list that is read: a line is some 30 bytes. */
    static final int MOST_PAGE_BYTES = 1 << 20;

    /**
     * The lines of the rarer files, parsed by hand: a regular expression's
     * classes bootstrap lambdas, which cost a fresh JVM milliseconds, and
     * would fill the class-data archive every run maps.
     */
    static final class Lines {
        private Lines() {}

        /**
         * The state of a bad page's line, stripped, "0xPAGE : 0xSIZE : S"
         * (hex digits, spaces or none about each colon, S one of R, P and
         * F), or 0 for a line of another form.
         */
        static char pageState(String line) {
            int at = colon(line, hex(line, 0));
            at = colon(line, hex(line, at));
            if (at < 0 || at != line.length() - 1) {
                return 0;
            }
            char state = line.charAt(at);
            return state == 'R' || state == 'P' || state == 'F' ? state : 0;
        }

        /** Past "0x" and one hex digit or more at {@code at}, or -1. */
        private static int hex(String line, int at) {
            if (at < 0 || !line.startsWith("0x", at)) {
                return -1;
            }
            int end = at + 2;
            while (end < line.length() && hexDigit(line.charAt(end))) {
                end++;
            }
            return end > at + 2 ? end : -1;
        }

        private static boolean hexDigit(char c) {
            return c >= '0' && c <= '9' || c >= 'a' && c <= 'f' || c >= 'A' && c <= 'F';
        }

        /** Past spaces, a colon and spaces at {@code at}, or -1. */
        private static int colon(String line, int at) {
            if (at < 0) {
                return -1;
            }
            while (at < line.length() && line.charAt(at) == ' ') {
                at++;
            }
            if (at == line.length() || line.charAt(at) != ':') {
                return -1;
            }
            at++;
            while (at < line.length() && line.charAt(at) == ' ') {
                at++;
            }
            return at;
        }

        /**
         * The device of an open DRM file's fdinfo line "drm-pdev:
         * DDDD:BB:DD.F" (lower-case hex, whitespace about the value), or null
         * for another line.
         */
        static String pdev(String line) {
            String value = value(line, "drm-pdev:");
            if (value == null || value.length() != 12) {
                return null;
            }
            for (int i = 0; i < 12; i++) {
                char c = value.charAt(i);
                boolean fits = switch (i) {
                    case 4, 7 -> c == ':';
                    case 10 -> c == '.';
                    case 11 -> c >= '0' && c <= '7';
                    default -> c >= '0' && c <= '9' || c >= 'a' && c <= 'f';
                };
                if (!fits) {
                    return null;
                }
            }
            return value;
        }

        /**
         * The KiB of VRAM an fdinfo line "drm-memory-vram: N KiB" gives (at
         * most 19 digits, whitespace about the value), or null for another line.
         */
        static String vramKib(String line) {
            String value = value(line, "drm-memory-vram:");
            if (value == null || !value.endsWith(" KiB")) {
                return null;
            }
            String digits = value.substring(0, value.length() - " KiB".length());
            return !digits.isEmpty() && digits.length() <= 19 && Text.digits(digits) ? digits : null;
        }

        /** What follows {@code key} in {@code line}, less the whitespace about it; null where the key is not first. */
        private static String value(String line, String key) {
            if (!line.startsWith(key)) {
                return null;
            }
            int from = key.length();
            int to = line.length();
            while (from < to && space(line.charAt(from))) {
                from++;
            }
            while (to > from && space(line.charAt(to - 1))) {
                to--;
            }
            return line.substring(from, to);
        }

        /** Whitespace as a regular expression's {@code \s} takes it: ASCII's six. */
        private static boolean space(char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r';
        }
    }

    private HealthReader() {}

    /**
     * What was read.
     *
     * @param gpus each GPU's health, in the host's order
     * @param threshold the bad-page threshold, or why it is unknown
     */
    public record Reading(List<Health> gpus, Health.Read<Long> threshold) {}

    /**
     * The health of each of {@code gpus} (the host's, in its order), whose
     * compute devices are {@code devices} (each GPU's KFD gpu_ids tie KFD's
     * processes to it).
     */
    public static Reading read(HostRoot root, List<Gpu> gpus, List<Compute> devices) {
        return read(root, gpus, devices, null);
    }

    /**
     * As {@link #read(HostRoot, List, List)}, the processes' DRM files as
     * {@code open} found them below the same root, where it is not null.
     */
    public static Reading read(HostRoot root, List<Gpu> gpus, List<Compute> devices, Clients open) {
        // One batch for the small files of every GPU, then the pages' lists; each file in its bound.
        List<Path> files = new ArrayList<>();
        List<List<String>> blocks = new ArrayList<>();
        List<List<String>> sensors = new ArrayList<>();
        List<Path> hwmons = new ArrayList<>();
        List<Path> pages = new ArrayList<>();
        for (Gpu gpu : gpus) {
            Path device = root.path(gpu.directory()).getParent();
            List<String> names = new ArrayList<>();
            for (String name : list(device.resolve("ras"))) {
                if (name.endsWith("_err_count")) {
                    names.add(name.substring(0, name.length() - "_err_count".length()));
                    files.add(device.resolve("ras").resolve(name));
                }
            }
            blocks.add(names);
            pages.add(device.resolve("ras").resolve("gpu_vram_bad_pages"));
            Path hwmon = null;
            for (String name : list(device.resolve("hwmon"))) {
                if (name.startsWith("hwmon")) {
                    hwmon = device.resolve("hwmon").resolve(name);
                    break;
                }
            }
            hwmons.add(hwmon);
            TreeMap<Integer, String> numbered = new TreeMap<>();
            for (String name : hwmon == null ? List.<String>of() : list(hwmon)) {
                String number = sensor(name);
                if (number != null) {
                    numbered.put(Integer.parseInt(number), "temp" + number);
                }
            }
            List<String> these = new ArrayList<>(numbered.values());
            sensors.add(these);
            for (String sensor : these) {
                for (String part : new String[] {"_input", "_label", "_crit", "_emergency"}) {
                    files.add(hwmon.resolve(sensor + part));
                }
            }
        }
        Path threshold = root.path(THRESHOLD);
        files.add(threshold);
        // KFD's processes, and the VRAM each holds on each GPU's compute devices.
        Map<Long, List<Integer>> byGpuId = new HashMap<>();
        for (Compute device : devices) {
            if (device.kfd().isPresent() && device.kfd().get().gpuId().isPresent()) {
                long id = device.kfd().get().gpuId().getAsLong();
                if (!byGpuId.containsKey(id)) {
                    byGpuId.put(id, new ArrayList<>());
                }
                byGpuId.get(id).add(device.gpuIndex());
            }
        }
        List<Long> pids = new ArrayList<>();
        for (String name : list(root.path(KFD_PROCESSES))) {
            Long pid = Text.asciiUnsigned(name);
            if (pid != null) {
                pids.add(pid);
            }
        }
        pids.sort(null);
        List<Path> vram = new ArrayList<>();
        List<long[]> vramOf = new ArrayList<>();
        for (long pid : pids) {
            for (Map.Entry<Long, List<Integer>> id : byGpuId.entrySet()) {
                vram.add(root.path(KFD_PROCESSES).resolve(Long.toString(pid)).resolve("vram_" + id.getKey()));
                vramOf.add(new long[] {pid, id.getValue().get(0)});
            }
        }
        // The DRM clients of each GPU's card and render nodes: a graphics or OpenCL process holds no KFD.
        Map<String, Integer> byPci = new HashMap<>();
        for (int g = 0; g < gpus.size(); g++) {
            byPci.put(gpus.get(g).pci(), g);
        }
        Map<Long, Map<Integer, Long>> clients = open == null ? drmClients(root, byPci) : drmClients(open, byPci);
        java.util.TreeSet<Long> named = new java.util.TreeSet<>(pids);
        named.addAll(clients.keySet());
        for (long pid : named) {
            files.add(root.path("/proc/" + pid + "/comm"));
        }
        files.addAll(vram);
        List<String> texts = AttributeReader.read(files);
        List<String> pageTexts = AttributeReader.read(pages, PAGES_TEXT);

        int at = 0;
        List<List<Health.Block>> ras = new ArrayList<>();
        List<List<Health.Temperature>> temperatures = new ArrayList<>();
        for (int g = 0; g < gpus.size(); g++) {
            List<Health.Block> these = new ArrayList<>();
            for (String block : blocks.get(g)) {
                these.add(new Health.Block(block, counts(texts.get(at++))));
            }
            ras.add(these);
            List<Health.Temperature> read = new ArrayList<>();
            for (String sensor : sensors.get(g)) {
                String input = texts.get(at++);
                String label = texts.get(at++);
                Long crit = signed(texts.get(at++));
                Long emergency = signed(texts.get(at++));
                Long value = signed(input);
                read.add(new Health.Temperature(label != null && !label.isEmpty() && label != AttributeReader.TOO_LARGE
                        ? label : sensor, value != null ? Health.Read.of(value) : Health.Read.unknown(why(input)),
                        crit == null ? OptionalLong.empty() : OptionalLong.of(crit),
                        emergency == null ? OptionalLong.empty() : OptionalLong.of(emergency)));
            }
            temperatures.add(read);
        }
        String thresholdText = texts.get(at++);
        Long limit = signed(thresholdText);
        Health.Read<Long> thresholdRead = limit != null ? Health.Read.of(limit)
                : thresholdText == null && !Files.exists(threshold) ? Health.Read.none()
                        : Health.Read.unknown(why(thresholdText));
        Map<Long, String> commands = new HashMap<>();
        for (long pid : named) {
            String comm = texts.get(at++);
            if (comm != null && comm != AttributeReader.TOO_LARGE) {
                commands.put(pid, comm);
            }
        }
        List<List<Health.Holder>> holders = new ArrayList<>();
        List<Map<Long, Long>> held = new ArrayList<>();
        for (int g = 0; g < gpus.size(); g++) {
            held.add(new TreeMap<>());
        }
        for (int v = 0; v < vram.size(); v++) {
            Long bytes = Text.asciiUnsigned(texts.get(at++));
            long pid = vramOf.get(v)[0];
            int gpu = (int) vramOf.get(v)[1];
            if (bytes != null) {
                add(held.get(gpu), pid, bytes);
            }
        }
        // A KFD process also has the render node open; its VRAM is KFD's count.
        for (Map.Entry<Long, Map<Integer, Long>> client : clients.entrySet()) {
            for (Map.Entry<Integer, Long> gpu : client.getValue().entrySet()) {
                held.get(gpu.getKey()).putIfAbsent(client.getKey(), gpu.getValue());
            }
        }
        List<Health> all = new ArrayList<>();
        for (int g = 0; g < gpus.size(); g++) {
            List<Health.Holder> these = new ArrayList<>();
            for (Map.Entry<Long, Long> holder : held.get(g).entrySet()) {
                these.add(new Health.Holder(holder.getKey(), Optional.ofNullable(commands.get(holder.getKey())),
                        holder.getValue()));
            }
            all.add(new Health(gpus.get(g).pci(), ras.get(g), pages(pageTexts.get(g), pages.get(g)),
                    temperatures.get(g), these));
        }
        return new Reading(all, thresholdRead);
    }

    /**
     * The processes with a DRM node of one of {@code gpus} (PCI address to
     * the GPU's place) open, and the VRAM their DRM files hold on each, in
     * bytes: each open file under {@code /dev/dri} whose fdinfo names the
     * GPU ({@code drm-pdev}), as the kernel gives it for an open DRM file
     * and for nothing else. A process that ends meanwhile, or whose files
     * cannot be looked at, holds nothing.
     */
    static Map<Long, Map<Integer, Long>> drmClients(HostRoot root, Map<String, Integer> gpus) {
        return gpus.isEmpty() ? new TreeMap<>() : drmClients(Clients.look(root, false), gpus);
    }

    /** As {@link #drmClients(HostRoot, Map)}, of the open files {@code open} found. */
    static Map<Long, Map<Integer, Long>> drmClients(Clients open, Map<String, Integer> gpus) {
        Map<Long, Map<Integer, Long>> clients = new TreeMap<>();
        if (gpus.isEmpty()) {
            return clients;
        }
        open.await();
        List<Path> infos = open.infos;
        List<String> texts = open.texts;
        for (int i = 0; i < infos.size(); i++) {
            String text = texts.get(i);
            if (text == null || text == AttributeReader.TOO_LARGE) {
                continue;
            }
            Integer gpu = null;
            long kib = 0;
            for (String line : text.split("\n")) {
                String pdev = Lines.pdev(line);
                String vram = pdev == null ? Lines.vramKib(line) : null;
                if (pdev != null) {
                    gpu = gpus.get(pdev);
                } else if (vram != null) {
                    Long value = Text.asciiUnsigned(vram);
                    kib = value == null ? kib : value;
                }
            }
            if (gpu != null) {
                Map<Integer, Long> held = clients.get(open.owners.get(i));
                if (held == null) {
                    held = new TreeMap<>();
                    clients.put(open.owners.get(i), held);
                }
                add(held, gpu, kib > Long.MAX_VALUE / 1024 ? Long.MAX_VALUE : kib * 1024);
            }
        }
        return clients;
    }

    /**
     * The DRM files every process has open, and their fdinfo texts, looked
     * for once. Nothing of it depends on the host's GPUs: a health mode
     * starts it on a thread of its own before the host is read, beside it,
     * since a host runs hundreds of processes.
     */
    public static final class Clients extends Beside {
        private final HostRoot root;
        private List<Path> infos;
        private List<Long> owners;
        private List<String> texts;

        private Clients(HostRoot root) {
            this.root = root;
        }

        /** The look begun below {@code root}, on a thread of its own. */
        public static Clients start(HostRoot root) {
            return look(root, true);
        }

        private static Clients look(HostRoot root, boolean apart) {
            Clients clients = new Clients(root);
            clients.begin("queltrocm-clients", apart);
            return clients;
        }

        @Override
        protected void read() {
            Path proc = root.path("/proc");
            List<Path> processes = new ArrayList<>();
            List<Long> pids = new ArrayList<>();
            for (String name : list(proc)) {
                Long pid = Text.asciiUnsigned(name);
                if (pid != null) {
                    processes.add(proc.resolve(name));
                    pids.add(pid);
                }
            }
            // Each process's links looked at by the workers, side by side.
            List<List<String>> open = AttributeReader.each(processes, DRI_FDS);
            infos = new ArrayList<>();
            owners = new ArrayList<>();
            for (int p = 0; p < processes.size(); p++) {
                for (String fd : open.get(p) == null ? List.<String>of() : open.get(p)) {
                    infos.add(processes.get(p).resolve("fdinfo").resolve(fd));
                    owners.add(pids.get(p));
                }
            }
            texts = AttributeReader.read(infos);
        }
    }

    /**
     * The files a process (its {@code /proc} directory) has open under
     * {@code /dev/dri}, by their numbers: a class, not a lambda, which a
     * fresh JVM would bootstrap first.
     */
    private static final java.util.function.Function<Path, List<String>> DRI_FDS = new java.util.function.Function<>() {
        @Override
        public List<String> apply(Path process) {
            List<String> dri = new ArrayList<>();
            Path fds = process.resolve("fd");
            for (String fd : list(fds)) {
                try {
                    // The link names the file the process opened, as it opened it.
                    if (Files.readSymbolicLink(fds.resolve(fd)).toString().startsWith(Paths.DRI + "/")) {
                        dri.add(fd);
                    }
                } catch (AccessDeniedException e) {
                    break; // whether its links may be read is the process's: none of them may
                } catch (IOException | RuntimeException e) {
                    // closed meanwhile
                }
            }
            return dri;
        }
    };

    /** {@code bytes} added to {@code key}'s in {@code held}: a method, not Map.merge's lambda. */
    private static <K> void add(Map<K, Long> held, K key, long bytes) {
        Long before = held.get(key);
        held.put(key, before == null ? bytes : before + bytes);
    }

    /** N of a sensor's name, "tempN_input" with one or two ASCII digits; else null. */
    static String sensor(String name) {
        if (!name.startsWith("temp") || !name.endsWith("_input")) {
            return null;
        }
        String number = name.substring(4, name.length() - "_input".length());
        if (number.isEmpty() || number.length() > 2) {
            return null;
        }
        for (int i = 0; i < number.length(); i++) {
            if (number.charAt(i) < '0' || number.charAt(i) > '9') {
                return null;
            }
        }
        return number;
    }

    /** The bad pages' list of a file: a class, not a method reference, which a fresh JVM would bootstrap. */
    private static final java.util.function.Function<Path, String> PAGES_TEXT = new java.util.function.Function<>() {
        @Override
        public String apply(Path file) {
            return pagesText(file);
        }
    };

    /** A block's counts as its file gives them: "ue: N", "ce: N" and, on newer kernels, "de: N". */
    static Health.Read<Health.Counts> counts(String text) {
        if (text == null || text == AttributeReader.TOO_LARGE) {
            return Health.Read.unknown(why(text));
        }
        if (text.startsWith("Query currently inaccessible")) {
            return Health.Read.unknown("inaccessible");
        }
        Map<String, Long> counts = new HashMap<>();
        for (String line : text.split("\n")) {
            String count = line.strip();
            // "ue: N", "ce: N" or "de: N": spaces after the colon, then at most 20 digits.
            String name = count.length() > 2 && count.charAt(2) == ':' ? count.substring(0, 2) : "";
            int at = 3;
            while (at < count.length() && count.charAt(at) == ' ') {
                at++;
            }
            String digits = count.substring(Math.min(at, count.length()));
            boolean known = name.equals("ue") || name.equals("ce") || name.equals("de");
            Long value = known && digits.length() <= 20 ? Text.asciiUnsigned(digits) : null;
            if (value == null || counts.put(name, value) != null) {
                return Health.Read.unknown("malformed: " + Text.quoteEscaped(count));
            }
        }
        if (!counts.containsKey("ue") || !counts.containsKey("ce")) {
            return Health.Read.unknown("malformed: no ue or ce count");
        }
        return Health.Read.of(new Health.Counts(counts.get("ue"), counts.get("ce"),
                counts.containsKey("de") ? OptionalLong.of(counts.get("de")) : OptionalLong.empty()));
    }

    /** The bad pages' list by state, or why it is unknown; none where the file is not there (retirement off). */
    private static Health.Read<Health.Pages> pages(String text, Path file) {
        if (text == null && !Files.exists(file)) {
            return Health.Read.none();
        }
        if (text == null || text == AttributeReader.TOO_LARGE) {
            return Health.Read.unknown(text == null ? "cannot be read" : "larger than " + MOST_PAGE_BYTES + " bytes");
        }
        long retired = 0;
        long pending = 0;
        long failed = 0;
        for (String line : text.split("\n")) {
            if (line.isBlank()) {
                continue;
            }
            char state = Lines.pageState(line.strip());
            if (state == 0) {
                return Health.Read.unknown("malformed: " + Text.quoteEscaped(line.strip()));
            }
            switch (state) {
                case 'R' -> retired++;
                case 'P' -> pending++;
                default -> failed++;
            }
        }
        return Health.Read.of(new Health.Pages(retired, pending, failed));
    }

    /**
     * The bad pages' list, read to its end: a list of the kernel's comes in
     * reads of a page or less, so a short read is no end. At most
     * {@link #MOST_PAGE_BYTES}, past which it is {@link AttributeReader#TOO_LARGE}.
     */
    private static String pagesText(Path file) {
        try (InputStream in = AttributeReader.open(file)) {
            byte[] bytes = in.readNBytes(MOST_PAGE_BYTES + 1);
            return bytes.length > MOST_PAGE_BYTES ? AttributeReader.TOO_LARGE
                    : new String(bytes, StandardCharsets.US_ASCII).strip();
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** A signed decimal of at most 64 bits, or null. */
    private static Long signed(String text) {
        if (text == null || text == AttributeReader.TOO_LARGE) {
            return null;
        }
        boolean negative = text.startsWith("-");
        Long value = Text.asciiUnsigned(negative ? text.substring(1) : text);
        return value == null || value < 0 ? null : negative ? -value : value;
    }

    /** Why a file gave no value. */
    private static String why(String text) {
        return text == null ? "cannot be read" : text == AttributeReader.TOO_LARGE
                ? "larger than " + AttributeReader.MOST_BYTES + " bytes" : "malformed: " + Text.quoteEscaped(text);
    }

    /** The names in {@code dir}, sorted; none where it is not there or cannot be listed. */
    private static List<String> list(Path dir) {
        List<String> names = new ArrayList<>();
        // java.io: a plain list of names, no path of each (the kernel's names here are ASCII).
        String[] all = dir.toFile().list();
        if (all == null) {
            return names;
        }
        for (String name : all) {
            if (!name.startsWith(".")) {
                names.add(name);
            }
        }
        names.sort(null);
        return names;
    }
}
