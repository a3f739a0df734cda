package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The lines of the bad pages' list and of a DRM file's fdinfo, parsed by
 * hand: each takes exactly what its form, written as a regular expression
 * here, takes.
 */
class HealthLinesTest {
    private static final Pattern PAGE = Pattern.compile("0x[0-9a-fA-F]+ *: *0x[0-9a-fA-F]+ *: *([RPF])");
    private static final Pattern FDINFO = Pattern.compile(
            "(drm-pdev|drm-memory-vram):\\s*(([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7])|([0-9]{1,19}) KiB)\\s*");

    @ParameterizedTest
    @ValueSource(strings = {"0x00000001 : 0x00001000 : R", "0x1:0x1:P", "0xAbC  :  0xdef : F", "0x1 : 0x1 : X",
        "0x : 0x1 : R", "1 : 0x1 : R", "0x1 : 0x1 : RR", "0x1 : 0x1 :", "0x1 0x1 : R", "0x1\t: 0x1 : R",
        "0X1 : 0x1 : R", "0xg : 0x1 : R", "0x1 : 0x1 : R ", "", "0x\uff11 : 0x1 : R"})
    void aBadPagesLineHasTheStateItsFormGives(String line) {
        Matcher m = PAGE.matcher(line);
        assertEquals(m.matches() ? m.group(1).charAt(0) : 0, HealthReader.Lines.pageState(line), line);
    }

    @ParameterizedTest
    @ValueSource(strings = {"drm-pdev:\t0000:05:00.0", "drm-pdev:0000:05:00.0", "drm-pdev: 0000:05:00.7 \t",
        "drm-pdev:\t0000:05:00.8", "drm-pdev:\t0000:0A:00.0", "drm-pdev:\t000:05:00.0", "drm-pdev:\t0000:05:00.0x",
        "drm-pdev:\t0000-05:00.0", "drm-pdev:\t1024 KiB", "drm-pdevs:\t0000:05:00.0", " drm-pdev:\t0000:05:00.0",
        "drm-memory-vram:\t1024 KiB", "drm-memory-vram:1 KiB", "drm-memory-vram:\t1024 KiB \u000b",
        "drm-memory-vram:\t1024  KiB", "drm-memory-vram:\t1024 MiB", "drm-memory-vram:\t KiB",
        "drm-memory-vram:\t-5 KiB", "drm-memory-vram:\t1234567890123456789 KiB",
        "drm-memory-vram:\t12345678901234567890 KiB", "drm-memory-vram:\t0000:05:00.0", "drm-memory-gtt:\t512 KiB",
        "drm-memory-vram:\t\u0661 KiB", ""})
    void anFdinfoLineGivesTheDeviceOrVramItsFormGives(String line) {
        Matcher m = FDINFO.matcher(line);
        boolean matches = m.matches();
        assertEquals(matches && m.group(1).equals("drm-pdev") ? m.group(3) : null, HealthReader.Lines.pdev(line),
                line);
        assertEquals(matches && m.group(1).equals("drm-memory-vram") ? m.group(4) : null,
                HealthReader.Lines.vramKib(line), line);
    }
}
