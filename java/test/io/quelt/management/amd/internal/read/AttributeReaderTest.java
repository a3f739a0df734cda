package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Attributes read within a bound: one whose read never ends is unreadable, and the rest are read. */
class AttributeReaderTest {
    @TempDir
    Path scratch;

    @Test
    void aReadThatNeverEndsIsUnreadableAndTheRestAreRead() throws Exception {
        List<Path> files = List.of(Path.of("a"), Path.of("stuck"), Path.of("b"), Path.of("also stuck"), Path.of("c"));
        CountDownLatch never = new CountDownLatch(1);
        long start = System.nanoTime();
        // As an open of a FIFO swapped in after the regular-file check blocks.
        List<String> texts = AttributeReader.read(files, file -> {
            if (file.toString().contains("stuck")) {
                try {
                    never.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            return "text of " + file;
        });
        long millis = (System.nanoTime() - start) / 1_000_000;
        assertEquals(Arrays.asList("text of a", null, "text of b", null, "text of c"), texts);
        // One bound for each stuck file, and no more.
        assertTrue(millis >= 2 * AttributeReader.BOUND_MILLIS && millis < 2 * AttributeReader.BOUND_MILLIS + 5000,
                millis + " ms");
    }

    @Test
    void aFileThatBlocksOrNeverEndsIsBoundedAndOneLongerThanAPageIsSaidSo() throws Exception {
        Path big = Files.writeString(scratch.resolve("big"), "x".repeat(10_000));
        Path small = Files.writeString(scratch.resolve("small"), " 0x1002\n");
        Path fifo = scratch.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        long start = System.nanoTime();
        List<String> texts = AttributeReader.read(Arrays.asList(small, big, fifo, scratch.resolve("missing"),
                Path.of("/dev/zero"), scratch, null));
        long millis = (System.nanoTime() - start) / 1_000_000;
        assertEquals("0x1002", texts.get(0));
        // Longer than any attribute: said so, never cut short into what would pass for another file.
        assertSame(AttributeReader.TOO_LARGE, texts.get(1));
        // The FIFO's open never returns: unreadable after the bound, and the rest read on.
        assertEquals(Arrays.asList(null, null), texts.subList(2, 4));
        assertTrue(millis >= AttributeReader.BOUND_MILLIS && millis < AttributeReader.BOUND_MILLIS + 5000,
                millis + " ms");
        // A file that never ends is read no further than one byte past a page; a directory and no path give
        // nothing.
        assertSame(AttributeReader.TOO_LARGE, texts.get(4));
        assertEquals(Arrays.asList(null, null), texts.subList(5, 7));
    }

    @Test
    void aLargeBatchByNameIsReadInSlicesAndKeepsItsOrder() throws Exception {
        // Past one slice, so that workers read parts at once; a name outside ASCII on the way.
        Path odd = Files.createDirectories(scratch.resolve("sch\u00e4rfe"));
        List<String> names = new java.util.ArrayList<>();
        List<String> expected = new java.util.ArrayList<>();
        for (int i = 0; i < 1500; i++) {
            Path file = (i % 7 == 0 ? odd : scratch).resolve("f" + i);
            if (i % 11 == 0) {
                expected.add(null); // missing
            } else {
                Files.writeString(file, i + "\n");
                expected.add(String.valueOf(i));
            }
            names.add(file.toString());
        }
        assertEquals(expected, AttributeReader.readNamed(names));
    }
}
