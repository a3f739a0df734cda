package io.quelt.management.amd.internal.read;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.function.Function;

/**
 * Reads small files such as sysfs attributes, a batch at a time, each file
 * within a bound, at the cost of its open, one read and its close: no stat
 * before the open. A FIFO, or a file whose server never answers, blocks its
 * open or its read for ever: so one worker thread reads the whole batch in
 * order, and the caller waits for it once. When the worker makes no
 * progress for {@link #BOUND_MILLIS}, the file it is stuck in counts as
 * unreadable and a fresh worker goes on from the next; the stuck one is a
 * daemon, left to the kernel. At most {@link #MOST_BYTES} of a file are
 * read, so one that never ends cannot swamp the probe.
 */
public final class AttributeReader {
    /** How long one file may take. */
    public static final long BOUND_MILLIS = 1000;
    /** The most of a file that is read: one page, all sysfs gives. */
    public static final int MOST_BYTES = 4096;

    /** The fewest files that a worker of its own is started for, past the first. */
    private static final int SLICE = 256;
    /** The most workers one batch reads with at once. */
    private static final int MOST_WORKERS = 8;

    /** The files as paths, or null where they were given by name. */
    private final List<Path> files;
    /** The files by name, or null where they were given as paths. */
    private final List<String> names;
    private final int size;
    private final Function<Path, String> reading;
    private final String[] texts;
    /** How many files, from the first, have an answer or were given up. */
    private int done;
    /** Which worker may still store answers: each fresh one takes the next number. */
    private int current;

    private AttributeReader(List<Path> files, List<String> names, Function<Path, String> reading) {
        this.files = files;
        this.names = names;
        this.size = files != null ? files.size() : names.size();
        this.reading = reading;
        this.texts = new String[size];
    }

    /**
     * The text of each file, stripped, in order: null for one that cannot
     * be read or gave no answer within the bound (and for a null path).
     */
    public static List<String> read(List<Path> files) {
        return read(files, null);
    }

    /** As {@link #read(List)}, each file read by {@code reading} (null: {@link #text}). */
    public static List<String> read(List<Path> files, Function<Path, String> reading) {
        return read(files, null, reading);
    }

    /**
     * As {@link #read(List)}, of files given by their absolute names: where a
     * reader makes thousands of names, it makes no path of each.
     */
    public static List<String> readNamed(List<String> names) {
        return read(null, names, null);
    }

    private static List<String> read(List<Path> files, List<String> names, Function<Path, String> reading) {
        int size = files != null ? files.size() : names.size();
        if (size == 0) {
            return List.of();
        }
        // A large batch in slices, each read by a worker of its own at once:
        // the system calls, which cost the most here, overlap on the cores.
        int slices = Math.min(Math.min(MOST_WORKERS, Runtime.getRuntime().availableProcessors()),
                (size + SLICE - 1) / SLICE);
        List<AttributeReader> readers = new ArrayList<>();
        for (int i = 0; i < slices; i++) {
            int from = size * i / slices;
            int to = size * (i + 1) / slices;
            readers.add(files != null ? new AttributeReader(new ArrayList<>(files.subList(from, to)), null, reading)
                    : new AttributeReader(null, new ArrayList<>(names.subList(from, to)), reading));
        }
        List<Thread> first = new ArrayList<>();
        for (AttributeReader reader : readers) {
            first.add(reader.start());
        }
        List<String> texts = new ArrayList<>(size);
        for (int i = 0; i < slices; i++) {
            readers.get(i).readAll(first.get(i));
            texts.addAll(readers.get(i).answers());
        }
        return Collections.unmodifiableList(texts);
    }

    private synchronized List<String> answers() {
        return Arrays.asList(texts.clone());
    }

    /** A fresh worker for the files from the first without an answer on, started; null when none is left. */
    private Thread start() {
        Thread worker;
        synchronized (this) {
            if (done == size) {
                return null;
            }
            worker = new Thread(new Worker(done, ++current), "queltrocm-attributes");
        }
        worker.setDaemon(true);
        worker.start();
        return worker;
    }

    /** Waits for {@code worker}, and fresh ones after each file one is stuck in, until every file is done. */
    private void readAll(Thread worker) {
        for (Thread next = worker; next != null; next = start()) {
            try {
                waitFor(next);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                synchronized (this) {
                    current++; // the rest stay null
                }
                return;
            }
        }
    }

    /** Waits while {@code worker} makes progress; gives up on the file it is stuck in. */
    private void waitFor(Thread worker) throws InterruptedException {
        int seen = progress();
        while (true) {
            worker.join(BOUND_MILLIS);
            if (!worker.isAlive()) {
                return;
            }
            int now = progress();
            if (now == seen) {
                synchronized (this) {
                    done++; // its text stays null
                    current++; // and the stuck worker stores nothing more
                }
                return;
            }
            seen = now;
        }
    }

    private synchronized int progress() {
        return done;
    }

    /** A worker's task: a class, not a lambda, which a fresh JVM would bootstrap first. */
    private final class Worker implements Runnable {
        private final int from;
        private final int generation;

        Worker(int from, int generation) {
            this.from = from;
            this.generation = generation;
        }

        @Override
        public void run() {
            work(from, generation);
        }
    }

    /** Reads files from {@code from} on, while this worker is still the current one. */
    private void work(int from, int generation) {
        byte[] buffer = new byte[MOST_BYTES]; // one for all its files: no page of garbage each
        for (int i = from; i < size; i++) {
            String text;
            if (reading != null) {
                text = reading.apply(files != null ? files.get(i) : Path.of(names.get(i)));
            } else {
                text = files != null ? text(files.get(i), buffer) : text(names.get(i), buffer);
            }
            synchronized (this) {
                if (generation != current) {
                    return; // given up on: a newer worker reads the rest
                }
                texts[i] = text;
                done = i + 1;
            }
        }
    }

    /** Whether {@code name} is ASCII alone, which java.io encodes the same in every locale. */
    private static boolean ascii(String name) {
        for (int i = 0; i < name.length(); i++) {
            if (name.charAt(i) >= 0x80) {
                return false;
            }
        }
        return true;
    }

    /** The file's text, stripped, or null. */
    static String text(Path file) {
        return file == null ? null : text(file, new byte[MOST_BYTES]);
    }

    /**
     * {@code file}'s text: by java.io, the cheaper in a fresh JVM, where its
     * name is ASCII; else through the path, which keeps the bytes of its
     * names as read whatever the locale.
     */
    private static String text(Path file, byte[] buffer) {
        if (file == null) {
            return null;
        }
        String name = file.toString();
        if (ascii(name)) {
            return text(name, buffer);
        }
        try (InputStream in = Files.newInputStream(file)) {
            return text(in, buffer);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String text(String name, byte[] buffer) {
        if (name == null) {
            return null;
        }
        if (!ascii(name)) {
            return text(Path.of(name), buffer);
        }
        try (InputStream in = new FileInputStream(name)) {
            return text(in, buffer);
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String text(InputStream in, byte[] bytes) throws IOException {
        // No stat first: each file costs its open, its read and its close.
        int length = 0;
        while (length < bytes.length) {
            int got = in.read(bytes, length, bytes.length - length);
            if (got <= 0) {
                break;
            }
            length += got;
            if (length < bytes.length) {
                // sysfs and /proc give an attribute whole, in one read that
                // returns less than asked: no second read to find the end.
                break;
            }
        }
        return new String(bytes, 0, length, StandardCharsets.UTF_8).strip();
    }
}
