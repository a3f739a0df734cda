package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Grant;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.Kind;
import io.quelt.management.amd.internal.model.NativeLists;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Refusal;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.files.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;

/**
 * The one place that decides whether {@code /dev/kfd}, a GPU or a
 * partition may be handed to a container, and so the one hand-out list
 * that every rule and CDI file is made of. A device is refused for the
 * first of these that holds: the host changed while it was read; its GPU
 * has no entry of a role; the natives throw before they reach it; a
 * finding says one of its nodes is not the kernel's, is shared with an
 * earlier node, or has a name that cannot be written, or its partition
 * device is not its GPU's, or its GPU's partitions cannot be told (its
 * mode unreadable, its KFD nodes not fitting it); one of its nodes is
 * no readable character device; one is no DRM device; the natives' list
 * has no entry for it.
 */
public final class Grants {
    /** The kinds of finding that refuse the device they concern. */
    private static final Set<Kind> REFUSING = Set.of(Kind.NOT_THE_KERNELS_NODE, Kind.SHARED_NODE,
            Kind.UNDECODABLE_NAME, Kind.PARTITION_UNTIED);

    private Grants() {}

    /**
     * Whether a compute device may be handed out.
     *
     * @param diagnosis the host as read
     * @param gpuIndex its GPU's index
     * @param onPartitionDevice whether its nodes are a partition device's, not its GPU's own
     * @param subject what findings about it name it by: its partition's name or its GPU's address
     * @param nodes its nodes by role
     * @param findings the findings so far
     */
    static Grant decide(Diagnosis diagnosis, int gpuIndex, boolean onPartitionDevice, String subject,
            Map<Role, Node> nodes, List<Finding> findings) {
        Refusal why = refusal(diagnosis, gpuIndex, onPartitionDevice, subject, nodes, findings);
        return why == null ? new Grant.Granted() : new Grant.Refused(why);
    }

    private static Refusal refusal(Diagnosis diagnosis, int gpuIndex, boolean onPartitionDevice, String subject,
            Map<Role, Node> nodes, List<Finding> findings) {
        if (!diagnosis.paired()) {
            return new Refusal.HostChanged();
        }
        Gpu gpu = diagnosis.gpus().get(gpuIndex);
        if (!onPartitionDevice) {
            for (Role role : Role.values()) {
                if (gpu.node(role).isEmpty()) {
                    return new Refusal.NoEntry(role);
                }
            }
            int reachable = diagnosis.reachable();
            if (gpuIndex > reachable) {
                return new Refusal.Unreachable(diagnosis.gpus().get(reachable).pci(), reachable);
            }
        }
        for (Finding finding : findings) {
            if (REFUSING.contains(finding.kind()) && finding.subject().isPresent()
                    && finding.subject().get().equals(subject)) {
                return new Refusal.ByFinding(finding);
            }
            // Where a GPU's partitions cannot be told, none of its devices is vouched for.
            if (finding.kind() == Kind.PARTITIONS_INCONSISTENT && finding.subject().equals(Optional.of(gpu.pci()))) {
                return new Refusal.ByFinding(finding);
            }
        }
        for (Role role : Role.values()) {
            Node node = nodes.get(role);
            if (!node.usable()) {
                return new Refusal.NodeState(role, node);
            }
            if (!node.drm()) {
                return new Refusal.NotDrm(role, node);
            }
        }
        return onPartitionDevice || gpu.listed() ? null : new Refusal.NotListed();
    }

    /**
     * Whether {@code /dev/kfd} may be handed out: a character device that is
     * the kernel's kfd, as far as the host tells.
     */
    public static boolean kfd(Diagnosis diagnosis) {
        if (!diagnosis.kfd().usable()) {
            return false;
        }
        for (Finding finding : diagnosis.findings()) {
            if (finding.kind() == Kind.NOT_THE_KERNELS_NODE && finding.subject().isEmpty()
                    && Paths.KFD.equals(finding.path())) {
                return false;
            }
        }
        return true;
    }

    /**
     * Whether a GPU with only these facts may be handed out: listed, and
     * each node a DRM device. The findings and the host's pairing may still
     * refuse it.
     */
    public static boolean ruled(boolean listed, Map<Role, Node> nodes) {
        if (!listed || nodes.size() < Role.values().length) {
            return false;
        }
        for (Node node : nodes.values()) {
            if (!node.drm()) {
                return false;
            }
        }
        return true;
    }

    /**
     * Whether the natives' entry of a GPU, its numbers alone, may be handed
     * out: each a DRM device's, so that a planted node of other numbers
     * cannot grant another device.
     */
    public static boolean numbers(NativeLists.Entry entry) {
        return entry.card().drm() && entry.render().drm();
    }

    /** What may be handed out of {@code chosen}: kfd, then the granted ones, in the order chosen. */
    public static HandOut handOut(Diagnosis diagnosis, List<Compute> chosen) {
        List<Compute> granted = new ArrayList<>();
        for (Compute device : chosen) {
            if (device.granted()) {
                granted.add(device);
            }
        }
        return new HandOut(!diagnosis.paired(), kfd(diagnosis) ? Optional.of(diagnosis.kfd()) : Optional.empty(),
                granted);
    }
}
