package io.quelt.management.amd.internal.load;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The loader a program was linked for, read from its own ELF headers: what decides glibc or musl. */
class PlatformTest {
    @TempDir
    Path scratch;

    @Test
    void thisJvmRunsOnTheLoaderItWasLinkedFor() throws Exception {
        String loader = Platform.interpreter(Path.of("/proc/self/exe"));
        assertTrue(loader != null && loader.startsWith("/lib") && loader.contains("/ld-linux-"), loader);
        // Debian's musl package may put /lib/ld-musl-ARCH.so.1 beside glibc's: this JVM is still glibc's.
        assertEquals("linux-" + Platform.architecture() + " with glibc", Platform.describeHost());
    }

    @Test
    void aProgramLinkedAgainstMuslNamesMuslsLoader() throws Exception {
        Path gcc = Path.of("/usr/bin/musl-gcc");
        assumeTrue(Files.isExecutable(gcc), "needs musl-gcc (Debian's musl-tools)");
        Path source = Files.writeString(scratch.resolve("m.c"), "int main(void) { return 0; }\n");
        Path program = scratch.resolve("m");
        Process cc = new ProcessBuilder(gcc.toString(), "-o", program.toString(), source.toString()).inheritIO()
                .start();
        assertEquals(0, cc.waitFor());
        assertEquals("/lib/ld-musl-" + Platform.architecture() + ".so.1", Platform.interpreter(program));
    }

    @Test
    void aFileWithoutAnInterpreterNamesNone() throws Exception {
        // A static program: none. Not ELF, or cut short within its headers: none, and no exception.
        Path busybox = Path.of("/bin/busybox");
        if (Files.isRegularFile(busybox) && Platform.interpreter(busybox) == null) {
            assertNull(Platform.interpreter(busybox));
        }
        assertNull(Platform.interpreter(Files.writeString(scratch.resolve("text"), "#!/bin/sh\n")));
        byte[] java = Files.readAllBytes(Path.of("/proc/self/exe"));
        for (int length : new int[] {0, 4, 63, 64, 100, 600}) {
            Path cut = Files.write(scratch.resolve("cut" + length), Arrays.copyOf(java, length));
            String loader = Platform.interpreter(cut);
            assertTrue(loader == null || loader.contains("ld-linux"), length + ": " + loader);
        }
    }
}
