package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.model.Gpu;
import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What each GPU is called: the {@code product_name} its PCI device gives
 * (server boards), else its name in the PCI ID database the host has
 * (Debian's {@code pci.ids}), else its PCI ID as {@code 0x1002:0x74a1}.
 */
public final class ProductNames {
    /** Where Debian (package pci.ids) and other systems keep the PCI ID database. */
    private static final List<String> DATABASES = List.of("/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids");

    private ProductNames() {}

    /** The name of each of {@code gpus}, in order. */
    public static List<String> of(HostRoot root, List<Gpu> gpus) {
        List<Path> files = new ArrayList<>();
        for (Gpu gpu : gpus) {
            int slash = gpu.directory().lastIndexOf('/');
            files.add(slash > 0 ? root.path(gpu.directory().substring(0, slash) + "/product_name") : null);
        }
        List<String> given = AttributeReader.read(files);
        Map<String, String> known = null;
        List<String> names = new ArrayList<>();
        for (int i = 0; i < gpus.size(); i++) {
            String text = given.get(i);
            if (text != null && text != AttributeReader.TOO_LARGE && !text.isEmpty()) {
                names.add(text);
                continue;
            }
            String id = id(gpus.get(i));
            if (known == null) {
                known = database();
            }
            String name = id == null ? null : known.get(id);
            names.add(name != null ? name : id != null ? "PCI ID " + id : "unknown");
        }
        return names;
    }

    /** {@code 0x1002:0x74a1} of {@code gpu}, lower case; null when sysfs gives none. */
    private static String id(Gpu gpu) {
        if (gpu.vendor().isEmpty() || gpu.device().isEmpty()) {
            return null;
        }
        return (gpu.vendor().get() + ":" + gpu.device().get()).toLowerCase(Locale.ROOT);
    }

    /**
     * The AMD devices of the first PCI ID database there is, by PCI ID: the
     * marketing name in brackets where the entry has one ("Aqua Vanjaram
     * [Instinct MI300X]" is "Instinct MI300X"), else the entry.
     */
    private static Map<String, String> database() {
        Map<String, String> names = new HashMap<>();
        for (String file : DATABASES) {
            try (BufferedReader in = Files.newBufferedReader(Path.of(file), StandardCharsets.ISO_8859_1)) {
                boolean amd = false;
                for (String line = in.readLine(); line != null; line = in.readLine()) {
                    if (line.isEmpty() || line.startsWith("#")) {
                        continue;
                    }
                    if (!line.startsWith("\t")) {
                        if (amd) {
                            break; // the vendors are in order: AMD's devices are all read
                        }
                        amd = line.startsWith("1002 ");
                    } else if (amd && line.length() > 7 && line.charAt(1) != '\t' && line.charAt(5) == ' ') {
                        names.put("0x1002:0x" + line.substring(1, 5).toLowerCase(Locale.ROOT),
                                marketing(line.substring(7).strip()));
                    }
                }
                return names;
            } catch (IOException | RuntimeException e) {
                names.clear(); // none there, or not readable: the next
            }
        }
        return names;
    }

    private static String marketing(String entry) {
        int open = entry.lastIndexOf('[');
        int close = entry.lastIndexOf(']');
        return open >= 0 && close > open + 1 ? entry.substring(open + 1, close) : entry;
    }
}
