package io.quelt.management.amd.internal.load;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

/**
 * The mount a real path lies on, from {@code /proc/self/mountinfo}.
 *
 * @param point its mount point
 * @param type its file system type ({@code tmpfs}, {@code fuse.sshfs})
 * @param options its mount options
 */
public record Mount(String point, String type, List<String> options) {
    /** The mount {@code path} lies on, or null when that cannot be told. */
    public static Mount of(Path path) {
        try {
            Path real = path.toRealPath();
            byte[] bytes;
            try (InputStream in = new FileInputStream("/proc/self/mountinfo")) {
                bytes = in.readAllBytes();
            }
            String where = real.toString();
            Mount best = null;
            String text = new String(bytes, StandardCharsets.UTF_8);
            // Lines by hand: a fresh JVM pays for a reader, a regular
            // expression or a Path made of each mount point.
            for (int start = 0, end; start < text.length(); start = end + 1) {
                end = text.indexOf('\n', start);
                end = end < 0 ? text.length() : end;
                // ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS
                int point = start;
                for (int field = 0; field < 4 && point >= 0; field++) {
                    point = text.indexOf(' ', point) + 1;
                }
                int options = point <= 0 ? -1 : text.indexOf(' ', point);
                int dash = options < 0 ? -1 : text.indexOf(" - ", options);
                if (dash < 0 || dash > end) {
                    continue;
                }
                String mountPoint = unescape(text.substring(point, options));
                boolean below = where.equals(mountPoint) || mountPoint.equals("/")
                        || where.startsWith(mountPoint + "/");
                // A later line with the same mount point is a mount on top.
                if (below && (best == null || mountPoint.length() >= best.point().length())) {
                    int optionsEnd = text.indexOf(' ', options + 1);
                    int typeEnd = text.indexOf(' ', dash + 3);
                    String type = text.substring(dash + 3, typeEnd < 0 || typeEnd > end ? end : typeEnd);
                    String flags = text.substring(options + 1, optionsEnd < 0 ? end : optionsEnd);
                    best = new Mount(mountPoint, type, Arrays.asList(flags.split(",")));
                }
            }
            return best;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    public boolean noexec() {
        return options.contains("noexec");
    }

    /** Whether a program of whoever mounted it decides what each read returns: FUSE. */
    public boolean decidedByItsOwner() {
        return type.equals("fuse") || type.equals("fuseblk") || type.startsWith("fuse.");
    }

    /** A mountinfo field with its octal escapes ({@code \040} for a blank) undone. */
    private static String unescape(String field) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                text.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                text.append(c);
            }
        }
        return text.toString();
    }
}
