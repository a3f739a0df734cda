package io.quelt.management.amd.internal.model;

/**
 * The roles of a GPU's nodes under {@code /dev/dri}, in the order the
 * natives and every output name them. Readers fill a device's nodes by
 * role and writers walk them, so a node of another kind is one more entry.
 */
public enum Role {
    /** The card (primary) node: display and modesetting. */
    CARD("card", Kind.NO_CARD_ENTRY),
    /** The render node: compute and rendering. */
    RENDER("render", Kind.NO_RENDER_ENTRY);

    private final String word;
    private final Kind noEntry;

    Role(String word, Kind noEntry) {
        this.word = word;
        this.noEntry = noEntry;
    }

    /** Its name, which also begins its entries' names in sysfs ({@code card0}, {@code renderD128}). */
    public String word() {
        return word;
    }

    /** The kind of finding of a GPU whose drm directory has no entry of this role. */
    public Kind noEntry() {
        return noEntry;
    }

    /** Whether {@code name} is an entry of this role. */
    public boolean names(String name) {
        return name.startsWith(word);
    }
}
