package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.write.Json;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The project's own JSON, read back by a real parser. */
class JsonTest {
    @ParameterizedTest
    @ValueSource(strings = {
        "", "plain", "a\"quote", "back\\slash", "\\\"", "line\nfeed\r\ttab", "\u0000\u0001\u001f\u007f",
        "caf\u00e9", "\u2028\u2029", "\ud83d\ude80 rocket", "\ud800 lone surrogate", "</script>"})
    void stringsRoundTripExactly(String text) throws Exception {
        String json = Json.write(Json.object("text", text, "list", List.of(text, 1, -2L, true), "none", null));
        assertTrue(json.chars().allMatch(c -> c < 0x80), json);
        // Python prints the code units back in hex, so the comparison is exact.
        String read = JsonParser.python(json,
                "t = v['text']\nassert v['list'][0] == t and v['list'][1:] == [1, -2, True] and v['none'] is None\n"
                        + "print(t.encode('utf-16-be', 'surrogatepass').hex())");
        StringBuilder expected = new StringBuilder();
        for (char c : text.toCharArray()) {
            expected.append(String.format("%04x", (int) c));
        }
        assertEquals(expected + "\n", read);
    }

    @Test
    void emptyContainersAndNesting() throws Exception {
        String json = Json.write(Json.object("a", List.of(), "b", Json.object(), "c", List.of(List.of(Json.object(
                "d", 0)))));
        assertEquals("{'a': [], 'b': {}, 'c': [[{'d': 0}]]}\n", JsonParser.python(json, "print(v)"));
    }

    @Test
    void aSharedValueIsWrittenAsItWouldBeWherever() {
        Object node = Json.object("path", "/dev/dri/card0", "major", 226);
        Object shared = Json.shared(node);
        // Twice at one depth, then deeper, then at the first depth again.
        Object plain = Json.object("a", List.of(node, node), "b", List.of(List.of(node)), "c", List.of(node));
        Object sharing = Json.object("a", List.of(shared, shared), "b", List.of(List.of(shared)), "c",
                List.of(shared));
        assertEquals(Json.write(plain), Json.write(sharing));
    }
}
