package io.quelt.management.amd.internal.choose;

/**
 * One candidate of a choice.
 *
 * @param index its compute-device index
 * @param gpu its GPU (any number that tells GPUs apart)
 * @param numa its NUMA node, or null when unknown (one node of its own)
 */
public record Candidate(int index, int gpu, Integer numa) {}
