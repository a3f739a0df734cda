package io.quelt.management.amd;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** A fresh JVM, like this one, running a class of the binding's jar. */
final class ChildJvm {
    private ChildJvm() {}

    /** How the child ended: its exit status and everything it printed. */
    record Result(int status, String output) {}

    /**
     * Runs {@code mainClass} with {@code -Xcheck:jni}, {@code options} before
     * it and {@code environment} added to this JVM's.
     */
    static Result run(Map<String, String> environment, List<String> options, String mainClass, String... args)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.addAll(options);
        command.add("-cp");
        command.add(System.getProperty("queltrocm.jar"));
        command.add(mainClass);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().putAll(environment);
        Process process = builder.start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Result(process.waitFor(), output);
    }
}
