package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Owner;
import io.quelt.management.amd.internal.model.PartitionDevice;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.DriverReader;
import io.quelt.management.amd.internal.files.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * The checks of every device node that could be handed out, one set for
 * {@code /dev/kfd}, the GPUs' nodes and the partitions' nodes: a character
 * device, a DRM device (but kfd), the number the kernel gives it, and a
 * number no node before it has (one map of owners for all). Each check
 * that fails is a finding; the grant reads them.
 */
final class NodeChecks {
    private final List<Finding> findings = new ArrayList<>();
    /** The numbers of the nodes checked so far, with whose they are. */
    private final Map<DevNumber, Owner> owners = new HashMap<>();

    /** The findings so far, in the order found; taken, they are not given again. */
    List<Finding> take() {
        List<Finding> taken = List.copyOf(findings);
        findings.clear();
        return taken;
    }

    /**
     * {@code /dev/kfd} and the GPUs' nodes: each node's type, then each
     * GPU's numbers against sysfs, then kfd's against the kernel, then the
     * numbers that an earlier node has.
     */
    void gpus(Node kfd, DriverReader.KfdKernel kernel, List<Gpu> gpus) {
        if (kfd.read().isPresent() && !kfd.usable()) {
            findings.add(notCharacter(Owner.kfd(kfd.path()), kfd));
        }
        for (Gpu gpu : gpus) {
            for (Role role : Role.values()) {
                Node node = gpu.nodes().get(role);
                if (node != null) {
                    type(Owner.gpu(gpu.pci(), role, node.path()), node);
                }
            }
        }
        for (Gpu gpu : gpus) {
            for (Role role : Role.values()) {
                Node node = gpu.node(role).orElse(null);
                if (node == null || !node.usable() || !node.drm()) {
                    continue; // its type refuses it already
                }
                // Every DRM entry in sysfs has its dev file: a node whose number it does not give is unconfirmed.
                DevNumber kernels = gpu.kernels().get(role);
                String file = gpu.directory() + "/" + gpu.entries(role).get(0) + "/dev";
                Owner owner = Owner.gpu(gpu.pci(), role, node.path());
                if (kernels == null) {
                    // A name this JVM cannot decode cannot be read by its path: that finding refuses it already.
                    if (file.indexOf('\uFFFD') < 0) {
                        findings.add(new Finding.KernelsUnknown(owner, file));
                    }
                } else if (!kernels.equals(node.usableNumber())) {
                    findings.add(new Finding.NotKernels(owner, node.usableNumber(), kernels, file));
                }
            }
        }
        kfd(kfd, kernel);
        for (Gpu gpu : gpus) {
            for (Role role : Role.values()) {
                Node node = gpu.nodes().get(role);
                if (node != null && node.usable()) {
                    shared(Owner.gpu(gpu.pci(), role, node.path()), node);
                }
            }
        }
    }

    /** A GPU node's type: a character device, and a DRM device. */
    private void type(Owner owner, Node node) {
        if (node.read().isEmpty()) {
            return; // the reading said why
        }
        if (!node.usable()) {
            findings.add(notCharacter(owner, node));
        } else if (!node.drm()) {
            findings.add(new Finding.NotDrm(owner, node.usableNumber()));
        }
    }

    private static Finding notCharacter(Owner owner, Node node) {
        return new Finding.NotCharacter(owner, node.typeLabel().orElseThrow(), node.number());
    }

    /**
     * A finding when {@code /dev/kfd} is a character device but not the
     * kernel's kfd: another number than sysfs gives, a major other than the
     * one /proc/devices names kfd, or, where it names none (a simulated
     * host), a major it gives another driver.
     */
    private void kfd(Node kfd, DriverReader.KfdKernel kernel) {
        if (!kfd.usable()) {
            return;
        }
        DevNumber number = kfd.usableNumber();
        if (kernel.sysfs().isPresent() && !kernel.sysfs().get().equals(number)) {
            findings.add(new Finding.KfdNotKernels(Paths.KFD, number, kernel.sysfs(), OptionalLong.empty(),
                    Optional.empty()));
            return;
        }
        if (kernel.majors().isEmpty()) {
            return;
        }
        Map<Long, String> drivers = kernel.majors().get();
        Long kfdMajor = null;
        for (Map.Entry<Long, String> driver : drivers.entrySet()) {
            if (driver.getValue().equals("kfd")) {
                kfdMajor = driver.getKey();
            }
        }
        String owner = drivers.get(number.major());
        if (kfdMajor != null && kfdMajor != number.major()) {
            findings.add(new Finding.KfdNotKernels(Paths.KFD, number, Optional.empty(), OptionalLong.of(kfdMajor),
                    Optional.empty()));
        } else if (kfdMajor == null && owner != null) {
            findings.add(new Finding.KfdNotKernels(Paths.KFD, number, Optional.empty(), OptionalLong.empty(),
                    Optional.of(owner)));
        }
    }

    /** A finding when {@code node}'s number is an earlier node's; the first node of a number owns it. */
    private boolean shared(Owner owner, Node node) {
        Owner first = owners.putIfAbsent(node.usableNumber(), owner);
        if (first != null) {
            findings.add(new Finding.Shared(owner, node.usableNumber(), first));
            return true;
        }
        return false;
    }

    /**
     * Partition {@code name}'s node of {@code role}, against the number its
     * sysfs {@code dev} file gives ({@code kernels}, or null): the first of
     * the checks that fails is a finding. The file is {@code device}'s
     * entry of {@code role}, named only in a finding.
     */
    void partition(String name, Role role, Node node, DevNumber kernels, PartitionDevice device) {
        Owner owner = Owner.partition(name, role, node.path());
        if (node.read().isEmpty()) {
            findings.add(new Finding.StatusUnreadable(owner, Optional.empty()));
        } else if (!node.usable()) {
            findings.add(notCharacter(owner, node));
        } else if (!node.drm()) {
            findings.add(new Finding.NotDrm(owner, node.usableNumber()));
        } else if (kernels == null) {
            findings.add(new Finding.KernelsUnknown(owner, devFile(device, role)));
        } else if (!kernels.equals(node.usableNumber())) {
            findings.add(new Finding.NotKernels(owner, node.usableNumber(), kernels, devFile(device, role)));
        } else {
            shared(owner, node);
        }
    }

    /** The sysfs {@code dev} file of {@code device}'s entry of {@code role}. */
    private static String devFile(PartitionDevice device, Role role) {
        return Paths.PLATFORM + "/" + device.name() + "/drm/" + device.entry(role) + "/dev";
    }
}
