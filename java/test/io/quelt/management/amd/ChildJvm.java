package io.quelt.management.amd;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** A fresh JVM of the same JDK as this one, with {@code -Xcheck:jni}. */
final class ChildJvm {
    private ChildJvm() {}

    /**
     * How the child ended: its exit status, everything it printed (standard
     * output, then standard error), and its standard output alone, where
     * the JSON a test reads is never mixed with a warning.
     */
    record Result(int status, String output, String stdout) {}

    /** The jar with the library inside. */
    static String jar() {
        return System.getProperty("queltrocm.jar");
    }

    /** The jar without it. */
    static String thinJar() {
        return System.getProperty("queltrocm.thinjar");
    }

    /** The directory of the built libqueltrocm.so. */
    static String libraryDirectory() {
        return Path.of(System.getProperty(AMDManagementLibrary.LIBRARY_PATH_PROPERTY)).getParent().toString();
    }

    /** Runs the probe from {@code classPath} with {@code options}. */
    static Result probe(String classPath, String... options) throws IOException, InterruptedException {
        return run(Map.of(), List.of(options), classPath, "io.quelt.management.amd.Probe");
    }

    /**
     * Runs {@code mainClass} from {@code classPath} with {@code options} and
     * {@code environment} added to this JVM's. Native access is granted, as
     * an application on JDK 24 and later does to be quiet.
     */
    static Result run(Map<String, String> environment, List<String> options, String classPath, String mainClass,
            String... args) throws IOException, InterruptedException {
        return run(List.of(), environment, options, classPath, mainClass, args);
    }

    /** As {@link #run(Map, List, String, String, String...)}, the JVM started through {@code prefix}. */
    static Result run(List<String> prefix, Map<String, String> environment, List<String> options, String classPath,
            String mainClass, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(prefix);
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        // No perf data file in /tmp/hsperfdata_USER: a directory that every
        // JVM of every suite shares, and whose failure (a full /tmp) makes
        // the JVM print a warning into the child's output.
        command.add("-XX:-UsePerfData");
        command.add("--enable-native-access=ALL-UNNAMED");
        command.addAll(options);
        command.add("-cp");
        command.add(classPath);
        command.add(mainClass);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Process process = builder.start();
        CompletableFuture<String> stdout = read(process.getInputStream());
        CompletableFuture<String> stderr = read(process.getErrorStream());
        if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
            process.descendants().forEach(ProcessHandle::destroyForcibly);
            process.destroyForcibly().waitFor();
            String partial = stdout.getNow("") + stderr.getNow("");
            return new Result(TIMED_OUT, "timed out after " + TIMEOUT_SECONDS + " s: " + command + "\n" + partial,
                    "");
        }
        return new Result(process.exitValue(), stdout.join() + stderr.join(), stdout.join());
    }

    private static CompletableFuture<String> read(InputStream stream) {
        return CompletableFuture.supplyAsync(() -> {
            try (stream) {
                return new String(stream.readAllBytes(), StandardCharsets.UTF_8);
            } catch (IOException e) {
                return "cannot read the child's output: " + e;
            }
        });
    }

    /** How long a child may run; one that hangs fails its test rather than the whole run. */
    static final int TIMEOUT_SECONDS = 120;
    /** The status of a child that did not end in time. */
    static final int TIMED_OUT = -1;
}
