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
 * directories where device nodes and driver entries come and go, and at
 * most a second between looks where no event tells (sysfs sends none for
 * what the kernel itself adds or removes).
 */
public final class HostWatch implements AutoCloseable {
    /** The longest wait without a look at the host. */
    public static final long PERIOD_MILLIS = 1000;
    /** After an event, how long more events are gathered into one look (udev makes several nodes at once). */
    private static final long SETTLE_MILLIS = 50;
    /** The directories the readers list, where entries come and go. */
    private static final List<String> WATCHED = List.of(Paths.DEV, Paths.DRI, "/sys/module", Paths.MODULE_DRIVERS,
            Paths.DRIVER, Paths.PLATFORM, Paths.KFD_NODES);

    private final WatchService service;
    private final List<Path> watched = new ArrayList<>();
    private final Map<Path, WatchKey> keys = new HashMap<>();

    private HostWatch(WatchService service, HostRoot root) {
        this.service = service;
        for (String dir : WATCHED) {
            watched.add(root.path(dir));
        }
        register();
    }

    /** A watch of the directories of the host below {@code root}. */
    public static HostWatch open(HostRoot root) throws IOException {
        return new HostWatch(FileSystems.getDefault().newWatchService(), root);
    }

    /**
     * Returns after a change was seen or {@link #PERIOD_MILLIS} passed.
     *
     * @return false when the watch was closed, so no more looks are wanted
     */
    public boolean await() {
        try {
            WatchKey key = service.poll(PERIOD_MILLIS, TimeUnit.MILLISECONDS);
            if (key != null) {
                do {
                    key.pollEvents();
                    key.reset();
                } while ((key = service.poll(SETTLE_MILLIS, TimeUnit.MILLISECONDS)) != null);
            }
            register();
            return true;
        } catch (ClosedWatchServiceException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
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
