package io.quelt.management.amd.internal.model;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * The two texts the natives answer, read and written in one place: the
 * mandatory list ({@code "240:0 "} or empty) and the available list, one
 * {@code "CARD&RENDER "} entry per GPU.
 */
public final class NativeLists {
    private NativeLists() {}

    /**
     * One GPU's entry of the available list: its card and render node's numbers.
     *
     * @param card the card node's number
     * @param render the render node's number
     */
    public record Entry(DevNumber card, DevNumber render) {
        /** Both numbers are given. */
        public Entry {
            Objects.requireNonNull(card, "the card node's device number is null");
            Objects.requireNonNull(render, "the render node's device number is null");
        }

        /**
         * {@code CARD&RENDER}, without the blank.
         *
         * @throws IllegalArgumentException if it is not that form
         */
        public static Entry parse(String text) {
            Objects.requireNonNull(text, "the available entry text is null");
            int amp = text.indexOf('&');
            if (amp < 0) {
                throw new IllegalArgumentException("not card&render: " + Text.quote(text));
            }
            return new Entry(DevNumber.parse(text.substring(0, amp)), DevNumber.parse(text.substring(amp + 1)));
        }

        @Override
        public String toString() {
            return card + "&" + render;
        }
    }

    /**
     * The mandatory list: empty, or {@code /dev/kfd}'s number and one blank.
     *
     * @throws IllegalArgumentException if it is neither
     */
    public static Optional<DevNumber> parseMandatory(String text) {
        Objects.requireNonNull(text, "the mandatory list text is null");
        if (text.isEmpty()) {
            return Optional.empty();
        }
        if (!text.endsWith(" ")) {
            throw new IllegalArgumentException("a mandatory entry ends with one blank: " + Text.quote(text));
        }
        return Optional.of(DevNumber.parse(text.substring(0, text.length() - 1)));
    }

    /** {@code kfd} as the mandatory list writes it. */
    public static String mandatory(Optional<DevNumber> kfd) {
        Objects.requireNonNull(kfd, "the device number of /dev/kfd is null; pass Optional.empty()");
        return kfd.isPresent() ? kfd.get() + " " : "";
    }

    /**
     * The available list's entries, in its order.
     *
     * @throws IllegalArgumentException if it is not that form
     */
    public static List<Entry> parseAvailable(String text) {
        Objects.requireNonNull(text, "the available list text is null");
        List<Entry> entries = new ArrayList<>();
        int start = 0;
        while (start < text.length()) {
            int blank = text.indexOf(' ', start);
            if (blank < 0) {
                throw new IllegalArgumentException("an available entry ends with one blank: " + Text.quote(text));
            }
            entries.add(Entry.parse(text.substring(start, blank)));
            start = blank + 1;
        }
        return List.copyOf(entries);
    }

    /** {@code entries} as the available list writes them. */
    public static String available(List<Entry> entries) {
        Objects.requireNonNull(entries, "the list of GPUs is null");
        StringBuilder text = new StringBuilder();
        for (Entry entry : entries) {
            text.append(entry).append(' ');
        }
        return text.toString();
    }
}
