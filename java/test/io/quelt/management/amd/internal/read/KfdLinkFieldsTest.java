package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.util.Arrays;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** A link's node_to, type and weight as a KFD properties file gives them; none where one is missing or no number. */
class KfdLinkFieldsTest {
    // "/" stands for a line feed, "~" for a tab.
    @ParameterizedTest(name = "[{index}] {0}")
    @CsvSource(delimiter = '|', nullValues = "none", value = {
        "type 11/version_major 0/node_from 2/node_to 5/weight 15/flags 1 | 5 11 15",
        "node_to 5/type 11/weight 15/node_to 9/weight 20                 | 5 11 15",
        "node_to   7  /type 2/weight 20                                  | 7 2 20",
        "node_to 1234567890123456789/type 11/weight 15                   | 1234567890123456789 11 15",
        "type 11/node_to 5                                               | none",
        "node_to 5/type 1x/weight 15                                     | none",
        "node_to -5/type 11/weight 15                                    | none",
        "node_to~5/type 11/weight 15                                     | none",
        "node_to_x 5/node 4/type 11/weight 15                            | none",
        "node_to 99999999999999999999/type 11/weight 15                  | none",
        "node_to /type 11/weight 15                                      | none",
    })
    void eachFieldIsTheFirstOfItsNameAndANumber(String properties, String expected) {
        long[] want = expected == null ? null : Arrays.stream(expected.split(" ")).mapToLong(Long::parseLong).toArray();
        assertArrayEquals(want, KfdReader.linkFields(properties.replace('/', '\n').replace('~', '\t')), properties);
    }
}
