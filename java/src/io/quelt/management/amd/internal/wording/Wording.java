package io.quelt.management.amd.internal.wording;

import io.quelt.management.amd.internal.model.Apart;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.ComputeMode;
import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Health;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Owner;
import io.quelt.management.amd.internal.model.Refusal;
import io.quelt.management.amd.internal.model.Text;
import io.quelt.management.amd.internal.model.Verdict;
import io.quelt.management.amd.internal.files.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * The one place where findings, refusals and the reasons a partition
 * device is apart become sentences. Names read from the host are escaped
 * where they stand inside a sentence that itself is escaped again when
 * shown, as the reports have always shown them.
 */
public final class Wording {
    /** What a missing kfd node keeps from happening. */
    private static final String KFD_CONSEQUENCE = "queryMandatoryDevices answers \"\" and no rule is made for it";
    /** What a missing GPU node keeps from happening. */
    private static final String GPU_CONSEQUENCE = "that GPU gets no entry in the available list and no rule";
    private static final String UTF8 = "Run the JVM in a UTF-8 locale (LANG=C.UTF-8)";
    private static final String NO_RULE_FOR_PARTITION = ", so that partition gets no rule.";

    private Wording() {}

    /** The sentence of {@code finding}, ending in a full stop. */
    public static String sentence(Finding finding) {
        if (finding instanceof Finding.Given given) {
            return given.sentence();
        }
        String text = driver(finding);
        text = text != null ? text : node(finding);
        text = text != null ? text : partition(finding);
        if (text == null) {
            throw new IllegalArgumentException("no wording for " + finding);
        }
        return text;
    }

    /** Findings of the driver directory and its listings. */
    private static String driver(Finding finding) {
        if (finding instanceof Finding.DriverNotLoaded f) {
            return "The amdgpu driver is not loaded: " + f.path() + " is missing. Load it (modprobe amdgpu); until"
                    + " then no GPU is listed.";
        }
        if (finding instanceof Finding.NoGpuBound f) {
            return "The amdgpu driver is loaded, but no GPU is bound to it: no entry of " + f.path() + " has a drm"
                    + " directory" + (f.withoutDrm().isEmpty() ? "" : " (entries without one: "
                            + String.join(", ", f.withoutDrm()) + ")") + ".";
        }
        if (finding instanceof Finding.EntryUnreadable f) {
            return f.path() + " cannot be read (" + f.error() + ").";
        }
        if (finding instanceof Finding.ListUnreadable f) {
            return f.path() + " cannot be listed (" + f.error() + "): " + listed(f.listing()) + " are not read.";
        }
        if (finding instanceof Finding.Denied f) {
            return "Permission denied on " + f.path() + " for uid " + f.uid() + ": " + blocked(f) + ". Run as a user"
                    + " that may search it, or widen its permissions.";
        }
        if (finding instanceof Finding.NoEntry f) {
            return "GPU " + f.gpu() + " has no " + f.role().word() + "* entry in " + f.path()
                    + ": queryAvailableDevices throws for any request that reaches this GPU (fewer GPUs than come"
                    + " before it are still answered).";
        }
        if (finding instanceof Finding.UndecodableNode f) {
            return "GPU " + f.gpu() + "'s node name " + f.name() + " cannot be decoded in this JVM's file name encoding"
                    + " (" + f.encoding() + "), so its path cannot be written as it is and no rule or CDI file gives"
                    + " that GPU; the natives read it as it is. " + UTF8 + ".";
        }
        if (finding instanceof Finding.UndecodableEntry f) {
            String what = f.listing().gpu().isPresent()
                    ? "an entry of GPU " + f.listing().gpu().get() + "'s drm directory" : "a driver entry";
            return "The name of " + what + ", shown here as " + f.name() + ", cannot be decoded in this JVM's file"
                    + " name encoding (" + f.encoding() + "), so it is not shown as it is; the natives read it as it"
                    + " is. " + UTF8 + " to see it.";
        }
        if (finding instanceof Finding.TooLarge f) {
            return Text.escape(f.path()) + " is longer than the " + f.most() + " bytes any attribute of the kernel's"
                    + " is, so it is not read: what it would tell is unknown.";
        }
        if (finding instanceof Finding.HostChanged f) {
            return "The host changed while it was read (" + change(f) + "), so the list entries are not paired with"
                    + " GPUs; run the diagnosis again.";
        }
        return null;
    }

    private static String listed(Finding.Listing listing) {
        return listing.gpu().isPresent() ? "GPU " + listing.gpu().get() + "'s drm entries" : "the driver's entries";
    }

    private static String blocked(Finding.Denied f) {
        return switch (f.blocked()) {
            case KFD_NODE -> "the status of the nodes under it cannot be read, so queryMandatoryDevices answers \"\""
                    + " and no rule is made for them";
            case GPU_NODES -> "the status of the nodes under it cannot be read, so their GPUs get no entry in the"
                    + " available list and no rule is made for them";
            case LISTING -> listed(f.listing()) + " cannot be read, so what they hold is not listed";
            case BELOW -> "what lies below it cannot be seen";
        };
    }

    private static String change(Finding.HostChanged f) {
        return switch (f.change()) {
            case BEFORE_AND_AFTER -> "the natives answered otherwise before and after this diagnosis read the host";
            case ANSWERS_DIFFER -> "the natives' answers differ from what was read";
            case LIST_UNREADABLE -> "the natives' list cannot be read: " + f.detail().orElse("");
            case LIST_DIFFERS -> "the natives' list differs from what was read";
            case LIST_LONGER -> "the natives' list has more entries than were read";
        };
    }

    /** Findings of one device node: what it is, against what the kernel says. */
    private static String node(Finding finding) {
        if (finding instanceof Finding.NodeMissing f) {
            return named(f.owner()) + " is missing" + (f.dangling() ? " (a symbolic link to nothing)" : "") + ": "
                    + consequence(f.owner()) + ".";
        }
        if (finding instanceof Finding.StatusUnreadable f) {
            return f.owner().device() == Owner.Device.PARTITION
                    ? whose(f.owner()) + ": its status cannot be read" + NO_RULE_FOR_PARTITION
                    : "The status of " + named(f.owner()) + " cannot be read (" + f.error().orElse("") + "): "
                            + consequence(f.owner()) + ".";
        }
        if (finding instanceof Finding.NotCharacter f) {
            if (f.owner().device() == Owner.Device.PARTITION) {
                return whose(f.owner()) + ": it is a " + f.type() + ", not a character device" + NO_RULE_FOR_PARTITION;
            }
            String number = f.number().isPresent() ? " " + f.number().get() : "";
            return named(f.owner()) + " is a " + f.type() + number + ", not a character device: "
                    + consequence(f.owner()) + (f.number().isPresent() ? "; a rule built from its numbers would name"
                            + " another device" : "") + ".";
        }
        if (finding instanceof Finding.NotDrm f) {
            return f.owner().device() == Owner.Device.PARTITION
                    ? whose(f.owner()) + ": " + notDrm(f.number()) + NO_RULE_FOR_PARTITION
                    : named(f.owner()) + " is the character device " + f.number() + ", not a DRM device (major "
                            + DevNumber.DRM_MAJOR + "): the natives list it, but no rule is made for that GPU, since"
                            + " its rules would grant another device.";
        }
        if (finding instanceof Finding.NotKernels f) {
            return f.owner().device() == Owner.Device.PARTITION
                    ? whose(f.owner()) + ": it is the character device " + f.number() + ", but the kernel's is "
                            + f.kernels() + NO_RULE_FOR_PARTITION
                    : clause(f) + ".";
        }
        if (finding instanceof Finding.KernelsUnknown f) {
            return f.owner().device() == Owner.Device.PARTITION
                    ? whose(f.owner()) + ": " + unknownKernels(f) + NO_RULE_FOR_PARTITION
                    : clause(f) + ".";
        }
        if (finding instanceof Finding.KfdNotKernels f) {
            return f.path() + " is the character device " + f.number() + ", but " + kfdWhy(f) + ": a rule for it"
                    + " would grant another device, so no rule and no CDI file gives it.";
        }
        if (finding instanceof Finding.Shared f) {
            return f.owner().device() == Owner.Device.PARTITION
                    ? whose(f.owner()) + ": it is " + f.number() + ", as " + Text.escape(ownerOf(f.first())) + " is"
                            + NO_RULE_FOR_PARTITION
                    : clause(f) + ".";
        }
        return null;
    }

    /** The sentence of a finding that refuses a GPU, without its full stop. */
    private static String clause(Finding finding) {
        if (finding instanceof Finding.NotKernels f) {
            return f.path() + " (GPU " + f.owner().name().orElseThrow() + "'s " + f.owner().role().orElseThrow().word()
                    + " node) is the character device " + f.number() + ", but the kernel's is " + f.kernels() + " ("
                    + f.file() + "): a rule for it would grant another device, so that GPU gets no rule";
        }
        if (finding instanceof Finding.Shared f) {
            String gpu = f.owner().name().orElseThrow();
            return f.path() + " (GPU " + gpu + "'s " + f.owner().role().orElseThrow().word() + " node) is "
                    + f.number() + ", as " + ownerOf(f.first()) + " is: a rule for it would grant that node too, so"
                    + " GPU " + gpu + " gets no rule";
        }
        if (finding instanceof Finding.KernelsUnknown f) {
            return f.path() + " (GPU " + f.owner().name().orElseThrow() + "'s " + f.owner().role().orElseThrow().word()
                    + " node): " + unknownKernels(f) + ", so that GPU gets no rule";
        }
        String sentence = sentence(finding);
        return sentence.endsWith(".") ? sentence.substring(0, sentence.length() - 1) : sentence;
    }

    private static String unknownKernels(Finding.KernelsUnknown f) {
        return "the kernel's number of it cannot be read (" + Text.escape(f.file()) + " is missing or gives none), so"
                + " it cannot be confirmed as the kernel's node and a rule for it could grant another device";
    }

    private static String kfdWhy(Finding.KfdNotKernels f) {
        if (f.sysfs().isPresent()) {
            return "the kernel's is " + f.sysfs().get() + " (" + Paths.KFD_SYSFS_DEV + ")";
        }
        String devices = Paths.PROC_DEVICES;
        if (f.kfdMajor().isPresent()) {
            return devices + " gives kfd major " + f.kfdMajor().getAsLong();
        }
        return devices + " gives major " + f.number().major() + " to " + Text.escape(f.majorOwner().orElse(""));
    }

    /** A node and whose it is: {@code /dev/kfd}, or {@code PATH (GPU X's card node)}. */
    private static String named(Owner owner) {
        return owner.device() == Owner.Device.KFD ? owner.path() : owner.path() + " (" + ownerOf(owner) + ")";
    }

    /** A partition's node: {@code PATH (card node of partition X)}, escaped. */
    private static String whose(Owner owner) {
        return Text.escape(owner.path()) + " (" + owner.role().orElseThrow().word() + " node of partition "
                + owner.name().orElseThrow() + ")";
    }

    /** Whose a node is, in words: {@code GPU X's card node}, {@code partition X's card node}. */
    private static String ownerOf(Owner owner) {
        String role = owner.role().isPresent() ? owner.role().get().word() + " node" : "node";
        return switch (owner.device()) {
            case KFD -> owner.path();
            case GPU -> "GPU " + owner.name().orElseThrow() + "'s " + role;
            case PARTITION -> "partition " + owner.name().orElseThrow() + "'s " + role;
        };
    }

    private static String consequence(Owner owner) {
        return owner.device() == Owner.Device.KFD ? KFD_CONSEQUENCE : GPU_CONSEQUENCE;
    }

    private static String notDrm(DevNumber number) {
        return "it is the character device " + number + ", not a DRM device (major " + DevNumber.DRM_MAJOR + ")";
    }

    /** Findings of partitions and the KFD topology. */
    private static String partition(Finding finding) {
        if (finding instanceof Finding.NoNodes f) {
            return "Partition device " + Text.escape(f.device()) + " has no DRM nodes: the kernel ran out of DRM"
                    + " minors when it made it, so a compute partition is missing (KFD leaves it out). A kernel with"
                    + " the extended DRM minor range (192 and up) gives it nodes.";
        }
        if (finding instanceof Finding.TooFewPartitionDevices f) {
            return "There are " + f.devices() + " partition devices (amdgpu_xcp_K) for " + f.capable()
                    + " partition-capable " + (f.capable() == 1 ? "GPU" : "GPUs") + ", where the driver makes "
                    + f.each() + " for each: the partitions of the missing ones are no compute devices.";
        }
        if (finding instanceof Finding.Untied f) {
            return "KFD node " + f.node() + " (partition " + f.partition() + " of GPU " + Text.escape(f.gpu())
                    + ") has render minor " + f.renderMinor() + ", but no partition device has that render node:"
                    + " that partition is no compute device.";
        }
        if (finding instanceof Finding.PartitionsMisfit f) {
            return misfit(f);
        }
        if (finding instanceof Finding.Foreign f) {
            return foreign(f) + ", so that partition gets no rule.";
        }
        if (finding instanceof Finding.PartitionNodeMissing f) {
            return Text.escape(f.path()) + " (partition " + f.partition() + " of GPU " + Text.escape(f.gpu())
                    + ", KFD node " + f.node() + ") is missing: it is not under /dev/dri, so that partition is no"
                    + " compute device and no rule gives it.";
        }
        if (finding instanceof Finding.NoTopology f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode, but the KFD topology ("
                    + f.path() + ") " + (f.present() ? "cannot be read" : "is missing") + ": its active partitions"
                    + " cannot be told apart, so partition 0, the GPU's own PCI device, is its only compute device.";
        }
        if (finding instanceof Finding.FewerThanMode f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode, which gives "
                    + f.expected() + " compute partitions, but it has " + f.count() + ": the missing ones have no KFD"
                    + " node (the kernel runs out of DRM minors this way).";
        }
        if (finding instanceof Finding.FewerThanLike f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode with " + f.count()
                    + " compute partitions, where other GPUs like it in that mode have " + f.like() + ": the missing"
                    + " ones have no KFD node (the kernel runs out of DRM minors this way).";
        }
        if (finding instanceof Finding.KfdUntied f) {
            return untied(f);
        }
        if (finding instanceof Finding.NoKfdNode f) {
            return "GPU " + Text.escape(f.gpu()) + " has no node in the KFD topology (" + f.path() + "), though the"
                    + " topology was read: its memory, gpu_id and links are unknown.";
        }
        String cpx = cpx(finding);
        if (cpx != null) {
            return cpx;
        }
        if (finding instanceof Finding.LinksUnreadable f) {
            List<String> paths = f.paths();
            return (paths.size() == 1 ? Text.escape(paths.get(0)) + " cannot be read" : paths.size() + " link files of"
                    + " the KFD topology cannot be read (the first: " + Text.escape(paths.get(0)) + ")")
                    + ": the links they describe are unknown, and a choice by topology does not weigh them.";
        }
        if (finding instanceof Finding.TopologyUnreadable f) {
            List<String> paths = f.paths();
            return (paths.size() == 1 ? Text.escape(paths.get(0)) + " cannot be read" : paths.size() + " files of"
                    + " the KFD topology and the partition devices cannot be read (the first: "
                    + Text.escape(paths.get(0)) + ")") + ": a compute partition they describe is not found. Inside a"
                    + " container, the KFD nodes of devices it was not given cannot be read; while a GPU's partition"
                    + " mode changes, its files come and go.";
        }
        return null;
    }

    private static String untied(Finding.KfdUntied f) {
        String node = "KFD node " + f.node();
        String at = f.location().isPresent() ? Text.escape(f.location().get()) : "";
        String tied = ": it is tied to no GPU, so its memory, gpu_id and links belong to no compute device.";
        return switch (f.tie()) {
            case NO_ADDRESS -> node + " is a compute device's, but its location_id and domain give no PCI address"
                    + tied;
            case NO_GPU -> node + " is a compute device's at " + at + ", but no GPU of the driver is there" + tied;
            case AMBIGUOUS -> node + " gives no PCI domain (kernels from before KFD reported domains write none),"
                    + " and GPUs " + escaped(f.gpus(), " and ") + " have its bus, device and function in different"
                    + " domains: it is tied to neither, so their memory, gpu_id and links are unknown.";
            case BELOW -> node + " is at " + at + ", below the function of GPU " + escaped(f.gpus(), ", ")
                    + ", which has its bus and device: it is no partition of it" + tied;
        };
    }

    private static String escaped(List<String> names, String between) {
        List<String> escaped = new ArrayList<>();
        for (String name : names) {
            escaped.add(Text.escape(name));
        }
        return String.join(between, escaped);
    }

    /** The findings of a CPX GPU's count of partitions, or null. */
    private static String cpx(Finding finding) {
        String missing = ": the missing ones have no KFD node (the kernel runs out of DRM minors this way).";
        if (finding instanceof Finding.FewerThanXcds f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode with " + f.count()
                    + " compute partitions, where GPU " + Text.escape(f.other()) + " of its PCI ID, in "
                    + Text.escape(f.otherMode()) + " mode, has " + f.xcds() + " XCDs, " + f.perPartition()
                    + " to a partition here, so it gives " + f.xcds() / f.perPartition() + missing;
        }
        if (finding instanceof Finding.FewerThanMemory f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode with " + f.count()
                    + " compute partitions, where its memory (mem_info_vram_total, " + f.vram() + " bytes) is "
                    + f.vram() / f.partition() + " times a partition's (" + f.partition() + " bytes)" + missing;
        }
        if (finding instanceof Finding.CountUnknown f) {
            return "GPU " + Text.escape(f.gpu()) + " is in " + Text.escape(f.mode()) + " mode with " + f.count()
                    + " compute partitions, but the host does not tell how many that mode gives it (no other GPU of"
                    + " its PCI ID, no mem_info_vram_total that a partition's memory divides): if one is missing,"
                    + " it cannot be named.";
        }
        return null;
    }

    private static String foreign(Finding.Foreign f) {
        return "KFD node " + f.node() + " (partition " + f.partition() + " of GPU " + Text.escape(f.gpu())
                + ") names render minor " + f.renderMinor() + ", of " + Text.escape(f.device()) + ", which is no"
                + " partition device of that GPU: the driver makes each GPU's seven as a run, and this one is in"
                + " another run than the GPU's other partitions or in another GPU's";
    }

    /** Why {@code device} may not be handed out, as a phrase; call only for a refused one. */
    public static String why(Compute device, Refusal refusal) {
        boolean partition = device.onPartitionDevice();
        if (refusal instanceof Refusal.HostChanged) {
            return "the host changed while it was read";
        }
        if (refusal instanceof Refusal.NoEntry r) {
            return "it has no " + r.role().word() + "* entry";
        }
        if (refusal instanceof Refusal.Unreachable r) {
            return "queryAvailableDevices throws for every request that reaches GPU " + r.gpu() + " (index "
                    + r.index() + "), which has no card* or render* entry";
        }
        if (refusal instanceof Refusal.ByFinding r) {
            return partition ? partitionWhy(r.finding()) : clause(r.finding());
        }
        if (refusal instanceof Refusal.NodeState r) {
            String role = "its " + r.role().word() + " node " + r.node().path();
            if (!partition) {
                return role + (r.node().present() && r.node().read().isEmpty() ? ": its status cannot be read"
                        : " is " + nodeText(r.node()));
            }
            return role + ": " + (r.node().read().isEmpty() ? "its status cannot be read"
                    : "it is a " + r.node().typeLabel().orElseThrow() + ", not a character device");
        }
        if (refusal instanceof Refusal.NotDrm r) {
            String role = "its " + r.role().word() + " node " + r.node().path();
            return partition ? role + ": " + notDrm(r.node().usableNumber())
                    : role + " is the character device " + r.node().usableNumber() + ", not a DRM device (major "
                            + DevNumber.DRM_MAJOR + ")";
        }
        if (refusal instanceof Refusal.Unread) {
            return "its GPU's mode gives it, but its KFD node cannot be read";
        }
        return "the natives' list has no entry for it";
    }

    private static String misfit(Finding.PartitionsMisfit f) {
        String gpu = "GPU " + Text.escape(f.gpu());
        String shown = f.partitions() + " compute partition" + (f.partitions() == 1 ? "" : "s");
        String what = switch (f.misfit()) {
            case MODE_UNREADABLE -> gpu + "'s compute partition mode cannot be read (" + Text.escape(f.path())
                    + " gives none), and its KFD nodes show " + shown;
            case MODE_MISSING -> gpu + " has no compute partition mode (" + Text.escape(f.path())
                    + " is missing), but its KFD nodes show " + shown;
            case MORE_THAN_MODE -> gpu + " is in " + Text.escape(f.mode().orElse("?")) + " mode, which gives "
                    + ComputeMode.partitions(f.mode().orElse(null)) + " compute partition"
                    + (ComputeMode.partitions(f.mode().orElse(null)) == 1 ? "" : "s") + ", but its KFD nodes show "
                    + shown;
            case RENDER_NOT_ITS_OWN -> "KFD node " + Text.escape(f.path()) + " (" + gpu + " itself, partition 0)"
                    + " names render minor " + f.renderMinor() + ", but the GPU's render node has minor " + f.own();
        };
        return what + ": which of its devices are active cannot be told, so none of it is handed out.";
    }

    /** A partition refused by a finding about its node: {@code its card node P: WHY}. */
    private static String partitionWhy(Finding finding) {
        Owner owner;
        String why;
        if (finding instanceof Finding.NotKernels f) {
            owner = f.owner();
            why = "it is the character device " + f.number() + ", but the kernel's is " + f.kernels();
        } else if (finding instanceof Finding.KernelsUnknown f) {
            owner = f.owner();
            why = "the kernel's number of it cannot be read (" + Text.escape(f.file()) + ")";
        } else if (finding instanceof Finding.Shared f) {
            owner = f.owner();
            why = "it is " + f.number() + ", as " + Text.escape(ownerOf(f.first())) + " is";
        } else {
            return clause(finding);
        }
        return "its " + owner.role().orElseThrow().word() + " node " + owner.path() + ": " + why;
    }

    /** A node's state as the reports name it: {@code missing}, {@code character device 226:0}, ... */
    public static String nodeText(Node node) {
        if (!node.present()) {
            return "missing";
        }
        if (node.read().isEmpty()) {
            return "status not readable";
        }
        return node.typeLabel().orElseThrow() + (node.number().isPresent() ? " " + node.number().get() : "");
    }

    /** Why a partition device is no compute device. */
    public static String apart(Apart.Reason reason) {
        return switch (reason) {
            case IDLE -> "idle: no KFD node, so not in the current partition mode";
            case UNKNOWN -> "not tied: the KFD topology cannot be read whole, so whether it is active is unknown";
            case NO_NODES -> "no DRM nodes: the kernel ran out of DRM minors, so this partition is missing";
            case IDLE_NO_NODES -> "idle, and no DRM nodes: the kernel ran out of DRM minors, but every GPU has all"
                    + " the partitions of its mode";
            case NODE_MISSING -> "its KFD node names it, but its nodes are not under /dev/dri";
        };
    }

    /** One reason of a GPU's verdict, as a clause: {@code 1 uncorrectable error in umc}. */
    public static String reason(Verdict.Reason reason) {
        if (reason instanceof Verdict.Uncorrectable r) {
            return Long.toUnsignedString(r.count()) + " uncorrectable error" + plural(r.count()) + " in "
                    + Text.escape(r.block());
        }
        if (reason instanceof Verdict.Correctable r) {
            return Long.toUnsignedString(r.count()) + " correctable errors in " + Text.escape(r.block())
                    + ", past the " + r.most() + " allowed";
        }
        if (reason instanceof Verdict.FailedPages r) {
            return r.count() + " page" + plural(r.count()) + " failed to retire";
        }
        if (reason instanceof Verdict.RetiredPages r) {
            return r.count() + " retired page" + plural(r.count()) + ", at or past the threshold of "
                    + r.threshold();
        }
        if (reason instanceof Verdict.Hot r) {
            return Text.escape(r.sensor()) + " at " + Health.celsius(r.milliCelsius()).toPlainString()
                    + " C, at or past its critical " + Health.celsius(r.critical()).toPlainString() + " C";
        }
        if (reason instanceof Verdict.Held r) {
            // No lambdas on the health modes' path: the first one a JVM meets costs it milliseconds.
            return "held by process " + r.pid() + (r.command().isPresent() ? " (" + Text.escape(r.command().get())
                    + ")" : "");
        }
        if (reason instanceof Verdict.Unknown r) {
            return r.why().equals("inaccessible") ? Text.escape(r.what()) + " cannot be read now: they are"
                    + " inaccessible, as during a recovery" : Text.escape(r.what()) + " cannot be read: "
                            + Text.escape(r.why());
        }
        Verdict.Reported r = (Verdict.Reported) reason;
        String count = Long.toUnsignedString(r.count());
        return switch (r.what()) {
            case CORRECTABLE -> count + " correctable error" + plural(r.count()) + " in " + Text.escape(r.block());
            case DEFERRED -> count + " deferred error" + plural(r.count()) + " in " + Text.escape(r.block());
            case PENDING_PAGES -> count + " page" + plural(r.count()) + " pending retirement";
        };
    }

    private static String plural(long count) {
        return count == 1 ? "" : "s";
    }

    /**
     * The one sentence of the worst of {@code verdicts}, for a drain reason
     * or a detector's message: the first unhealthy GPU and its first
     * reason, else the first unknown one, else that all are healthy.
     */
    public static String worst(List<Verdict> verdicts) {
        for (Verdict.State state : new Verdict.State[] {Verdict.State.UNHEALTHY, Verdict.State.UNKNOWN}) {
            for (Verdict verdict : verdicts) {
                if (verdict.state() == state) {
                    long more = -1;
                    for (Verdict other : verdicts) {
                        more += other.state() == state ? 1 : 0;
                    }
                    return "GPU " + Text.escape(verdict.gpu()) + (state == Verdict.State.UNHEALTHY ? " is unhealthy: "
                            : "'s health is unknown: ") + reason(verdict.reasons().get(0))
                            + (more > 0 ? " (and " + more + " more GPU" + plural(more) + ")" : "") + ".";
                }
            }
        }
        return verdicts.isEmpty() ? "No GPU to judge: the health of none can be told." : verdicts.size() == 1 ? "GPU "
                + Text.escape(verdicts.get(0).gpu()) + " is healthy." : "All " + verdicts.size() + " GPUs are healthy.";
    }
}
