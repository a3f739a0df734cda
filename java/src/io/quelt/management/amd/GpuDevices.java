package io.quelt.management.amd;

import io.quelt.management.amd.internal.model.NativeLists;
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
        return NativeLists.parseAvailable(text).stream().map(GpuDevices::of).toList();
    }

    /**
     * Writes {@code gpus} as {@link #parseAvailableList} reads it.
     *
     * @param gpus the GPUs, in the order the text names them
     * @return one entry {@code "card&render "} per GPU; empty for no GPU
     */
    public static String toAvailableList(List<GpuDevices> gpus) {
        Objects.requireNonNull(gpus, "the list of GPUs is null");
        return NativeLists.available(gpus.stream().map(GpuDevices::internal).toList());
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
        return of(NativeLists.Entry.parse(text));
    }

    /** The entry's text, {@code "card&render"}. */
    @Override
    public String toString() {
        return internal().toString();
    }

    private static GpuDevices of(NativeLists.Entry entry) {
        return new GpuDevices(DeviceNumber.of(entry.card()), DeviceNumber.of(entry.render()));
    }

    NativeLists.Entry internal() {
        return new NativeLists.Entry(card.internal(), render.internal());
    }
}
