package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.model.Text;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * How a file on disk differs from the one that would be written now, by
 * device: the names a CDI file defines, or the device files of gres.conf's
 * lines, added, removed or changed, and whether anything else differs. A
 * file written by this tool is taken apart as it writes it; another is
 * said to differ as a whole.
 */
public final class Drift {
    /** The name line of a CDI device as this tool writes one, in the devices' list. */
    private static final Pattern CDI_NAME = Pattern.compile("      \"name\": \"([^\"]*)\",");
    /** A gres.conf line, by its device files. */
    private static final Pattern GRES_FILES = Pattern.compile("(?:^| )(?:Multiple)?Files?=([^ ]+)");
    /** The most names a line gives. */
    private static final int MOST_NAMED = 8;

    private Drift() {}

    /** What differs, a line each ("added: 0, 0000:05:00.0-p0"); none when the two are the same. */
    public static List<String> of(boolean cdi, String now, String onDisk) {
        if (now.equals(onDisk)) {
            return List.of();
        }
        Map<String, String> was = cdi ? cdiDevices(onDisk) : gresLines(onDisk);
        Map<String, String> is = cdi ? cdiDevices(now) : gresLines(now);
        List<String> lines = new ArrayList<>();
        if (was.isEmpty() && !is.isEmpty()) {
            lines.add("it names no device as this tool writes them: it is not a file of this tool's, or not whole");
            return lines;
        }
        List<String> added = new ArrayList<>();
        List<String> removed = new ArrayList<>();
        List<String> changed = new ArrayList<>();
        for (Map.Entry<String, String> entry : is.entrySet()) {
            String before = was.get(entry.getKey());
            if (before == null) {
                added.add(entry.getKey());
            } else if (!before.equals(entry.getValue())) {
                changed.add(entry.getKey());
            }
        }
        for (String name : was.keySet()) {
            if (!is.containsKey(name)) {
                removed.add(name);
            }
        }
        named(lines, "added", added);
        named(lines, "removed", removed);
        named(lines, "changed", changed);
        if (!rest(cdi, now).equals(rest(cdi, onDisk))) {
            lines.add(cdi ? "and what all its devices share (/dev/kfd, the kind, the version) differs"
                    : "and its comments (the node's Gres=) differ");
        }
        return lines;
    }

    private static void named(List<String> lines, String how, List<String> names) {
        if (names.isEmpty()) {
            return;
        }
        List<String> shown = new ArrayList<>();
        for (String name : names.subList(0, Math.min(names.size(), MOST_NAMED))) {
            shown.add(Text.escape(name));
        }
        lines.add(how + ": " + String.join(", ", shown)
                + (names.size() > MOST_NAMED ? " and " + (names.size() - MOST_NAMED) + " more" : ""));
    }

    /** Each device's block by its name, its list's comma aside. */
    private static Map<String, String> cdiDevices(String text) {
        Map<String, String> devices = new LinkedHashMap<>();
        split(text, devices, null);
        return devices;
    }

    /**
     * {@code text} taken apart: each device's block (from "    {" with a
     * name line after it to "    }") into {@code devices}, the other lines
     * into {@code rest}.
     */
    private static void split(String text, Map<String, String> devices, StringBuilder rest) {
        String[] lines = text.split("\n", -1);
        for (int i = 0; i < lines.length; i++) {
            Matcher name = i + 1 < lines.length ? CDI_NAME.matcher(lines[i + 1]) : null;
            if (lines[i].equals("    {") && name.matches()) {
                StringBuilder block = new StringBuilder();
                int j = i;
                while (j < lines.length && !lines[j].equals("    }") && !lines[j].equals("    },")) {
                    block.append(lines[j++]).append('\n');
                }
                if (j < lines.length) {
                    devices.put(name.group(1), block.append("    }").toString());
                    i = j;
                    continue;
                }
            }
            if (rest != null) {
                rest.append(lines[i]).append('\n');
            }
        }
    }

    /** Each device line by its device files. */
    private static Map<String, String> gresLines(String text) {
        Map<String, String> lines = new LinkedHashMap<>();
        for (String line : text.split("\n")) {
            Matcher m = GRES_FILES.matcher(line);
            if (!line.startsWith("#") && m.find()) {
                // Named by its render node, where the line has one beside the card node.
                String files = m.group(1);
                String render = null;
                for (String path : files.split(",")) {
                    render = path.contains("/renderD") ? path : render;
                }
                lines.put(render != null ? render : files, line);
            }
        }
        return lines;
    }

    /** What is not a device: the CDI file without its devices' blocks, or gres.conf's comments. */
    private static String rest(boolean cdi, String text) {
        if (cdi) {
            StringBuilder rest = new StringBuilder();
            split(text, new LinkedHashMap<>(), rest);
            return rest.toString();
        }
        StringBuilder comments = new StringBuilder();
        for (String line : text.split("\n")) {
            if (line.startsWith("#")) {
                comments.append(line).append('\n');
            }
        }
        return comments.toString();
    }
}
