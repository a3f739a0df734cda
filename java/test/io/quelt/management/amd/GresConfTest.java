package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * queltrocm --gres on simulated hosts, with the CPUs of the tests' own
 * topology (two sockets, one NUMA node each): a line per compute device
 * handed out, by type and in index order, what selects them, what older releases take,
 * and the file kept where it is asked for.
 */
@Tag("host")
class GresConfTest {
    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static void host(String name) throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host")));
    }

    private static ProbeRun run(String... args) {
        return ProbeRun.of(args);
    }

    @Test
    void eachComputeDeviceIsALineInIndexOrder() throws Exception {
        host("mixed-partitions");
        ProbeRun run = run("--gres");
        StringBuilder want = new StringBuilder("# Gres=gpu:mi300x_cpx:8,gpu:mi300x_spx:1,gpu:amd740f:1\n");
        for (int p = 0; p < 8; p++) {
            StringBuilder links = new StringBuilder();
            for (int other = 0; other < 10; other++) {
                links.append(other > 0 ? "," : "").append(other == p ? -1 : other < 8 ? 2 : other == 8 ? 1 : 0);
            }
            want.append("Name=gpu Type=mi300x_cpx MultipleFiles=/dev/dri/card").append(8 + p)
                    .append(",/dev/dri/renderD").append(136 + p).append(" Flags=amd_gpu_env Cores=0-3 Links=")
                    .append(links).append('\n');
        }
        want.append("Name=gpu Type=mi300x_spx MultipleFiles=/dev/dri/card0,/dev/dri/renderD128 Flags=amd_gpu_env"
                + " Cores=0-3 Links=1,1,1,1,1,1,1,1,-1,0\n");
        want.append("Name=gpu Type=amd740f MultipleFiles=/dev/dri/card16,/dev/dri/renderD144 Flags=amd_gpu_env"
                + " Cores=0-3 Links=0,0,0,0,0,0,0,0,0,-1\n");
        assertEquals(new ProbeRun(0, want.toString(), ""), run);
    }

    /**
     * slurmd groups a node's devices by type, in the order of its Gres=
     * line, and keeps each line's Links= as written: where the types
     * interleave in index order (an SPX GPU, a CPX GPU, an SPX GPU), the
     * lines are grouped so, and each list counts over the file's order.
     */
    @Test
    void linesAreGroupedByTypeAndLinksCountOverTheirOrder() throws Exception {
        host("interleaved-hives");
        ProbeRun run = run("--gres");
        StringBuilder want = new StringBuilder("# Gres=gpu:mi300x_spx:2,gpu:mi300x_cpx:8\n");
        // The SPX GPUs (devices 0 and 9) are one hive; the CPX GPU's partitions another.
        int[][] spx = {{0, 128}, {16, 144}};
        for (int g = 0; g < 2; g++) {
            want.append("Name=gpu Type=mi300x_spx MultipleFiles=/dev/dri/card").append(spx[g][0])
                    .append(",/dev/dri/renderD").append(spx[g][1]).append(" Flags=amd_gpu_env Cores=0-3 Links=")
                    .append(g == 0 ? "-1,1" : "1,-1").append(",0,0,0,0,0,0,0,0\n");
        }
        for (int p = 0; p < 8; p++) {
            StringBuilder links = new StringBuilder("0,0");
            for (int other = 0; other < 8; other++) {
                links.append(',').append(other == p ? -1 : 2);
            }
            want.append("Name=gpu Type=mi300x_cpx MultipleFiles=/dev/dri/card").append(8 + p)
                    .append(",/dev/dri/renderD").append(136 + p).append(" Flags=amd_gpu_env Cores=0-3 Links=")
                    .append(links).append('\n');
        }
        assertEquals(new ProbeRun(0, want.toString(), ""), run);
    }

    /** The host, the options after --gres, and the lines, "~" between them. */
    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource(delimiter = '|', value = {
        // Chosen devices: their links among themselves alone (none here, so no Links=).
        "mixed-partitions | --gpu=0000:05:00.0-p3,9 | # Gres=gpu:mi300x_cpx:1,gpu:amd740f:1"
                + "~Name=gpu Type=mi300x_cpx MultipleFiles=/dev/dri/card11,/dev/dri/renderD139 Flags=amd_gpu_env Cores=0-3"
                + "~Name=gpu Type=amd740f MultipleFiles=/dev/dri/card16,/dev/dri/renderD144 Flags=amd_gpu_env Cores=0-3",
        // Before 22.05 a GRES names one file: the render node, where compute goes.
        "mixed-partitions | --gpu=9 --slurm=21.08 | # Gres=gpu:amd740f:1"
                + "~Name=gpu Type=amd740f File=/dev/dri/renderD144 Flags=amd_gpu_env Cores=0-3",
        "mixed-partitions | --gpu=9 --slurm=20.11.7 | # Gres=gpu:amd740f:1"
                + "~Name=gpu Type=amd740f File=/dev/dri/renderD144 Cores=0-3",
        // A GPU on each NUMA node: each socket's cores; the card reached through a link by its own path.
        "three-gpus | --gpus=-1 | # Gres=gpu:amd74a1:3"
                + "~Name=gpu Type=amd74a1 MultipleFiles=/dev/dri/card0,/dev/dri/renderD128 Flags=amd_gpu_env Cores=0-3"
                + "~Name=gpu Type=amd74a1 MultipleFiles=/dev/dri/card1,/dev/dri/renderD129 Flags=amd_gpu_env Cores=0-3"
                + "~Name=gpu Type=amd74a1 MultipleFiles=/dev/dri/card2,/dev/dri/renderD130 Flags=amd_gpu_env Cores=4-7",
        // XGMI within a hive, nothing between the hives; Cores= on no line once one GPU's node is unknown.
        "hives-2x4 | --gpu=0,1,4 | # Gres=gpu:mi300x_spx:3"
                + "~Name=gpu Type=mi300x_spx MultipleFiles=/dev/dri/card0,/dev/dri/renderD128 Flags=amd_gpu_env Cores=0-3"
                + " Links=-1,1,0"
                + "~Name=gpu Type=mi300x_spx MultipleFiles=/dev/dri/card8,/dev/dri/renderD136 Flags=amd_gpu_env Cores=0-3"
                + " Links=1,-1,0"
                + "~Name=gpu Type=mi300x_spx MultipleFiles=/dev/dri/card32,/dev/dri/renderD160 Flags=amd_gpu_env"
                + " Cores=4-7 Links=0,0,-1",
        "missing-node | --gpus=-1 | # Gres=gpu:amdgpu:2"
                + "~# Cores= left out, as Slurm takes them on every line or none: the host gives no NUMA node of 2"
                + " compute devices"
                + "~Name=gpu Type=amdgpu MultipleFiles=/dev/dri/card0,/dev/dri/renderD128 Flags=amd_gpu_env"
                + "~Name=gpu Type=amdgpu MultipleFiles=/dev/dri/card2,/dev/dri/renderD130 Flags=amd_gpu_env",
    })
    void selectionsAndReleases(String name, String args, String lines) throws Exception {
        host(name);
        String[] words = ("--gres " + args).split(" ");
        ProbeRun run = run(words);
        assertEquals(0, run.status(), run.err());
        assertEquals(lines.replace('~', '\n') + "\n", run.out(), run.err());
    }

    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource(delimiter = '|', value = {
        "none | --gres | queltrocm: no gres.conf: no compute device can be handed out",
        // A chosen device that cannot be handed out: no file that would pass for all of them.
        "missing-node | --gres --gpu=0,1 | queltrocm: no gres.conf: GPU 0000:23:00.0 (index 1) cannot be handed out:",
        "mixed-partitions | --gres --gpu=0000:99:00.0 | queltrocm: --gpu:",
    })
    void nothingToListIsSaidAndExitsOne(String name, String args, String said) throws Exception {
        host(name);
        ProbeRun run = run(args.split(" "));
        assertEquals(1, run.status(), run.err());
        assertEquals("", run.out());
        assertTrue(run.err().contains(said), run.err());
    }

    @Test
    void theFileIsWrittenLeftAloneAndRemoved(@TempDir Path dir) throws Exception {
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path file = dir.resolve("slurm/gres.conf");
        host("three-gpus");
        ProbeRun written = run("--gres", "--output=" + file);
        assertEquals(new ProbeRun(0, "", "queltrocm: " + file + " written: 3 GPUs\n"), written);
        assertEquals(run("--gres").out(), Files.readString(file));
        assertEquals("rw-r--r--", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
        assertEquals("queltrocm: " + file + " unchanged: 3 GPUs\n", run("--gres", "--output=" + file).err());
        host("none");
        ProbeRun removed = run("--gres", "--output=" + file);
        assertEquals(1, removed.status(), removed.err());
        assertTrue(removed.err().contains("queltrocm: removed " + file + ": no compute device can be handed out"),
                removed.err());
        assertFalse(Files.exists(file));
    }
}
