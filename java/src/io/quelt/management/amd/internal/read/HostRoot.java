package io.quelt.management.amd.internal.read;

import java.nio.file.Path;

/**
 * Where a host's files are read from: {@code /} on the host itself, or the
 * top of a captured tree. Every reader takes one, and names what it read by
 * the host's own paths.
 *
 * @param top the directory that stands for {@code /}
 */
public record HostRoot(Path top) {
    /** This host. */
    public static final HostRoot SYSTEM = new HostRoot(Path.of("/"));

    /** Whether this is the host itself. */
    public boolean system() {
        return top.equals(SYSTEM.top);
    }

    /** Where the host's {@code absolute} path lies below the top. */
    public Path path(String absolute) {
        return system() ? Path.of(absolute) : top.resolve(absolute.substring(1));
    }

    /** {@code path}, below the top, as the host names it. */
    public String shown(Path path) {
        return system() ? path.toString() : "/" + top.relativize(path);
    }
}
