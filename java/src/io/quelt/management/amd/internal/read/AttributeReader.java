package io.quelt.management.amd.internal.read;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

/**
 * Reads small files such as sysfs attributes, a batch at a time, each file
 * within a bound, at the cost of its open, one read and its close: no stat
 * before the open. A FIFO, or a file whose server never answers, blocks its
 * open or its read for ever: so a worker thread reads the batch in order,
 * and the caller waits for it once. When the worker makes no progress for
 * {@link #BOUND_MILLIS}, the file it is stuck in counts as unreadable and
 * another worker goes on from the next. A file a worker is stuck in is not
 * read again until that read returns: it stays unreadable meanwhile, so the
 * threads stuck at once are bounded by such files, and never more than
 * {@link #MOST_STUCK} (past that, nothing more is read until one returns).
 * Workers are daemons, kept a while for the next batch. At most
 * {@link #MOST_BYTES} of a file are read, so one that never ends cannot
 * swamp the probe. A command that runs once can set a deadline
 * ({@link #finishBy}), after which nothing is waited for.
 */
public final class AttributeReader {
    /** How long one file may take. */
    public static final long BOUND_MILLIS = 1000;
    /** The most of a file that is read: one page, all sysfs gives. */
    public static final int MOST_BYTES = 4096;
    /**
     * The text of a file longer than {@link #MOST_BYTES}, which no attribute
     * of the kernel's is: compare by identity. Readers make it a finding.
     */
    public static final String TOO_LARGE = new String("(larger than " + MOST_BYTES + " bytes)");

    /** The most workers that may be stuck at once. */
    public static final int MOST_STUCK = 8;

    /**
     * The fewest files that a worker of its own is started for, past the
     * first: few, since in a fresh JVM each file costs some 20 µs of code
     * run for the first time, which workers side by side overlap.
     */
    private static final int SLICE = 32;
    /** The most workers one batch reads with at once. */
    private static final int MOST_WORKERS = 8;

    /** How long an idle worker waits for its next batch before it ends. */
    private static final long IDLE_MILLIS = 10_000;
    /**
     * The idle workers, the last to finish last. Threads of their own, not
     * an executor's: its queue and locks cost a fresh JVM more to set up
     * than a run of the probe spends in them.
     */
    private static final ArrayDeque<Daemon> IDLE = new ArrayDeque<>();
    /** The files workers are stuck in, by name, each with how many are, until their reads return. */
    private static final Map<String, Integer> STUCK = new HashMap<>();
    /** How many workers are stuck, in all: written under {@link #STUCK}'s lock, read without it. */
    private static volatile int stuckWorkers;
    /** When the calling thread stops waiting for any file (System.nanoTime()), or 0 for never. */
    private static final ThreadLocal<Long> DEADLINE = new ThreadLocal<>() {
        // No lambda: the class-data archive keeps the classes a run loads, and a lambda's are made at run time.
        @Override
        protected Long initialValue() {
            return 0L;
        }
    };

    /** The files as paths, or null where they were given by name. */
    private final List<Path> files;
    /** The files by name, or null where they were given as paths. */
    private final List<String> names;
    private final int size;
    private final Function<Path, ?> reading;
    /** What each text read is made into by the worker that read it, or null for the text itself. */
    private final Function<String, ?> parse;
    /** Each file's answer: its text, or what {@link #reading} made of it. */
    private final Object[] texts;
    /** How many files, from the first, have an answer or were given up. */
    private int done;
    /** Which worker may still store answers: each fresh one takes the next number. */
    private int current;

    private AttributeReader(List<Path> files, List<String> names, Function<Path, ?> reading,
            Function<String, ?> parse) {
        this.files = files;
        this.names = names;
        this.size = files != null ? files.size() : names.size();
        this.reading = reading;
        this.parse = parse;
        this.texts = new Object[size];
    }

    /**
     * From {@code nanos} on ({@link System#nanoTime()}), no read is waited
     * for: what is not read by then is unreadable, so that a command that
     * runs once ends with what it has, whatever blocks. For the calling
     * thread's reads alone; 0 waits again as long as each file needs.
     */
    public static void finishBy(long nanos) {
        DEADLINE.set(nanos);
    }

    /**
     * The calling thread's deadline ({@link #finishBy}), or 0 for none: for
     * a thread that reads on its behalf to keep it.
     */
    public static long deadline() {
        return DEADLINE.get();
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
        return typed(batch(files, null, reading, null));
    }

    /**
     * What {@code work} makes of each of {@code files}, in order, each
     * within the bound as a file is read: null for one it gave nothing for
     * in time (and for a null path). For the work on many files, such as
     * their status, that may block as a read may.
     */
    public static <T> List<T> each(List<Path> files, Function<Path, T> work) {
        return typed(batch(files, null, work, null));
    }

    /** The answers as what the batch's work made of them. */
    @SuppressWarnings("unchecked")
    private static <T> List<T> typed(List<Object> answers) {
        return (List<T>) (List<?>) answers;
    }

    /**
     * As {@link #read(List)}, of files given by their absolute names: where a
     * reader makes thousands of names, it makes no path of each.
     */
    public static List<String> readNamed(List<String> names) {
        return typed(batch(null, names, null, null));
    }

    /**
     * As {@link #readNamed(List)}, each text (or {@link #TOO_LARGE}) made
     * into what {@code parse} makes of it by the worker that read it, side
     * by side on the cores; null for a file that gave none. {@code parse}
     * is to throw for no text: the file would count as unanswered only once
     * the bound had passed.
     */
    public static <T> List<T> readNamed(List<String> names, Function<String, T> parse) {
        return typed(batch(null, names, null, parse));
    }

    private static List<Object> batch(List<Path> files, List<String> names, Function<Path, ?> reading,
            Function<String, ?> parse) {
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
            readers.add(files != null
                    ? new AttributeReader(new ArrayList<>(files.subList(from, to)), null, reading, parse)
                    : new AttributeReader(null, new ArrayList<>(names.subList(from, to)), reading, parse));
        }
        for (AttributeReader reader : readers) {
            reader.start();
        }
        List<Object> texts = new ArrayList<>(size);
        for (AttributeReader reader : readers) {
            reader.readAll();
            texts.addAll(reader.answers());
        }
        return Collections.unmodifiableList(texts);
    }

    private synchronized List<Object> answers() {
        return Arrays.asList(texts.clone());
    }

    /** Whether no more may be waited for: the deadline passed, or too many workers are stuck. */
    private static boolean over() {
        long last = DEADLINE.get();
        if (last != 0 && System.nanoTime() - last >= 0) {
            return true;
        }
        synchronized (STUCK) {
            return stuckWorkers >= MOST_STUCK;
        }
    }

    /**
     * A worker for the files from the first without an answer on, started;
     * false when none is left, or none may be started (the rest stay null).
     */
    private boolean start() {
        Worker worker;
        synchronized (this) {
            if (done == size) {
                return false;
            }
            if (over()) {
                current++;
                done = size;
                return false;
            }
            worker = new Worker(done, ++current);
        }
        if (!Daemon.execute(worker)) {
            synchronized (this) {
                current++;
                done = size; // no thread to be had: the rest stay null
            }
            return false;
        }
        return true;
    }

    /** Waits for the batch, with another worker after each file one is stuck in, until every file is done. */
    private void readAll() {
        try {
            while (!waitFor()) {
                if (!start()) {
                    return;
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            synchronized (this) {
                current++; // the rest stay null
                done = size;
            }
        }
    }

    /**
     * Waits while the worker makes progress: true once every file is done;
     * false when it gave up on the file the worker is stuck in.
     */
    private synchronized boolean waitFor() throws InterruptedException {
        int seen = done;
        long since = System.nanoTime();
        while (done < size) {
            long now = System.nanoTime();
            long last = DEADLINE.get();
            long left = TimeUnit.MILLISECONDS.toNanos(BOUND_MILLIS) - (now - since);
            if (last != 0) {
                left = Math.min(left, last - now);
            }
            if (left <= 0) {
                if (done != seen && (last == 0 || now - last < 0)) {
                    seen = done;
                    since = now;
                    continue;
                }
                String stuck = name(done);
                if (stuck != null) {
                    synchronized (STUCK) {
                        STUCK.merge(stuck, 1, Integer::sum);
                        stuckWorkers++;
                    }
                }
                done++; // its text stays null
                current++; // and the stuck worker stores nothing more
                return done == size;
            }
            wait(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
        }
        return true;
    }

    /** A read of {@code name} that a worker was stuck in has returned. */
    private static void returned(String name) {
        synchronized (STUCK) {
            Integer left = STUCK.get(name);
            if (left == null) {
                return;
            }
            if (left == 1) {
                STUCK.remove(name);
            } else {
                STUCK.put(name, left - 1);
            }
            stuckWorkers--;
        }
    }

    /** The name of file {@code i}, or null for none. */
    private String name(int i) {
        if (names != null) {
            return names.get(i);
        }
        return files.get(i) == null ? null : files.get(i).toString();
    }

    /** A worker thread, a daemon: it runs a batch, then waits a while for the next. */
    private static final class Daemon extends Thread {
        /** The batch it is handed, until it takes it. */
        private Runnable next;

        private Daemon(Runnable first) {
            super("queltrocm-attributes");
            setDaemon(true);
            next = first;
        }

        /** Runs {@code task} on an idle worker, or a new one; false when no thread can be had. */
        static boolean execute(Runnable task) {
            Daemon idle;
            synchronized (IDLE) {
                idle = IDLE.pollLast();
            }
            if (idle != null) {
                idle.hand(task);
                return true;
            }
            try {
                new Daemon(task).start();
            } catch (OutOfMemoryError e) {
                return false; // "unable to create native thread": the batch's rest stays unread
            }
            return true;
        }

        private synchronized void hand(Runnable task) {
            next = task;
            notifyAll();
        }

        @Override
        public void run() {
            for (Runnable task = take(); task != null; task = idle()) {
                try {
                    task.run();
                } catch (RuntimeException e) {
                    // The batch counts the file as unanswered once its bound passes.
                }
            }
        }

        private synchronized Runnable take() {
            Runnable task = next;
            next = null;
            return task;
        }

        /** The next batch, or null when none came within {@link #IDLE_MILLIS}. */
        private Runnable idle() {
            synchronized (IDLE) {
                IDLE.addLast(this);
            }
            long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(IDLE_MILLIS);
            synchronized (this) {
                boolean mine = true; // still in IDLE, as far as it knows
                while (next == null) {
                    long left = end - System.nanoTime();
                    if (mine && left <= 0) {
                        synchronized (IDLE) {
                            mine = IDLE.remove(this);
                        }
                        if (mine) {
                            return null;
                        }
                        continue; // taken just now: its batch is on the way
                    }
                    try {
                        wait(mine ? Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)) : 0);
                    } catch (InterruptedException e) {
                        // Nobody interrupts these threads; the bound still holds.
                    }
                }
                Runnable task = next;
                next = null;
                return task;
            }
        }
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
        byte[] buffer = new byte[MOST_BYTES + 1]; // one for all its files: no page of garbage each
        for (int i = from; i < size; i++) {
            String name = name(i);
            boolean stuck = false;
            // Mostly no worker is stuck: no lock the workers share, and no hash of each name.
            if (name != null && stuckWorkers > 0) {
                synchronized (STUCK) {
                    stuck = STUCK.containsKey(name);
                }
            }
            Object text = null;
            if (!stuck && name != null) {
                if (reading != null) {
                    text = reading.apply(files != null ? files.get(i) : Path.of(names.get(i)));
                } else {
                    String read = files != null ? text(files.get(i), buffer) : text(names.get(i), buffer);
                    text = read != null && parse != null ? parse.apply(read) : read;
                }
            }
            synchronized (this) {
                if (generation != current) {
                    // Given up on while in this read: it has returned now, so the file may be read again.
                    if (name != null && !stuck) {
                        returned(name);
                    }
                    return;
                }
                texts[i] = text;
                done = i + 1;
                if (done == size) {
                    notifyAll();
                }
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
        return file == null ? null : text(file, new byte[MOST_BYTES + 1]);
    }

    /**
     * {@code file}'s text: by java.io, the cheaper in a fresh JVM, where its
     * name is ASCII; else through the path, which keeps the bytes of its
     * names as read whatever the locale. A name given as a string has no
     * bytes of its own to keep: java.io encodes it as a path would.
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

    /** {@code file} opened to be read, as {@link #text(Path, byte[])} opens it. */
    static InputStream open(Path file) throws IOException {
        String name = file.toString();
        return ascii(name) ? new FileInputStream(name) : Files.newInputStream(file);
    }

    private static String text(String name, byte[] buffer) {
        if (name == null) {
            return null;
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
        if (length > MOST_BYTES) {
            return TOO_LARGE; // one byte past the bound tells: cut short, it would read as another file
        }
        return new String(bytes, 0, length, StandardCharsets.UTF_8).strip();
    }
}
