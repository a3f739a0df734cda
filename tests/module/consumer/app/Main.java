package app;

import io.quelt.management.amd.AMDManagementLibrary;
import io.quelt.management.amd.DeviceRules;
import io.quelt.management.amd.GpuSelection;
import io.quelt.management.amd.HostTopology;

/** A module of a user's that asks for the GPUs through the API alone. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        HostTopology topology = HostTopology.examine();
        System.out.println("natives: " + AMDManagementLibrary.getNumGPUs() + " GPUs");
        System.out.println("compute devices: " + topology.computeDevices().size());
        System.out.println(String.join("\n", DeviceRules.cgroupLines(DeviceRules.devices(topology,
                GpuSelection.all()))));
    }
}
