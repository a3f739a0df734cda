package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The processes that hold a GPU through its DRM nodes, from a /proc laid out as the kernel lays it out. */
class DrmClientsTest {
    private static final String PDEV_A = "0000:05:00.0";
    private static final String PDEV_B = "0000:26:00.0";

    /** /proc/PID/fd/FD, a link to {@code target}, with its fdinfo's DRM lines {@code drm}. */
    private static void open(Path top, int pid, int fd, String target, String drm) throws IOException {
        Path process = top.resolve("proc").resolve(Integer.toString(pid));
        Files.createDirectories(process.resolve("fd"));
        Files.createDirectories(process.resolve("fdinfo"));
        Files.createSymbolicLink(process.resolve("fd").resolve(Integer.toString(fd)), Path.of(target));
        Files.writeString(process.resolve("fdinfo").resolve(Integer.toString(fd)),
                "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1081\n" + drm);
    }

    private static String amdgpu(String pdev, String vram) {
        return "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-pdev:\t" + pdev + "\n"
                + (vram == null ? "" : "drm-memory-vram:\t" + vram + "\ndrm-memory-gtt:\t512 KiB\n");
    }

    @Test
    void eachOpenDrmFileOfAGpuHoldsItWithItsVram(@TempDir Path top) throws IOException {
        // Its render and card nodes, their VRAM summed.
        open(top, 100, 3, "/dev/dri/renderD128", amdgpu(PDEV_A, "2048 KiB"));
        open(top, 100, 4, "/dev/dri/card0", amdgpu(PDEV_A, "1024 KiB"));
        // A client that holds no VRAM (an older kernel gives no memory lines).
        open(top, 200, 3, "/dev/dri/renderD136", amdgpu(PDEV_B, null));
        // Not a DRM node, whatever its fdinfo says.
        open(top, 300, 3, "/dev/null", amdgpu(PDEV_A, "1 KiB"));
        // Another GPU's, not one judged.
        open(top, 400, 3, "/dev/dri/renderD200", amdgpu("0000:99:00.0", "1 KiB"));
        // A node opened without the driver (O_PATH): the kernel gives it no DRM lines.
        open(top, 500, 5, "/dev/dri/renderD128", "");
        // A malformed count is no count; the device still holds it.
        open(top, 600, 3, "/dev/dri/renderD128", amdgpu(PDEV_A, "-5 KiB"));
        // The kernel's own entries beside the processes.
        Files.createSymbolicLink(top.resolve("proc").resolve("self"), Path.of("100"));
        Files.createDirectories(top.resolve("proc").resolve("sys"));
        Map<Long, Map<Integer, Long>> clients = HealthReader.drmClients(new HostRoot(top),
                Map.of(PDEV_A, 0, PDEV_B, 1));
        assertEquals(Map.of(100L, Map.of(0, 3072L * 1024), 200L, Map.of(1, 0L), 600L, Map.of(0, 0L)), clients);
    }

    @Test
    void aLookBegunBesideTheHostFindsWhatALookNowFinds(@TempDir Path top) throws IOException {
        // More processes than one worker looks through, most holding nothing.
        Map<Long, Map<Integer, Long>> expected = new java.util.TreeMap<>();
        for (int pid = 1; pid <= 90; pid++) {
            open(top, pid, 0, "/dev/null", "");
            if (pid % 7 == 0) {
                open(top, pid, 9, "/dev/dri/renderD" + (128 + pid % 2), amdgpu(pid % 2 == 0 ? PDEV_A : PDEV_B,
                        pid + " KiB"));
                expected.put((long) pid, Map.of(pid % 2, pid * 1024L));
            }
        }
        HostRoot root = new HostRoot(top);
        Map<String, Integer> gpus = Map.of(PDEV_A, 0, PDEV_B, 1);
        HealthReader.Clients begun = HealthReader.Clients.start(root);
        assertEquals(expected, HealthReader.drmClients(root, gpus));
        assertEquals(expected, HealthReader.drmClients(begun, gpus));
    }

    @Test
    void aLookBegunBesideTheHostKeepsTheDeadlineOfTheThreadThatBeganIt(@TempDir Path top) throws IOException {
        open(top, 100, 3, "/dev/dri/renderD128", amdgpu(PDEV_A, "2048 KiB"));
        HostRoot root = new HostRoot(top);
        HealthReader.Clients late;
        AttributeReader.finishBy(System.nanoTime() - 1); // passed: nothing more is waited for
        try {
            late = HealthReader.Clients.start(root);
        } finally {
            AttributeReader.finishBy(0);
        }
        assertEquals(Map.of(), HealthReader.drmClients(late, Map.of(PDEV_A, 0)));
        assertEquals(Map.of(100L, Map.of(0, 2048L * 1024)),
                HealthReader.drmClients(HealthReader.Clients.start(root), Map.of(PDEV_A, 0)));
    }
}
