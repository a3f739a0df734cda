package io.quelt.management.amd.bench;

/**
 * Prints, in microseconds, how long initializing AMDManagementLibrary takes
 * in this fresh JVM: finding, perhaps extracting, and loading the library.
 */
public final class LoadTime {
    private LoadTime() {}

    public static void main(String[] args) throws ClassNotFoundException {
        long start = System.nanoTime();
        Class.forName("io.quelt.management.amd.AMDManagementLibrary", true, LoadTime.class.getClassLoader());
        System.out.println((System.nanoTime() - start) / 1000);
    }
}
