package io.quelt.management.amd.bench;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * What a Java user would write instead of the native library: the same three
 * answers from java.nio.file alone (directory streams with glob filters and
 * the "unix:rdev" attribute).
 */
final class JavaPeer {
    private static final Path DRIVER = Path.of("/sys/module/amdgpu/drivers/pci:amdgpu");
    private static final Path DRI = Path.of("/dev/dri");
    private static final Path KFD = Path.of("/dev/kfd");
    private static final String NO_MATCH = "glob() failed with return_value 3\n";

    private JavaPeer() {}

    static int getNumGPUs() {
        return gpuDirectories().size();
    }

    static String queryMandatoryDevices() {
        String kfd = deviceNumber(KFD);
        return kfd == null ? "" : kfd + " ";
    }

    static String queryAvailableDevices(int requestedGPUs) {
        long limit = Integer.toUnsignedLong(requestedGPUs);
        if (limit == 0) {
            return "";
        }
        StringBuilder text = new StringBuilder();
        long walked = 0;
        for (Path gpu : gpuDirectories()) {
            if (walked++ == limit) {
                break;
            }
            String card = deviceNumber(DRI.resolve(first(gpu, "card*")));
            String render = deviceNumber(DRI.resolve(first(gpu, "render*")));
            if (card != null && render != null) {
                text.append(card).append('&').append(render).append(' ');
            }
        }
        return text.toString();
    }

    private static List<Path> gpuDirectories() {
        List<Path> gpus = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(DRIVER)) {
            for (Path entry : entries) {
                Path drm = entry.resolve("drm");
                if (Files.exists(drm)) {
                    gpus.add(drm);
                }
            }
        } catch (IOException e) {
            // an unreadable or missing driver directory matches nothing
        }
        if (gpus.isEmpty()) {
            throw new IllegalStateException(NO_MATCH);
        }
        Collections.sort(gpus);
        return gpus;
    }

    /** The name of the first entry of {@code dir} matching {@code glob}, in sorted order. */
    private static String first(Path dir, String glob) {
        String first = null;
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir, glob)) {
            for (Path entry : entries) {
                String name = entry.getFileName().toString();
                if (first == null || name.compareTo(first) < 0) {
                    first = name;
                }
            }
        } catch (IOException e) {
            // passed over, as an unreadable directory is
        }
        if (first == null) {
            throw new IllegalStateException(NO_MATCH);
        }
        return first;
    }

    /** "major:minor" of the node at {@code path}, or null when its status cannot be read. */
    private static String deviceNumber(Path path) {
        long rdev;
        try {
            rdev = (Long) Files.getAttribute(path, "unix:rdev");
        } catch (IOException | UnsupportedOperationException e) {
            return null;
        }
        long major = ((rdev >>> 8) & 0xfffL) | ((rdev >>> 32) & 0xfffff000L);
        long minor = (rdev & 0xffL) | ((rdev >>> 12) & 0xffffff00L);
        return major + ":" + minor;
    }
}
