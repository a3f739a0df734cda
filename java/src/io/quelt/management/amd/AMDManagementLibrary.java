package io.quelt.management.amd;

import io.quelt.management.amd.internal.load.LibraryProperties;
import io.quelt.management.amd.internal.load.NativeLoader;

/**
 * AMD GPUs of this Linux host, as the kernel's {@code amdgpu} driver and the
 * device nodes under {@code /dev} show them, read through {@code libqueltrocm}.
 *
 * <p>Every method reads sysfs and {@code /dev} afresh: nothing is cached, no
 * state is kept between calls, and the methods may be called from any thread,
 * concurrently, in any order. The natives are static because there is nothing
 * to hold per instance; the class cannot be instantiated. Should native
 * memory run out inside a call, it throws {@link OutOfMemoryError}.
 *
 * <p>The native library is loaded when the class is initialized, from one
 * place, never another behind the user's back:
 * <ol>
 *   <li>the absolute path in the system property {@value #LIBRARY_PATH_PROPERTY},
 *       when it is set; then nothing else is tried;
 *   <li>{@code System.loadLibrary("queltrocm")} from {@code java.library.path},
 *       when the system property {@value #SEARCH_PROPERTY} is
 *       {@value #SEARCH_LIBRARY_PATH}; then nothing else is tried;
 *   <li>otherwise the copy in this jar,
 *       {@code META-INF/native/linux-x86_64/libqueltrocm.so} (or
 *       {@code linux-aarch64}). The work directory, named by the system
 *       property {@value #WORK_DIRECTORY_PROPERTY} or else
 *       {@code java.io.tmpdir}, is resolved once to its real path, which is
 *       checked and then used for every step, so no link on the way is
 *       looked up again. It is not used when another user could swap the
 *       copy first: it and every directory above it must belong to root or
 *       to this user, and one that others may write must have the sticky
 *       bit; nor when it lies on a FUSE file system, whose server decides
 *       what each read returns. The copy goes into a fresh owner-only
 *       directory of an unguessable name that holds this process's id (so
 *       that a later loader of the same user removes what a killed one
 *       left), is streamed from the jar, checked against the
 *       CRC-32 recorded in the jar, loaded with {@link System#load} and
 *       deleted at once. Each class loader that loads this class gets its
 *       own copy, so several class loaders in one JVM (application servers,
 *       plugin hosts) each work. When the jar carries a copy for this host
 *       and it cannot be used, that is the error: no library of
 *       {@code java.library.path} stands in for it;
 *   <li>{@code System.loadLibrary("queltrocm")}, for a jar without a copy for
 *       this host (the thin jar, another platform) and a library installed
 *       apart.
 * </ol>
 * When loading fails, class initialization throws one {@link UnsatisfiedLinkError}
 * that names every place tried, why it failed and what fixes it (its cause
 * is what the deciding place threw, the others' errors are suppressed in
 * it): a work
 * directory mounted {@code noexec}, or one that cannot be written, is named as
 * such with the property to set.
 *
 * <p>On JDK 24 and later, loading a native library is a restricted operation:
 * {@code java -jar} on this jar is allowed by its manifest, and an application
 * that puts the jar on its class path runs with
 * {@code --enable-native-access=ALL-UNNAMED} (on the module path,
 * {@code --enable-native-access=io.quelt.management.amd}) to be quiet.
 */
public final class AMDManagementLibrary {
    /** System property with the absolute path of {@code libqueltrocm.so}. */
    public static final String LIBRARY_PATH_PROPERTY = LibraryProperties.LIBRARY_PATH_PROPERTY;

    /** System property naming the directory the jar's copy of the library is extracted into. */
    public static final String WORK_DIRECTORY_PROPERTY = LibraryProperties.WORK_DIRECTORY_PROPERTY;

    /**
     * System property that, set to {@value #SEARCH_LIBRARY_PATH}, loads
     * {@code libqueltrocm.so} from {@code java.library.path} rather than the
     * copy in this jar.
     */
    public static final String SEARCH_PROPERTY = LibraryProperties.SEARCH_PROPERTY;

    /** The value of {@value #SEARCH_PROPERTY} that asks for {@code java.library.path}. */
    public static final String SEARCH_LIBRARY_PATH = LibraryProperties.SEARCH_LIBRARY_PATH;

    static {
        NativeLoader.load();
    }

    private AMDManagementLibrary() {}

    /**
     * Whether the AMD compute device node {@code /dev/kfd} is there.
     *
     * <p>Prepares nothing: the other methods work whether or not this was
     * called or returned true.
     *
     * @return true when the status of {@code /dev/kfd} can be read (a symbolic
     *     link is followed, so a link to a missing target gives false); false
     *     when the node is missing or cannot be reached
     */
    public static native boolean initialize();

    /**
     * Ends nothing, since nothing is held; calls after it work as before.
     *
     * @return true, every time
     */
    public static native boolean shutDown();

    /**
     * The number of GPUs bound to the {@code amdgpu} driver: the entries of
     * {@code /sys/module/amdgpu/drivers/pci:amdgpu/} that have a {@code drm}
     * directory.
     *
     * @return the count, at least 1
     * @throws IllegalStateException when no GPU is bound or the driver is not
     *     loaded (there is no 0 answer), with the message
     *     {@code "glob() failed with return_value 3\n"}; another code takes the
     *     place of 3 when the expansion fails otherwise
     */
    public static native int getNumGPUs();

    /**
     * The mandatory device list: the device number of {@code /dev/kfd} as
     * {@code "major:minor "} (with one trailing blank), for example
     * {@code "240:0 "}.
     *
     * @return that text, or the empty string when the status of
     *     {@code /dev/kfd} cannot be read; never null
     */
    public static native String queryMandatoryDevices();

    /**
     * The available device list for the first {@code requestedGPUs} GPUs in
     * the sorted order of their sysfs directories: one entry
     * {@code "card&render "} per GPU, each the device numbers of the GPU's
     * card and render node under {@code /dev/dri/}, for example
     * {@code "226:0&226:128 226:1&226:129 "}.
     *
     * <p>{@code requestedGPUs} is read as an unsigned 32-bit count, so any
     * negative value asks for every GPU. A GPU whose card or render node has
     * no readable status gets no entry but counts toward the limit.
     *
     * @param requestedGPUs how many GPUs to walk; 0 answers "" without looking
     * @return the list; "" when no entry is made; never null
     * @throws IllegalStateException when no GPU is bound or the driver is not
     *     loaded, or a GPU's {@code drm} directory has no {@code card*} or no
     *     {@code render*} entry; the message is
     *     {@code "glob() failed with return_value 3\n"} (no partial list)
     */
    public static native String queryAvailableDevices(int requestedGPUs);
}
