package io.quelt.management.amd.internal.model;

import java.math.BigDecimal;
import java.util.List;
import java.util.Optional;
import java.util.OptionalLong;

/**
 * What amdgpu tells of one GPU's health, as read: its RAS blocks' error
 * counts, its bad pages, its temperatures, and the processes that hold it.
 * A count that cannot be read is empty, with why.
 *
 * @param gpu its PCI address
 * @param ras its RAS blocks, by name; none where the GPU has no ras directory
 * @param pages its bad pages, or why they are unknown
 * @param temperatures its hwmon sensors
 * @param holders the processes that hold one of its compute devices
 */
public record Health(String gpu, List<Block> ras, Read<Pages> pages, List<Temperature> temperatures,
        List<Holder> holders) {
    /**
     * A value read, or why not.
     *
     * @param value the value, or empty
     * @param why why there is none: "inaccessible", or what the file holds instead; empty where it is read,
     *     or where the GPU simply has none
     */
    public record Read<T>(Optional<T> value, Optional<String> why) {
        /** A value read. */
        public static <T> Read<T> of(T value) {
            return new Read<>(Optional.of(value), Optional.empty());
        }

        /** No value, and why. */
        public static <T> Read<T> unknown(String why) {
            return new Read<>(Optional.empty(), Optional.of(why));
        }

        /** None to read: the GPU has no such file. */
        public static <T> Read<T> none() {
            return new Read<>(Optional.empty(), Optional.empty());
        }
    }

    /**
     * One RAS block's counts.
     *
     * @param name its name ({@code umc}, {@code gfx})
     * @param counts its counts, or why they are unknown
     */
    public record Block(String name, Read<Counts> counts) {}

    /**
     * Uncorrectable, correctable and (on newer kernels) deferred errors.
     */
    public record Counts(long ue, long ce, OptionalLong de) {}

    /** Bad pages by state: retired, pending retirement, failed to retire. */
    public record Pages(long retired, long pending, long failed) {}

    /** Millidegrees, as hwmon gives them, in degrees Celsius: 45, 45.5. */
    public static BigDecimal celsius(long milliCelsius) {
        return BigDecimal.valueOf(milliCelsius, 3).stripTrailingZeros();
    }

    /**
     * One sensor.
     *
     * @param sensor its label ({@code junction}, {@code mem}), or {@code tempN} where it has none
     * @param milliCelsius what it reads, or why not
     * @param critical its critical limit, where given
     * @param emergency its emergency limit, where given
     */
    public record Temperature(String sensor, Read<Long> milliCelsius, OptionalLong critical,
            OptionalLong emergency) {}

    /**
     * A process that holds the GPU.
     *
     * @param pid its process ID
     * @param command its command name, or empty where it cannot be read
     * @param vramBytes the VRAM it holds on the GPU
     */
    public record Holder(long pid, Optional<String> command, long vramBytes) {}
}
