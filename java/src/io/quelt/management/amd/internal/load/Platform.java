package io.quelt.management.amd.internal.load;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The platforms a jar can carry a copy of {@code libqueltrocm.so} for, by
 * the names of their directories under {@code META-INF/native/}, and this
 * host as the loader sees it. The build names the same platforms.
 */
public enum Platform {
    /** Linux with glibc on x86_64. */
    LINUX_X86_64("linux-x86_64"),
    /** Linux with glibc on aarch64 (arm64). */
    LINUX_AARCH64("linux-aarch64"),
    /** Anything else: another system or architecture, or a libc other than glibc. */
    OTHER(null);

    private final String id;

    Platform(String id) {
        this.id = id;
    }

    /** The name of its directory in the jar; null for {@link #OTHER}. */
    public String id() {
        return id;
    }

    /** Where its copy lies in the jar. */
    public String resource() {
        return "META-INF/native/" + id + "/libqueltrocm.so";
    }

    /** This host's platform: {@link #OTHER} unless the jar can carry a copy for it. */
    public static Platform current() {
        if (!linux() || musl()) {
            return OTHER;
        }
        String name = "linux-" + architecture();
        for (Platform platform : values()) {
            if (name.equals(platform.id)) {
                return platform;
            }
        }
        return OTHER;
    }

    /**
     * This host in words: {@code linux-x86_64 with glibc},
     * {@code linux-aarch64 with musl libc}, {@code freebsd-amd64}.
     */
    public static String describeHost() {
        if (!linux()) {
            return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replace(" ", "") + "-"
                    + architecture();
        }
        return "linux-" + architecture() + (musl() ? " with musl libc" : " with glibc");
    }

    /** The platforms whose copy the jar that holds this class really carries, in table order. */
    public static List<Platform> carried() {
        List<Platform> carried = new ArrayList<>();
        for (Platform platform : values()) {
            if (platform != OTHER && Platform.class.getResource("/" + platform.resource()) != null) {
                carried.add(platform);
            }
        }
        return carried;
    }

    /** {@link #carried()} by name, joined with ", ", or "none". */
    public static String carriedText() {
        List<String> names = new ArrayList<>();
        for (Platform platform : carried()) {
            names.add(platform.id);
        }
        return names.isEmpty() ? "none" : String.join(", ", names);
    }

    /** {@code os.arch} by the names the jar uses: {@code x86_64}, {@code aarch64}, or as it stands. */
    public static String architecture() {
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        return switch (arch) {
            case "amd64", "x86_64", "x86-64" -> "x86_64";
            case "aarch64", "arm64" -> "aarch64";
            default -> arch;
        };
    }

    private static boolean linux() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("linux");
    }

    /**
     * Whether this Linux runs musl libc (Alpine, say), whose dynamic loader
     * is {@code /lib/ld-musl-ARCH.so.1}: a glibc copy cannot load there.
     */
    private static boolean musl() {
        try {
            return Files.exists(Path.of("/lib/ld-musl-" + architecture() + ".so.1"));
        } catch (RuntimeException e) {
            return false;
        }
    }
}
