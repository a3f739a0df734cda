package io.quelt.management.amd.internal.choose;

/** How to choose: the devices most closely linked, or those that spread the most. */
public enum Policy { PACK, SPREAD }
