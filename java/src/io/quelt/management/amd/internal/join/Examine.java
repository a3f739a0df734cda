package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.read.Beside;
import io.quelt.management.amd.internal.read.DriverReader;
import io.quelt.management.amd.internal.read.HostRoot;
import io.quelt.management.amd.internal.read.KfdReader;
import io.quelt.management.amd.internal.read.NativeQuery;
import io.quelt.management.amd.internal.read.PartitionReader;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.files.Paths;
import java.nio.file.Files;
import java.util.List;
import java.util.function.Function;

/**
 * One look at the host: the natives asked, every reader run once below one
 * root, the nodes checked, the natives' list tied to the GPUs read, the
 * natives asked again once the driver's directory is read (when they answer
 * otherwise, the host changed in between and nothing is paired), and the
 * compute devices joined and granted. It never throws for a state of the
 * host.
 */
public final class Examine {
    private Examine() {}

    /** The host below {@code root}, tied to what {@code natives} answer before and after it is read. */
    public static Host host(HostRoot root, NativeQuery natives) {
        // Where there is a KFD topology, the three sources at once: each is mostly system calls,
        // which overlap on the cores. Elsewhere there is too little to read for threads to pay.
        // The sides start first: what the natives answer is held against the driver's directory alone.
        boolean kfd = Files.isDirectory(root.path(Paths.KFD_NODES));
        Side topology = Side.start(root, true, kfd);
        Side partitions = Side.start(root, false, kfd);
        NativeAnswers before = natives.ask();
        DriverReader.Reading reading = DriverReader.read(root);
        // Paired while the sides still read: the natives tell of the driver's GPUs alone, so their second
        // answers need follow no more than the driver's directory.
        NodeChecks checks = new NodeChecks();
        Diagnosis diagnosis = paired(reading, checks, natives, before);
        partitions.await();
        topology.await();
        return new Host(PartitionJoin.join(diagnosis, partitions.partitions, topology.topology, partitions.nodes,
                checks), root);
    }

    /**
     * The KFD topology, or the partition devices and their nodes, read on a
     * thread of its own beside the driver directory.
     */
    private static final class Side extends Beside {
        private final HostRoot root;
        private final boolean kfd;
        private KfdReader.Topology topology;
        private PartitionReader.Partitions partitions;
        private Function<String, Node> nodes;

        private Side(HostRoot root, boolean kfd) {
            this.root = root;
            this.kfd = kfd;
        }

        /** A side read, on a thread of its own when {@code apart}, else done now. */
        static Side start(HostRoot root, boolean kfd, boolean apart) {
            Side side = new Side(root, kfd);
            side.begin(kfd ? "queltrocm-topology" : "queltrocm-partitions", apart);
            return side;
        }

        @Override
        protected void read() {
            if (kfd) {
                topology = KfdReader.read(root);
            } else {
                partitions = PartitionReader.read(root);
                nodes = PartitionReader.nodes(root, partitions);
            }
        }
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
