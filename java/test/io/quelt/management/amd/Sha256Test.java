package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.security.MessageDigest;
import java.util.HexFormat;
import java.util.Random;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The loader's SHA-256 against the JDK's, across the padding's edges and in pieces of every size. */
class Sha256Test {
    @ParameterizedTest(name = "{0} bytes in pieces of {1}")
    @CsvSource({"0, 1", "1, 1", "3, 3", "55, 7", "56, 56", "57, 1", "63, 64", "64, 64", "65, 13", "119, 119",
        "120, 60", "1000, 333", "1048577, 65536"})
    void digestsAsTheJdkDoes(int size, int piece) throws Exception {
        byte[] bytes = new byte[size];
        new Random(size).nextBytes(bytes);
        Sha256 mine = new Sha256();
        for (int at = 0; at < size; at += piece) {
            mine.update(bytes, at, Math.min(piece, size - at));
        }
        assertEquals(HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes)), mine.hex());
    }
}
