package io.quelt.management.amd.internal.join;

import io.quelt.management.amd.internal.model.BuildInfo;
import io.quelt.management.amd.internal.model.Diagnosis;
import io.quelt.management.amd.internal.model.Finding;
import io.quelt.management.amd.internal.model.Gpu;
import io.quelt.management.amd.internal.model.NativeAnswers;
import io.quelt.management.amd.internal.model.NativeLists;
import io.quelt.management.amd.internal.model.Node;
import io.quelt.management.amd.internal.model.Role;
import io.quelt.management.amd.internal.read.DriverReader;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * Ties the natives' own available list, parsed, to the GPUs read, entry by
 * entry by the numbers of each GPU's nodes, in the order the natives walk
 * them; when anything does not match, nothing is paired and the host is
 * said to have changed.
 */
final class Pairing {
    private Pairing() {}

    /** The diagnosis of {@code reading} with {@code checks}' findings after its own, paired with {@code natives}. */
    static Diagnosis pair(DriverReader.Reading reading, List<Finding> checks, NativeAnswers natives) {
        List<Finding> findings = new ArrayList<>(reading.findings());
        findings.addAll(checks);
        Diagnosis unpaired = new Diagnosis(BuildInfo.VERSION, reading.uid(), reading.moduleLoaded(),
                reading.driverDirectory(), reading.entriesWithoutDrm(), reading.gpus(), reading.kfd(), natives, false,
                findings);
        List<Gpu> gpus = reading.gpus();
        Node kfd = reading.kfd();
        String kfdText = NativeLists.mandatory(kfd.usable() ? Optional.of(kfd.usableNumber()) : Optional.empty());
        Optional<Integer> count = gpus.isEmpty() ? Optional.empty() : Optional.of(gpus.size());
        int reachable = unpaired.reachable();
        Optional<String> list = reachable == gpus.size() ? natives.available()
                : natives.available().isEmpty() && natives.first() == reachable ? natives.firstAvailable()
                : Optional.empty();
        boolean throwsAsRead = natives.available().isEmpty() == (reachable < gpus.size() || gpus.isEmpty());
        if (!kfdText.equals(natives.mandatory()) || !Objects.equals(count, natives.count()) || !throwsAsRead
                || (list.isEmpty() && reachable > 0)) {
            return unpaired(unpaired, natives, Finding.Change.ANSWERS_DIFFER, null);
        }
        List<NativeLists.Entry> entries;
        try {
            entries = list.isEmpty() ? List.of() : NativeLists.parseAvailable(list.get());
        } catch (IllegalArgumentException e) {
            return unpaired(unpaired, natives, Finding.Change.LIST_UNREADABLE, e.getMessage());
        }
        List<Gpu> marked = new ArrayList<>();
        int next = 0;
        for (int i = 0; i < gpus.size(); i++) {
            Gpu gpu = gpus.get(i);
            boolean listed = false;
            if (i < reachable && gpu.usable()) {
                NativeLists.Entry entry = next < entries.size() ? entries.get(next) : null;
                if (entry == null || !entry.card().equals(gpu.node(Role.CARD).get().usableNumber())
                        || !entry.render().equals(gpu.node(Role.RENDER).get().usableNumber())) {
                    return unpaired(unpaired, natives, Finding.Change.LIST_DIFFERS, null);
                }
                next++;
                listed = true;
            }
            marked.add(gpu.withListed(listed));
        }
        if (next != entries.size()) {
            return unpaired(unpaired, natives, Finding.Change.LIST_LONGER, null);
        }
        return new Diagnosis(BuildInfo.VERSION, reading.uid(), reading.moduleLoaded(), reading.driverDirectory(),
                reading.entriesWithoutDrm(), marked, kfd, natives, true, findings);
    }

    /** {@code diagnosis} with nothing paired, {@code answers} as the natives', and why. */
    static Diagnosis unpaired(Diagnosis diagnosis, NativeAnswers answers, Finding.Change change, String detail) {
        List<Gpu> unlisted = new ArrayList<>();
        for (Gpu gpu : diagnosis.gpus()) {
            unlisted.add(gpu.withListed(false));
        }
        List<Finding> findings = new ArrayList<>(diagnosis.findings());
        findings.add(new Finding.HostChanged(change, Optional.ofNullable(detail)));
        return new Diagnosis(diagnosis.version(), diagnosis.uid(), diagnosis.moduleLoaded(),
                diagnosis.driverDirectory(), diagnosis.entriesWithoutDrm(), unlisted, diagnosis.kfd(), answers, false,
                findings);
    }
}
