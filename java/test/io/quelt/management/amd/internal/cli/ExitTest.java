package io.quelt.management.amd.internal.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;

import io.quelt.management.amd.internal.model.Verdict;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Which exit status wins where more than one applies: the order the help and the README give. */
class ExitTest {
    private static final Map<String, Exit.Outcome> OUTCOMES = Map.ofEntries(
            Map.entry("usage", new Exit.Usage("why")),
            Map.entry("no-library", new Exit.NoLibrary()),
            Map.entry("not-written", new Exit.NotWritten()),
            Map.entry("untold", new Exit.Untold()),
            Map.entry("unread", new Exit.Unread()),
            Map.entry("differs", new Exit.Checked(false)),
            Map.entry("problems", new Exit.Problems()),
            Map.entry("no-device", new Exit.Devices(List.of(), false)),
            Map.entry("unhealthy", new Exit.Health(Verdict.State.UNHEALTHY)),
            Map.entry("unknown", new Exit.Health(Verdict.State.UNKNOWN)),
            Map.entry("healthy", new Exit.Health(Verdict.State.HEALTHY)),
            Map.entry("shown", new Exit.Shown()));

    @ParameterizedTest(name = "{0} and {1}: {2}")
    @CsvSource({
        // A full standard output wins over what was printed, whatever it was.
        "shown, not-written, 4",
        "no-device, not-written, 4",
        "problems, not-written, 4",
        "unhealthy, not-written, 4",
        // --strict's problems win over the devices, none or some.
        "no-device, problems, 5",
        // A Slurm that was not told wins over the health it was to be told.
        "healthy, untold, 7",
        "unhealthy, untold, 7",
        "unknown, untold, 7",
        "untold, not-written, 4",
        // A file to check that cannot be read is no answer of 0 or 1.
        "differs, unread, 8",
        "untold, unread, 8",
        // Either way round; and nothing more is nothing more.
        "not-written, problems, 4",
        "usage, not-written, 2",
        "no-library, not-written, 3",
        "unknown, , 6",
    })
    void theFirstInTheOrderWins(String outcome, String also, int status) {
        assertEquals(status, Exit.status(Exit.winner(OUTCOMES.get(outcome), also == null ? null : OUTCOMES.get(also))));
    }
}
