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

    /** {@code value} as indented JSON text, without a final line feed. */
    public static String write(Object value) {
        StringBuilder out = new StringBuilder();
        write(out, value, "");
        return out.toString();
    }

    /** {@code text} as a JSON string. */
    public static String quote(String text) {
        return '"' + Text.escape(text, true) + '"';
    }

    private static void write(StringBuilder out, Object value, String indent) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof String text) {
            out.append(quote(text));
        } else if (value instanceof Boolean || value instanceof Integer || value instanceof Long
                || value instanceof java.math.BigInteger) {
            out.append(value);
        } else if (value instanceof Map<?, ?> map) {
            container(out, map.entrySet().iterator(), indent, '{', '}');
        } else if (value instanceof List<?> list) {
            container(out, list.iterator(), indent, '[', ']');
        } else {
            throw new IllegalArgumentException("no JSON form for " + value.getClass());
        }
    }

    private static void container(StringBuilder out, Iterator<?> items, String indent, char open, char close) {
        out.append(open);
        if (!items.hasNext()) {
            out.append(close);
            return;
        }
        String inner = indent + "  ";
        while (items.hasNext()) {
            out.append('\n').append(inner);
            Object item = items.next();
            if (item instanceof Map.Entry<?, ?> entry) {
                out.append(quote(String.valueOf(entry.getKey()))).append(": ");
                write(out, entry.getValue(), inner);
            } else {
                write(out, item, inner);
            }
            if (items.hasNext()) {
                out.append(',');
            }
        }
        out.append('\n').append(indent).append(close);
    }
}
