package io.quelt.management.amd;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;

/**
 * Loads the binding from the jar named by its argument in two class loaders
 * of one JVM, as application servers and plugin hosts do, and calls a native
 * through each: {@code TwoLoaders JAR}.
 */
final class TwoLoaders {
    private TwoLoaders() {}

    public static void main(String[] args) throws Exception {
        URL jar = Path.of(args[0]).toUri().toURL();
        Class<?> first = null;
        for (int i = 1; i <= 2; i++) {
            try (URLClassLoader loader = new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader())) {
                Class<?> binding = loader.loadClass("io.quelt.management.amd.AMDManagementLibrary");
                if (binding == first || binding.getClassLoader() != loader) {
                    throw new AssertionError("not a class of its own loader");
                }
                first = binding;
                System.out.println("loader " + i + ": shutDown " + binding.getMethod("shutDown").invoke(null)
                        + ", queryAvailableDevices(0) \"" + binding.getMethod("queryAvailableDevices", int.class)
                                .invoke(null, 0) + "\"");
            }
        }
    }
}
