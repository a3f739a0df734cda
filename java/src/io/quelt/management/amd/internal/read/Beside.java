package io.quelt.management.amd.internal.read;

/**
 * A reading done on a thread of its own, beside the thread that began it,
 * or on that thread itself. It keeps the deadline of the thread that began
 * it ({@link AttributeReader#finishBy}), and what it throws is thrown to
 * whoever waits for it. What it read is seen by that thread once
 * {@link #await} returns.
 */
public abstract class Beside implements Runnable {
    private final long deadline = AttributeReader.deadline();
    private Thread thread;
    private Throwable failure;

    /** The reading itself, whose results the subclass keeps. */
    protected abstract void read();

    /** Begins the reading: on a daemon thread named {@code name} when {@code apart}, else done now. */
    protected final void begin(String name, boolean apart) {
        if (!apart) {
            run();
            return;
        }
        thread = new Thread(this, name);
        thread.setDaemon(true);
        thread.start();
    }

    @Override
    public final void run() {
        AttributeReader.finishBy(deadline);
        try {
            read();
        } catch (RuntimeException | Error e) {
            failure = e;
        }
    }

    /** Waits until it has read; what it threw is thrown here. */
    public final void await() {
        boolean interrupted = false;
        while (thread != null && thread.isAlive()) {
            try {
                thread.join();
            } catch (InterruptedException e) {
                interrupted = true; // every read is bounded: finish it
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (failure instanceof RuntimeException e) {
            throw e;
        }
        if (failure instanceof Error e) {
            throw e;
        }
    }
}
