package io.quelt.management.amd.internal.model;

/**
 * A PCI address as sysfs writes it, {@code DDDD:BB:DD.F} in hex: the one
 * parser for the command line, the CDI names and the driver's entries.
 *
 * @param domain the domain, 0 to 0xffff
 * @param bus the bus, 0 to 0xff
 * @param device the device, 0 to 0x1f
 * @param function the function, 0 to 7
 */
public record PciAddress(int domain, int bus, int device, int function) {
    /**
     * {@code text} as a PCI address: {@code DDDD:BB:DD.F} in hex of either
     * case, or {@code BB:DD.F} for domain 0; null when it is none.
     */
    public static PciAddress parse(String text) {
        String full = text.length() == 7 ? "0000:" + text : text;
        if (full.length() != 12 || full.charAt(4) != ':' || full.charAt(7) != ':' || full.charAt(10) != '.') {
            return null;
        }
        int domain = hex(full, 0, 4);
        int bus = hex(full, 5, 7);
        int device = hex(full, 8, 10);
        int function = hex(full, 11, 12);
        if (domain < 0 || bus < 0 || device < 0 || device > 0x1f || function < 0 || function > 7) {
            return null;
        }
        return new PciAddress(domain, bus, device, function);
    }

    /** The ASCII hex digits of {@code text} from {@code from} to {@code to}, or -1. */
    private static int hex(String text, int from, int to) {
        int value = 0;
        for (int i = from; i < to; i++) {
            int digit = Character.digit(text.charAt(i), 16);
            if (digit < 0 || text.charAt(i) > 'f') {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    /** As sysfs writes it: {@code 0000:03:00.0}. */
    @Override
    public String toString() {
        // By hand: a Formatter starts regular expressions, which a fresh JVM pays for.
        return Text.hex(domain, 4) + ":" + Text.hex(bus, 2) + ":" + Text.hex(device, 2) + "." + Text.hex(function, 1);
    }
}
