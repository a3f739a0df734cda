package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.model.Text;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Writes JSON, so that the jar keeps no dependency: maps (in their own
 * order), lists, strings, numbers, booleans and null. The text is ASCII
 * whatever the strings hold: quotes, backslashes and control characters are
 * escaped, and every other character outside ASCII is written as
 * {@code \\uXXXX}, so no output encoding can change it.
 */
public final class Json {
    private Json() {}

    /** An object of {@code keysAndValues}, key, value, key, value..., in that order. */
    public static Map<String, Object> object(Object... keysAndValues) {
        Map<String, Object> map = new LinkedHashMap<>();
        for (int i = 0; i < keysAndValues.length; i += 2) {
            map.put((String) keysAndValues[i], keysAndValues[i + 1]);
        }
        return map;
    }

    /**
     * An object of {@code keysAndValues}, key, value, key, value..., in that
     * order, that is only written: cheaper than a map where a report holds
     * thousands (the links of every device to every other).
     */
    public static Object fields(Object... keysAndValues) {
        return new Fields(keysAndValues);
    }

    private static final class Fields {
        private final Object[] keysAndValues;

        Fields(Object[] keysAndValues) {
            this.keysAndValues = keysAndValues;
        }
    }

    /**
     * {@code value}, which a document holds in several places at the same
     * depth (a node in each device of a CDI file that has it): written once
     * there, and copied as text to the others.
     */
    public static Object shared(Object value) {
        return new Shared(value);
    }

    private static final class Shared {
        private final Object value;
        /** The depth it was written at, and its text there. */
        private int depth = -1;
        private String text;

        Shared(Object value) {
            this.value = value;
        }

        void write(StringBuilder out, int at) {
            if (at != depth) {
                StringBuilder own = new StringBuilder(256);
                Json.write(own, value, at);
                text = own.toString();
                depth = at;
            }
            out.append(text);
        }
    }

    /** {@code value} as indented JSON text, without a final line feed. */
    public static String write(Object value) {
        StringBuilder out = new StringBuilder(4096);
        write(out, value, 0);
        return out.toString();
    }

    /** {@code text} as a JSON string. */
    public static String quote(String text) {
        StringBuilder out = new StringBuilder(text.length() + 2);
        string(out, text);
        return out.toString();
    }

    // A large report is mostly plain ASCII names: those go in as they are.
    private static void string(StringBuilder out, String text) {
        out.append('"');
        int i = 0;
        while (i < text.length()) {
            char c = text.charAt(i);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                break;
            }
            i++;
        }
        if (i == text.length()) {
            out.append(text);
        } else {
            out.append(Text.escape(text, true));
        }
        out.append('"');
    }

    private static void write(StringBuilder out, Object value, int depth) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof String text) {
            string(out, text);
        } else if (value instanceof Integer number) {
            out.append(number.intValue());
        } else if (value instanceof Long number) {
            out.append(number.longValue());
        } else if (value instanceof Boolean || value instanceof java.math.BigInteger) {
            out.append(value);
        } else if (value instanceof java.math.BigDecimal decimal) {
            out.append(decimal.toPlainString());
        } else if (value instanceof Fields fields) {
            fields(out, fields.keysAndValues, depth);
        } else if (value instanceof Shared shared) {
            shared.write(out, depth);
        } else if (value instanceof Map<?, ?> map) {
            container(out, map.entrySet().iterator(), depth, '{', '}');
        } else if (value instanceof List<?> list) {
            container(out, list.iterator(), depth, '[', ']');
        } else {
            throw new IllegalArgumentException("no JSON form for " + value.getClass());
        }
    }

    private static void container(StringBuilder out, Iterator<?> items, int depth, char open, char close) {
        out.append(open);
        if (!items.hasNext()) {
            out.append(close);
            return;
        }
        while (items.hasNext()) {
            indent(out, depth + 1);
            Object item = items.next();
            if (item instanceof Map.Entry<?, ?> entry) {
                string(out, String.valueOf(entry.getKey()));
                out.append(": ");
                write(out, entry.getValue(), depth + 1);
            } else {
                write(out, item, depth + 1);
            }
            if (items.hasNext()) {
                out.append(',');
            }
        }
        indent(out, depth);
        out.append(close);
    }

    private static void fields(StringBuilder out, Object[] keysAndValues, int depth) {
        out.append('{');
        if (keysAndValues.length == 0) {
            out.append('}');
            return;
        }
        for (int i = 0; i < keysAndValues.length; i += 2) {
            indent(out, depth + 1);
            string(out, (String) keysAndValues[i]);
            out.append(": ");
            write(out, keysAndValues[i + 1], depth + 1);
            if (i + 2 < keysAndValues.length) {
                out.append(',');
            }
        }
        indent(out, depth);
        out.append('}');
    }

    // A line feed and the indent of each depth a report reaches, made once.
    private static final String[] INDENTS = new String[16];

    static {
        StringBuilder indent = new StringBuilder("\n");
        for (int depth = 0; depth < INDENTS.length; depth++) {
            INDENTS[depth] = indent.toString();
            indent.append("  ");
        }
    }

    private static void indent(StringBuilder out, int depth) {
        if (depth < INDENTS.length) {
            out.append(INDENTS[depth]);
            return;
        }
        out.append(INDENTS[INDENTS.length - 1]);
        for (int i = INDENTS.length - 1; i < depth; i++) {
            out.append("  ");
        }
    }
}
