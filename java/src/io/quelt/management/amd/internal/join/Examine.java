package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.read.DriverReader;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.NativeQuery;
import io.quelt.management.amd.internal.read.PartitionReader;
import java.util.List;

/**
 * One look at the host: the natives asked, every reader run once below one
 * root, the nodes checked, the natives' list tied to the GPUs read, the
 * natives asked again (when they answer otherwise, the host changed in
 * between and nothing is paired), and the compute devices joined and
 * granted. It never throws for a state of the host.
 */
public final class Examine {
    private Examine() {}

    /** The host below {@code root}, tied to what {@code natives} answer before and after it is read. */
    public static Host host(HostRoot root, NativeQuery natives) {
        NativeAnswers before = natives.ask();
        DriverReader.Reading reading = DriverReader.read(root);
        PartitionReader.Partitions partitions = PartitionReader.read(root);
        KfdReader.Topology topology = KfdReader.read(root);
        NodeChecks checks = new NodeChecks();
        Diagnosis diagnosis = paired(reading, checks, natives, before);
        return new Host(PartitionJoin.join(diagnosis, partitions, topology, DriverReader.driNodes(root), checks),
                root);
    }

    /**
     * The driver directory and nodes below {@code root} alone, paired with
     * {@code before}, the natives' answers taken just before.
     */
    public static Diagnosis diagnosis(HostRoot root, NativeAnswers before) {
        DriverReader.Reading reading = DriverReader.read(root);
        NodeChecks checks = new NodeChecks();
        checks.gpus(reading.kfd(), reading.kfdKernel(), reading.gpus());
        return Pairing.pair(reading, checks.take(), before);
    }

    /** {@code reading} checked and paired, then held against what the natives answer after it. */
    private static Diagnosis paired(DriverReader.Reading reading, NodeChecks checks, NativeQuery natives,
            NativeAnswers before) {
        checks.gpus(reading.kfd(), reading.kfdKernel(), reading.gpus());
        List<Finding> checked = checks.take();
        int reachable = Diagnosis.reachable(reading.gpus());
        // Which prefix the natives still answer is known only now.
        NativeAnswers first = natives.withFirst(before, reachable);
        Diagnosis paired = Pairing.pair(reading, checked, first);
        NativeAnswers after = natives.ask(reachable);
        if (first.equals(after) || !paired.paired()) {
            return paired; // an unpaired reading already says why
        }
        return Pairing.unpaired(paired, after, Finding.Change.BEFORE_AND_AFTER, null);
    }
}
