package io.quelt.management.amd.internal.slurm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import io.quelt.management.amd.internal.model.Verdict;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What a health check asks of Slurm for its node, and the node's state as scontrol gives it. */
class SlurmNodeTest {
    private static final String OURS = "queltrocm: GPU 0000:05:00.0 is unhealthy: 1 uncorrectable error in umc.";

    @ParameterizedTest(name = "{0}, drained {1} for \"{2}\": {3}")
    @CsvSource(delimiter = '|', value = {
        "UNHEALTHY | false |                                         | DRAIN",
        // Drained by us already, for this reason or another of ours.
        "UNHEALTHY | true  | " + OURS + "                            | NONE",
        "UNHEALTHY | true  | queltrocm: GPU 0000:26:00.0 is unhealthy: 1 page failed to retire. | DRAIN",
        // An operator's drain is not ours to change, nor to resume.
        "UNHEALTHY | true  | bad cable                               | NONE",
        "HEALTHY   | true  | bad cable                               | NONE",
        "HEALTHY   | true  | queltrocmx: not ours                    | NONE",
        "HEALTHY   | true  | " + OURS + "                            | RESUME",
        "HEALTHY   | false | " + OURS + "                            | NONE",
        "HEALTHY   | false |                                         | NONE",
        // Health that cannot be told changes nothing, either way.
        "UNKNOWN   | true  | " + OURS + "                            | NONE",
        "UNKNOWN   | false |                                         | NONE",
    })
    void eachHealthAndStateHasItsStep(Verdict.State health, boolean drained, String reason, SlurmNode.Step want) {
        assertEquals(want, SlurmNode.step(health, OURS, new SlurmNode.State(drained, reason == null ? "" : reason)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "IDLE+DRAIN                 | true",
        "MIXED+DRAIN                | true",
        "ALLOCATED+DRAIN+COMPLETING | true",
        "DOWN+DRAIN+NOT_RESPONDING  | true",
        "IDLE                       | false",
        "DOWN+NOT_RESPONDING        | false",
        "IDLE+RESERVED              | false",
    })
    void aNodeIsDrainedByItsStateFlags(String state, boolean drained) {
        String record = "NodeName=n1 Arch=x86_64 CoresPerSocket=1\n   CPUAlloc=0 CPUTot=4\n   State=" + state
                + " ThreadsPerCore=1 TmpDisk=0 Weight=1\n   Reason=" + OURS + " [root@2027-01-03T17:55:00]\n";
        assertEquals(new SlurmNode.State(drained, OURS), SlurmNode.parse(record, "n1"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // Slurm's "[user@time]" goes; brackets of the reason's own stay.
        "Reason=bad cable [root@2027-01-03T17:55:00] | bad cable",
        "Reason=see [ticket 12]                      | see [ticket 12]",
        "Reason=[root@x] only                        | [root@x] only",
    })
    void theReasonIsSlurmsWithoutWhoSetIt(String line, String want) {
        assertEquals(want, SlurmNode.parse("NodeName=n1 Arch=x86_64\n   State=IDLE+DRAIN\n   " + line + "\n", "n1")
                .reason());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "NodeName=n12 Arch=x86_64\\n   State=IDLE",
        "Node n1 not found",
        "NodeName=n1 Arch=x86_64",
    })
    void anotherNodeOrNoStateIsNone(String record) {
        assertNull(SlurmNode.parse(record.replace("\\n", "\n"), "n1"));
    }

    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource(delimiter = '|', nullValues = "null", value = {
        "n1                 | n1",
        "gpu-node_07.rack2  | gpu-node_07.rack2",
        // What would make scontrol act on other nodes, or on none, is no name.
        "'n[1-9]'           | null",
        "'n1,n2'            | null",
        "'n1 State=RESUME'  | null",
        "''                 | null",
        "-n1                | null",
    })
    void slurmdsNodeNameIsTakenOnlyAsOneNodesName(String given, String want) {
        assertEquals(want, SlurmNode.nodeName(Map.of("SLURMD_NODENAME", given), new StringBuilder()));
    }
}
