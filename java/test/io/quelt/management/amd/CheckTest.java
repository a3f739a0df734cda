package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.RandomAccessFile;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * --check=FILE: whether a CDI file or gres.conf on disk is what --output
 * would write now, and what differs, device by device.
 */
@Tag("host")
class CheckTest {
    @TempDir
    Path scratch;

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static void host(String name) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host")));
    }

    /** The file {@code mode} writes on host {@code name}, at {@code file}. */
    private static void written(String name, String mode, Path file) throws Exception {
        host(name);
        ProbeRun made = ProbeRun.of(mode, "--output=" + file);
        assertEquals(0, made.status(), made.toString());
    }

    /**
     * Where the file was written, where it is checked, the exit status, and
     * standard output with the file's path as FILE.
     */
    @ParameterizedTest(name = "{0} {1} on {2}: {3}")
    @CsvSource(delimiter = '|', value = {
        // What holds is silent, as cmp is.
        "--cdi  | mixed-partitions | mixed-partitions | 0 | ''",
        "--gres | mixed-partitions | mixed-partitions | 0 | ''",
        // The host changed: the CPX GPU went to SPX, the SPX one went, as devices and names say.
        "--cdi  | mixed-partitions | mi300x-spx       | 1 | FILE differs from what would be written now:\\n"
                + "  removed: 0000:05:00.0-p1, 2, 0000:05:00.0-p2, 3, 0000:05:00.0-p3, 4, 0000:05:00.0-p4, 5 and 8"
                + " more\\n  changed: 0, 0000:05:00.0-p0, 0000:05:00.0, 1, 0000:26:00.0-p0, 0000:26:00.0, all",
        "--gres | mixed-partitions | mi300x-spx       | 1 | FILE differs from what would be written now:\\n"
                + "  removed: /dev/dri/renderD137, /dev/dri/renderD138, /dev/dri/renderD139, /dev/dri/renderD140,"
                + " /dev/dri/renderD141, /dev/dri/renderD142, /dev/dri/renderD143, /dev/dri/renderD144\\n"
                + "  changed: /dev/dri/renderD128, /dev/dri/renderD136\\n  and its comments (the node's Gres=) differ",
        "--gres | mi300x-spx       | mixed-partitions | 1 | FILE differs from what would be written now:\\n"
                + "  added: /dev/dri/renderD137, /dev/dri/renderD138, /dev/dri/renderD139, /dev/dri/renderD140,"
                + " /dev/dri/renderD141, /dev/dri/renderD142, /dev/dri/renderD143, /dev/dri/renderD144\\n"
                + "  changed: /dev/dri/renderD136, /dev/dri/renderD128\\n  and its comments (the node's Gres=) differ",
        // No GPU: --output would remove the file.
        "--cdi  | mi300x-spx       | none             | 1 | FILE should be absent, as --output would remove it: no GPU"
                + " has an entry, and a CDI file must name at least one device",
    })
    void aFileIsWhatWouldBeWrittenOrSaysWhatDiffers(String mode, String writtenOn, String checkedOn, int status,
            String says) throws Exception {
        Path file = scratch.resolve("file");
        written(writtenOn, mode, file);
        host(checkedOn);
        ProbeRun check = ProbeRun.of(mode, "--check=" + file);
        assertEquals(status, check.status(), check.toString());
        assertEquals(says.isEmpty() ? "" : says.replace("FILE", file.toString()).replace("\\n", "\n") + "\n",
                check.out(), check.toString());
    }

    @Test
    void aHandEditIsTheDeviceItChanged() throws Exception {
        Path file = scratch.resolve("amd.json");
        written("three-gpus", "--cdi", file);
        Files.writeString(file, Files.readString(file).replaceFirst("\"minor\": 129,", "\"minor\": 131,"));
        ProbeRun check = ProbeRun.of("--cdi", "--check=" + file);
        assertEquals(1, check.status(), check.toString());
        assertEquals(file + " differs from what would be written now:\n  changed: 1\n",
                check.out());
        // A file of another tool's, or cut off, is said to differ whole.
        Files.writeString(file, "{\"cdiVersion\":\"0.5.0\",\"kind\":\"amd.com/gpu\",\"devices\":[]}\n");
        assertEquals(file + " differs from what would be written now:\n  it names no device as this tool writes"
                + " them: it is not a file of this tool's, or not whole\n", ProbeRun.of("--cdi", "--check=" + file)
                        .out());
    }

    @Test
    void aFileMissingOrAbsentAsItShouldBe() throws Exception {
        host("three-gpus");
        Path file = scratch.resolve("amd.json");
        ProbeRun missing = ProbeRun.of("--cdi", "--check=" + file);
        assertEquals(1, missing.status(), missing.toString());
        assertEquals(file + " is missing: it would name 3 compute devices now\n", missing.out());
        host("none");
        ProbeRun absent = ProbeRun.of("--cdi", "--check=" + file);
        assertEquals(0, absent.status(), absent.toString());
        assertEquals("", absent.out());
    }

    /** What cannot be read has its own status, 8, and a sentence: no answer is made up for it. */
    @Test
    void aFileThatCannotBeReadIsStatus8() throws Exception {
        host("three-gpus");
        Path large = scratch.resolve("large.json");
        try (RandomAccessFile sparse = new RandomAccessFile(large.toFile(), "rw")) {
            sparse.setLength(17L << 20);
        }
        Path fifo = scratch.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        for (Object[] c : new Object[][] {{large, "it is larger than 16777216 bytes"}, {fifo, "it is no regular file"},
            {scratch, "it is no regular file"}}) {
            ProbeRun check = ProbeRun.of("--cdi", "--check=" + c[0]);
            assertEquals(8, check.status(), check.toString());
            assertEquals("", check.out());
            assertEquals("queltrocm: cannot check " + c[0] + ": " + c[1] + "\n", check.err());
        }
    }
}
