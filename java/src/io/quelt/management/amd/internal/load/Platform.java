package io.quelt.management.amd.internal.load;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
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
    /** Linux with musl libc on x86_64 (Alpine, say). */
    LINUX_X86_64_MUSL("linux-x86_64-musl"),
    /** Linux with musl libc on aarch64. */
    LINUX_AARCH64_MUSL("linux-aarch64-musl"),
    /** Anything else: another system or architecture. */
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

    /**
     * This host's platform: {@link #OTHER} unless the jar can carry a copy
     * for it. A musl JVM takes a musl copy alone, a glibc JVM a glibc one.
     */
    public static Platform current() {
        if (!linux()) {
            return OTHER;
        }
        String name = "linux-" + architecture() + (musl() ? "-musl" : "");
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
     * Whether this JVM runs on musl libc (Alpine, say), where a glibc copy
     * cannot load: the loader this process was started by is musl's. That
     * is the program interpreter of the JVM's own executable, or the
     * executable itself where the loader started it by name. A host may
     * have musl's loader installed beside glibc (Debian's musl package)
     * and still run a glibc JVM: the files a host happens to have decide
     * nothing.
     */
    private static boolean musl() {
        try {
            Path exe = Path.of("/proc/self/exe");
            String loader = interpreter(exe);
            String name = loader != null ? loader : exe.toRealPath().toString();
            return name.substring(name.lastIndexOf('/') + 1).startsWith("ld-musl-");
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }

    /** The most of an executable read for its interpreter: its headers lie in the first page. */
    private static final int HEADERS = 4096;

    /**
     * The program interpreter that the 64-bit ELF file {@code file} names
     * (its {@code PT_INTERP}), or null where it names none (a loader, a
     * static program) or its headers do not lie within its first page.
     */
    static String interpreter(Path file) throws IOException {
        byte[] head;
        try (InputStream in = new FileInputStream(file.toFile())) {
            head = in.readNBytes(HEADERS);
        }
        ByteBuffer elf = ByteBuffer.wrap(head);
        // \x7fELF, 64-bit (class 2), and its byte order.
        if (head.length < 64 || elf.getInt(0) != 0x7f454c46 || head[4] != 2) {
            return null;
        }
        elf.order(head[5] == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
        long table = elf.getLong(32);
        int size = Short.toUnsignedInt(elf.getShort(54));
        int count = Short.toUnsignedInt(elf.getShort(56));
        for (int i = 0; i < count; i++) {
            long at = table + (long) i * size;
            if (size < 56 || at + 56 > head.length) {
                return null;
            }
            if (elf.getInt((int) at) == 3) { // PT_INTERP
                long offset = elf.getLong((int) at + 8);
                long length = elf.getLong((int) at + 32);
                if (offset < 0 || length < 1 || offset + length > head.length) {
                    return null;
                }
                // A NUL-terminated path.
                return new String(head, (int) offset, (int) length - 1, StandardCharsets.ISO_8859_1);
            }
        }
        return null;
    }
}
