package example;

import io.quelt.management.amd.AMDManagementLibrary;
import io.quelt.management.amd.GpuDevices;

/** A user's program: depends on io.quelt:queltrocm and nothing else. */
public final class App {
    private App() {}

    public static void main(String[] args) {
        System.out.println("kfd " + AMDManagementLibrary.initialize() + " " + AMDManagementLibrary.queryMandatoryDevices());
        System.out.println("gpus " + AMDManagementLibrary.getNumGPUs());
        for (GpuDevices gpu : GpuDevices.parseAvailableList(AMDManagementLibrary.queryAvailableDevices(-1))) {
            System.out.println("gpu " + gpu);
        }
    }
}
