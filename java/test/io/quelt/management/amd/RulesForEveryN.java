package io.quelt.management.amd;

/**
 * Examines this host once and prints, for n from -1 to the argument, the
 * number of GPUs listed among the first n and the cgroup lines of the rules
 * for them, after a line of each GPU's PCI address and listed mark:
 * {@code RulesForEveryN MAX}. A child JVM of the diagnosis tests runs it.
 */
final class RulesForEveryN {
    private RulesForEveryN() {}

    public static void main(String[] args) {
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        StringBuilder marks = new StringBuilder();
        for (HostDiagnosis.Gpu gpu : diagnosis.gpus()) {
            marks.append(marks.length() == 0 ? "" : " ").append(gpu.pci()).append(gpu.listed() ? '+' : '-');
        }
        System.out.println(marks);
        for (int n = -1; n <= Integer.parseInt(args[0]); n++) {
            System.out.println(n + " " + diagnosis.listedAmongFirst(n).size() + " "
                    + DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, n)));
        }
    }
}
