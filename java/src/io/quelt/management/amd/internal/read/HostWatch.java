package io.quelt.management.amd.internal.read;

import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Waits for the host's GPUs to change: the kernel's file events on the
 * directories the readers list, where device nodes, driver entries,
 * partition devices and KFD nodes come and go, and each second a look at
 * the few files that change without an event (sysfs sends none for what
 * the kernel itself changes): the driver directory's entries, each GPU's
 * partition modes and the KFD topology's generation.
 */
public final class HostWatch implements AutoCloseable {
    /** The longest wait without a look at the host. */
    public static final long PERIOD_MILLIS = 1000;
    /** After an event, how long more events are gathered into one look (udev makes several nodes at once). */
    private static final long SETTLE_MILLIS = 50;
    /** The directories the readers list, where entries come and go. */
    private static final List<String> WATCHED = List.of(Paths.DEV, Paths.DRI, "/sys/module", Paths.MODULE_DRIVERS,
            Paths.DRIVER, Paths.PLATFORM, Paths.KFD_NODES);

    /** What woke a wait. */
    public enum Wake {
        /** An event on a directory watched. */
        EVENT,
        /** The period passed without one. */
        QUIET,
        /** The watch was closed: no more looks are wanted. */
        CLOSED
    }

    private final WatchService service;
    private final HostRoot root;
    private final List<Path> watched = new ArrayList<>();
    private final Map<Path, WatchKey> keys = new HashMap<>();

    private HostWatch(WatchService service, HostRoot root) {
        this.service = service;
        this.root = root;
        for (String dir : WATCHED) {
            watched.add(root.path(dir));
        }
        register();
    }

    /** A watch of the directories of the host below {@code root}. */
    public static HostWatch open(HostRoot root) throws IOException {
        return new HostWatch(FileSystems.getDefault().newWatchService(), root);
    }

    /** Returns after an event on a directory watched, or {@link #PERIOD_MILLIS} without one. */
    public Wake await() {
        try {
            WatchKey key = service.poll(PERIOD_MILLIS, TimeUnit.MILLISECONDS);
            Wake wake = key == null ? Wake.QUIET : Wake.EVENT;
            while (key != null) {
                key.pollEvents();
                key.reset();
                key = service.poll(SETTLE_MILLIS, TimeUnit.MILLISECONDS);
            }
            register();
            return wake;
        } catch (ClosedWatchServiceException e) {
            return Wake.CLOSED;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return Wake.CLOSED;
        }
    }

    /**
     * What the files that change without an event hold now, as one text
     * to compare with the last: the driver directory's entries, the
     * partition modes of each GPU whose PCI device lies at a path of
     * {@code devices} (as the host names them), and the KFD topology's
     * generation. A file that cannot be read counts as its own state.
     */
    public String quiet(List<String> devices) {
        List<Path> files = new ArrayList<>();
        for (String device : devices) {
            files.add(root.path(device).resolve("current_compute_partition"));
            files.add(root.path(device).resolve("current_memory_partition"));
        }
        files.add(root.path(Paths.KFD_NODES).getParent().resolve("generation_id"));
        StringBuilder state = new StringBuilder();
        String[] entries = root.path(Paths.DRIVER).toFile().list();
        if (entries != null) {
            java.util.Arrays.sort(entries);
            state.append(String.join("/", entries));
        }
        for (String text : AttributeReader.read(files)) {
            state.append('\n').append(text);
        }
        return state.toString();
    }

    /** Watches each directory that is there now; one removed and made again is watched anew. */
    private void register() {
        keys.values().removeIf(key -> !key.isValid());
        for (Path dir : watched) {
            if (!keys.containsKey(dir) && Files.isDirectory(dir)) {
                try {
                    keys.put(dir, dir.register(service, StandardWatchEventKinds.ENTRY_CREATE,
                            StandardWatchEventKinds.ENTRY_DELETE, StandardWatchEventKinds.ENTRY_MODIFY));
                } catch (IOException | RuntimeException e) {
                    // not watchable (or gone again): the periodic look covers it
                }
            }
        }
    }

    /** Ends the watch; a thread in {@link #await()} returns false at once. */
    @Override
    public void close() {
        try {
            service.close();
        } catch (IOException e) {
            // closing an inotify descriptor does not fail in a way that matters here
        }
    }
}
