package io.quelt.management.amd.internal.load;

import java.util.ArrayList;
import java.util.List;

/**
 * Finds and loads {@code libqueltrocm.so}, in this order: the path a
 * property gives, else {@code java.library.path} when a property asks for
 * it, else the jar's own copy, else, for a jar without a copy for this
 * host, {@code java.library.path}.
 */
public final class NativeLoader {
    private static final String PATH = "-D" + LibraryProperties.LIBRARY_PATH_PROPERTY;
    private static final String SEARCH = "-D" + LibraryProperties.SEARCH_PROPERTY;
    private static final String PUT_IT_THERE = "put libqueltrocm.so in one of those directories";

    private NativeLoader() {}

    /**
     * Loads the library, or throws one error that names every place tried,
     * why each failed and what fixes it; its cause is what the place that
     * decided threw, and what the others threw is suppressed in it.
     */
    public static void load() {
        String path = System.getProperty(LibraryProperties.LIBRARY_PATH_PROPERTY);
        if (path != null) {
            // Only that path: falling back could silently load another copy.
            try {
                System.load(path);
                return;
            } catch (UnsatisfiedLinkError e) {
                throw failure(List.of(new Attempt(PATH + "=" + path + " (when it is set, nothing else is tried)",
                        e.getMessage(), "set it to the absolute path of a libqueltrocm.so, or leave it unset to use"
                                + " the copy in the jar", e)));
            }
        }
        String search = System.getProperty(LibraryProperties.SEARCH_PROPERTY);
        if (search != null) {
            String asked = SEARCH + "=" + search;
            if (!search.equals(LibraryProperties.SEARCH_LIBRARY_PATH)) {
                throw failure(List.of(new Attempt(asked, "the one value it takes is "
                        + LibraryProperties.SEARCH_LIBRARY_PATH, null, null)));
            }
            try {
                System.loadLibrary("queltrocm");
                return;
            } catch (UnsatisfiedLinkError e) {
                throw failure(List.of(new Attempt(asked + " (when it is set, nothing else is tried)",
                        "System.loadLibrary(\"queltrocm\"): " + e.getMessage(), PUT_IT_THERE, e)));
            }
        }
        List<Attempt> tried = new ArrayList<>();
        tried.add(new Attempt(PATH, "not set", null, null));
        BundledCopy.Outcome bundled = BundledCopy.load();
        if (bundled == null) {
            return;
        }
        tried.add(bundled.attempt());
        if (bundled.carried()) {
            // Another libqueltrocm.so from java.library.path would pass for the jar's own.
            tried.add(new Attempt("java.library.path", "not searched, since this jar carries its own copy for this"
                    + " host", "mend what is said above, or, to load an installed libqueltrocm.so instead, set "
                            + SEARCH + "=" + LibraryProperties.SEARCH_LIBRARY_PATH + " or " + PATH
                            + "=ABSOLUTE_PATH", null));
            throw failure(tried);
        }
        try {
            System.loadLibrary("queltrocm");
        } catch (UnsatisfiedLinkError e) {
            tried.add(new Attempt("System.loadLibrary(\"queltrocm\") (this jar has no copy for this host)",
                    e.getMessage(), PUT_IT_THERE, e));
            throw failure(tried);
        }
    }

    /**
     * One error naming every attempt. Its cause is the last attempt's
     * error, which is the place that decided: the path or search asked
     * for, the jar's copy, or the library path tried after it.
     */
    private static UnsatisfiedLinkError failure(List<Attempt> tried) {
        StringBuilder message = new StringBuilder("cannot load libqueltrocm.so; tried, in order:");
        for (int i = 0; i < tried.size(); i++) {
            message.append("\n  ").append(i + 1).append(". ").append(tried.get(i).text());
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        Throwable cause = null;
        for (Attempt attempt : tried) {
            if (attempt.error() != null) {
                if (cause != null) {
                    error.addSuppressed(cause);
                }
                cause = attempt.error();
            }
        }
        error.initCause(cause);
        return error;
    }
}
