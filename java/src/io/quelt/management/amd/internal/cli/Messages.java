package io.quelt.management.amd.internal.cli;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.slurm.SlurmNode;
import io.quelt.management.amd.internal.wording.Wording;
import java.io.PrintStream;
import java.nio.file.Path;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * What the command line says, each text in one place: the help, and every
 * line it writes on standard error, each beginning {@code queltrocm: }
 * with names read from the host escaped.
 */
final class Messages {
    static final String HELP = Mode.usageLines() + """
            Report the AMD GPUs of this host as the amdgpu driver has bound them:
            /dev/kfd, each GPU's PCI address and device nodes, its compute devices
            (each active partition of a partitioned GPU, or the whole GPU), and every
            reason a device cannot be handed to a container; or write the device
            rules or the CDI file that hands them to one, or the gres.conf that
            Slurm places jobs on them by. queltrocm runs
            java -jar queltrocm.jar, which takes the same options.

            Options:
              --json           the report as one JSON object
              -l, --list       one line per compute device, within 80 columns: its
                               index, CDI name ("-" where it is not handed
                               out), product, memory, NUMA node, and whether
                               it can be handed out, and why not (with --cdi:
                               the names the CDI file defines)
              --wide           with --list: also its GPU's index, PCI address and
                               unique ID, its partition, the whole product name
              --strict         exit 5 when the report names any problem: a health
                               check for a unit or a cron job
              --rules=cgroup   a cgroup v1 devices.allow line for each device
              --rules=oci      the OCI linux.devices and linux.resources.devices
                               entries
              --gpus=N         rules (or gres.conf) for the first N GPUs in the
                               driver's order (negative: all); on a partitioned
                               GPU that is its partition 0; without --gpus or
                               --gpu, every compute device
              --gpu=ID         rules (or gres.conf) for this compute device: its
                               index (the GPUs in the driver's order, then each
                               GPU's partitions), a GPU's PCI address
                               (0000:03:00.0) or unique ID (sysfs unique_id):
                               all its compute devices, or one partition
                               (0000:03:00.0-p3); several as --gpu=0,1 or by
                               repeating it
              --cdi            a CDI file (CDI 0.5.0) naming each compute device
                               by index and, on a partitioned GPU, by partition
                               (0000:03:00.0-p3); each GPU's PCI address names all
                               of its compute devices, and "all" every one
              --cdi-kind=K     the CDI kind, VENDOR/CLASS (default amd.com/gpu)
              --gres           Slurm's gres.conf for this node: a Name=gpu line for
                               each compute device that can be handed out (its
                               type, card and render node, cores and links), after
                               a comment with the Gres= that slurm.conf's node line
                               needs; with --gpus or --gpu, for those devices
              --slurm=RELEASE  with --gres: the Slurm release it is for (default
                               24.11); before 22.05, File= names the render node
                               alone, and before 21.08 no Flags= is written
              --slurm          with --health, as Slurm's HealthCheckProgram: drain
                               this node (SLURMD_NODENAME, else the host name)
                               with the first line as its reason when unhealthy,
                               and resume it once healthy if that reason is
                               still ours; a node drained for another reason
                               stays drained
              --output=FILE    write the CDI file (/etc/cdi/amd.json, say), the
                               gres.conf or the metrics to FILE rather than standard
                               output: whole or not at all, mode 0644, its
                               directory made when missing; an unchanged file is
                               left alone, and FILE is removed when no GPU can be
                               handed out (the metrics' is kept)
              --check=FILE     with --cdi or --gres: whether FILE is what --output
                               would write now; silent and 0 when it is, 1 and
                               the devices added, removed or changed when not,
                               8 when FILE cannot be read
              --cdi-dir=DIR    with --cdi --output: a directory the runtimes are
                               configured to read CDI files in, beside /etc/cdi
                               and /var/run/cdi; a file elsewhere is written
                               with a warning
              --watch          with --output: keep running, and rewrite FILE within
                               a second of a change of the GPUs, their nodes or
                               the driver; ends on SIGTERM
              --topology       the links between compute devices (XGMI, PCIe, and
                               their weights), between GPUs and device by device,
                               each table within 80 columns
              --full           with --topology: every device's link to every
                               other as one matrix, however wide
              --choose=N       choose N compute devices by their links and print
                               their indices, one per line (with --rules, --cdi or
                               --gres, their rules or file); ties go to the fewest
                               GPUs, the fullest GPUs, the fewest NUMA nodes and
                               the smallest indices
              --from=ID        the candidates for --choose, as --gpu takes them;
                               without it, every compute device that can be
                               handed out
              --policy=pack    the least summed link weight (the default);
                               --policy=spread the most
              --health         judge each GPU's health, and so its compute devices':
                               unhealthy at an uncorrectable error, a page that
                               failed to retire, retired pages at the bad-page
                               threshold, or a temperature at its critical limit;
                               the first line is the worst in one sentence, then
                               a line per GPU (with --json, one JSON object);
                               --gpus, --gpu and --choose select. Only this mode
                               reads the error counts, which some firmware
                               clears as they are read
              --idle           with --health: also unhealthy while a process
                               holds the GPU (a check between jobs)
              --max-correctable=N
                               with --health: also unhealthy past N correctable
                               errors in a RAS block (default: no limit; they
                               are reported)
              --metrics        the GPUs' health in Prometheus's text format, for
                               node_exporter's textfile collector: RAS errors,
                               bad pages, temperatures, the verdict, processes,
                               compute devices; with --output=FILE written whole
              --interval=S     with --metrics --output=FILE --watch: read the
                               counts again every S seconds (default 30), as
                               they change without an event
              --spark          Spark's GPU discovery line, {"name":"gpu","addresses":
                               [...]}, for the compute devices that can be
                               handed out, each address as the ROCm runtime
                               numbers it (ROCR in --list --wide); --gpus,
                               --gpu and --choose select; exit 1 with why and
                               nothing printed when none can be
              -h, --help       this text
              --version        the version, the licence and the platforms this jar
                               carries

            Exit status:
              0  at least one compute device can be handed out, and every one
                 chosen by --gpu can; with --health, every GPU judged is
                 healthy; with --check, FILE is what would be written now
              1  none can be handed out, or a chosen one cannot or is not on this
                 host, or --choose finds fewer free than N (then nothing is
                 printed on standard output); with --health, a GPU is
                 unhealthy; with --check, FILE differs
              2  a usage error
              3  the native library cannot be loaded
              4  the --output file cannot be written, or is refused; or standard
                 output took less than was printed (a full disk, a reader that
                 stopped early)
              5  with --strict, the report names a problem
              6  with --health: none is unhealthy, but a count that could tell
                 cannot be read
              7  with --health --slurm: scontrol cannot read or change the
                 node's state
              8  with --check: FILE cannot be read

            Where more than one applies, the first of 2, 3, 4, 8, 7 and 5 wins, then
            the mode's own: 5 with --strict even where no device is handed out.
            """;
    /** Where help is, after a usage error. */
    static final String TRY_HELP = "Try 'queltrocm --help' (or java -jar queltrocm.jar --help).";

    private final PrintStream err;

    Messages(PrintStream err) {
        this.err = err;
    }

    /** A line of its own, as said. */
    void say(String line) {
        err.println("queltrocm: " + line);
    }

    /** A usage error: one line of why, and where help is. */
    void usage(String why) {
        say(why);
        err.println(TRY_HELP);
    }

    /** The native library cannot be loaded; the cause only when its message is not already in the error's. */
    void noLibrary(LinkageError e) {
        say("the native library cannot be loaded: " + e);
        Throwable cause = e.getCause();
        String message = String.valueOf(e.getMessage());
        if (cause != null && cause != e && !message.contains(String.valueOf(cause.getMessage()))) {
            err.println(cause);
        }
    }

    /**
     * The findings on standard error: all of them, or, for {@code chosen}
     * devices, those of the host and of the GPUs and partitions that decide
     * whether the chosen ones may be handed out.
     */
    void problems(Host host, List<Compute> chosen) {
        Set<String> concerned = new HashSet<>();
        if (chosen != null) {
            int reachable = host.diagnosis().reachable();
            for (Compute device : chosen) {
                concerned.add(device.gpu());
                if (device.partitionName().isPresent()) {
                    concerned.add(device.partitionName().get());
                }
                if (device.gpuIndex() > reachable) {
                    concerned.add(host.diagnosis().gpus().get(reachable).pci());
                }
            }
        }
        for (Finding finding : host.findings()) {
            if (chosen == null || finding.subject().isEmpty() || concerned.contains(finding.subject().get())) {
                problem(Wording.sentence(finding));
            }
        }
    }
    /** A finding, worded. */
    void problem(String sentence) {
        say(Text.escape(sentence));
    }

    void firstGpusOfPartitioned() {
        say("--gpus=N takes the natives' first N GPUs, which on a partitioned GPU are its partition 0 alone;"
                + " choose compute devices with --gpu=INDEX, --gpu=PCIADDRESS (all of a GPU's partitions) or"
                + " --gpu=PCIADDRESS-pK");
    }

    /** How a chosen device is named: {@code compute device 3 (0000:05:00.0-p3)}, {@code GPU 0000:03:00.0 (index 0)}. */
    static String named(Compute device) {
        return device.partition().isPresent() ? "compute device " + device.index() + " ("
                + Text.escape(device.partitionName().get()) + ")" : "GPU " + Text.escape(device.gpu()) + " (index "
                        + device.index() + ")";
    }

    void noRule(Compute device, String why) {
        say(named(device) + " gets no rule: " + Text.escape(why) + ".");
    }

    void noRulesPrinted() {
        // Rules for fewer GPUs than were asked for would pass for all of them.
        say("no rules printed, since not every chosen GPU can be handed out");
    }

    void noCgroupV1() {
        say("this host mounts no cgroup v1 devices controller (cgroup2 alone, as most current distributions):"
                + " devices.allow lines apply to cgroup v1 only. Under cgroup2 the runtime enforces devices itself:"
                + " give it these devices with --rules=oci, or as CDI devices with --cdi.");
    }

    void noCdiFile(String why) {
        say("no CDI file: " + why);
    }

    void noGresConf(String why) {
        say("no gres.conf: " + Text.escape(why));
    }

    void indexAlone(String gpu, int index) {
        say("GPU " + Text.escape(gpu) + " (index " + index + ") is named by its index alone: its name is no PCI"
                + " address, or another device has it");
    }

    void fileGone(boolean removed, Path file, String why) {
        say((removed ? "removed " : "no file ") + Text.escape(file.toString()) + ": " + why + "; a file left there"
                + " could hand out device numbers that no longer are these GPUs'");
    }

    void notForSpark(Compute device, String why) {
        say(named(device) + " has no address for Spark: " + Text.escape(why));
    }

    void noSparkAddresses() {
        say("no GPU address for Spark: no compute device asked for can be handed out");
    }

    void sparkByIndex() {
        say("this host has no KFD topology, so the ROCm runtime numbers no device here: the addresses are the"
                + " compute devices' indices");
    }

    void cannotCheck(Path file, String why) {
        say("cannot check " + Text.escape(file.toString()) + ": " + Text.escape(why));
    }

    void notRead(Path file, List<Path> read) {
        List<String> names = new java.util.ArrayList<>();
        for (Path directory : read) {
            names.add(Text.escape(directory.toString()));
        }
        say("warning: no container runtime reads " + Text.escape(file.toString()) + ": podman, Docker and"
                + " containerd read CDI files in " + String.join(", ", names) + " (another directory that"
                + " their configuration names: say so with --cdi-dir=DIR)");
    }

    void sameKind(Path other, String kind) {
        say("warning: " + Text.escape(other.toString()) + " defines devices of kind " + Text.escape(kind) + " too:"
                + " podman, Docker and containerd then refuse every device that both files name; remove one of them,"
                + " or give this one another --cdi-kind");
    }

    void written(Path file, boolean written, int count, boolean partitioned) {
        String what = partitioned ? " compute device" : " GPU";
        say(Text.escape(file.toString()) + (written ? " written" : " unchanged") + ": " + count + what
                + (count == 1 ? "" : "s"));
    }

    void refusedFile(String why) {
        say(Text.escape(why));
    }

    void cannotWrite(Path file, Exception e, boolean removed) {
        say("cannot write " + Text.escape(file.toString()) + ": " + Text.escape(reason(e))
                + (removed ? "; removed the old file, which could hand out device numbers that no longer are these"
                        + " GPUs'" : ""));
    }

    /** Standard output took less than was printed: a full disk, a pipe closed early. */
    void cannotWriteStandardOutput() {
        say("cannot write standard output: what was printed is cut off (a full disk, or a reader that stopped"
                + " early), so it is no answer to rely on");
    }

    void moved(String why, boolean removed) {
        say(Text.escape(why) + (removed ? "; removed the file written there" : "") + "; the watch stops");
    }

    /** What went wrong, as the system says it: "No space left on device", not the exception's class. */
    static String reason(Exception e) {
        if (e instanceof java.nio.file.FileSystemException f) {
            String reason = f.getReason();
            if (reason != null) {
                return reason;
            }
            if (e instanceof java.nio.file.NoSuchFileException) {
                return "no such file or directory";
            }
            if (e instanceof java.nio.file.AccessDeniedException) {
                return "permission denied";
            }
            return e.getClass().getSimpleName();
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }

    void cannotWatch(Exception e) {
        say("cannot watch the host: " + e);
    }

    void noCandidate(Compute device, String why) {
        say("compute device " + device.index() + " (" + device.partitionName().orElse(device.gpu()) + ") is no"
                + " candidate, since it cannot be handed out: " + Text.escape(why));
    }

    void noChoice(String why) {
        say("no choice: " + why);
    }

    void tooFewFree(int asked, List<Compute> free) {
        say(asked + (asked == 1 ? " compute device was" : " compute devices were") + " asked for, but " + free.size()
                + (free.size() == 1 ? " is" : " are") + " free and can be handed out; nothing chosen");
    }

    void slurmUntold(String why) {
        say("Slurm is not told: " + why);
    }

    /** What --health --slurm did to its node, or why it could not. */
    void slurmTold(SlurmNode.Told told) {
        if (told.failure() != null) {
            say("node " + told.node() + " is left as it is: " + told.failure());
            return;
        }
        switch (told.step()) {
            case DRAIN -> say("node " + told.node() + " drained");
            case RESUME -> say("node " + told.node() + " resumed: it was drained for \"" + Text.escape(
                    told.before().reason()) + "\"");
            case NONE -> {
                if (told.before().drained() && !told.before().ours()) {
                    say("node " + told.node() + " stays drained, as the operator drained it: \"" + Text.escape(
                            told.before().reason()) + "\"");
                }
            }
        }
    }

    /** A message as said, for a watch that repeats it only when it changes. */
    void plain(String text) {
        err.print(text);
    }
}
