package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * glob() running out of memory, as the test shim preloaded in front of the C
 * library makes it do (QUELTROCM_GLOB_FAIL=1): every expansion of the amdgpu
 * pattern fails with GLOB_NOSPACE.
 */
@Tag("glob-failure")
class GlobFailureTest {
    private static final String MESSAGE = "glob() failed with return_value 1\n";

    @Test
    void globOutOfMemoryIsOutOfMemoryError() {
        assumeTrue("1".equals(System.getenv("QUELTROCM_GLOB_FAIL")), "needs the glob shim preloaded");
        for (int i = 0; i < 1000; i++) {
            OutOfMemoryError count = assertThrows(OutOfMemoryError.class, AMDManagementLibrary::getNumGPUs);
            assertEquals(MESSAGE, count.getMessage());
            OutOfMemoryError list =
                    assertThrows(OutOfMemoryError.class, () -> AMDManagementLibrary.queryAvailableDevices(-1));
            assertEquals(MESSAGE, list.getMessage());
        }
        assertEquals("", AMDManagementLibrary.queryAvailableDevices(0));
        assertEquals(true, AMDManagementLibrary.shutDown());
    }
}
