package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.files.Mount;
import java.util.List;

/** What this process's mounts say of cgroups. */
public final class Cgroups {
    private Cgroups() {}

    /**
     * Whether a cgroup v1 hierarchy with the devices controller is mounted
     * here; true when that cannot be told, so that no note misleads.
     */
    public static boolean devicesV1Mounted() {
        List<Mount> mounts = Mount.all();
        if (mounts == null) {
            return true;
        }
        for (Mount mount : mounts) {
            if (mount.type().equals("cgroup") && mount.superOptions().contains("devices")) {
                return true;
            }
        }
        return false;
    }
}
