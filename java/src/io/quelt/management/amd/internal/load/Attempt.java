package io.quelt.management.amd.internal.load;

/**
 * One place the loader tried: where, why it did not load from there, what
 * fixes that, and what it threw.
 *
 * @param where the place, as the user sets it
 * @param why what happened there
 * @param fix what to do about it, or null when nothing is to be done there
 * @param error what loading from there threw, or null
 */
record Attempt(String where, String why, String fix, Throwable error) {
    /** As the loader's message lists it. */
    String text() {
        return where + ": " + why + (fix == null ? "" : "; fix: " + fix);
    }
}
