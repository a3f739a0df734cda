package io.quelt.management.amd.internal.write;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.Modes;
import java.util.Map;
import java.util.Optional;
import java.util.OptionalLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The Slurm type of a GPU's compute devices, and the releases --slurm takes. */
class GresTypeTest {
    private static Gpu gpu(String product, String device, String mode) {
        return new Gpu("0000:05:00.0", "/sys/module/amdgpu/drivers/pci:amdgpu/0000:05:00.0/drm", Map.of(), Map.of(),
                Map.of(), Optional.empty(), Optional.of("0x1002"), Optional.ofNullable(device),
                Optional.ofNullable(product), new Modes(Optional.ofNullable(mode), Optional.empty(), Optional.empty()),
                OptionalLong.empty(), true);
    }

    @ParameterizedTest(name = "{0} {1} {2}")
    @CsvSource(nullValues = "null", value = {
        // The board's model word, then the partition mode.
        "AMD Instinct MI300X OAM, 0x74a1, CPX, mi300x_cpx",
        "AMD Instinct MI300X OAM, 0x74a1, SPX, mi300x_spx",
        "AMD Instinct MI210, 0x740f, null, mi210",
        "AMD Radeon PRO W7900, 0x7448, null, w7900",
        // No product name, or none with a model word: the PCI device ID, lower case.
        "null, 0x740F, null, amd740f",
        "AMD Radeon Graphics, 0x164e, null, amd164e",
        "null, 0x74a1, DPX, amd74a1_dpx",
        "null, null, null, amdgpu",
        "null, 74a1, null, amdgpu",
        // A type begins with a letter: Slurm reads gpu:7900 as a count.
        "AMD Radeon RX 7900 XTX, 0x744c, null, amd7900",
        "7900, 0x744c, null, amd7900",
        "AMD 300X, 0x74a1, SPX, amd300x_spx",
        // Nothing from sysfs reaches slurm.conf but letters, digits and '_'.
        "'MI300X,Gres=gpu:x:9', 0x74a1, 'C P X', mi300x_unknown",
        "null, 0x74a1, 'CPX Count=64', amd74a1_unknown",
    })
    void typeSaysWhatTheDeviceIs(String product, String device, String mode, String want) {
        assertEquals(want, GresConf.type(gpu(product, device, mode)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"22.05, 22, 5", "24.11.3, 24, 11", "20.11.7, 20, 11"})
    void aReleaseIsMajorDotMinor(String text, int major, int minor) {
        assertEquals(new GresConf.Slurm(major, minor), GresConf.Slurm.parse(text));
    }

    @Test
    void otherReleasesAreNone() {
        for (String text : new String[] {"22", "22.5", "v22.05", "22.05.", "22.05.1234", "", "٢٢.٠٥"}) {
            assertNull(GresConf.Slurm.parse(text), text);
        }
    }
}
