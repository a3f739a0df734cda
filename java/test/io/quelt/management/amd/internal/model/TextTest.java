package io.quelt.management.amd.internal.model;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Names as the text report shows them: nothing in one can forge or reorder a line. */
class TextTest {
    @ParameterizedTest(name = "{1}")
    @CsvSource(delimiter = '|', value = {
        // The right-to-left override and its kin, which a terminal obeys.
        "card\u202e0.0:30:0000 | card\\u202e0.0:30:0000",
        "a\u202ab\u202bc\u202cd\u202de | a\\u202ab\\u202bc\\u202cd\\u202de",
        "a\u2066b\u2067c\u2068d\u2069 | a\\u2066b\\u2067c\\u2068d\\u2069",
        "a\u200eb\u200fc\u061c | a\\u200eb\\u200fc\\u061c",
        "line\u2028break | line\\u2028break",
        "tab\tand\u0001. | tab\\tand\\u0001.",
        // Letters of other scripts stay as they are, and plain ASCII; a backslash is doubled, wherever it is.
        "caf\u00e9 \u0645\u0631\u062d\u0628\u0627 | caf\u00e9 \u0645\u0631\u062d\u0628\u0627",
        "/dev/dri/renderD128 \"x\" | /dev/dri/renderD128 \"x\"",
        "a\\b | a\\\\b",
        "\\ | \\\\",
        "del\u007f | del\\u007f"})
    void controlsAreEscapedAndLettersKept(String name, String shown) {
        assertEquals(shown, Text.escape(name));
    }

    @Test
    void jsonEscapesQuotesAndAllBeyondAscii() {
        assertEquals("say \\\"hi\\\" caf\\u00e9", Text.escape("say \"hi\" caf\u00e9", true));
        assertEquals("plain", Text.escape("plain", true));
    }
}
