package io.quelt.management.amd;

/**
 * Prints what {@code libqueltrocm} reports on this host:
 * {@code java -jar queltrocm.jar}.
 */
public final class Probe {
    private Probe() {}

    public static void main(String[] args) {
        System.out.println("/dev/kfd: " + (AMDManagementLibrary.initialize() ? "present" : "absent"));
        try {
            System.out.println("GPUs: " + AMDManagementLibrary.getNumGPUs());
        } catch (IllegalStateException e) {
            System.out.println("GPUs: none found (" + e.getMessage().strip() + ")");
        }
        String mandatory = AMDManagementLibrary.queryMandatoryDevices();
        System.out.println("mandatory devices: \"" + mandatory + "\"");
        try {
            String available = AMDManagementLibrary.queryAvailableDevices(-1);
            System.out.println("available devices: \"" + available + "\"");
        } catch (IllegalStateException e) {
            System.out.println("available devices: none (" + e.getMessage().strip() + ")");
        }
    }
}
