package io.quelt.management.amd.internal.files;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * One mount of this process, as {@code /proc/self/mountinfo} gives it: the
 * one reader of that file.
 *
 * @param point its mount point
 * @param type its file system type ({@code tmpfs}, {@code fuse.sshfs}, {@code cgroup})
 * @param options its mount options
 * @param superOptions its file system's own options (a cgroup v1 hierarchy's controllers)
 */
public record Mount(String point, String type, List<String> options, List<String> superOptions) {
    /** The most of mountinfo that is read: past it, the mounts are not told. */
    static final int MOST_BYTES = 1 << 20;

    /** This process's mounts, in the file's order (later ones on top); null when they cannot be read whole. */
    public static List<Mount> all() {
        try {
            byte[] bytes;
            try (InputStream in = new FileInputStream("/proc/self/mountinfo")) {
                bytes = in.readNBytes(MOST_BYTES + 1);
            }
            if (bytes.length > MOST_BYTES) {
                return null;
            }
            String text = new String(bytes, StandardCharsets.UTF_8);
            List<Mount> mounts = new ArrayList<>();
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
                int optionsEnd = text.indexOf(' ', options + 1);
                int typeEnd = text.indexOf(' ', dash + 3);
                typeEnd = typeEnd < 0 || typeEnd > end ? end : typeEnd;
                int sourceEnd = typeEnd < end ? text.indexOf(' ', typeEnd + 1) : -1;
                String flags = text.substring(options + 1, optionsEnd < 0 || optionsEnd > end ? end : optionsEnd);
                String superFlags = sourceEnd < 0 || sourceEnd > end ? "" : text.substring(sourceEnd + 1, end);
                mounts.add(new Mount(unescape(text.substring(point, options)), text.substring(dash + 3, typeEnd),
                        Arrays.asList(flags.split(",")), Arrays.asList(superFlags.split(","))));
            }
            return mounts;
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** The mount {@code path} lies on, or null when that cannot be told. */
    public static Mount of(Path path) {
        try {
            String where = path.toRealPath().toString();
            List<Mount> mounts = all();
            if (mounts == null) {
                return null;
            }
            Mount best = null;
            for (Mount mount : mounts) {
                String point = mount.point();
                boolean below = where.equals(point) || point.equals("/") || where.startsWith(point + "/");
                // A later line with the same mount point is a mount on top.
                if (below && (best == null || point.length() >= best.point().length())) {
                    best = mount;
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
