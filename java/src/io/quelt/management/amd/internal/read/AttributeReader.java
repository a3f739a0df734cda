package io.quelt.management.amd.internal.read;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Function;

/**
 * Reads small files such as sysfs attributes, each within a bound. A file
 * is read only when it is a regular file, and one page at most; but a file
 * swapped for a FIFO between that check and the open would block the open
 * forever, so the reads run on a worker thread, and a file that gives no
 * answer within {@link #BOUND_MILLIS} counts as unreadable. The next file
 * is then read by a fresh worker; the stuck one is a daemon, left to the
 * kernel.
 */
public final class AttributeReader {
    /** How long one file may take. */
    public static final long BOUND_MILLIS = 1000;
    /** The most of a file that is read: one page, all sysfs gives. */
    public static final int MOST_BYTES = 4096;

    private final List<Path> files;
    private final Function<Path, String> reading;
    private final String[] texts;
    /** How many files, from the first, have an answer (or were given up). */
    private int done;

    private AttributeReader(List<Path> files, Function<Path, String> reading) {
        this.files = files;
        this.reading = reading;
        this.texts = new String[files.size()];
    }

    /**
     * The text of each file, stripped, in order: null for one that is no
     * regular file, cannot be read, or gave no answer within the bound (and
     * for a null path).
     */
    public static List<String> read(List<Path> files) {
        return read(files, AttributeReader::text);
    }

    /** As {@link #read(List)}, each file read by {@code reading}. */
    public static List<String> read(List<Path> files, Function<Path, String> reading) {
        AttributeReader reader = new AttributeReader(new ArrayList<>(files), reading);
        reader.readAll();
        return Arrays.asList(reader.texts);
    }

    private synchronized void readAll() {
        while (done < files.size()) {
            int from = done;
            Thread worker = new Thread(() -> work(from), "queltrocm-attributes");
            worker.setDaemon(true);
            worker.start();
            try {
                // Wait while the worker makes progress; give up on a file it is stuck in.
                int seen = done;
                long deadline = System.nanoTime() + BOUND_MILLIS * 1_000_000;
                while (done < files.size()) {
                    long left = deadline - System.nanoTime();
                    if (done != seen) {
                        seen = done;
                        deadline = System.nanoTime() + BOUND_MILLIS * 1_000_000;
                    } else if (left <= 0) {
                        done++; // its text stays null
                        break;
                    } else {
                        wait(Math.max(1, left / 1_000_000));
                    }
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return; // the rest stay null
            }
        }
    }

    /** Reads files from {@code from} on, while this worker is still the current one. */
    private void work(int from) {
        for (int i = from; i < files.size(); i++) {
            String text = reading.apply(files.get(i));
            synchronized (this) {
                if (done != i) {
                    return; // given up on: a newer worker reads the rest
                }
                texts[i] = text;
                done = i + 1;
                notifyAll();
            }
        }
    }

    /** The file's text, stripped, or null. */
    static String text(Path file) {
        if (file == null) {
            return null;
        }
        try {
            if (!Files.readAttributes(file, BasicFileAttributes.class).isRegularFile()) {
                return null;
            }
            try (InputStream in = Files.newInputStream(file)) {
                return new String(in.readNBytes(MOST_BYTES), StandardCharsets.UTF_8).strip();
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }
}
