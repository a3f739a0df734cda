package io.quelt.management.amd;

import java.io.IOException;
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

    /** How the child ended: its exit status and everything it printed. */
    record Result(int status, String output) {}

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
        command.add("--enable-native-access=ALL-UNNAMED");
        command.addAll(options);
        command.add("-cp");
        command.add(classPath);
        command.add(mainClass);
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().putAll(environment);
        Process process = builder.start();
        CompletableFuture<String> output = CompletableFuture.supplyAsync(() -> {
            try {
                return new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            } catch (IOException e) {
                return "cannot read the child's output: " + e;
            }
        });
        if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
            process.descendants().forEach(ProcessHandle::destroyForcibly);
            process.destroyForcibly().waitFor();
            return new Result(TIMED_OUT, "timed out after " + TIMEOUT_SECONDS + " s: " + command + "\n"
                    + output.getNow(""));
        }
        return new Result(process.exitValue(), output.join());
    }

    /** How long a child may run; one that hangs fails its test rather than the whole run. */
    static final int TIMEOUT_SECONDS = 120;
    /** The status of a child that did not end in time. */
    static final int TIMED_OUT = -1;
}
