package io.quelt.management.amd.internal.write;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.load.FileSafety;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The CDI file as it is kept on disk: whole, in a safe place, and gone when it would be stale. */
class CdiFileTest {
    @TempDir
    Path scratch;

    @Test
    void aReaderSeesTheOldFileOrTheNewOneAndNeverAPart() throws Exception {
        Path file = scratch.resolve("amd.json");
        // Large enough that a plain rewrite would be seen half done.
        String a = "{\"a\": \"" + "a".repeat(1 << 20) + "\"}\n";
        String b = "{\"b\": \"" + "b".repeat(1 << 19) + "\"}\n";
        CdiFile.write(file, a);
        AtomicReference<String> seen = new AtomicReference<>();
        Thread reader = new Thread(() -> {
            while (!Thread.currentThread().isInterrupted()) {
                try {
                    String text = Files.readString(file);
                    if (!text.equals(a) && !text.equals(b)) {
                        seen.set(text.length() + " bytes");
                        return;
                    }
                } catch (java.io.IOException e) {
                    seen.set(e.toString()); // never missing, either
                    return;
                }
            }
        });
        reader.start();
        for (int i = 0; i < 200; i++) {
            CdiFile.write(file, i % 2 == 0 ? b : a);
        }
        reader.interrupt();
        reader.join();
        assertEquals(null, seen.get());
        // No temporary file is left beside it.
        assertEquals(List.of(file), Files.list(scratch).toList());
    }

    @Test
    void itsDirectoryIsMadeAndItsModeIsWhatReadersNeedWhateverTheUmask() throws Exception {
        Path file = scratch.resolve("etc/cdi/amd.json");
        assertEquals(CdiFile.Outcome.WRITTEN, CdiFile.write(file, "{}\n"));
        assertEquals("rwxr-xr-x", mode(file.getParent()));
        assertEquals("rwxr-xr-x", mode(file.getParent().getParent()));
        assertEquals("rw-r--r--", mode(file));
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
        assertEquals(CdiFile.Outcome.WRITTEN, CdiFile.write(file, "{}\n"));
        assertEquals("rw-r--r--", mode(file));
    }

    @Test
    void anUnchangedFileIsNotRewritten() throws Exception {
        Path file = scratch.resolve("amd.json");
        CdiFile.write(file, "{}\n");
        Object inode = Files.getAttribute(file, "unix:ino");
        FileTime old = FileTime.fromMillis(0);
        Files.setLastModifiedTime(file, old);
        assertEquals(CdiFile.Outcome.UNCHANGED, CdiFile.write(file, "{}\n"));
        assertEquals(inode, Files.getAttribute(file, "unix:ino"));
        assertEquals(old, Files.getLastModifiedTime(file));
        assertEquals(CdiFile.Outcome.WRITTEN, CdiFile.write(file, "{\"x\": 1}\n"));
        assertEquals("{\"x\": 1}\n", Files.readString(file));
    }

    @Test
    void removalLeavesNothingAndAMissingFileIsNoError() throws Exception {
        Path file = scratch.resolve("amd.json");
        CdiFile.write(file, "{}\n");
        assertEquals(CdiFile.Outcome.REMOVED, CdiFile.remove(file));
        assertFalse(Files.exists(file));
        assertEquals(CdiFile.Outcome.ABSENT, CdiFile.remove(file));
        assertEquals(CdiFile.Outcome.ABSENT, CdiFile.remove(scratch.resolve("missing/amd.json")));
        assertFalse(Files.exists(scratch.resolve("missing")));
    }

    @Test
    void aLinkIsRefusedAndWhatItPointsToIsUntouched() throws Exception {
        Path victim = Files.writeString(scratch.resolve("victim"), "keep\n");
        Path link = Files.createSymbolicLink(scratch.resolve("amd.json"), victim);
        CdiFile.Refused e = assertThrows(CdiFile.Refused.class, () -> CdiFile.write(link, "{}\n"));
        assertTrue(e.getMessage().contains("is a symbolic link"), e.getMessage());
        assertThrows(CdiFile.Refused.class, () -> CdiFile.remove(link));
        assertEquals("keep\n", Files.readString(victim));
        assertTrue(Files.isSymbolicLink(link));
        Files.createDirectory(scratch.resolve("dir.json"));
        assertThrows(CdiFile.Refused.class, () -> CdiFile.write(scratch.resolve("dir.json"), "{}\n"));
    }

    @ParameterizedTest(name = "mode {0}")
    @ValueSource(strings = {"777", "1777", "775"})
    void aDirectoryAnotherUserMayWriteIsRefused(String mode) throws Exception {
        Path dir = Files.createDirectory(scratch.resolve("open"));
        // chmod, since java.nio sets no sticky bit.
        assertEquals(0, new ProcessBuilder("chmod", mode, dir.toString()).inheritIO().start().waitFor());
        CdiFile.Refused e = assertThrows(CdiFile.Refused.class, () -> CdiFile.write(dir.resolve("amd.json"), "{}\n"));
        assertTrue(e.getMessage().contains("can be written by other users"), e.getMessage());
        assertEquals(List.of(), Files.list(dir).toList());
    }

    @Test
    void aDirectoryOfAnotherUserIsRefused() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "needs root to give a"
                + " directory to another user");
        Path dir = Files.createDirectory(scratch.resolve("theirs"));
        Files.setAttribute(dir, "unix:uid", 65534, LinkOption.NOFOLLOW_LINKS);
        CdiFile.Refused e = assertThrows(CdiFile.Refused.class, () -> CdiFile.write(dir.resolve("amd.json"), "{}\n"));
        assertTrue(e.getMessage().contains("belongs to uid 65534"), e.getMessage());
    }

    private static String mode(Path path) throws Exception {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(path, LinkOption.NOFOLLOW_LINKS));
    }

    @Test
    void anotherFileOfTheSameKindIsNamed() throws Exception {
        Path file = scratch.resolve("amd.json");
        Files.writeString(file, "{\"cdiVersion\": \"0.5.0\", \"kind\": \"amd.com/gpu\"}\n");
        Files.writeString(scratch.resolve("other.json"), "{\n  \"kind\" : \"amd.com/gpu\",\n  \"devices\": []\n}\n");
        Files.writeString(scratch.resolve("rocm.yaml"), "cdiVersion: 0.6.0\nkind: 'amd.com/gpu'\ndevices: []\n");
        Files.writeString(scratch.resolve("nvidia.yaml"), "cdiVersion: 0.6.0\nkind: nvidia.com/gpu\n");
        Files.writeString(scratch.resolve("amd.com-gpu.json.bak"), "{\"kind\": \"amd.com/gpu\"}\n");
        Files.writeString(scratch.resolve(".amd.json.x.tmp"), "{\"kind\": \"amd.com/gpu\"}\n");
        Files.writeString(scratch.resolve("lookalike.json"), "{\"kind\": \"amd.com/gpus\"}\n");
        assertEquals(List.of(scratch.resolve("other.json"), scratch.resolve("rocm.yaml")),
                CdiFile.sameKind(file, "amd.com/gpu"));
        assertEquals(List.of(), CdiFile.sameKind(file, "example.com/accel"));
    }
}
