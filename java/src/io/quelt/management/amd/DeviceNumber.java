package io.quelt.management.amd;

import io.quelt.management.amd.internal.model.DevNumber;
import io.quelt.management.amd.internal.model.NativeLists;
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
    /**
     * A device number of its two parts.
     *
     * @param major the major number, 0 to 4294967295
     * @param minor the minor number, 0 to 4294967295
     * @throws IllegalArgumentException if either number is outside 0 to 4294967295
     */
    public DeviceNumber {
        DevNumber.check(major, minor);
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
        return of(DevNumber.parse(Objects.requireNonNull(text, "the device-number text is null")));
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
        return NativeLists.parseMandatory(text).map(DeviceNumber::of);
    }

    /**
     * Writes {@code kfd} as {@link #parseMandatoryList} reads it.
     *
     * @param kfd the device number of {@code /dev/kfd}, or empty
     * @return {@code "major:minor "}, or the empty text
     */
    public static String toMandatoryList(Optional<DeviceNumber> kfd) {
        Objects.requireNonNull(kfd, "the device number of /dev/kfd is null; pass Optional.empty()");
        return NativeLists.mandatory(kfd.map(DeviceNumber::internal));
    }

    /** The device-number text, {@code "major:minor"}. */
    @Override
    public String toString() {
        return internal().toString();
    }

    static DeviceNumber of(DevNumber number) {
        return new DeviceNumber(number.major(), number.minor());
    }

    DevNumber internal() {
        return new DevNumber(major, minor);
    }
}
