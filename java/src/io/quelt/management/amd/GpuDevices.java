package io.quelt.management.amd;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * The device numbers of one GPU's nodes under {@code /dev/dri/}: its card
 * node (display and modesetting) and its render node (compute and rendering).
 * Its text is card, {@code "&"}, render: {@code "226:0&226:128"}.
 *
 * @param card the card node's device number
 * @param render the render node's device number
 */
public record GpuDevices(DeviceNumber card, DeviceNumber render) {
    /**
     * The device numbers of one GPU's two nodes.
     *
     * @param card the card node's device number
     * @param render the render node's device number
     * @throws NullPointerException if either is null
     */
    public GpuDevices {
        Objects.requireNonNull(card, "the card node's device number is null");
        Objects.requireNonNull(render, "the render node's device number is null");
    }

    /**
     * Reads the text of {@link AMDManagementLibrary#queryAvailableDevices(int)}:
     * one entry {@code "card&render "} per GPU, each ending in one blank, one
     * straight after another, such as {@code "226:0&226:128 226:1&226:129 "};
     * the empty text has no entry.
     *
     * @param text the available device list
     * @return the GPUs in the order of the text
     * @throws IllegalArgumentException if {@code text} is not that form
     * @throws NullPointerException if {@code text} is null
     */
    public static List<GpuDevices> parseAvailableList(String text) {
        Objects.requireNonNull(text, "the available list text is null");
        List<GpuDevices> gpus = new ArrayList<>();
        int start = 0;
        while (start < text.length()) {
            int blank = text.indexOf(' ', start);
            if (blank < 0) {
                throw new IllegalArgumentException("an available entry ends with one blank: " + DeviceNumber.quote(text));
            }
            gpus.add(parse(text.substring(start, blank)));
            start = blank + 1;
        }
        return List.copyOf(gpus);
    }

    /**
     * Writes {@code gpus} as {@link #parseAvailableList} reads it.
     *
     * @param gpus the GPUs, in the order the text names them
     * @return one entry {@code "card&render "} per GPU; empty for no GPU
     */
    public static String toAvailableList(List<GpuDevices> gpus) {
        Objects.requireNonNull(gpus, "the list of GPUs is null");
        StringBuilder text = new StringBuilder();
        for (GpuDevices gpu : gpus) {
            text.append(gpu).append(' ');
        }
        return text.toString();
    }

    /**
     * Reads one entry without its blank, such as {@code "226:0&226:128"}.
     *
     * @param text card device number, {@code "&"}, render device number
     * @return the GPU's device numbers
     * @throws IllegalArgumentException if {@code text} is not that form
     * @throws NullPointerException if {@code text} is null
     */
    public static GpuDevices parse(String text) {
        Objects.requireNonNull(text, "the available entry text is null");
        int amp = text.indexOf('&');
        if (amp < 0) {
            throw new IllegalArgumentException("not card&render: " + DeviceNumber.quote(text));
        }
        return new GpuDevices(DeviceNumber.parse(text.substring(0, amp)), DeviceNumber.parse(text.substring(amp + 1)));
    }

    /** The entry's text, {@code "card&render"}. */
    @Override
    public String toString() {
        return card + "&" + render;
    }
}
