package io.quelt.management.amd.internal.write;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.files.FileSafety;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The CDI file as it is kept on disk: whole, in a safe place, and gone when it would be stale. */
class OutputFileTest {
    @TempDir
    Path scratch;

    @Test
    void aReaderSeesTheOldFileOrTheNewOneAndNeverAPart() throws Exception {
        Path file = scratch.resolve("amd.json");
        // Large enough that a plain rewrite would be seen half done.
        String a = "{\"a\": \"" + "a".repeat(1 << 20) + "\"}\n";
        String b = "{\"b\": \"" + "b".repeat(1 << 19) + "\"}\n";
        OutputFile.write(file, a);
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
            OutputFile.write(file, i % 2 == 0 ? b : a);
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
        assertEquals(OutputFile.Outcome.WRITTEN, OutputFile.write(file, "{}\n"));
        assertEquals("rwxr-xr-x", mode(file.getParent()));
        assertEquals("rwxr-xr-x", mode(file.getParent().getParent()));
        assertEquals("rw-r--r--", mode(file));
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
        assertEquals(OutputFile.Outcome.WRITTEN, OutputFile.write(file, "{}\n"));
        assertEquals("rw-r--r--", mode(file));
    }

    @Test
    void anUnchangedFileIsNotRewritten() throws Exception {
        Path file = scratch.resolve("amd.json");
        OutputFile.write(file, "{}\n");
        Object inode = Files.getAttribute(file, "unix:ino");
        FileTime old = FileTime.fromMillis(0);
        Files.setLastModifiedTime(file, old);
        assertEquals(OutputFile.Outcome.UNCHANGED, OutputFile.write(file, "{}\n"));
        assertEquals(inode, Files.getAttribute(file, "unix:ino"));
        assertEquals(old, Files.getLastModifiedTime(file));
        assertEquals(OutputFile.Outcome.WRITTEN, OutputFile.write(file, "{\"x\": 1}\n"));
        assertEquals("{\"x\": 1}\n", Files.readString(file));
    }

    @Test
    void removalLeavesNothingAndAMissingFileIsNoError() throws Exception {
        Path file = scratch.resolve("amd.json");
        OutputFile.write(file, "{}\n");
        assertEquals(OutputFile.Outcome.REMOVED, OutputFile.remove(file));
        assertFalse(Files.exists(file));
        assertEquals(OutputFile.Outcome.ABSENT, OutputFile.remove(file));
        assertEquals(OutputFile.Outcome.ABSENT, OutputFile.remove(scratch.resolve("missing/amd.json")));
        assertFalse(Files.exists(scratch.resolve("missing")));
    }

    @Test
    void aLinkIsRefusedAndWhatItPointsToIsUntouched() throws Exception {
        Path victim = Files.writeString(scratch.resolve("victim"), "keep\n");
        Path link = Files.createSymbolicLink(scratch.resolve("amd.json"), victim);
        OutputFile.Refused e = assertThrows(OutputFile.Refused.class, () -> OutputFile.write(link, "{}\n"));
        assertTrue(e.getMessage().contains("is a symbolic link"), e.getMessage());
        assertThrows(OutputFile.Refused.class, () -> OutputFile.remove(link));
        assertEquals("keep\n", Files.readString(victim));
        assertTrue(Files.isSymbolicLink(link));
        Files.createDirectory(scratch.resolve("dir.json"));
        assertThrows(OutputFile.Refused.class, () -> OutputFile.write(scratch.resolve("dir.json"), "{}\n"));
    }

    @ParameterizedTest(name = "mode {0}")
    @ValueSource(strings = {"777", "1777", "775"})
    void aDirectoryAnotherUserMayWriteIsRefused(String mode) throws Exception {
        Path dir = Files.createDirectory(scratch.resolve("open"));
        // chmod, since java.nio sets no sticky bit.
        assertEquals(0, new ProcessBuilder("chmod", mode, dir.toString()).inheritIO().start().waitFor());
        OutputFile.Refused e = assertThrows(OutputFile.Refused.class, () -> OutputFile.write(dir.resolve("amd.json"), "{}\n"));
        assertTrue(e.getMessage().contains("can be written by other users"), e.getMessage());
        assertEquals(List.of(), Files.list(dir).toList());
    }

    @Test
    void aDirectoryOfAnotherUserIsRefused() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "needs root to give a"
                + " directory to another user");
        Path dir = Files.createDirectory(scratch.resolve("theirs"));
        Files.setAttribute(dir, "unix:uid", 65534, LinkOption.NOFOLLOW_LINKS);
        OutputFile.Refused e = assertThrows(OutputFile.Refused.class, () -> OutputFile.write(dir.resolve("amd.json"), "{}\n"));
        assertTrue(e.getMessage().contains("belongs to uid 65534"), e.getMessage());
    }

    /**
     * Layouts where another user (uid 65534) owns a step of the path, and
     * the path written: each is refused, with the words given, and nothing
     * is made or written in the root-owned directories it would lead to.
     */
    static Stream<Arguments> steered() {
        return Stream.of(
                // Their directory, with their link in it to root's.
                Arguments.of("theirs/ dir 65534; theirs/cdi -> ../rootA link 65534", "theirs/cdi/amd.json",
                        "theirs belongs to uid 65534"),
                // And a directory to be made below their link.
                Arguments.of("theirs/ dir 65534; theirs/cdi -> ../rootA link 65534", "theirs/cdi/made/amd.json",
                        "theirs belongs to uid 65534"),
                // Their link in root's directory.
                Arguments.of("cdi -> rootA link 65534", "cdi/amd.json", "the link " + "@/cdi belongs to uid 65534"),
                // Root's link whose target passes through their directory.
                Arguments.of("theirs/ dir 65534; theirs/in/ dir 0; cdi -> theirs/in link 0", "cdi/amd.json",
                        "theirs belongs to uid 65534"),
                // Root's link to their link.
                Arguments.of("theirs -> rootA link 65534; cdi -> theirs link 0", "cdi/amd.json",
                        "the link @/theirs belongs to uid 65534"),
                // A group that may write, and no sticky bit, on the way.
                Arguments.of("shared/ dir 0 775", "shared/cdi/amd.json", "shared can be written by other users"),
                // A sticky directory is no place for the file itself.
                Arguments.of("tmp/ dir 0 1777", "tmp/amd.json", "tmp can be written by other users"));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("steered")
    void aPathThatAnotherUserCanSteerIsRefusedBeforeAnythingIsMade(String layout, String path, String says)
            throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "needs root to give files to"
                + " another user");
        Path root = layOut(layout);
        Path file = root.resolve(path);
        OutputFile.Refused e = assertThrows(OutputFile.Refused.class, () -> OutputFile.write(file, "{}\n"));
        assertTrue(e.getMessage().contains(says.replace("@", root.toString())), e.getMessage());
        assertThrows(OutputFile.Refused.class, () -> OutputFile.remove(file));
        assertEquals(List.of(), Files.list(root.resolve("rootA")).toList());
        assertFalse(Files.exists(root.resolve("theirs/cdi/made"), LinkOption.NOFOLLOW_LINKS));
    }

    /** Layouts that only root and this user can change, the path written, and where the file must land. */
    static Stream<Arguments> trusted() {
        return Stream.of(
                Arguments.of("cdi -> rootA link 0", "cdi/amd.json", "rootA/amd.json"),
                // A sticky directory on the way: nobody else may replace what is ours in it.
                Arguments.of("tmp/ dir 0 1777; tmp/mine/ dir 0", "tmp/mine/amd.json", "tmp/mine/amd.json"),
                // ".." after a link goes up from where the link leads, as the kernel goes.
                Arguments.of("rootA/sub/ dir 0; cdi -> rootA/sub link 0", "cdi/../amd.json", "rootA/amd.json"),
                // A relative link within a link.
                Arguments.of("rootA/sub/ dir 0; a -> rootA link 0; b -> a/sub link 0", "b/made/amd.json",
                        "rootA/sub/made/amd.json"));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("trusted")
    void aPathOfTrustedStepsIsWrittenWhereTheKernelLeads(String layout, String path, String lands) throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "the layouts are root's");
        Path root = layOut(layout);
        assertEquals(OutputFile.Outcome.WRITTEN, OutputFile.write(root.resolve(path), "{}\n"));
        assertEquals("{}\n", Files.readString(root.resolve(lands)));
    }

    @Test
    void aWatchedFileStaysWhereItWasFirstWrittenAndIsRemovedWhenThePathMoves() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "the layout is root's");
        Path root = layOut("rootB/ dir 0; cdi -> rootA link 0");
        OutputFile.Place place = new OutputFile.Place(root.resolve("cdi/amd.json"));
        assertEquals(OutputFile.Outcome.WRITTEN, place.write("{}\n"));
        Files.delete(root.resolve("cdi"));
        Files.createSymbolicLink(root.resolve("cdi"), Path.of("rootB"));
        OutputFile.Moved e = assertThrows(OutputFile.Moved.class, () -> place.write("{\"x\": 1}\n"));
        assertTrue(e.getMessage().contains("now leads to " + root.resolve("rootB")), e.getMessage());
        assertThrows(OutputFile.Moved.class, place::remove);
        assertEquals(OutputFile.Outcome.REMOVED, place.removeWritten());
        assertEquals(List.of(), Files.list(root.resolve("rootA")).toList());
        assertEquals(List.of(), Files.list(root.resolve("rootB")).toList());
    }

    @Test
    void aStaleTemporaryFileOfAnEarlierWriteIsRemovedAndAFreshOneIsNot() throws Exception {
        Path file = scratch.resolve("amd.json");
        String hex = "0123456789abcdef0123456789abcdef";
        Path stale = Files.writeString(scratch.resolve(".amd.json." + hex + ".tmp"), "{");
        Files.setLastModifiedTime(stale, FileTime.fromMillis(System.currentTimeMillis() - 120_000));
        Path fresh = Files.writeString(scratch.resolve(".amd.json." + hex.replace('0', '1') + ".tmp"), "{");
        // Not a name of ours: another tool's, or a user's.
        Path other = Files.writeString(scratch.resolve(".amd.json.keep.tmp"), "{");
        Files.setLastModifiedTime(other, FileTime.fromMillis(0));
        OutputFile.write(file, "{}\n");
        assertFalse(Files.exists(stale));
        assertTrue(Files.exists(fresh));
        assertTrue(Files.exists(other));
    }

    /**
     * Lays out, in a fresh directory of mode 0755 with {@code rootA/} in it,
     * each {@code ;}-separated step: {@code NAME/ dir UID [MODE]} or
     * {@code NAME -> TARGET link UID}.
     */
    private Path layOut(String layout) throws Exception {
        Path root = Files.createDirectory(scratch.resolve("layout"));
        Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.createDirectory(root.resolve("rootA"));
        for (String step : layout.split("; ")) {
            String[] words = step.split(" ");
            Path path = root.resolve(words[0]);
            int uid;
            if (words[1].equals("->")) {
                Files.createSymbolicLink(path, Path.of(words[2]));
                uid = Integer.parseInt(words[4]);
            } else {
                Files.createDirectories(path);
                uid = Integer.parseInt(words[2]);
                String mode = words.length > 3 ? words[3] : "755";
                assertEquals(0, new ProcessBuilder("chmod", mode, path.toString()).inheritIO().start().waitFor());
            }
            Files.setAttribute(path, "unix:uid", uid, LinkOption.NOFOLLOW_LINKS);
        }
        return root;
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
                OutputFile.sameKind(file, "amd.com/gpu"));
        assertEquals(List.of(), OutputFile.sameKind(file, "example.com/accel"));
    }
}
