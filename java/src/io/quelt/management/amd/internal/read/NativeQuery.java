package io.quelt.management.amd.internal.read;

import io.quelt.management.amd.internal.model.NativeAnswers;
import java.util.Optional;

/**
 * The natives of {@code libqueltrocm}, as the Java class that binds them
 * offers them: its answers are what every reading is tied to.
 */
public interface NativeQuery {
    /** Whether {@code /dev/kfd}'s status can be read. */
    boolean initialize();

    /** The mandatory device list. */
    String queryMandatoryDevices();

    /**
     * The number of GPUs.
     *
     * @throws IllegalStateException when the natives' pattern expansion fails
     */
    int getNumGPUs();

    /**
     * The available device list of the first {@code requestedGPUs}.
     *
     * @throws IllegalStateException when the natives' pattern expansion fails
     */
    String queryAvailableDevices(int requestedGPUs);

    /** Asks each native once, the available list for every GPU. */
    default NativeAnswers ask() {
        boolean kfd = initialize();
        String mandatory = queryMandatoryDevices();
        Integer count = null;
        String error = null;
        try {
            count = getNumGPUs();
        } catch (IllegalStateException e) {
            error = e.getMessage();
        }
        String available = null;
        try {
            available = queryAvailableDevices(-1);
        } catch (IllegalStateException e) {
            error = e.getMessage();
        }
        return new NativeAnswers(kfd, Optional.ofNullable(count), mandatory, Optional.ofNullable(available),
                Optional.ofNullable(error), 0, Optional.empty());
    }

    /** {@link #ask()}, and when every GPU's list throws, the list of the first {@code first} GPUs. */
    default NativeAnswers ask(int first) {
        return withFirst(ask(), first);
    }

    /** {@code answers} and, when every GPU's list threw, {@code queryAvailableDevices(first)}. */
    default NativeAnswers withFirst(NativeAnswers answers, int first) {
        if (answers.available().isPresent() || first <= 0) {
            return answers;
        }
        String text = null;
        try {
            text = queryAvailableDevices(first);
        } catch (IllegalStateException e) {
            // the host changed: pairing finds no list for them
        }
        return new NativeAnswers(answers.initialize(), answers.count(), answers.mandatory(), answers.available(),
                answers.error(), first, Optional.ofNullable(text));
    }
}
