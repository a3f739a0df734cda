package io.quelt.management.amd;

import java.util.Objects;
import java.util.Optional;

/**
 * A Linux device number: the major and minor number of a device node, each an
 * unsigned 32-bit value. Its text is the decimal major, {@code ":"} and the
 * decimal minor, with no blanks, signs or leading zeros: {@code "226:128"}.
 *
 * @param major the major number, 0 to 4294967295
 * @param minor the minor number, 0 to 4294967295
 */
public record DeviceNumber(long major, long minor) {
    private static final long MAX = 0xFFFF_FFFFL;
    /** How much of a bad input an error message quotes. */
    private static final int QUOTED = 100;

    /**
     * A device number of its two parts.
     *
     * @param major the major number, 0 to 4294967295
     * @param minor the minor number, 0 to 4294967295
     * @throws IllegalArgumentException if either number is outside 0 to 4294967295
     */
    public DeviceNumber {
        if (major < 0 || major > MAX || minor < 0 || minor > MAX) {
            throw new IllegalArgumentException("device numbers are unsigned 32-bit: " + major + ":" + minor);
        }
    }

    /**
     * Reads a device-number text such as {@code "226:128"}.
     *
     * @param text decimal major, {@code ":"}, decimal minor, with no blanks, signs or leading zeros
     * @return the device number
     * @throws IllegalArgumentException if {@code text} is not exactly that form
     * @throws NullPointerException if {@code text} is null
     */
    public static DeviceNumber parse(String text) {
        Objects.requireNonNull(text, "the device-number text is null");
        int colon = text.indexOf(':');
        if (colon < 0) {
            throw new IllegalArgumentException("not major:minor: " + quote(text));
        }
        return new DeviceNumber(number(text.substring(0, colon), text), number(text.substring(colon + 1), text));
    }

    /**
     * Reads the text of {@link AMDManagementLibrary#queryMandatoryDevices()}:
     * either empty (no readable {@code /dev/kfd}) or the device number of
     * {@code /dev/kfd} followed by one blank, such as {@code "240:0 "}.
     *
     * @param text the mandatory device list
     * @return the device number of {@code /dev/kfd}, or empty
     * @throws IllegalArgumentException if {@code text} is neither form
     * @throws NullPointerException if {@code text} is null
     */
    public static Optional<DeviceNumber> parseMandatoryList(String text) {
        Objects.requireNonNull(text, "the mandatory list text is null");
        if (text.isEmpty()) {
            return Optional.empty();
        }
        if (!text.endsWith(" ")) {
            throw new IllegalArgumentException("a mandatory entry ends with one blank: " + quote(text));
        }
        return Optional.of(parse(text.substring(0, text.length() - 1)));
    }

    /**
     * Writes {@code kfd} as {@link #parseMandatoryList} reads it.
     *
     * @param kfd the device number of {@code /dev/kfd}, or empty
     * @return {@code "major:minor "}, or the empty text
     */
    public static String toMandatoryList(Optional<DeviceNumber> kfd) {
        Objects.requireNonNull(kfd, "the device number of /dev/kfd is null; pass Optional.empty()");
        return kfd.map(number -> number + " ").orElse("");
    }

    /** The device-number text, {@code "major:minor"}. */
    @Override
    public String toString() {
        return major + ":" + minor;
    }

    private static long number(String digits, String whole) {
        boolean plain = !digits.isEmpty() && digits.length() <= 10
                && digits.chars().allMatch(c -> c >= '0' && c <= '9')
                && (digits.length() == 1 || digits.charAt(0) != '0');
        long value = plain ? Long.parseLong(digits) : -1;
        if (value < 0 || value > MAX) {
            throw new IllegalArgumentException("not a plain unsigned 32-bit decimal in " + quote(whole) + ": "
                    + quote(digits));
        }
        return value;
    }

    /**
     * {@code text} in quotes for an error message: at most its first 100
     * characters, then its length when it is longer.
     */
    static String quote(String text) {
        return text.length() <= QUOTED
                ? "\"" + text + "\""
                : "\"" + text.substring(0, QUOTED) + "\"... (" + text.length() + " characters)";
    }
}
