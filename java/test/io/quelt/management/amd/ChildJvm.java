package io.quelt.management.amd;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Stream;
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
        return run(prefix, Path.of(System.getProperty("java.home")), environment, options, classPath, mainClass,
                args);
    }

    /**
     * As {@link #run(Map, List, String, String, String...)}, as uid and gid
     * 65534 with no groups, from the jar and JDK that {@code staged} holds.
     */
    static Result runAsNobody(Staged staged, Map<String, String> environment, List<String> options,
            String mainClass, String... args) throws IOException, InterruptedException {
        return run(NOBODY, staged.javaHome(), environment, options, staged.jar().toString(), mainClass, args);
    }

    /** As {@link #runAsNobody}, as uid and gid {@code uid}. */
    static Result runAs(long uid, Staged staged, Map<String, String> environment, List<String> options,
            String mainClass, String... args) throws IOException, InterruptedException {
        List<String> prefix = List.of("setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups");
        return run(prefix, staged.javaHome(), environment, options, staged.jar().toString(), mainClass, args);
    }

    /**
     * The command line of the probe in a JVM of its own, from the jar, for
     * a test that starts it itself (a watch, or one whose standard output
     * goes to a file).
     */
    static List<String> probeCommand(String... args) {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java")
                .toString(), "-XX:-UsePerfData", "--enable-native-access=ALL-UNNAMED", "-cp", jar(),
                "io.quelt.management.amd.Probe"));
        command.addAll(List.of(args));
        return command;
    }

    /** The prefix that runs a command as uid and gid 65534, with no groups. */
    static final List<String> NOBODY = List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups");

    private static Result run(List<String> prefix, Path javaHome, Map<String, String> environment,
            List<String> options, String classPath, String mainClass, String... args)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(prefix);
        command.add(javaHome.resolve("bin").resolve("java").toString());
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
        Result result = new Result(process.exitValue(), stdout.join() + stderr.join(), stdout.join());
        for (String launcherError : LAUNCHER_ERRORS) {
            if (stderr.join().contains(launcherError)) {
                // Its exit status (1) would pass for the program's own.
                throw new AssertionError("the child JVM did not start its program: " + command + "\n"
                        + result.output());
            }
        }
        return result;
    }

    /** What the java launcher says when it never reaches the main class. */
    private static final List<String> LAUNCHER_ERRORS = List.of("Could not find or load main class",
            "Error occurred during initialization of", "Could not create the Java Virtual Machine",
            "Unable to access jarfile", "Error: A JNI error has occurred");

    /**
     * The jar and, where another user could not reach it, the JDK, copied
     * where that user can read them: a fresh directory of the temporary
     * directory, world-readable, removed on {@link #close()}. A build tree
     * may lie in a directory only root can enter (root's home, a
     * {@code mktemp -d}).
     */
    static final class Staged implements AutoCloseable {
        private final Path directory;
        private final Path jar;
        private final Path javaHome;

        private Staged(Path directory, Path jar, Path javaHome) {
            this.directory = directory;
            this.jar = jar;
            this.javaHome = javaHome;
        }

        /** Stages {@link ChildJvm#jar()} and, when needed, this JVM's JDK. */
        static Staged forOthers() throws IOException {
            Path directory = Files.createTempDirectory(Path.of("/tmp"), "queltrocm-staged-");
            try {
                Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString("rwxr-xr-x"));
                Path jar = directory.resolve("queltrocm.jar");
                Files.copy(Path.of(ChildJvm.jar()), jar);
                Files.setPosixFilePermissions(jar, PosixFilePermissions.fromString("rw-r--r--"));
                Path home = Path.of(System.getProperty("java.home")).toRealPath();
                if (!othersCanReach(home)) {
                    Path copy = directory.resolve("jdk");
                    copyTree(home, copy);
                    home = copy;
                }
                return new Staged(directory, jar, home);
            } catch (IOException | RuntimeException e) {
                delete(directory);
                throw e;
            }
        }

        Path jar() {
            return jar;
        }

        Path javaHome() {
            return javaHome;
        }

        @Override
        public void close() throws IOException {
            delete(directory);
        }

        /** Whether others may search every directory down to {@code home} and run its java. */
        private static boolean othersCanReach(Path home) throws IOException {
            for (Path dir = home; dir != null; dir = dir.getParent()) {
                if (!Files.getPosixFilePermissions(dir).contains(PosixFilePermission.OTHERS_EXECUTE)) {
                    return false;
                }
            }
            return Files.getPosixFilePermissions(home.resolve("bin/java")).contains(PosixFilePermission.OTHERS_EXECUTE)
                    && Files.getPosixFilePermissions(home.resolve("lib/modules"))
                            .contains(PosixFilePermission.OTHERS_READ);
        }

        /** A copy of {@code from}, links as links, everything readable by others. */
        private static void copyTree(Path from, Path to) throws IOException {
            try (Stream<Path> paths = Files.walk(from)) {
                for (Path path : (Iterable<Path>) paths::iterator) {
                    Path target = to.resolve(from.relativize(path).toString());
                    Files.copy(path, target, LinkOption.NOFOLLOW_LINKS, StandardCopyOption.COPY_ATTRIBUTES);
                    if (!Files.isSymbolicLink(target)) {
                        Set<PosixFilePermission> mode = Files.getPosixFilePermissions(target);
                        mode.add(PosixFilePermission.OTHERS_READ);
                        if (Files.isDirectory(target) || mode.contains(PosixFilePermission.OWNER_EXECUTE)) {
                            mode.add(PosixFilePermission.OTHERS_EXECUTE);
                        }
                        Files.setPosixFilePermissions(target, mode);
                    }
                }
            }
        }

        private static void delete(Path directory) throws IOException {
            if (!Files.exists(directory, LinkOption.NOFOLLOW_LINKS)) {
                return;
            }
            try (Stream<Path> paths = Files.walk(directory)) {
                for (Path path : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                    Files.delete(path);
                }
            } catch (UncheckedIOException e) {
                throw e.getCause();
            }
        }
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
