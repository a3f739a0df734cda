package io.quelt.management.amd.internal.cli;

import io.quelt.management.amd.internal.join.HealthJudge;
import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.join.Selection;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.Select;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.read.Cgroups;
import io.quelt.management.amd.internal.read.CpuTopology;
import io.quelt.management.amd.internal.read.HealthReader;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.read.HostWatch;
import io.quelt.management.amd.internal.wording.Wording;
import io.quelt.management.amd.internal.write.OutputFile;
import io.quelt.management.amd.internal.write.CdiWriter;
import io.quelt.management.amd.internal.write.Drift;
import io.quelt.management.amd.internal.write.GresConf;
import io.quelt.management.amd.internal.write.Metrics;
import io.quelt.management.amd.internal.write.Rules;
import io.quelt.management.amd.internal.write.SparkDiscovery;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;

/**
 * The commands that hand devices out: rules, a CDI file or a gres.conf on
 * standard output or in a file, and the watch that keeps a file true.
 */
final class Outputs {
    private final PrintStream out;
    private final Messages say;
    /** The processes' DRM files as a health mode found them beside the host, or null to look when needed. */
    private final HealthReader.Clients clients;

    Outputs(PrintStream out, Messages say) {
        this(out, say, null);
    }

    Outputs(PrintStream out, Messages say, HealthReader.Clients clients) {
        this.out = out;
        this.say = say;
        this.clients = clients;
    }

    /** The devices a command is for, or what it came to when there are none. */
    record Selected(List<Compute> devices, Exit.Outcome none) {}

    /** {@code picked} (a choice by topology) or, when null, the devices the selection names. */
    Selected selected(Host host, Options options, List<Compute> picked) {
        try {
            return new Selected(picked != null ? picked : host.select(options.selection()), null);
        } catch (Selection.Absent e) {
            say.say("--gpu: " + e.getMessage());
            return new Selected(null, new Exit.Nothing());
        } catch (IllegalArgumentException e) {
            return new Selected(null, new Exit.Usage("--gpu: " + e.getMessage()));
        }
    }

    /** The rules for {@code picked} (a choice by topology) or, when null, for the selection. */
    Exit.Outcome rules(Host host, Options options, List<Compute> picked) {
        Selected chosen = selected(host, options, picked);
        if (chosen.none() != null) {
            return chosen.none();
        }
        List<Compute> selected = chosen.devices();
        HandOut handOut;
        try {
            handOut = host.handOut(selected).unchanged("rule");
        } catch (IllegalStateException e) {
            say.problems(host, null);
            say.say(e.getMessage());
            return new Exit.Nothing();
        }
        boolean oneByOne = oneByOne(options);
        Exit.Outcome outcome = new Exit.Devices(selected, oneByOne);
        say.problems(host, oneByOne ? selected : null);
        if (options.selection() instanceof Select.First first && first.requestedGPUs() >= 0 && host.partitioned()) {
            say.firstGpusOfPartitioned();
        }
        if (oneByOne) {
            for (Compute device : selected) {
                if (device.grant() instanceof Grant.Refused refused) {
                    say.noRule(device, Wording.why(device, refused.why()));
                }
            }
            if (Exit.status(outcome) != Exit.SOME) {
                say.noRulesPrinted();
                return outcome;
            }
        }
        if (options.rules().equals("cgroup")) {
            for (String line : Rules.cgroupLines(Rules.numbers(handOut.nodes()))) {
                out.println(line);
            }
            if (!Cgroups.devicesV1Mounted()) {
                say.noCgroupV1();
            }
        } else {
            out.println(Rules.oci(handOut.nodes()));
        }
        return outcome;
    }

    /**
     * {@code text}, a JSON document (ASCII whatever it holds, as {@link
     * io.quelt.management.amd.internal.write.Json} escapes it), and a line
     * end: its bytes as they are, past the stream's encoder, which costs a
     * fresh JVM more than the document's writing. ASCII is its own Latin-1,
     * and a Latin-1 string's bytes are copied whole, not scanned first.
     */
    static void printAscii(PrintStream out, String text) {
        byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
        out.write(bytes, 0, bytes.length);
        out.println();
    }

    /** The CDI file for {@code only} (a choice by topology) or, when null, every compute device. */
    Exit.Outcome cdi(Host host, Options options, List<Compute> only) {
        String document;
        try {
            document = CdiWriter.cdi(host, host.handOut(only != null ? only : host.devices()), options.cdiKind());
        } catch (IllegalStateException e) {
            say.problems(host, null);
            say.noCdiFile(e.getMessage());
            return new Exit.Nothing();
        }
        printAscii(out, document);
        say.problems(host, null);
        indexAloneNotes(host, say);
        return new Exit.Devices(host.devices(), false);
    }

    /**
     * Spark's discovery line for {@code picked} (a choice by topology) or
     * the selection: each device that can be handed out, as the ROCm
     * runtime numbers it. None, and exit 1 with why, where none can be, or
     * where one chosen one by one cannot, so that Spark fails the executor
     * with the reason rather than run it on fewer.
     */
    Exit.Outcome spark(Host host, Options options, List<Compute> picked) {
        Selected chosen = selected(host, options, picked);
        if (chosen.none() != null) {
            return chosen.none();
        }
        List<Compute> selected = chosen.devices();
        boolean oneByOne = oneByOne(options);
        say.problems(host, oneByOne ? selected : null);
        Exit.Outcome outcome = new Exit.Devices(selected, oneByOne);
        if (Exit.status(outcome) != Exit.SOME) {
            for (Compute device : selected) {
                if (device.grant() instanceof Grant.Refused refused) {
                    say.notForSpark(device, Wording.why(device, refused.why()));
                }
            }
            say.noSparkAddresses();
            return outcome;
        }
        SparkDiscovery.Addresses found = SparkDiscovery.addresses(host, Host.granted(selected));
        for (Compute device : found.unnumbered()) {
            say.notForSpark(device, "it has no KFD node, so the ROCm runtime gives it no number");
        }
        if (found.byIndex()) {
            say.sparkByIndex();
        }
        if (found.addresses().isEmpty()) {
            say.noSparkAddresses();
            return new Exit.Nothing();
        }
        out.println(SparkDiscovery.json(found.addresses()));
        return outcome;
    }

    /**
     * The gres.conf of the compute devices listed: {@code chosen} (a choice
     * by topology), else the selection's.
     */
    Exit.Outcome gres(Host host, Options options, List<Compute> chosen) {
        Selected picked = selected(host, options, chosen);
        if (picked.none() != null) {
            return picked.none();
        }
        List<Compute> selected = picked.devices();
        boolean oneByOne = oneByOne(options);
        say.problems(host, oneByOne ? selected : null);
        GresConf.Conf conf;
        try {
            conf = gresConf(host, options, selected);
        } catch (IllegalStateException e) {
            say.noGresConf(e.getMessage());
            return new Exit.Devices(selected, oneByOne);
        }
        out.print(conf.text());
        if (conf.coresLeftOut().isPresent()) {
            say.say(conf.coresLeftOut().get());
        }
        return new Exit.Devices(selected, oneByOne);
    }

    /** Whether the devices were chosen one by one (by --gpu or --choose), so that each must be handed out. */
    private static boolean oneByOne(Options options) {
        return options.selection() instanceof Select.Chosen || options.choice() != null;
    }

    /**
     * The gres.conf of {@code selected}'s devices that can be handed out;
     * none where one chosen one by one cannot be, since a file with fewer
     * would pass for all of them.
     *
     * @throws IllegalStateException why there is none
     */
    private static GresConf.Conf gresConf(Host host, Options options, List<Compute> selected) {
        if (oneByOne(options)) {
            for (Compute device : selected) {
                if (device.grant() instanceof Grant.Refused refused) {
                    throw new IllegalStateException(Messages.named(device) + " cannot be handed out: "
                            + Wording.why(device, refused.why()));
                }
            }
        }
        return GresConf.gres(host, host.handOut(selected), CpuTopology.read(), options.slurm());
    }

    /**
     * A file made: its text, how many compute devices it hands out, and the
     * devices it was asked for, as the exit rule weighs them.
     */
    private record Made(String document, int devices, Exit.Outcome asked, Optional<String> note) {}

    /**
     * The file {@code options} ask for of {@code host}: the CDI file of
     * {@code only} (a choice by topology) or every compute device, or the
     * gres.conf of {@code only} or the selection.
     *
     * @throws IllegalStateException why there is none
     */
    private Made made(Host host, Options options, List<Compute> only) {
        if (options.mode() == Mode.GRES) {
            List<Compute> selected;
            try {
                selected = only != null ? only : host.select(options.selection());
            } catch (IllegalArgumentException e) {
                throw new IllegalStateException("--gpu: " + e.getMessage());
            }
            GresConf.Conf conf = gresConf(host, options, selected);
            return new Made(conf.text(), Host.granted(selected).size(), new Exit.Devices(selected, oneByOne(options)),
                    conf.coresLeftOut());
        }
        if (options.mode() == Mode.METRICS) {
            // Written whatever the GPUs come to: the metrics say it.
            return new Made(metrics(host, clients), host.devices().size(), new Exit.Shown(), Optional.empty());
        }
        List<Compute> listed = only != null ? only : host.devices();
        return new Made(CdiWriter.cdi(host, host.handOut(listed), options.cdiKind()) + "\n",
                Host.granted(listed).size(), new Exit.Devices(host.devices(), false), Optional.empty());
    }

    /** The most of a file to check that is read: a CDI file of 64 partitions is some 200 KiB. */
    private static final int MOST_CHECKED_BYTES = 16 << 20;

    /**
     * Whether the file {@code --check} names is what {@code --output}
     * would write now (absent where it would remove it), and if not, what
     * differs, device by device, on standard output.
     */
    Exit.Outcome check(Host host, Options options, List<Compute> only) {
        Path file = options.check();
        say.problems(host, null);
        Made made;
        String none = null;
        try {
            made = made(host, options, only);
        } catch (IllegalStateException e) {
            made = null;
            none = e.getMessage();
        }
        String now = made == null ? null : made.document();
        String onDisk;
        try {
            onDisk = checked(file);
        } catch (IOException e) {
            say.cannotCheck(file, Messages.reason(e));
            return new Exit.Unread();
        }
        String shown = Text.escape(file.toString());
        // Silent where it holds, as cmp is: cron mails what is printed, and a unit's condition logs it.
        if (now == null) {
            if (onDisk != null) {
                out.println(shown + " should be absent, as --output would remove it: " + Text.escape(none));
            }
            return new Exit.Checked(onDisk == null);
        }
        if (onDisk == null) {
            out.println(shown + " is missing: it would name " + made.devices() + " compute device"
                    + (made.devices() == 1 ? "" : "s") + " now");
            return new Exit.Checked(false);
        }
        List<String> differences = Drift.of(options.mode() == Mode.CDI, now, onDisk);
        if (differences.isEmpty()) {
            return new Exit.Checked(true);
        }
        out.println(shown + " differs from what would be written now:");
        for (String line : differences) {
            out.println("  " + line);
        }
        return new Exit.Checked(false);
    }

    /**
     * The text of {@code file}, null when there is none; a file that is no
     * regular file, or larger than {@link #MOST_CHECKED_BYTES}, cannot be read.
     */
    private static String checked(Path file) throws IOException {
        java.nio.file.attribute.BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, java.nio.file.attribute.BasicFileAttributes.class);
        } catch (java.nio.file.NoSuchFileException e) {
            // Absent, where a link that leads nowhere is absent too; a directory that cannot be searched is not.
            return null;
        }
        // A FIFO or a device would block or never end.
        if (!attributes.isRegularFile()) {
            throw new IOException("it is no regular file");
        }
        try (java.io.InputStream in = Files.newInputStream(file)) {
            byte[] bytes = in.readNBytes(MOST_CHECKED_BYTES + 1);
            if (bytes.length > MOST_CHECKED_BYTES) {
                throw new IOException("it is larger than " + MOST_CHECKED_BYTES + " bytes");
            }
            return new String(bytes, StandardCharsets.UTF_8);
        }
    }

    /** The metrics of every GPU of {@code host}: its counts read, and judged as --health judges them. */
    static String metrics(Host host, HealthReader.Clients clients) {
        List<Integer> gpus = new ArrayList<>();
        for (int g = 0; g < host.diagnosis().gpus().size(); g++) {
            gpus.add(g);
        }
        return Metrics.text(host, HealthJudge.of(host, HostRoot.SYSTEM, gpus, HealthJudge.Limits.DEFAULT,
                clients));
    }

    private static void indexAloneNotes(Host host, Messages said) {
        for (int gpu : CdiWriter.namedByIndexAlone(host)) {
            said.indexAlone(host.diagnosis().gpus().get(gpu).pci(), gpu);
        }
    }

    /**
     * What one look at the host did to the file: what the command came
     * to, and what was said on standard error, so that a watch repeats it
     * only when it changes.
     */
    record FileResult(Exit.Outcome outcome, String said, boolean retry) {}

    /**
     * The file of {@code host} (a CDI file or a gres.conf) written to the
     * output, or that file removed when it would name no device. What is said is said unless it
     * equals {@code lastSaid}.
     */
    FileResult file(Host host, Options options, List<Compute> only, String lastSaid) {
        return file(host, options, only, lastSaid, new OutputFile.Place(options.output()));
    }

    /** As above, through {@code place}, which keeps the file where it was first written. */
    private FileResult file(Host host, Options options, List<Compute> only, String lastSaid, OutputFile.Place place) {
        ByteArrayOutputStream buffer = new ByteArrayOutputStream();
        Messages said = new Messages(new PrintStream(buffer, true, StandardCharsets.UTF_8));
        Path file = options.output();
        Exit.Outcome outcome;
        boolean retry = false;
        said.problems(host, null);
        boolean cdi = options.mode() == Mode.CDI;
        try {
            Made made;
            try {
                made = made(host, options, only);
            } catch (IllegalStateException e) {
                made = null;
                said.fileGone(place.remove() == OutputFile.Outcome.REMOVED, file, e.getMessage());
            }
            if (made != null) {
                OutputFile.Outcome written = place.write(made.document());
                if (cdi) {
                    indexAloneNotes(host, said);
                    for (Path other : OutputFile.sameKind(file, options.cdiKind())) {
                        said.sameKind(other, options.cdiKind());
                    }
                    List<Path> read = new java.util.ArrayList<>(OutputFile.CDI_DIRECTORIES);
                    for (Path directory : options.cdiDirs()) {
                        if (!read.contains(directory)) {
                            read.add(directory);
                        }
                    }
                    if (!OutputFile.inOneOf(file, read)) {
                        said.notRead(file, read);
                    }
                }
                made.note().ifPresent(said::say);
                said.written(file, written == OutputFile.Outcome.WRITTEN, made.devices(), host.partitioned());
                outcome = made.asked();
            } else {
                // No gres.conf is no answer for the devices asked for (a chosen one refused, say): exit 1.
                // The CDI file keeps its rule, the host's devices.
                outcome = cdi ? new Exit.Devices(host.devices(), false) : new Exit.Nothing();
            }
        } catch (OutputFile.Moved e) {
            boolean removed;
            try {
                removed = place.removeWritten() == OutputFile.Outcome.REMOVED;
            } catch (IOException | RuntimeException again) {
                removed = false;
            }
            said.moved(e.getMessage(), removed);
            outcome = new Exit.NotWritten();
        } catch (OutputFile.Refused e) {
            said.refusedFile(e.getMessage());
            outcome = new Exit.NotWritten();
        } catch (OutputFile.NotWritten e) {
            // A full disk mends itself: a watch tries again.
            said.cannotWrite(file, (IOException) e.getCause(), e.removed());
            outcome = new Exit.NotWritten();
            retry = true;
        } catch (IOException | RuntimeException e) {
            said.cannotWrite(file, e, false);
            outcome = new Exit.NotWritten();
            retry = e instanceof IOException;
        }
        String text = buffer.toString(StandardCharsets.UTF_8);
        // "written" and "unchanged" are one state to a watcher: say it once.
        String state = text.replace(" written: ", " unchanged: ").replace(": removed ", ": no file ");
        if (!state.equals(lastSaid)) {
            say.plain(text);
        }
        return new FileResult(outcome, state, retry);
    }

    /** The longest a watch goes without a fresh look at the whole host. */
    private static final long FULL_LOOK_NANOS = 60_000_000_000L;

    /** The PCI device directories of {@code host}'s GPUs, as the host names them. */
    private static List<String> devices(Host host) {
        List<String> devices = new ArrayList<>();
        for (io.quelt.management.amd.internal.model.Gpu gpu : host.diagnosis().gpus()) {
            int slash = gpu.directory().lastIndexOf('/');
            devices.add(slash > 0 ? gpu.directory().substring(0, slash) : gpu.directory());
        }
        return devices;
    }

    /**
     * Keeps the file true until SIGTERM: a fresh look at the host after
     * each change, found within a second. A file refused (a directory
     * another user could change, a path that now leads elsewhere) ends the
     * watch; one that cannot be written (a full disk) is tried again each
     * second. A library that cannot be loaded ends it before the file is
     * touched. {@code look} examines the host, or gives null when
     * the library cannot be loaded.
     */
    Exit.Outcome watch(Options options, Supplier<Host> look) {
        List<String> devices = List.of();
        HostWatch watch;
        try {
            watch = HostWatch.open(HostRoot.SYSTEM);
        } catch (IOException e) {
            say.cannotWatch(e);
            return new Exit.NotWritten();
        }
        CountDownLatch stopped = new CountDownLatch(1);
        // SIGTERM: the watch ends after the look in progress, so no temporary file is left behind.
        Thread hook = new Thread(() -> {
            watch.close();
            try {
                stopped.await(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "queltrocm-watch-stop");
        Runtime.getRuntime().addShutdownHook(hook);
        try (watch) {
            String said = null;
            Exit.Outcome outcome = new Exit.Shown();
            HostWatch.Wake wake = HostWatch.Wake.EVENT;
            String quiet = null;
            long last = 0;
            boolean retry = false;
            OutputFile.Place place = new OutputFile.Place(options.output());
            while (wake != HostWatch.Wake.CLOSED) {
                // A fresh look after an event, when a file that sends none changed, and each minute all
                // the same; otherwise the host is still, and nothing is read but those files.
                String now = watch.quiet(devices);
                // Counts change without an event: the metrics are read again each interval.
                long every = options.mode() == Mode.METRICS ? Math.min(FULL_LOOK_NANOS, options.interval())
                        : FULL_LOOK_NANOS;
                if (wake == HostWatch.Wake.EVENT || retry || !now.equals(quiet) || System.nanoTime() - last > every) {
                    Host host = look.get();
                    if (host == null) {
                        return new Exit.NoLibrary();
                    }
                    last = System.nanoTime();
                    devices = devices(host);
                    now = watch.quiet(devices);
                    FileResult result = file(host, options, null, said, place);
                    retry = result.retry();
                    if (result.outcome() instanceof Exit.NotWritten && !retry) {
                        return result.outcome();
                    }
                    said = result.said();
                    outcome = result.outcome();
                }
                quiet = now;
                wake = watch.await();
            }
            return outcome;
        } finally {
            stopped.countDown();
        }
    }
}
