package io.quelt.management.amd;

import java.util.List;

/**
 * Prints what {@code libqueltrocm} reports on this host:
 * {@code java -jar queltrocm.jar}.
 */
public final class Probe {
    private Probe() {}

    /**
     * Prints the report.
     *
     * @param args {@code --version} prints the version alone
     */
    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals("--version")) {
            System.out.println("queltrocm " + BuildInfo.VERSION);
            return;
        }
        System.out.println("/dev/kfd: " + (AMDManagementLibrary.initialize() ? "present" : "absent"));
        try {
            System.out.println("GPUs: " + AMDManagementLibrary.getNumGPUs());
        } catch (IllegalStateException e) {
            System.out.println("GPUs: none bound to amdgpu (" + e.getMessage().strip() + ")");
        }

        String mandatory = AMDManagementLibrary.queryMandatoryDevices();
        System.out.println("mandatory devices: \"" + mandatory + "\"");
        DeviceNumber.parseMandatoryList(mandatory)
                .ifPresent(kfd -> System.out.println("  /dev/kfd " + kfd));

        String available;
        try {
            available = AMDManagementLibrary.queryAvailableDevices(-1);
        } catch (IllegalStateException e) {
            System.out.println("available devices: none (" + e.getMessage().strip() + ")");
            return;
        }
        System.out.println("available devices: \"" + available + "\"");
        List<GpuDevices> gpus = GpuDevices.parseAvailableList(available);
        for (GpuDevices gpu : gpus) {
            System.out.println("  card " + gpu.card() + ", render " + gpu.render());
        }
    }
}
