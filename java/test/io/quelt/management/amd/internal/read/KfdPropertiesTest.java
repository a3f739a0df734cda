package io.quelt.management.amd.internal.read;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** A KFD properties file's lines, name to unsigned value: the first of each name, and only numbers. */
class KfdPropertiesTest {
    // "/" stands for a line feed, "~" for a tab, "^" for a carriage return, "`" for an em space.
    @ParameterizedTest(name = "[{index}] {0}")
    @CsvSource(delimiter = '|', nullValues = "none", value = {
        "simd_count 304/gpu_id 0                     | simd_count=304 gpu_id=0",
        "domain 1/domain 2                           | domain=1",
        "location_id   6400  /hive_id 7              | location_id=6400 hive_id=7",
        "weight 15~/flags 1^/                        | weight=15 flags=1",
        "local_mem_size 007                          | local_mem_size=7",
        "hive_id 123456789012345678                  | hive_id=123456789012345678",
        "hive_id 6503088056264248600                 | hive_id=6503088056264248600",
        "hive_id 18446744073709551615                | hive_id=-1",
        "hive_id 18446744073709551616/type 2         | type=2",
        "a +5/b -5/c 1x/d 0x10/e /f                  | none",
        "name_without_value/g 1                      | g=1",
        "h `12`                                      | h=12",
        "cpu_cores_count 96//                        | cpu_cores_count=96",
    })
    void eachNameIsItsFirstNumber(String text, String expected) {
        Map<String, Long> want = new LinkedHashMap<>();
        if (expected != null) {
            for (String pair : expected.split(" ")) {
                String[] parts = pair.split("=");
                want.put(parts[0], Long.parseUnsignedLong(parts[1].equals("-1") ? "18446744073709551615" : parts[1]));
            }
        }
        String properties = text.replace('/', '\n').replace('~', '\t').replace('^', '\r').replace('`', '\u2003');
        assertEquals(want, KfdReader.properties(properties), text);
    }
}
