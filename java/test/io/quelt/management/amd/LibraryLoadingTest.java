package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** How the class finds libqueltrocm.so, and what it says when it cannot. */
class LibraryLoadingTest {
    /** Runs the probe in a fresh JVM with {@code options}; returns its exit code and output. */
    private static String[] probe(String... options) throws IOException, InterruptedException {
        ChildJvm.Result result = ChildJvm.run(Map.of(), List.of(options), "io.quelt.management.amd.Probe");
        return new String[] {Integer.toString(result.status()), result.output()};
    }

    @Test
    void loadsFromThePathProperty() throws Exception {
        String[] result = probe("-D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + "="
                + System.getProperty(AMDManagementLibrary.LIBRARY_PATH_PROPERTY));
        assertEquals("0", result[0], result[1]);
        assertTrue(result[1].startsWith("/dev/kfd: "), result[1]);
    }

    @Test
    void loadsFromTheLibraryPath() throws Exception {
        String library = System.getProperty(AMDManagementLibrary.LIBRARY_PATH_PROPERTY);
        String[] result = probe("-Djava.library.path=" + Path.of(library).getParent());
        assertEquals("0", result[0], result[1]);
        assertTrue(result[1].startsWith("/dev/kfd: "), result[1]);
    }

    @Test
    void aMissingPathNamesBothWays() throws Exception {
        String[] result = probe("-D" + AMDManagementLibrary.LIBRARY_PATH_PROPERTY + "=/nonexistent/libqueltrocm.so");
        assertNotEquals("0", result[0]);
        assertTrue(result[1].contains("UnsatisfiedLinkError"), result[1]);
        assertTrue(result[1].contains("/nonexistent/libqueltrocm.so"), result[1]);
        assertTrue(result[1].contains("java.library.path"), result[1]);
    }

    @Test
    void aMissingLibraryNamesBothWays() throws Exception {
        String[] result = probe("-Djava.library.path=/nonexistent");
        assertNotEquals("0", result[0]);
        assertTrue(result[1].contains("UnsatisfiedLinkError"), result[1]);
        assertTrue(result[1].contains("java.library.path=/nonexistent"), result[1]);
        assertTrue(result[1].contains(AMDManagementLibrary.LIBRARY_PATH_PROPERTY), result[1]);
    }
}
