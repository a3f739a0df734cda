package io.quelt.management.amd;

import io.quelt.management.amd.internal.read.NativeQuery;

/** The natives of {@link AMDManagementLibrary}, as every reading asks them. */
final class LibraryQuery implements NativeQuery {
    /** The one there is. */
    static final LibraryQuery NATIVES = new LibraryQuery();

    private LibraryQuery() {}

    @Override
    public boolean initialize() {
        return AMDManagementLibrary.initialize();
    }

    @Override
    public String queryMandatoryDevices() {
        return AMDManagementLibrary.queryMandatoryDevices();
    }

    @Override
    public int getNumGPUs() {
        return AMDManagementLibrary.getNumGPUs();
    }

    @Override
    public String queryAvailableDevices(int requestedGPUs) {
        return AMDManagementLibrary.queryAvailableDevices(requestedGPUs);
    }
}
