package io.quelt.management.amd.internal.model;

/**
 * A Linux device number, major and minor, each unsigned 32-bit; its text is
 * {@code MAJOR:MINOR} in plain decimal. The one parser and writer of that
 * text.
 *
 * @param major the major number
 * @param minor the minor number
 */
public record DevNumber(long major, long minor) {
    /** The largest major or minor. */
    private static final long MAX = 0xFFFF_FFFFL;
    /** The kernel's DRM character devices (card and render nodes) have this major. */
    public static final long DRM_MAJOR = 226;

    /**
     * A device number of its two parts.
     *
     * @throws IllegalArgumentException if either is outside 0 to 4294967295
     */
    public DevNumber {
        check(major, minor);
    }

    /**
     * Checks a major and minor.
     *
     * @throws IllegalArgumentException if either is outside 0 to 4294967295
     */
    public static void check(long major, long minor) {
        if (major < 0 || major > MAX || minor < 0 || minor > MAX) {
            throw new IllegalArgumentException("device numbers are unsigned 32-bit: " + major + ":" + minor);
        }
    }

    /**
     * {@code text} as {@code MAJOR:MINOR}, each plain decimal: no blanks,
     * signs or leading zeros.
     *
     * @throws IllegalArgumentException if it is not exactly that
     */
    public static DevNumber parse(String text) {
        int colon = text.indexOf(':');
        if (colon < 0) {
            throw new IllegalArgumentException("not major:minor: " + Text.quote(text));
        }
        return new DevNumber(number(text.substring(0, colon), text), number(text.substring(colon + 1), text));
    }

    /** {@code MAJOR:MINOR} as a sysfs {@code dev} file writes it, or null when it is none. */
    public static DevNumber ofSysfs(String text) {
        int colon = text.indexOf(':');
        Integer major = colon < 0 ? null : Text.asciiInteger(text.substring(0, colon));
        Integer minor = colon < 0 ? null : Text.asciiInteger(text.substring(colon + 1));
        return major == null || minor == null || major < 0 || minor < 0 ? null : new DevNumber(major, minor);
    }

    /** The number of a node's {@code st_rdev}, split as glibc's major() and minor() split it. */
    public static DevNumber ofRdev(long rdev) {
        long major = ((rdev >>> 8) & 0xfffL) | ((rdev >>> 32) & 0xfffff000L);
        long minor = (rdev & 0xffL) | ((rdev >>> 12) & 0xffffff00L);
        return new DevNumber(major, minor);
    }

    /** Whether this is a DRM device's number: major 226. */
    public boolean drm() {
        return major == DRM_MAJOR;
    }

    @Override
    public String toString() {
        return major + ":" + minor;
    }

    // By hand: a record's own equals and hashCode cost a fresh JVM tens of
    // milliseconds of bootstrap the first time, and this one is a map key.
    @Override
    public boolean equals(Object other) {
        return other instanceof DevNumber number && number.major == major && number.minor == minor;
    }

    @Override
    public int hashCode() {
        return Long.hashCode(major * 31 + minor);
    }

    private static long number(String digits, String whole) {
        boolean plain = !digits.isEmpty() && digits.length() <= 10 && Text.digits(digits)
                && (digits.length() == 1 || digits.charAt(0) != '0');
        long value = plain ? Long.parseLong(digits) : -1;
        if (value < 0 || value > MAX) {
            throw new IllegalArgumentException("not a plain unsigned 32-bit decimal in " + Text.quote(whole) + ": "
                    + Text.quote(digits));
        }
        return value;
    }
}
