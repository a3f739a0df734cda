package io.quelt.management.amd.internal.read;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/** What this process's mounts say of cgroups. */
public final class Cgroups {
    private Cgroups() {}

    /**
     * Whether a cgroup v1 hierarchy with the devices controller is mounted
     * here, from {@code /proc/self/mountinfo}; true when that cannot be told,
     * so that no note misleads.
     */
    public static boolean devicesV1Mounted() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/mountinfo"))) {
                // ... - FSTYPE SOURCE SUPER_OPTIONS
                int dash = line.indexOf(" - ");
                String[] fields = dash < 0 ? new String[0] : line.substring(dash + 3).split(" ");
                if (fields.length >= 3 && fields[0].equals("cgroup")
                        && List.of(fields[2].split(",")).contains("devices")) {
                    return true;
                }
            }
            return false;
        } catch (IOException | RuntimeException e) {
            return true;
        }
    }
}
