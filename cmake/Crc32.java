import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.zip.CRC32;

/**
 * java cmake/Crc32.java FILE: writes FILE.crc32, the CRC-32 of FILE as eight
 * lower-case hex digits and a line feed, which the loader checks the copy
 * it extracted against.
 */
public final class Crc32 {
    private Crc32() {}

    public static void main(String[] args) throws IOException {
        CRC32 crc = new CRC32();
        try (InputStream in = Files.newInputStream(Path.of(args[0]))) {
            byte[] buffer = new byte[65536];
            for (int got; (got = in.read(buffer)) > 0; ) {
                crc.update(buffer, 0, got);
            }
        }
        Files.writeString(Path.of(args[0] + ".crc32"), String.format("%08x%n", crc.getValue()));
    }
}
