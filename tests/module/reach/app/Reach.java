package app;

/** Reaches past the API into the module's internals, which it does not export. */
public final class Reach {
    private Reach() {}

    public static void main(String[] args) {
        System.out.println(io.quelt.management.amd.internal.model.Text.escape("x"));
    }
}
