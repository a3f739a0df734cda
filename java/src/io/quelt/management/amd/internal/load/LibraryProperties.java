package io.quelt.management.amd.internal.load;

/** The system properties that say where the native library is loaded from. */
public final class LibraryProperties {
    /** The absolute path of {@code libqueltrocm.so}; when set, nothing else is tried. */
    public static final String LIBRARY_PATH_PROPERTY = "io.quelt.management.amd.library";
    /** The directory the jar's copy of the library is extracted into. */
    public static final String WORK_DIRECTORY_PROPERTY = "io.quelt.management.amd.library.workdir";
    /** Set to {@link #SEARCH_LIBRARY_PATH}, loads the library from {@code java.library.path}. */
    public static final String SEARCH_PROPERTY = "io.quelt.management.amd.library.search";
    /** The value of {@link #SEARCH_PROPERTY} that asks for {@code java.library.path}. */
    public static final String SEARCH_LIBRARY_PATH = "java.library.path";

    private LibraryProperties() {}
}
