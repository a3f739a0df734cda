package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.model.Gpu;
import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What a GPU is called: the {@code product_name} its PCI device gives
 * (server boards), else its name in the PCI ID database the host has
 * (Debian's {@code pci.ids}), else nothing, and callers show its PCI ID.
 */
public final class ProductNames {
    /**
     * The database to read instead of the system's: a test's own, so that
     * what the probe prints does not hang on whether pci.ids is installed.
     */
    public static final String DATABASE_PROPERTY = "io.quelt.management.amd.pciIds";
    /** Where Debian (package pci.ids) and other systems keep the PCI ID database. */
    private static final List<String> DATABASES = List.of("/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids");

    /** AMD's devices by PCI ID, once read. */
    private static volatile Map<String, String> known;

    private ProductNames() {}

    /** {@code gpu}'s product name, or null when neither sysfs nor the database names it. */
    public static String name(Gpu gpu) {
        if (gpu.product().isPresent()) {
            return gpu.product().get();
        }
        String id = id(gpu);
        return id == null ? null : database().get(id);
    }

    /** {@code 0x1002:0x74a1} of {@code gpu}, lower case; null when sysfs gives none. */
    public static String id(Gpu gpu) {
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
        Map<String, String> names = known;
        if (names != null) {
            return names;
        }
        String given = System.getProperty(DATABASE_PROPERTY);
        names = new HashMap<>();
        for (String file : given != null ? List.of(given) : DATABASES) {
            try (BufferedReader in = Files.newBufferedReader(Path.of(file), StandardCharsets.ISO_8859_1)) {
                boolean amd = false;
                for (String line = in.readLine(); line != null; line = in.readLine()) {
                    if (line.isEmpty() || line.startsWith("#")) {
                        continue;
                    }
                    if (!line.startsWith("\t")) {
                        if (amd) {
                            break; // vendors come in order: AMD's devices are all read
                        }
                        amd = line.startsWith("1002 ");
                    } else if (amd && line.length() > 7 && line.charAt(1) != '\t' && line.charAt(5) == ' ') {
                        names.put("0x1002:0x" + line.substring(1, 5).toLowerCase(Locale.ROOT),
                                marketing(line.substring(7).strip()));
                    }
                }
                break;
            } catch (IOException | RuntimeException e) {
                names.clear(); // none there, or not readable: the next
            }
        }
        known = Map.copyOf(names);
        return known;
    }

    private static String marketing(String entry) {
        int open = entry.lastIndexOf('[');
        int close = entry.lastIndexOf(']');
        return open >= 0 && close > open + 1 ? entry.substring(open + 1, close) : entry;
    }
}
