package io.quelt.management.amd.internal.model;

/** Small text helpers: escaping what the host names, and reading ASCII numbers. */
public final class Text {
    /** How much of a bad input an error message quotes. */
    private static final int QUOTED = 100;

    private Text() {}

    /**
     * {@code text} with its backslashes, control characters and
     * bidirectional controls escaped as JSON escapes them (a backslash
     * doubled, a line feed as {@code \n}, others as a backslash, {@code u}
     * and four hex digits), so that a name read from the host can never
     * start a line of its own, reorder one, or pass for other text in a
     * report. null stays null.
     */
    public static String escape(String text) {
        return text == null ? null : escape(text, false);
    }

    /**
     * {@code text} escaped as {@link #escape(String)} does, or, for
     * {@code json}, as the inside of a JSON string in ASCII: quotes too, and
     * every character outside ASCII as a backslash, {@code u} and four hex
     * digits.
     */
    public static String escape(String text, boolean json) {
        // Mostly plain ASCII, which stays as it is: no copy, char by char, of each.
        int plain = 0;
        while (plain < text.length()) {
            char c = text.charAt(plain);
            if (c < 0x20 || c >= 0x7f || c == '\\' || (json && c == '"')) {
                break;
            }
            plain++;
        }
        if (plain == text.length()) {
            return text;
        }
        StringBuilder out = new StringBuilder(text.length() + 8).append(text, 0, plain);
        for (int i = plain; i < text.length(); i++) {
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
                        out.append("\\u").append(hex(c, 4));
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
    public static Integer asciiInteger(String text) {
        if (text == null) {
            return null;
        }
        String digits = text.startsWith("-") ? text.substring(1) : text;
        if (digits.isEmpty() || digits.length() > 10 || !digits(digits)) {
            return null;
        }
        long value = Long.parseLong(text);
        return value < Integer.MIN_VALUE || value > Integer.MAX_VALUE ? null : (int) value;
    }

    /** {@code value} in lower-case hex, at least {@code digits} digits. */
    public static String hex(int value, int digits) {
        String hex = Integer.toHexString(value);
        return hex.length() >= digits ? hex : "0".repeat(digits - hex.length()) + hex;
    }

    /** {@code text} padded with blanks to {@code width}, on the left ({@code right}) or the right. */
    public static String pad(String text, int width, boolean right) {
        String blanks = text.length() >= width ? "" : " ".repeat(width - text.length());
        return right ? blanks + text : text + blanks;
    }

    /** Whether {@code text} is ASCII decimal digits alone (none is none). */
    public static boolean digits(String text) {
        for (int i = 0; i < text.length(); i++) {
            if (text.charAt(i) < '0' || text.charAt(i) > '9') {
                return false;
            }
        }
        return true;
    }

    /**
     * {@code text} in quotes for an error message: at most its first 100
     * characters, then its length when it is longer.
     */
    public static String quote(String text) {
        return text.length() <= QUOTED
                ? "\"" + text + "\""
                : "\"" + text.substring(0, QUOTED) + "\"... (" + text.length() + " characters)";
    }

    /** {@code text} escaped, then quoted: how a message names what it was given. */
    public static String quoteEscaped(String text) {
        return quote(escape(text));
    }

    /**
     * ASCII decimal digits as an unsigned 64-bit value, or null: no sign, no
     * blanks, at most 20 digits and within 2^64 - 1.
     */
    public static Long asciiUnsigned(String digits) {
        if (digits == null || digits.isEmpty() || digits.length() > 20) {
            return null;
        }
        for (int i = 0; i < digits.length(); i++) {
            if (digits.charAt(i) < '0' || digits.charAt(i) > '9') {
                return null;
            }
        }
        try {
            return Long.parseUnsignedLong(digits);
        } catch (NumberFormatException e) {
            return null;
        }
    }

    /**
     * {@code id} as an index, or -1 when it is none: ASCII digits only, no
     * sign, no leading zero (so an ID has one meaning however many digits it
     * has).
     */
    public static int index(String id) {
        if (id.length() > 1 && id.startsWith("0")) {
            return -1;
        }
        Integer value = id.startsWith("-") ? null : asciiInteger(id);
        return value == null ? -1 : value;
    }
}
