package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.Paths;
import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * Waits for the host's GPUs to change: the kernel's file events on the
 * directories the readers list, where device nodes, driver entries,
 * partition devices and KFD nodes come and go, and each second a look at
 * the few files that change without an event (sysfs sends none for what
 * the kernel itself changes): the driver directory's entries, each GPU's
 * partition modes and the KFD topology's generation.
 *
 * <p>It wakes on nothing any user can make: in {@code /dev} only
 * {@code kfd} and {@code dri} coming or going count, and in {@code /dev}
 * and {@code /dev/dri} only entries made or removed, never a change of
 * times or modes (any user may touch {@code /dev/null}, and some may
 * touch a render node; what a node's status gives the readers changes
 * only with a new node). The sysfs directories are the kernel's, which
 * no user can change. And after the first event, more are gathered for a
 * short while only, so that even a flood of events reaches a look within
 * {@link #MOST_SETTLE_MILLIS}.
 */
public final class HostWatch implements AutoCloseable {
    /** The longest wait without a look at the host. */
    public static final long PERIOD_MILLIS = 1000;
    /** After an event, how long more events are gathered into one look (udev makes several nodes at once). */
    private static final long SETTLE_MILLIS = 50;
    /** The longest that events are gathered after the first, however many follow. */
    public static final long MOST_SETTLE_MILLIS = 250;
    /** The entries of {@code /dev} whose coming and going counts. */
    private static final Set<String> DEV_ENTRIES = Set.of("kfd", "dri");
    /** The directories where only entries made and removed count: device nodes' times change at any user's touch. */
    private static final List<String> NODE_DIRECTORIES = List.of(Paths.DEV, Paths.DRI);
    /** The kernel's directories the readers list, where entries come and go. */
    private static final List<String> SYSFS_DIRECTORIES = List.of("/sys/module", Paths.MODULE_DRIVERS, Paths.DRIVER,
            Paths.PLATFORM, Paths.KFD_NODES);
    private static final WatchEvent.Kind<?>[] ENTRIES = {StandardWatchEventKinds.ENTRY_CREATE,
        StandardWatchEventKinds.ENTRY_DELETE};
    private static final WatchEvent.Kind<?>[] ENTRIES_AND_CHANGES = {StandardWatchEventKinds.ENTRY_CREATE,
        StandardWatchEventKinds.ENTRY_DELETE, StandardWatchEventKinds.ENTRY_MODIFY};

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
    /** Each directory watched, with the kinds of event that count in it. */
    private final Map<Path, WatchEvent.Kind<?>[]> watched = new LinkedHashMap<>();
    private final Path dev;
    private final Map<Path, WatchKey> keys = new HashMap<>();

    private HostWatch(WatchService service, HostRoot root) {
        this.service = service;
        this.root = root;
        for (String dir : NODE_DIRECTORIES) {
            watched.put(root.path(dir), ENTRIES);
        }
        for (String dir : SYSFS_DIRECTORIES) {
            watched.put(root.path(dir), ENTRIES_AND_CHANGES);
        }
        this.dev = root.path(Paths.DEV);
        register();
    }

    /** A watch of the directories of the host below {@code root}. */
    public static HostWatch open(HostRoot root) throws IOException {
        return new HostWatch(FileSystems.getDefault().newWatchService(), root);
    }

    /**
     * Returns after an event that counts on a directory watched (and the
     * events that follow it closely, for {@link #MOST_SETTLE_MILLIS} at
     * most), or {@link #PERIOD_MILLIS} without one.
     */
    public Wake await() {
        try {
            long now = System.nanoTime();
            long quietUntil = now + TimeUnit.MILLISECONDS.toNanos(PERIOD_MILLIS);
            long settledBy = 0;
            boolean event = false;
            while (true) {
                long wait = event ? Math.min(TimeUnit.MILLISECONDS.toNanos(SETTLE_MILLIS), settledBy - now)
                        : quietUntil - now;
                if (wait <= 0) {
                    break;
                }
                WatchKey key = service.poll(wait, TimeUnit.NANOSECONDS);
                now = System.nanoTime();
                if (key == null) {
                    if (event) {
                        break;
                    }
                    continue;
                }
                boolean counts = counts(key);
                key.reset();
                if (counts && !event) {
                    event = true;
                    settledBy = now + TimeUnit.MILLISECONDS.toNanos(MOST_SETTLE_MILLIS);
                }
            }
            register();
            return event ? Wake.EVENT : Wake.QUIET;
        } catch (ClosedWatchServiceException e) {
            return Wake.CLOSED;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return Wake.CLOSED;
        }
    }

    /** Whether any of {@code key}'s events counts: in /dev, kfd or dri alone; elsewhere any, and a lost one. */
    private boolean counts(WatchKey key) {
        boolean counts = false;
        boolean inDev = dev.equals(key.watchable());
        for (WatchEvent<?> event : key.pollEvents()) {
            if (event.kind() == StandardWatchEventKinds.OVERFLOW || !inDev
                    || event.context() instanceof Path name && DEV_ENTRIES.contains(name.toString())) {
                counts = true;
            }
        }
        return counts;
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
        for (Map.Entry<Path, WatchEvent.Kind<?>[]> entry : watched.entrySet()) {
            Path dir = entry.getKey();
            if (!keys.containsKey(dir) && Files.isDirectory(dir)) {
                try {
                    keys.put(dir, dir.register(service, entry.getValue()));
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
