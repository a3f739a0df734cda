package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/** The enumeration error as it reaches Java, and the JVM after it. */
@Tag("host")
class BoundaryTest {
    private static final String NO_MATCH = "glob() failed with return_value 3\n";

    @BeforeEach
    void noGpu() {
        SimulatedHost.assumeInside();
        SimulatedHost.apply("node /dev/kfd 240:0\n");
    }

    @Test
    void getNumGPUsThrowsIllegalStateException() {
        IllegalStateException e = assertThrows(IllegalStateException.class, AMDManagementLibrary::getNumGPUs);
        assertEquals(IllegalStateException.class, e.getClass());
        assertEquals(NO_MATCH, e.getMessage());
    }

    @Test
    void queryAvailableDevicesThrowsIllegalStateException() {
        IllegalStateException e = assertThrows(
                IllegalStateException.class, () -> AMDManagementLibrary.queryAvailableDevices(1));
        assertEquals(IllegalStateException.class, e.getClass());
        assertEquals(NO_MATCH, e.getMessage());
    }

    @Test
    void theJvmWorksOnAfterManyErrors() {
        for (int i = 0; i < 20_000; i++) {
            assertThrows(IllegalStateException.class, AMDManagementLibrary::getNumGPUs);
            assertThrows(IllegalStateException.class, () -> AMDManagementLibrary.queryAvailableDevices(-1));
        }
        assertTrue(AMDManagementLibrary.initialize());
        assertEquals("240:0 ", AMDManagementLibrary.queryMandatoryDevices());
        assertEquals("", AMDManagementLibrary.queryAvailableDevices(0));
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < 1000; i++) {
            text.append(i);
        }
        assertEquals(2890, text.length());
        SimulatedHost.add("gpu 0000:03:00.0 card0 renderD128\n");
        assertEquals(1, AMDManagementLibrary.getNumGPUs());
    }
}
