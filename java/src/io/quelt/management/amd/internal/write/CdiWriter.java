package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.HandOut;
import io.quelt.management.amd.internal.model.PciAddress;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.model.Text;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * A Container Device Interface file for podman, CRI-O, containerd or
 * Docker to read from {@code /etc/cdi} or {@code /var/run/cdi}: a device
 * for each compute device handed out, named by its index and, on a
 * partition-capable GPU, by {@code PCIADDRESS-pK}; a GPU's PCI address
 * names all of its devices handed out, and {@code all} every one.
 * {@code /dev/kfd}, when handed out, goes to every container that gets any.
 */
public final class CdiWriter {
    /** The CDI kind of AMD's own container documentation. */
    public static final String KIND = "amd.com/gpu";
    /** The CDI version written: the newest that podman 4.3 (Debian 12) reads. */
    public static final String VERSION = "0.5.0";

    private CdiWriter() {}

    /**
     * The file of {@code handOut}'s devices of {@code host}.
     *
     * @throws IllegalArgumentException when {@code kind} is no valid CDI kind
     * @throws IllegalStateException when the host changed while it was read,
     *     or nothing is handed out (a CDI file must name a device)
     */
    public static String cdi(Host host, HandOut handOut, String kind) {
        List<Object> devices = new ArrayList<>();
        for (Named named : named(host, handOut, kind)) {
            devices.add(device(named.name(), named.nodes()));
        }
        Map<String, Object> document = Json.object("cdiVersion", VERSION, "kind", kind, "devices", devices);
        if (handOut.kfd().isPresent()) {
            document.put("containerEdits", Json.object("deviceNodes", List.of(Rules.node(handOut.kfd().get(), true))));
        }
        return Json.write(document);
    }

    /**
     * The fully qualified names ({@code amd.com/gpu=0}) that the file of
     * {@code handOut}'s devices defines, in its order; as {@link #cdi}
     * throws.
     */
    public static List<String> names(Host host, HandOut handOut, String kind) {
        List<String> names = new ArrayList<>();
        for (Named named : named(host, handOut, kind)) {
            names.add(kind + "=" + named.name());
        }
        return names;
    }

    /**
     * The name a CDI file gives {@code device} besides its index: its
     * partition's on a partition-capable GPU, its GPU's address on another;
     * its index where the file names its GPU's devices by that alone.
     */
    public static String name(Compute device, Gpu gpu, boolean indexOnly) {
        if (indexOnly) {
            return String.valueOf(device.index());
        }
        return gpu.modes().partitionCapable() ? device.partitionName().orElseThrow() : gpu.pci();
    }

    /** A device of the file: its name and its nodes. */
    private record Named(String name, List<Object> nodes) {}

    /**
     * The devices of the file, each compute device by its index and, on a
     * partition-capable GPU, its partition's name; a GPU's address names
     * its compute devices, and {@code all} every one, but only where the
     * file holds every one of them that can be handed out: a name means in
     * a file of chosen devices what it means everywhere else, or it is not
     * in the file.
     */
    private static List<Named> named(Host host, HandOut handOut, String kind) {
        String invalid = invalidKind(kind);
        if (invalid != null) {
            throw new IllegalArgumentException(invalid);
        }
        handOut.unchanged("CDI file");
        Set<Integer> given = new HashSet<>();
        for (Compute device : handOut.devices()) {
            given.add(device.index());
        }
        List<Named> devices = new ArrayList<>();
        List<Object> all = new ArrayList<>();
        boolean every = true;
        Set<Integer> indexOnly = namedByIndexAlone(host);
        for (int g = 0; g < host.gpuDevices().size(); g++) {
            Gpu gpu = host.diagnosis().gpus().get(g);
            List<Object> whole = new ArrayList<>();
            boolean wholeGiven = true;
            for (int index : host.gpuDevices().get(g)) {
                Compute device = host.devices().get(index);
                if (!given.contains(index)) {
                    wholeGiven &= !device.granted();
                    continue;
                }
                List<Object> nodes = new ArrayList<>();
                for (Role role : Role.values()) {
                    // In the file up to four times: by index, by partition, in its GPU's and in all.
                    nodes.add(Json.shared(Rules.node(device.node(role).orElseThrow(), true)));
                }
                whole.addAll(nodes);
                devices.add(new Named(String.valueOf(index), nodes));
                if (gpu.modes().partitionCapable() && !indexOnly.contains(g)) {
                    devices.add(new Named(name(device, gpu, false), nodes));
                }
            }
            if (!whole.isEmpty() && !indexOnly.contains(g) && wholeGiven) {
                devices.add(new Named(gpu.pci(), whole));
            }
            every &= wholeGiven;
            all.addAll(whole);
        }
        if (devices.isEmpty()) {
            throw new IllegalStateException("no GPU has an entry, and a CDI file must name at least one device");
        }
        if (every) {
            devices.add(new Named("all", all));
        }
        return devices;
    }

    private static Object device(String name, List<Object> nodes) {
        return Json.fields("name", name, "containerEdits", Json.fields("deviceNodes", nodes));
    }

    /**
     * The GPUs of {@code host} (by index) that a CDI file names by their
     * devices' indices alone: whose own device may be handed out and whose
     * driver entry's name is no PCI address (it could be {@code all}, or
     * another device's index), or one whose PCI address an earlier GPU has
     * already, in any case. A name that two devices had would make the
     * runtimes refuse the whole file.
     */
    public static Set<Integer> namedByIndexAlone(Host host) {
        Set<Integer> indexOnly = new java.util.TreeSet<>();
        Set<String> taken = new HashSet<>();
        List<Gpu> gpus = host.diagnosis().gpus();
        for (int g = 0; g < gpus.size(); g++) {
            String pci = gpus.get(g).pci();
            if (host.devices().get(host.gpuDevices().get(g).get(0)).granted()
                    && (PciAddress.parse(pci) == null || !taken.add(pci.toLowerCase(Locale.ROOT)))) {
                indexOnly.add(g);
            }
        }
        return indexOnly;
    }

    /**
     * Why {@code kind} is no CDI kind, or null when it is one:
     * {@code vendor/class}, the vendor a letter, then letters, digits,
     * {@code _ - .}, ending in a letter or digit; the class the same without
     * {@code .}; each of two characters or more.
     */
    public static String invalidKind(String kind) {
        int slash = kind.indexOf('/');
        // One character is too few: podman 4.3 panics on such a kind.
        if (slash < 2 || kind.length() - slash - 1 < 2 || !validName(kind.substring(0, slash), "_-.")
                || !validName(kind.substring(slash + 1), "_-")) {
            return "a CDI kind is VENDOR/CLASS, such as " + KIND + ": the vendor a letter, then letters, digits,"
                    + " '_', '-' or '.', the class the same without '.', each two characters or more and ending in a"
                    + " letter or digit; not " + Text.quoteEscaped(kind);
        }
        return null;
    }

    /** Whether {@code name} is a letter, then letters, digits and {@code inner}, ending in a letter or digit. */
    private static boolean validName(String name, String inner) {
        if (name.isEmpty() || !asciiLetter(name.charAt(0)) || !asciiLetterOrDigit(name.charAt(name.length() - 1))) {
            return false;
        }
        for (int i = 1; i < name.length() - 1; i++) {
            char c = name.charAt(i);
            if (!asciiLetterOrDigit(c) && inner.indexOf(c) < 0) {
                return false;
            }
        }
        return true;
    }

    private static boolean asciiLetter(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    private static boolean asciiLetterOrDigit(char c) {
        return asciiLetter(c) || (c >= '0' && c <= '9');
    }
}
