package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Work directories on mounts where the copy in the jar cannot be loaded. The
 * mounts are made in the simulated host's private mount namespace, so the
 * real host never sees them.
 */
@Tag("host")
class WorkDirectoryMountTest {
    private static final String WORKDIR = "-D" + AMDManagementLibrary.WORK_DIRECTORY_PROPERTY + "=";

    @ParameterizedTest
    @CsvSource({
        "noexec, 'is on a file system mounted noexec, where no library can be loaded'",
        "ro, 'cannot be written (Read-only file system)'"})
    void aWorkDirectoryThatCannotServeIsNamedWithItsFix(String option, String says) throws Exception {
        SimulatedHost.assumeInside();
        Path bad = Files.createTempDirectory("queltrocm-mount-");
        Path good = Files.createTempDirectory("queltrocm-work-");
        run("mount", "-t", "tmpfs", "-o", option, "queltrocm-test", bad.toString());
        try {
            ChildJvm.Result failed = ChildJvm.probe(ChildJvm.jar(), "-Djava.library.path=/nonexistent", WORKDIR + bad);
            assertEquals(Probe.NO_LIBRARY, failed.status(), failed.output());
            assertTrue(failed.output().contains(bad + " " + says + "; fix: set "
                    + WORKDIR.substring(0, WORKDIR.length() - 1) + " to a directory"), failed.output());

            LibraryLoadingTest.assertLoaded(
                    ChildJvm.probe(ChildJvm.jar(), "-Djava.library.path=/nonexistent", WORKDIR + good));
            try (var left = Files.list(good)) {
                assertEquals(List.of(), left.toList());
            }
        } finally {
            // Lazily: the kernel may still be releasing the last child's files.
            run("umount", "--lazy", bad.toString());
            Files.delete(bad);
            Files.delete(good);
        }
    }

    private static void run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, process.waitFor(), String.join(" ", command) + ": " + output);
    }
}
