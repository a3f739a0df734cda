package io.quelt.management.amd.internal.model;

import java.util.Objects;
import java.util.Optional;

/**
 * What the natives answered; a text is empty when its native threw.
 *
 * @param initialize what {@code initialize} answered
 * @param count what {@code getNumGPUs} answered
 * @param mandatory the mandatory device list
 * @param available the available device list for every GPU
 * @param error the message of the exception a native threw
 * @param first how many GPUs {@code firstAvailable} was asked for; 0 when not asked
 * @param firstAvailable {@code queryAvailableDevices(first)}, asked when {@code available} threw
 */
public record NativeAnswers(boolean initialize, Optional<Integer> count, String mandatory, Optional<String> available,
        Optional<String> error, int first, Optional<String> firstAvailable) {
    // By hand: a record's own equals costs a fresh JVM tens of milliseconds
    // of bootstrap the first time, and each look compares two answers.
    @Override
    public boolean equals(Object other) {
        return other instanceof NativeAnswers o && o.initialize == initialize && o.count.equals(count)
                && Objects.equals(o.mandatory, mandatory) && o.available.equals(available) && o.error.equals(error)
                && o.first == first && o.firstAvailable.equals(firstAvailable);
    }

    @Override
    public int hashCode() {
        return Objects.hash(initialize, count, mandatory, available, error, first, firstAvailable);
    }
}
