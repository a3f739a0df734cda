package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * queltrocm --spark: Spark's discovery line, each address the number the
 * ROCm runtime gives the device (its KFD node's rank among the GPUs'
 * nodes), not its index in the list.
 */
@Tag("host")
class SparkDiscoveryTest {
    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    /** Host, options, exit status, standard output, and what standard error says. */
    @ParameterizedTest(name = "{0} {1}")
    @CsvSource(delimiter = '|', value = {
        "mixed-partitions | --spark                              | 0 | {\"name\":\"gpu\",\"addresses\":[\"0\",\"1\","
                + "\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]} | ''",
        // The SPX GPU is KFD's first GPU node, whatever its index (8) in the list.
        "mixed-partitions | --spark --gpu=0000:26:00.0           | 0 | {\"name\":\"gpu\",\"addresses\":[\"0\"]} | ''",
        "mixed-partitions | --spark --gpu=8                      | 0 | {\"name\":\"gpu\",\"addresses\":[\"0\"]} | ''",
        "mixed-partitions | --spark --gpu=0000:05:00.0-p3,9      | 0 | {\"name\":\"gpu\",\"addresses\":[\"4\",\"9\"]} | ''",
        "mixed-partitions | --spark --choose=2 --from=0000:05:00.0 | 0 | {\"name\":\"gpu\",\"addresses\":[\"1\",\"2\"]}"
                + " | ''",
        // No KFD topology: the indices, and standard error says so.
        "three-gpus       | --spark                              | 0 | {\"name\":\"gpu\",\"addresses\":[\"0\",\"1\","
                + "\"2\"]} | the ROCm runtime numbers no device here",
        // No device: nothing on standard output, exit 1 and why, so that Spark fails the worker with it.
        "none             | --spark                              | 1 | '' | no GPU address for Spark",
        "missing-node     | --spark --gpu=1                      | 1 | '' | GPU 0000:23:00.0 (index 1) has no address for"
                + " Spark: its render node /dev/dri/renderD129 is missing",
    })
    void theAddressesAreTheRuntimes(String host, String options, int status, String out, String says)
            throws Exception {
        SimulatedHost.apply(Files.readString(Path.of(System.getProperty("queltrocm.hosts"), host + ".host")));
        ProbeRun run = ProbeRun.of(options.split(" "));
        assertEquals(status, run.status(), run.toString());
        assertEquals(out.isEmpty() ? "" : out + "\n", run.out(), run.toString());
        assertTrue(run.err().contains(says), run.toString());
    }
}
