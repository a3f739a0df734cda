package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.DynamicTest.dynamicTest;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicNode;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.TestFactory;

/**
 * Every native in this JVM on the simulated hosts of natives.cases; each list
 * text also goes through the typed view and back unchanged.
 */
@Tag("host")
class NativeCasesTest {
    private record Step(int line, boolean change, String text, String expected) {}

    private record Case(String name, StringBuilder host, List<Step> steps) {}

    @TestFactory
    Stream<DynamicNode> natives() throws IOException {
        SimulatedHost.assumeInside();
        return load(Path.of(System.getProperty("queltrocm.cases"))).stream()
                .map(c -> dynamicTest(c.name(), () -> run(c)));
    }

    private static void run(Case c) {
        SimulatedHost.apply(c.host().toString());
        for (Step step : c.steps()) {
            if (step.change()) {
                SimulatedHost.add(step.text());
            } else {
                assertEquals(step.expected(), call(step.text()), "line " + step.line() + ": > " + step.text());
            }
        }
    }

    /** The native's answer, written as natives.cases writes it. */
    static String call(String what) {
        String[] words = what.split(" ");
        try {
            Object value = switch (words[0]) {
                case "initialize" -> AMDManagementLibrary.initialize();
                case "shutDown" -> AMDManagementLibrary.shutDown();
                case "getNumGPUs" -> AMDManagementLibrary.getNumGPUs();
                case "queryMandatoryDevices" -> {
                    String text = AMDManagementLibrary.queryMandatoryDevices();
                    assertEquals(text, DeviceNumber.toMandatoryList(DeviceNumber.parseMandatoryList(text)));
                    yield quoted(text);
                }
                case "queryAvailableDevices" -> {
                    String text = AMDManagementLibrary.queryAvailableDevices(Integer.parseInt(words[1]));
                    assertEquals(text, GpuDevices.toAvailableList(GpuDevices.parseAvailableList(text)));
                    yield quoted(text);
                }
                default -> throw new AssertionError("unknown native " + words[0]);
            };
            return "= " + value;
        } catch (IllegalStateException e) {
            String message = e.getMessage();
            return message.endsWith("\n")
                    ? "! " + message.substring(0, message.length() - 1)
                    : "! " + message + " (no line feed)";
        }
    }

    private static String quoted(String text) {
        return text == null ? "null" : "\"" + text + "\"";
    }

    private static List<Case> load(Path path) throws IOException {
        List<Case> cases = new ArrayList<>();
        List<String> lines = Files.readAllLines(path);
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            int number = i + 1;
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            if (line.startsWith("== ")) {
                cases.add(new Case(line.substring(3), new StringBuilder(), new ArrayList<>()));
                continue;
            }
            Case current = cases.get(cases.size() - 1);
            if (line.startsWith("+ ")) {
                current.steps().add(new Step(number, true, line.substring(2), ""));
            } else if (line.startsWith("> ")) {
                int mark = indexOfMark(line);
                current.steps().add(new Step(number, false, line.substring(2, mark - 1), line.substring(mark)));
            } else if (current.steps().isEmpty()) {
                current.host().append(line).append('\n');
            } else {
                throw new IllegalArgumentException(path + ":" + number + ": host line after a call");
            }
        }
        return cases;
    }

    private static int indexOfMark(String line) {
        for (int i = 2; i < line.length(); i++) {
            if ((line.charAt(i) == '=' || line.charAt(i) == '!') && line.charAt(i - 1) == ' ') {
                return i;
            }
        }
        throw new IllegalArgumentException("no = or ! in " + line);
    }
}
