package io.quelt.management.amd;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;

/**
 * Reads the partition devices of partition-capable GPUs: the platform
 * devices {@code /sys/devices/platform/amdgpu_xcp_K} (or
 * {@code amdgpu_xcp.K} on kernels from before mid-2024), which hold
 * partitions 1 to 7. They have no link to their GPU: the KFD topology ties
 * them to it. Facts only; the join words what they mean.
 */
final class PartitionReader {
    /** Where the kernel puts platform devices, below the root. */
    static final String PLATFORM = "sys/devices/platform";
    /** The same on a host, as the problems name it. */
    static final String PLATFORM_PATH = "/" + PLATFORM + "/";

    /**
     * One partition device.
     *
     * @param name its name, {@code amdgpu_xcp_K} or {@code amdgpu_xcp.K}
     * @param number K, global across GPUs
     * @param card its first {@code card*} entry, or null
     * @param render its first {@code render*} entry, or null
     * @param cardNumber the card's number as its sysfs {@code dev} file gives it, or null
     * @param renderNumber the render node's number as sysfs gives it, or null
     */
    record PartitionDevice(String name, int number, String card, String render, DeviceNumber cardNumber,
            DeviceNumber renderNumber) {
        /** Whether the kernel gave it DRM nodes (it did not when it ran out of minors). */
        boolean hasNodes() {
            return card != null && render != null;
        }
    }

    /**
     * What was read.
     *
     * @param devices the partition devices, by K
     * @param unreadable the paths that could not be read (listed or read)
     */
    record Partitions(List<PartitionDevice> devices, List<String> unreadable) {}

    private PartitionReader() {}

    /** K of a partition device's name, or -1 when the name is none. */
    static int number(String name) {
        String prefix = "amdgpu_xcp";
        if (!name.startsWith(prefix) || name.length() < prefix.length() + 2) {
            return -1;
        }
        char separator = name.charAt(prefix.length());
        String digits = name.substring(prefix.length() + 1);
        Integer value = Text.asciiInteger(digits);
        if ((separator != '_' && separator != '.') || value == null || value < 0
                || (digits.length() > 1 && digits.startsWith("0"))) {
            return -1;
        }
        return value;
    }

    /** Reads the partition devices below {@code root} ({@code /} on a host). */
    static Partitions read(Path root) {
        List<String> unreadable = new ArrayList<>();
        List<Path> dirs = new ArrayList<>();
        Path platform = root.resolve(PLATFORM);
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(platform)) {
            for (Path entry : stream) {
                if (number(entry.getFileName().toString()) >= 0) {
                    dirs.add(entry);
                }
            }
        } catch (NoSuchFileException e) {
            return new Partitions(List.of(), List.of());
        } catch (IOException | RuntimeException e) {
            return new Partitions(List.of(), List.of(platform.toString()));
        }
        dirs.sort(Comparator.comparingInt(dir -> number(dir.getFileName().toString())));
        List<String[]> entries = new ArrayList<>();
        List<Path> devFiles = new ArrayList<>();
        for (Path dir : dirs) {
            String[] first = firstEntries(dir.resolve("drm"), unreadable);
            entries.add(first);
            for (String entry : first) {
                devFiles.add(entry == null ? null : dir.resolve("drm").resolve(entry).resolve("dev"));
            }
        }
        List<String> texts = AttributeReader.read(devFiles);
        List<PartitionDevice> devices = new ArrayList<>();
        for (int i = 0; i < dirs.size(); i++) {
            String name = dirs.get(i).getFileName().toString();
            String[] first = entries.get(i);
            devices.add(new PartitionDevice(name, number(name), first[0], first[1], dev(texts.get(2 * i)),
                    dev(texts.get(2 * i + 1))));
        }
        return new Partitions(devices, unreadable);
    }

    private static DeviceNumber dev(String text) {
        return text == null ? null : HostReader.parseDev(text);
    }

    /** The first {@code card*} and {@code render*} entries of {@code drm}, in byte order; null where none. */
    private static String[] firstEntries(Path drm, List<String> unreadable) {
        String card = null;
        String render = null;
        try (DirectoryStream<Path> stream = Files.newDirectoryStream(drm)) {
            for (Path entry : stream) {
                String name = entry.getFileName().toString();
                if (name.startsWith("card") && (card == null || name.compareTo(card) < 0)) {
                    card = name;
                } else if (name.startsWith("render") && (render == null || name.compareTo(render) < 0)) {
                    render = name;
                }
            }
        } catch (NoSuchFileException e) {
            // no DRM nodes: the kernel ran out of minors
        } catch (IOException | RuntimeException e) {
            unreadable.add(drm.toString());
        }
        return new String[] {card, render};
    }
}
