package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import io.quelt.management.amd.internal.load.Platform;
import io.quelt.management.amd.internal.model.BuildInfo;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.stream.Stream;
import java.util.zip.CRC32;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** How the class finds libqueltrocm.so, and what it says when it cannot. */
class LibraryLoadingTest {
    private static final String PROPERTY = "-D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + "=";
    private static final String WORKDIR = "-D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY + "=";
    /** A java.library.path where no libqueltrocm.so is, so that only the way under test can work. */
    private static final String NO_LIBRARY_PATH = "-Djava.library.path=/nonexistent";

    @TempDir
    Path scratch;

    /** The probe ran with the library loaded: it reported (0 or 1, GPUs or none), not exit 3. */
    static void assertLoaded(ChildJvm.Result result) {
        assertTrue(result.status() == Probe.SOME_GPU || result.status() == Probe.NO_GPU, result.output());
        assertTrue(result.output().startsWith("queltrocm " + BuildInfo.VERSION + ", uid "), result.output());
        assertFalse(result.output().contains("WARNING"), result.output());
    }

    /** What {@code dir} holds, by name, with each entry's kind and content or target. */
    private static Map<String, String> contents(Path dir) throws IOException {
        Map<String, String> found = new TreeMap<>();
        try (Stream<Path> entries = Files.list(dir)) {
            for (Path entry : (Iterable<Path>) entries::iterator) {
                String what = Files.isSymbolicLink(entry) ? "link to " + Files.readSymbolicLink(entry)
                        : Files.isDirectory(entry) ? "directory" : "file " + Files.readString(entry);
                found.put(entry.getFileName().toString(), what);
            }
        }
        return found;
    }

    @Test
    void loadsFromThePathProperty() throws Exception {
        assertLoaded(ChildJvm.probe(ChildJvm.thinJar(), NO_LIBRARY_PATH,
                PROPERTY + System.getProperty(AMDManagementLibrary.LIBRARY_PATH_PROPERTY)));
    }

    @Test
    void loadsTheCopyInTheJarWithNoPathSetAndLeavesNothingBehind() throws Exception {
        assertLoaded(ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + scratch));
        assertEquals(Map.of(), contents(scratch));
    }

    @Test
    void loadsFromTheLibraryPathWithAThinJar() throws Exception {
        assertLoaded(ChildJvm.probe(ChildJvm.thinJar(), "-Djava.library.path=" + ChildJvm.libraryDirectory()));
    }

    @Test
    void theCopyInTheJarComesBeforeTheLibraryPath() throws Exception {
        // A stale or foreign file on java.library.path is never reached.
        Files.writeString(scratch.resolve("libqueltrocm.so"), "not a library");
        Path work = Files.createDirectory(scratch.resolve("work"));
        assertLoaded(ChildJvm.probe(ChildJvm.jar(), "-Djava.library.path=" + scratch, WORKDIR + work));
    }

    @Test
    void twoClassLoadersInOneJvmBothAnswer() throws Exception {
        ChildJvm.Result result = ChildJvm.run(Map.of(), List.of(NO_LIBRARY_PATH, WORKDIR + scratch),
                System.getProperty("queltrocm.testsjar"), "io.quelt.management.amd.TwoLoaders", ChildJvm.jar());
        assertEquals(0, result.status(), result.output());
        assertEquals("loader 1: shutDown true, queryAvailableDevices(0) \"\"\n"
                + "loader 2: shutDown true, queryAvailableDevices(0) \"\"\n", result.output());
        assertEquals(Map.of(), contents(scratch));
    }

    @Test
    void plantedNamesInTheWorkDirectoryAreNeitherFollowedNorOverwritten() throws Exception {
        Path work = Files.createDirectory(scratch.resolve("work"));
        Path victim = Files.writeString(scratch.resolve("victim"), "keep me");
        Files.createSymbolicLink(work.resolve("libqueltrocm.so"), victim);
        Files.createSymbolicLink(work.resolve("queltrocm-"), victim);
        Files.createSymbolicLink(work.resolve("queltrocm"), scratch);
        Files.writeString(work.resolve("queltrocm-0"), "planted");
        Map<String, String> planted = contents(work);
        assertLoaded(ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + work));
        assertEquals(planted, contents(work));
        assertEquals("keep me", Files.readString(victim));
    }

    @Test
    void aWorkDirectoryOthersCanChangeIsRefusedAndOneWithTheStickyBitServes() throws Exception {
        Path open = Files.createDirectory(scratch.resolve("open"));
        Path work = Files.createDirectory(open.resolve("work"));
        Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
        ChildJvm.Result refused = ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + work);
        assertEquals(Probe.NO_LIBRARY, refused.status(), refused.output());
        assertTrue(refused.output().contains(open + " can be written by other users (mode 777, no sticky bit), so"
                + " the copy could be swapped before it is loaded; fix: set " + WORKDIR.substring(0,
                        WORKDIR.length() - 1)), refused.output());
        assertEquals(Map.of(), contents(work));
        // As /tmp: others may write, but not rename what is not theirs.
        Files.setAttribute(open, "unix:mode", 01777);
        assertLoaded(ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + work));
    }

    @Test
    void aWorkDirectoryUnderAnotherUsersDirectoryIsRefused() throws Exception {
        assumeTrue(Integer.valueOf(0).equals(Files.getAttribute(scratch, "unix:uid")),
                "needs root, to give a directory to another user");
        Path open = Files.createDirectory(scratch.resolve("theirs"));
        Path work = Files.createDirectory(open.resolve("work"));
        // Another user's directory, however its mode reads, is theirs to change.
        Files.setAttribute(open, "unix:uid", 65534);
        ChildJvm.Result theirs = ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + work);
        assertEquals(Probe.NO_LIBRARY, theirs.status(), theirs.output());
        assertTrue(theirs.output().contains(open + " belongs to uid 65534"), theirs.output());
        assertEquals(Map.of(), contents(work));
    }

    /** A jar whose library entry (and perhaps its checksum) is replaced, and what the loader must say. */
    static Stream<Arguments> damagedJars() throws IOException {
        byte[] library = entry(ChildJvm.jar(), NATIVE);
        byte[] notElf = "not a library\n".repeat(1000).getBytes(StandardCharsets.UTF_8);
        // Larger than the child's heap; zeros, so the jar stays small.
        byte[] huge = new byte[48 << 20];
        return Stream.of(
                Arguments.of("truncated, the checksum of the whole", Arrays.copyOf(library, library.length / 2), null,
                        "the extracted copy's CRC-32 is " + crc32(Arrays.copyOf(library, library.length / 2))
                                + ", but the jar records " + crc32(library)
                                + "; fix: replace the jar, which is damaged"),
                Arguments.of("no ELF file, with its own checksum", notElf, crc32(notElf) + "\n",
                        "invalid ELF header; fix: use a jar built for this host"),
                Arguments.of("no checksum", library, "",
                        "the jar records no valid CRC-32 of it (" + NATIVE + ".crc32); fix: replace the jar"),
                Arguments.of("a checksum that is no CRC-32", library, "0123\n", "records no valid CRC-32"),
                // One bit off: what a damaged copy would give.
                Arguments.of("the checksum of another copy", library, flipped(crc32(library)) + "\n",
                        ", but the jar records " + flipped(crc32(library)) + "; fix: replace the jar"),
                Arguments.of("48 MiB, under -Xmx16m", huge, crc32(huge) + "\n", "invalid ELF header"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("damagedJars")
    void aDamagedCopyInTheJarIsRefusedAndLeavesNothingBehind(String what, byte[] library, String checksum,
            String says) throws Exception {
        Path jar = scratch.resolve("damaged.jar");
        replaceEntries(jar, library, checksum);
        Path work = Files.createDirectory(scratch.resolve("work"));
        ChildJvm.Result result = ChildJvm.probe(jar.toString(), NO_LIBRARY_PATH, WORKDIR + work, "-Xmx16m");
        assertEquals(Probe.NO_LIBRARY, result.status(), result.output());
        assertTrue(result.output().contains("2. the copy in the jar (" + NATIVE + ")"), result.output());
        assertTrue(result.output().contains(says), result.output());
        assertFalse(result.output().contains("OutOfMemoryError"), result.output());
        assertEquals(Map.of(), contents(work));
    }

    /**
     * A work directory named through a link that another user owns, in a
     * sticky directory as /tmp is: its owner may swap it at any moment. The
     * link is looked up only while the path is resolved, before the check;
     * every later call goes to the real directory.
     */
    @Test
    void aWorkDirectoryNamedThroughAnotherUsersLinkIsNeverLookedUpAfterTheCheck() throws Exception {
        assumeTrue(Integer.valueOf(0).equals(Files.getAttribute(scratch, "unix:uid")),
                "needs root, to give a link to another user");
        String strace = findOnPath("strace");
        assumeTrue(strace != null, "needs strace");
        Path sticky = Files.createDirectory(scratch.resolve("sticky"));
        Files.setAttribute(sticky, "unix:mode", 01777);
        Path safe = Files.createDirectory(scratch.resolve("safe"));
        Path link = Files.createSymbolicLink(sticky.resolve("appwork"), safe);
        Files.setAttribute(link, "unix:uid", 65534, LinkOption.NOFOLLOW_LINKS);
        Path trace = scratch.resolve("trace");

        ChildJvm.Result result = ChildJvm.run(List.of(strace, "-f", "-e", "trace=%file", "-o", trace.toString()),
                Map.of(), List.of(NO_LIBRARY_PATH, WORKDIR + link), ChildJvm.jar(), "io.quelt.management.amd.Probe");
        assertLoaded(result);
        assertEquals(Map.of(), contents(safe));

        List<String> calls = Files.readAllLines(trace);
        int lastThroughLink = -1;
        int made = -1;
        for (int i = 0; i < calls.size(); i++) {
            String call = calls.get(i);
            if (call.contains("\"" + link + "\"") || call.contains("\"" + link + "/")) {
                assertTrue(call.matches("\\d+ +readlink\\(.*"), "looked up other than by resolving: " + call);
                lastThroughLink = i;
            }
            if (made < 0 && call.matches("\\d+ +mkdir\\(\"" + safe + "/queltrocm-\\d+-[0-9a-f]{32}\".*")) {
                made = i;
            }
        }
        assertTrue(lastThroughLink >= 0, "the link was never resolved:\n" + String.join("\n", calls));
        assertTrue(made > lastThroughLink, "the private directory was not made in " + safe + " after the link's last"
                + " lookup:\n" + String.join("\n", calls));
    }

    @Test
    void thePropertyIsTheOnlyPlaceTriedWhenSet() throws Exception {
        ChildJvm.Result result = ChildJvm.probe(ChildJvm.jar(), PROPERTY + "/nonexistent/libqueltrocm.so",
                WORKDIR + scratch);
        assertEquals(Probe.NO_LIBRARY, result.status(), result.output());
        String output = result.output();
        assertTrue(output.contains("UnsatisfiedLinkError"), output);
        assertTrue(output.contains(PROPERTY + "/nonexistent/libqueltrocm.so (when it is set, nothing else is"
                + " tried)"), output);
        assertFalse(output.contains("2. "), output);
        assertEquals(Map.of(), contents(scratch));
    }

    @Test
    void whenNothingWorksEveryPlaceIsNamedWithItsReason() throws Exception {
        ChildJvm.Result result = ChildJvm.probe(ChildJvm.thinJar(), NO_LIBRARY_PATH);
        assertEquals(Probe.NO_LIBRARY, result.status(), result.output());
        String output = result.output();
        assertTrue(output.contains("cannot load libqueltrocm.so; tried, in order:\n"
                + "  1. " + PROPERTY.substring(0, PROPERTY.length() - 1) + ": not set\n"
                + "  2. the copy in the jar (" + NATIVE + "): not in this jar, which carries none (a thin jar); fix:"
                + " build libqueltrocm.so on this host"), output);
        assertTrue(output.contains("  3. System.loadLibrary(\"queltrocm\") (this jar has no copy for this host): no"
                + " queltrocm in java.library.path:"
                + " /nonexistent; fix: put libqueltrocm.so in one of those directories"), output);
        // Said once: the cause's message is already in the list.
        assertEquals(1, output.split("no queltrocm in java.library.path", -1).length - 1, output);
    }

    @Test
    void aMissingWorkDirectoryIsNamedWithTheProperty() throws Exception {
        ChildJvm.Result result = ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + scratch.resolve("none"));
        assertEquals(Probe.NO_LIBRARY, result.status(), result.output());
        assertTrue(result.output().contains(scratch.resolve("none") + " cannot be written (no such directory);"
                + " fix: set " + WORKDIR.substring(0, WORKDIR.length() - 1)), result.output());
    }

    @Test
    void architectureNamesAreNormalisedAndTheBuildNamesThePlatformsAlike() {
        String arch = System.getProperty("os.arch");
        try {
            for (String[] pair : new String[][] {
                {"amd64", "LINUX_X86_64"}, {"x86_64", "LINUX_X86_64"}, {"aarch64", "LINUX_AARCH64"},
                {"arm64", "LINUX_AARCH64"}, {"riscv64", "OTHER"}, {"ppc64le", "OTHER"}}) {
                System.setProperty("os.arch", pair[0]);
                assertEquals(pair[1], Platform.current().name(), pair[0]);
            }
        } finally {
            System.setProperty("os.arch", arch);
        }
        List<String> table = Stream.of(Platform.values()).filter(p -> p != Platform.OTHER).map(Platform::id).toList();
        assertEquals(List.of(System.getProperty("queltrocm.platforms").split(",")), table);
        // The jar on this class path carries what the build said it would.
        assertEquals(System.getProperty("queltrocm.jarplatforms").replace(",", ", "), Platform.carriedText());
    }

    /** Hosts the jar has no copy for: each is named, with the platforms the jar carries and the fix. */
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "-Dos.arch=riscv64 | linux-riscv64 with glibc",
        "-Dos.name=FreeBSD | freebsd-x86_64"})
    void aHostTheJarHasNoCopyForIsNamedWithTheFix(String option, String host) throws Exception {
        ChildJvm.Result result = ChildJvm.probe(ChildJvm.jar(), NO_LIBRARY_PATH, WORKDIR + scratch, option);
        assertNoCopyFor(result, host);
    }

    /**
     * A glibc host with musl's loader installed beside glibc's, as Debian's
     * musl package puts it (here by an overlay on /lib, in a mount
     * namespace of the child's own): the JVM runs on glibc, so the jar's
     * glibc copy loads.
     */
    @Test
    void aGlibcHostWithMuslsLoaderBesideLoadsTheGlibcCopy() throws Exception {
        assumeTrue(Integer.valueOf(0).equals(Files.getAttribute(scratch, "unix:uid")), "needs root, to mount");
        assumeTrue(findOnPath("unshare") != null, "needs unshare");
        Path upper = Files.createDirectory(scratch.resolve("upper"));
        Path work = Files.createDirectory(scratch.resolve("work"));
        String musl = "mount -t overlay overlay -o lowerdir=/lib,upperdir=" + upper + ",workdir=" + work + " /lib"
                + " && touch /lib/ld-musl-" + Platform.architecture() + ".so.1 && exec \"$@\"";
        ChildJvm.Result result = ChildJvm.run(List.of("unshare", "--mount", "--propagation", "private", "sh", "-c",
                musl, "sh"), Map.of(), List.of(NO_LIBRARY_PATH, WORKDIR + scratch), ChildJvm.jar(),
                "io.quelt.management.amd.Probe", "--json");
        assertTrue(result.status() == Probe.SOME_GPU || result.status() == Probe.NO_GPU, result.output());
        assertTrue(result.stdout().startsWith("{"), result.output());
        assertFalse(result.output().contains("musl"), result.output());
    }

    private void assertNoCopyFor(ChildJvm.Result result, String host) throws IOException {
        assertEquals(Probe.NO_LIBRARY, result.status(), result.output());
        assertTrue(result.output().contains("  2. the copy in the jar: none for this host, which is " + host
                + " (this jar carries " + Platform.carriedText() + "); fix: build libqueltrocm.so on this host"
                + " from the source (cmake -S . -B build && cmake --build build) and set "
                + PROPERTY.substring(0, PROPERTY.length() - 1) + " to its absolute path"), result.output());
        assertFalse(contents(scratch).keySet().stream().anyMatch(name -> name.startsWith("queltrocm-")),
                contents(scratch).toString());
    }

    private static final String NATIVE = Platform.current().resource();

    /**
     * Writes the built jar to {@code target} with its library entry holding
     * {@code library}, and its checksum entry {@code checksum} (left as it
     * is when null, left out when empty).
     */
    private static void replaceEntries(Path target, byte[] library, String checksum) throws IOException {
        try (JarFile jar = new JarFile(ChildJvm.jar());
                OutputStream file = Files.newOutputStream(target);
                JarOutputStream out = new JarOutputStream(file)) {
            for (JarEntry entry : (Iterable<JarEntry>) jar.stream()::iterator) {
                byte[] content;
                if (entry.getName().equals(NATIVE)) {
                    content = library;
                } else if (entry.getName().equals(NATIVE + ".crc32") && checksum != null) {
                    if (checksum.isEmpty()) {
                        continue;
                    }
                    content = checksum.getBytes(StandardCharsets.US_ASCII);
                } else {
                    try (InputStream in = jar.getInputStream(entry)) {
                        content = in.readAllBytes();
                    }
                }
                out.putNextEntry(new JarEntry(entry.getName()));
                out.write(content);
                out.closeEntry();
            }
        }
    }

    private static byte[] entry(String jarPath, String name) throws IOException {
        try (JarFile jar = new JarFile(jarPath); InputStream in = jar.getInputStream(jar.getEntry(name))) {
            return in.readAllBytes();
        }
    }

    private static String crc32(byte[] bytes) {
        CRC32 crc = new CRC32();
        crc.update(bytes);
        return String.format("%08x", crc.getValue());
    }

    /** {@code hex} with its lowest bit flipped. */
    private static String flipped(String hex) {
        return String.format("%08x", Long.parseLong(hex, 16) ^ 1);
    }

    /** The full path of {@code program} on PATH, or null. */
    static String findOnPath(String program) {
        for (String dir : System.getenv().getOrDefault("PATH", "").split(":")) {
            Path candidate = Path.of(dir.isEmpty() ? "." : dir, program);
            if (Files.isExecutable(candidate)) {
                return candidate.toString();
            }
        }
        return null;
    }
}
