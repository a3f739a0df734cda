/**
 * The AMD GPUs of a Linux host, as {@code libqueltrocm} and the host's
 * sysfs and {@code /dev} show them: the natives, a diagnosis of the host,
 * its compute devices and their links, device rules and CDI files for
 * containers, and the probe's command line.
 */
module io.quelt.management.amd {
    exports io.quelt.management.amd;
}
