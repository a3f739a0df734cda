package io.quelt.management.amd;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * Hands JSON text to a real parser, Python's, and gets back what it read:
 * {@code python3 -c PROGRAM} with the text on standard input.
 */
final class JsonParser {
    private JsonParser() {}

    /**
     * Runs {@code program}, which reads the parsed value as {@code v}, and
     * returns what it printed; an error when the text does not parse.
     */
    static String python(String json, String program) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(List.of("python3", "-c",
                "import json, sys\nv = json.loads(sys.stdin.buffer.read().decode('ascii'))\n" + program))
                .redirectErrorStream(true)
                .start();
        try (OutputStream in = process.getOutputStream()) {
            in.write(json.getBytes(StandardCharsets.UTF_8));
        }
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (process.waitFor() != 0) {
            throw new AssertionError("python3 could not read the JSON: " + output + "\n" + json);
        }
        return output;
    }
}
