package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Many threads calling every native at once, on a still host and on a changing one. */
@Tag("host")
class ConcurrencyTest {
    private static final int THREADS = 32;
    private static final List<String> CALLS = List.of(
            "initialize", "shutDown", "getNumGPUs", "queryMandatoryDevices",
            "queryAvailableDevices 0", "queryAvailableDevices 1", "queryAvailableDevices 2",
            "queryAvailableDevices -1");

    private static final String THREE_GPUS = """
            node /dev/kfd 240:0
            gpu 0000:03:00.0 card0 renderD128
            gpu 0000:23:00.0 card1 renderD129
            gpu 0000:43:00.0 card2 renderD130
            node /dev/dri/card0 226:0
            node /dev/dri/renderD128 226:128
            node /dev/dri/card1 226:1
            node /dev/dri/renderD129 226:129
            node /dev/dri/card2 226:2
            node /dev/dri/renderD130 226:130
            """;
    private static final String NO_GPU = "node /dev/kfd 240:0\ndriver\n";

    /** Runs {@code body} on THREADS threads at once; returns the first failure, or null. */
    private static Throwable onAllThreads(Runnable body) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    body.run();
                } catch (Throwable e) {
                    failures.add(e);
                }
            });
            thread.start();
            threads.add(thread);
        }
        start.countDown();
        for (Thread thread : threads) {
            thread.join();
        }
        return failures.peek();
    }

    private static List<String> answers() {
        List<String> answers = new ArrayList<>();
        for (String call : CALLS) {
            answers.add(NativeCasesTest.call(call));
        }
        return answers;
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"three GPUs", "no GPU bound"})
    void everyAnswerEqualsTheSingleThreadedOne(String host) throws InterruptedException {
        SimulatedHost.assumeInside();
        SimulatedHost.apply(host.equals("three GPUs") ? THREE_GPUS : NO_GPU);
        List<String> expected = answers();
        AtomicLong calls = new AtomicLong();
        Throwable failure = onAllThreads(() -> {
            for (int i = 0; i < 1000; i++) {
                assertEquals(expected, answers(), "iteration " + i);
                calls.addAndGet(CALLS.size());
            }
        });
        if (failure != null) {
            throw new AssertionError(failure);
        }
        assertEquals((long) THREADS * 1000 * CALLS.size(), calls.get());
    }

    private static final Pattern MESSAGE = Pattern.compile("glob\\(\\) failed with return_value [0-9]+\n");
    private static final Pattern MANDATORY = Pattern.compile("([0-9]+:[0-9]+ )?");
    private static final Pattern AVAILABLE = Pattern.compile("([0-9]+:[0-9]+&[0-9]+:[0-9]+ )*");

    /** Checks that each native's answer is well formed, whatever the host is doing. */
    private static void wellFormed() {
        AMDManagementLibrary.initialize();
        assertTrue(AMDManagementLibrary.shutDown());
        try {
            int count = AMDManagementLibrary.getNumGPUs();
            assertTrue(count >= 1 && count <= 5, "count " + count);
        } catch (IllegalStateException e) {
            assertTrue(MESSAGE.matcher(e.getMessage()).matches(), e.getMessage());
        }
        String mandatory = AMDManagementLibrary.queryMandatoryDevices();
        assertTrue(MANDATORY.matcher(mandatory).matches(), mandatory);
        for (int requested : new int[] {0, 1, 2, -1}) {
            try {
                String available = AMDManagementLibrary.queryAvailableDevices(requested);
                assertTrue(AVAILABLE.matcher(available).matches(), available);
                int entries = GpuDevices.parseAvailableList(available).size();
                assertTrue(entries <= Integer.toUnsignedLong(requested) && entries <= 5, available);
            } catch (IllegalStateException e) {
                assertTrue(MESSAGE.matcher(e.getMessage()).matches(), e.getMessage());
            }
        }
    }

    @Test
    void aHostChangingUnderLoadGivesWellFormedAnswers() throws Exception {
        SimulatedHost.assumeInside();
        SimulatedHost.apply(THREE_GPUS);
        List<String> expected = answers();
        Process churn = new ProcessBuilder("sh", System.getProperty("queltrocm.churn"), "3")
                .redirectErrorStream(true)
                .start();
        AtomicBoolean changing = new AtomicBoolean(true);
        Thread watcher = new Thread(() -> {
            try {
                churn.waitFor();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            changing.set(false);
        });
        watcher.start();
        AtomicLong rounds = new AtomicLong();
        Throwable failure = onAllThreads(() -> {
            while (changing.get()) {
                wellFormed();
                rounds.incrementAndGet();
            }
        });
        watcher.join();
        String output = new String(churn.getInputStream().readAllBytes());
        assertEquals(0, churn.exitValue(), output);
        if (failure != null) {
            throw new AssertionError(failure);
        }
        assertTrue(rounds.get() > THREADS, "rounds " + rounds);
        // The churn leaves the host as it found it: the answers are exact again.
        assertEquals(expected, answers());
    }
}
