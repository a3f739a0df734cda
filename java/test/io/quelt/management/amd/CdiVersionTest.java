package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.HostDiagnosis.Node;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The CDI file stays at cdiVersion 0.5.0. The file uses hostPath, which
 * needs 0.5.0 at least, and the runtimes read these versions: podman 4.3.1
 * 0.3.0 to 0.5.0, podman 5.4 0.5.0 to 0.8.0, Docker 26 0.5.0 to 0.7.0,
 * containerd 1.7 0.5.0 to 0.8.0. So 0.5.0 is the one version that all of
 * them accept; a later one would make podman 4.3.1 (Debian 12) refuse the
 * file, and past 0.7.0 Docker 26 too.
 */
class CdiVersionTest {
    @Test
    void theFileIsCdi050() {
        assertEquals("0.5.0", DeviceRules.CDI_VERSION, "see this class's comment before raising it");
        Node card = new Node("/dev/dri/card0", true, true, "character device", new DeviceNumber(226, 0), 0600, 0, 0);
        Node render = new Node("/dev/dri/renderD128", true, true, "character device", new DeviceNumber(226, 128),
                0600, 0, 0, "/dev/dri/by-path/render");
        HostDiagnosis.Gpu gpu = new HostDiagnosis.Gpu("0000:03:00.0", "drm", List.of("card0"), List.of("renderD128"),
                card, render, null, null, null, true);
        HostDiagnosis diagnosis = new HostDiagnosis("test", 0, true, true, List.of(), List.of(gpu),
                new Node("/dev/kfd", false, false, null, null, -1, -1, -1),
                new HostDiagnosis.Natives(false, 1, "", "226:0&226:128 ", null, 0, null), true, List.of());
        String file = DeviceRules.cdi(diagnosis, DeviceRules.CDI_KIND);
        assertTrue(file.startsWith("{\n  \"cdiVersion\": \"0.5.0\",\n  \"kind\": \"amd.com/gpu\""), file);
        // hostPath is what needs 0.5.0.
        assertTrue(file.contains("\"hostPath\": \"/dev/dri/by-path/render\""), file);
    }
}
