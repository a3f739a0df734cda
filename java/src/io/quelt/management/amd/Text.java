package io.quelt.management.amd;

/** Small text helpers for the reports and the command line. */
final class Text {
    private Text() {}

    /**
     * {@code text} with its backslashes, control characters and
     * bidirectional controls escaped as JSON escapes them (a backslash
     * doubled, a line feed as {@code \n}, others as a backslash, {@code u}
     * and four hex digits), so that a name read from the host can never
     * start a line of its own, reorder one, or pass for other text in a
     * report. null stays null.
     */
    static String escape(String text) {
        return text == null ? null : escape(text, false);
    }

    /**
     * {@code text} escaped as {@link #escape(String)} does, or, for
     * {@code json}, as the inside of a JSON string in ASCII: quotes too, and
     * every character outside ASCII as a backslash, {@code u} and four hex
     * digits.
     */
    static String escape(String text, boolean json) {
        StringBuilder out = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            switch (c) {
                case '\\' -> out.append("\\\\");
                case '\n' -> out.append("\\n");
                case '\r' -> out.append("\\r");
                case '\t' -> out.append("\\t");
                case '\b' -> out.append("\\b");
                case '\f' -> out.append("\\f");
                case '"' -> out.append(json ? "\\\"" : "\"");
                default -> {
                    boolean escaped = json ? c < 0x20 || c >= 0x7f
                            : Character.isISOControl(c) || c == '\u2028' || c == '\u2029' || bidiControl(c);
                    if (escaped) {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        out.append(c);
                    }
                }
            }
        }
        return out.toString();
    }

    /**
     * Whether {@code c} changes the direction of the text around it (the
     * Unicode bidirectional controls and marks): raw, a name holding one
     * could reorder its line as a terminal shows it.
     */
    private static boolean bidiControl(char c) {
        return (c >= '\u202a' && c <= '\u202e') || (c >= '\u2066' && c <= '\u2069') || c == '\u200e'
                || c == '\u200f' || c == '\u061c';
    }

    /**
     * {@code text} as a decimal int: an optional minus sign and ASCII digits
     * only (no plus sign, blanks or other scripts' digits), within the range
     * of an int; otherwise, or when {@code text} is null, null.
     */
    static Integer asciiInteger(String text) {
        if (text == null) {
            return null;
        }
        String digits = text.startsWith("-") ? text.substring(1) : text;
        if (digits.isEmpty() || digits.length() > 10 || !digits.chars().allMatch(c -> c >= '0' && c <= '9')) {
            return null;
        }
        long value = Long.parseLong(text);
        return value < Integer.MIN_VALUE || value > Integer.MAX_VALUE ? null : (int) value;
    }
}
