package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.model.BuildInfo;
import io.quelt.management.amd.internal.read.Cgroups;
import io.quelt.management.amd.internal.write.Json;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.Map;
import java.util.Optional;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The diagnosis, the text probe and the JSON probe on the example hosts:
 * each names every cause, with the right exit status, and the JSON carries
 * the natives' texts exactly.
 */
@Tag("host")
class DiagnosisTest {
    /** Prints what the JSON says, one fact a line, for comparing. */
    private static final String SUMMARY = """
            print(' '.join(c['cause'] for c in v['causes']))
            print(' '.join(g['pci'] + ('+' if g['listed'] else '-') for g in v['gpus']))
            print(json.dumps(v['mandatory']))
            print(json.dumps(v['available']))
            print(v['uid'])
            for p in v['problems']:
                print(p)
            """;

    @BeforeEach
    void inside() {
        SimulatedHost.assumeInside();
    }

    private static String host(String name) throws Exception {
        return Files.readString(Path.of(System.getProperty("queltrocm.hosts"), name + ".host"));
    }

    static Stream<Arguments> hosts() {
        return Stream.of(
                Arguments.of("none", false, "NODE_MISSING DRIVER_NOT_LOADED", "", 1),
                Arguments.of("driver-no-gpu", false, "NO_GPU_BOUND", "", 1),
                // queryAvailableDevices(-1) throws, but (1) answers the GPU before the broken one,
                // which can be handed out.
                Arguments.of("no-card-entry", false, "NO_CARD_ENTRY", "0000:03:00.0+ 0000:43:00.0-", 0),
                Arguments.of("no-render-entry", false, "NO_RENDER_ENTRY", "0000:03:00.0+ 0000:43:00.0-", 0),
                // The list pairs with the right PCI addresses around a GPU without an entry.
                Arguments.of("missing-node", false, "NODE_MISSING", "0000:03:00.0+ 0000:23:00.0- 0000:43:00.0+", 0),
                Arguments.of("not-a-character-device", false, "NOT_A_CHARACTER_DEVICE NOT_A_CHARACTER_DEVICE",
                        "0000:03:00.0- 0000:43:00.0+", 0),
                // Listed, since the natives list it, but named as a problem.
                Arguments.of("not-a-drm-device", false, "NOT_A_DRM_DEVICE", "0000:03:00.0+ 0000:43:00.0+", 0),
                Arguments.of("locked-driver", true, "PERMISSION_DENIED", "", 1),
                Arguments.of("locked-dri", true, "PERMISSION_DENIED", "0000:03:00.0- 0000:43:00.0-", 1),
                Arguments.of("locked-driver", false, "", "0000:03:00.0+ 0000:43:00.0+", 0),
                Arguments.of("two-gpus", false, "", "0000:03:00.0+ 0000:43:00.0+", 0),
                Arguments.of("three-gpus", false, "", "0000:03:00.0+ 0000:23:00.0+ 0000:43:00.0+", 0));
    }

    @ParameterizedTest(name = "{0}, unprivileged: {1}")
    @MethodSource("hosts")
    void everyCauseIsNamedWithItsExitStatus(String name, boolean unprivileged, String causes, String gpus,
            int status) throws Exception {
        SimulatedHost.apply(host(name));
        // The jar is extracted into /tmp, which uid 65534 may write too.
        List<String> options = List.of("-Djava.io.tmpdir=/tmp");
        ChildJvm.Result json;
        ChildJvm.Result text;
        if (unprivileged) {
            try (ChildJvm.Staged staged = ChildJvm.Staged.forOthers()) {
                json = ChildJvm.runAsNobody(staged, Map.of(), options, "io.quelt.management.amd.Probe", "--json");
                text = ChildJvm.runAsNobody(staged, Map.of(), options, "io.quelt.management.amd.Probe");
            }
        } else {
            json = ChildJvm.run(Map.of(), options, ChildJvm.jar(), "io.quelt.management.amd.Probe", "--json");
            text = ChildJvm.run(Map.of(), options, ChildJvm.jar(), "io.quelt.management.amd.Probe");
        }
        // The report was printed: a status alone could be a JVM that never started.
        assertTrue(text.stdout().startsWith("queltrocm " + BuildInfo.VERSION + ", uid "), text.output());
        assertTrue(json.stdout().startsWith("{"), json.output());
        assertEquals(status, json.status(), json.output());
        assertEquals(status, text.status(), text.output());

        List<String> summary = JsonParser.python(json.stdout(), SUMMARY).lines().toList();
        assertEquals(causes, summary.get(0), json.output());
        assertEquals(gpus, summary.get(1), json.output());
        assertEquals(unprivileged ? "65534" : "0", summary.get(4));
        List<String> problems = summary.subList(5, summary.size());
        assertEquals(causes.isEmpty() ? 0 : causes.split(" ").length, problems.size(), json.output());
        for (String problem : problems) {
            assertTrue(text.output().contains("  - " + problem + "\n"), problem + " not in:\n" + text.output());
            if (unprivileged) {
                assertTrue(problem.contains("for uid 65534"), problem);
            }
        }
        if (causes.isEmpty()) {
            assertTrue(text.stdout().endsWith("problems: none\n"), text.output());
        }
        if (!unprivileged) {
            // Round trip: the JSON's raw texts are exactly the natives'.
            assertEquals(quoted(AMDManagementLibrary.queryMandatoryDevices()), summary.get(2));
            String available;
            try {
                available = quoted(AMDManagementLibrary.queryAvailableDevices(-1));
            } catch (IllegalStateException e) {
                available = "null";
            }
            assertEquals(available, summary.get(3));
            HostDiagnosis diagnosis = HostDiagnosis.examine();
            assertEquals(causes, diagnosis.problems().stream().map(p -> p.cause().name())
                    .collect(Collectors.joining(" ")));
        }
    }

    private static String quoted(String text) throws Exception {
        return JsonParser.python(Json.write(List.of(text)), "print(json.dumps(v[0]))").strip();
    }

    @Test
    void aGpuInTheMiddleWithoutItsRenderNodeIsPairedRight() throws Exception {
        SimulatedHost.apply(host("missing-node"));
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertTrue(diagnosis.paired());
        for (int n : new int[] {1, 2, 3, -1}) {
            List<String> pci = diagnosis.listedAmongFirst(n).stream().map(HostDiagnosis.Gpu::pci).toList();
            List<String> fromList = new ArrayList<>();
            for (GpuDevices entry : GpuDevices.parseAvailableList(AMDManagementLibrary.queryAvailableDevices(n))) {
                fromList.add(diagnosis.gpus().stream()
                        .filter(g -> g.listed() && g.card().number().equals(entry.card())
                                && g.render().number().equals(entry.render()))
                        .map(HostDiagnosis.Gpu::pci)
                        .findFirst()
                        .orElse("?"));
            }
            assertEquals(fromList, pci, "n = " + n);
        }
        assertEquals(List.of("0000:03:00.0"), diagnosis.listedAmongFirst(2).stream().map(HostDiagnosis.Gpu::pci)
                .toList());
    }

    @Test
    void aHostThatChangedIsNotPaired() {
        SimulatedHost.apply("gpu 0000:03:00.0 card0 renderD128\nnode /dev/dri/card0 226:0\n"
                + "node /dev/dri/renderD128 226:128\n");
        HostDiagnosis.Natives before = HostDiagnosis.Natives.ask();
        SimulatedHost.add("remove /dev/dri/card0\nnode /dev/dri/card0 226:7\n");
        HostDiagnosis diagnosis = HostDiagnosis.read(before);
        assertFalse(diagnosis.paired());
        assertFalse(diagnosis.gpus().get(0).listed());
        HostDiagnosis.Problem changed = diagnosis.problems().get(diagnosis.problems().size() - 1);
        assertEquals(HostDiagnosis.Cause.HOST_CHANGED, changed.cause());
        assertTrue(changed.sentence().contains("not paired"), changed.sentence());
        IllegalStateException e = org.junit.jupiter.api.Assertions.assertThrows(
                IllegalStateException.class, () -> DeviceRules.devices(diagnosis, -1));
        assertTrue(e.getMessage().contains("changed"), e.getMessage());
    }

    @Test
    void oddHostsAreReportedNotThrown() {
        String driver = "/sys/module/amdgpu/drivers/pci:amdgpu";
        for (String odd : List.of(
                "file " + driver + "\n",
                "file " + driver + "/0000:03:00.0/drm\n",
                "link " + driver + "/0000:03:00.0 /nowhere\n",
                "gpu 0000:03:00.0 card0 renderD128\nlink /dev/dri/card0 card0\nnode /dev/dri/renderD128 226:128\n"
                        + "file " + driver + "/0000:03:00.0/numa_node not a number\n",
                "gpu 0000:03:00.0 card0 renderD128\nnode /dev/dri/card0 226:0\nsocket /dev/dri/renderD128\n"
                        + "link /dev/kfd kfd\n")) {
            SimulatedHost.apply(odd);
            HostDiagnosis diagnosis = HostDiagnosis.examine();
            assertTrue(diagnosis.paired(), odd + diagnosis);
            assertFalse(diagnosis.problems().isEmpty(), odd);
            HostReport.text(diagnosis);
            HostReport.json(diagnosis);
        }
    }

    @Test
    void rulesCoverKfdAndTheFirstGpusWithTheNodesOwners() throws Exception {
        SimulatedHost.apply(host("missing-node") + "mode /dev/dri/card2 0660\n");
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertEquals(List.of("c 240:0 rw", "c 226:0 rw", "c 226:128 rw"),
                DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, 2)));
        List<String> all = DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, -1));
        assertEquals(List.of("c 240:0 rw", "c 226:0 rw", "c 226:128 rw", "c 226:2 rw", "c 226:130 rw"), all);
        // The same lines from the typed lists alone.
        assertEquals(all, DeviceRules.cgroupLines(
                DeviceNumber.parseMandatoryList(AMDManagementLibrary.queryMandatoryDevices()),
                GpuDevices.parseAvailableList(AMDManagementLibrary.queryAvailableDevices(-1))));
        String oci = DeviceRules.oci(DeviceRules.devices(diagnosis, -1));
        String read = JsonParser.python(oci, """
                l = v['linux']
                for d in l['devices']:
                    print(d['path'], d['type'], d['major'], d['minor'], oct(d['fileMode']), d['uid'], d['gid'])
                for r in l['resources']['devices']:
                    print(r['allow'], r.get('type'), r.get('major'), r.get('minor'), r['access'])
                """);
        assertEquals("""
                /dev/kfd c 240 0 0o600 0 0
                /dev/dri/card0 c 226 0 0o600 0 0
                /dev/dri/renderD128 c 226 128 0o600 0 0
                /dev/dri/card2 c 226 2 0o660 0 0
                /dev/dri/renderD130 c 226 130 0o600 0 0
                False None None None rwm
                True c 240 0 rw
                True c 226 0 rw
                True c 226 128 rw
                True c 226 2 rw
                True c 226 130 rw
                """, read);
    }

    /**
     * Hosts where the natives' order differs from a plain sort of the names
     * in Java, or where requests past a GPU throw: for every n, the rules and
     * the GPUs listed among the first n are those of
     * {@code queryAvailableDevices(n)}, in a UTF-8 locale and in C.
     */
    static Stream<Arguments> orderHosts() throws Exception {
        String driver = HostDiagnosis.DRIVER;
        String byteOrder = """
                node /dev/kfd 240:0
                gpu 0000:01:00.0-\uff21 card0 renderD128
                gpu 0000:01:00.0-\ud800\udc00 card1 renderD129
                gpu 0000:02:00.0 card2 renderD130
                gpu 0000:02:00.0-1 card3 renderD131
                node /dev/dri/card0 226:0
                node /dev/dri/card1 226:1
                node /dev/dri/renderD129 226:129
                node /dev/dri/card2 226:2
                node /dev/dri/renderD130 226:130
                node /dev/dri/card3 226:3
                node /dev/dri/renderD131 226:131
                """;
        String dotEntry = """
                node /dev/kfd 240:0
                gpu .hidden card9 renderD137
                gpu 0000:03:00.0 card0 renderD128
                gpu 0000:43:00.0 card1 renderD129
                node /dev/dri/card9 226:9
                node /dev/dri/renderD137 226:137
                node /dev/dri/card0 226:0
                node /dev/dri/renderD128 226:128
                node /dev/dri/card1 226:1
                node /dev/dri/renderD129 226:129
                """;
        List<Arguments> cases = new ArrayList<>();
        for (String locale : List.of("C.UTF-8", "C")) {
            // Bytes, whole paths: Ａ (EF BC A1) before 𐀀 (F0 ...), though UTF-16
            // puts it after; "-1/drm" before "/drm", though the name is longer.
            // The first in byte order has no render node.
            cases.add(Arguments.of("byte order", byteOrder, locale,
                    "0000:01:00.0-\uff21- 0000:01:00.0-\ud800\udc00+ 0000:02:00.0-1+ 0000:02:00.0+"));
            cases.add(Arguments.of("a dot entry", dotEntry, locale, "0000:03:00.0+ 0000:43:00.0+"));
            cases.add(Arguments.of("a later GPU without a card entry", host("no-card-entry"), locale,
                    "0000:03:00.0+ 0000:43:00.0-"));
        }
        assertTrue(driver.startsWith("/sys/module/"));
        return cases.stream();
    }

    @ParameterizedTest(name = "{0}, LC_ALL={2}")
    @MethodSource("orderHosts")
    void rulesForTheFirstNGpusAreTheNativesAnswerForN(String what, String description, String locale,
            String listed) throws Exception {
        SimulatedHost.apply(description);
        int count = AMDManagementLibrary.getNumGPUs();
        Map<String, String> environment = Map.of("LC_ALL", locale, "LANG", locale);
        ChildJvm.Result child = ChildJvm.run(environment, List.of(),
                System.getProperty("queltrocm.testsjar") + ":" + ChildJvm.jar(),
                "io.quelt.management.amd.RulesForEveryN", String.valueOf(count + 1));
        assertEquals(0, child.status(), child.output());
        List<String> lines = child.output().lines().toList();
        if (locale.equals("C.UTF-8")) {
            assertEquals(listed, lines.get(0), child.output());
        }
        Optional<DeviceNumber> kfd = DeviceNumber.parseMandatoryList(AMDManagementLibrary.queryMandatoryDevices());
        for (int n = -1; n <= count + 1; n++) {
            List<GpuDevices> answer;
            try {
                answer = GpuDevices.parseAvailableList(AMDManagementLibrary.queryAvailableDevices(n));
            } catch (IllegalStateException e) {
                answer = List.of();
            }
            assertEquals(n + " " + answer.size() + " " + DeviceRules.cgroupLines(kfd, answer), lines.get(n + 2),
                    what + ", n = " + n + ":\n" + child.output());
        }
        // The text report counts the GPUs it lists, and says what the natives say.
        ChildJvm.Result text = ChildJvm.run(environment, List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe");
        assertTrue(text.output().contains("\nGPUs: " + count + "\n"), text.output());
        assertEquals(count, text.output().lines().filter(l -> l.startsWith("GPU ")).count(), text.output());
    }

    /** Hosts that once made the probe hang or throw, each run in a child JVM under the given locale. */
    static Stream<Arguments> hostileHosts() {
        String driver = HostDiagnosis.DRIVER;
        String gpu = "node /dev/kfd 240:0\ngpu 0000:03:00.0 card0 renderD128\nnode /dev/dri/card0 226:0\n"
                + "node /dev/dri/renderD128 226:128\n";
        return Stream.of(
                Arguments.of("a FIFO as numa_node", gpu + "fifo " + driver + "/0000:03:00.0/numa_node\n", "C.UTF-8",
                        "", "+", Probe.SOME_GPU),
                Arguments.of("vendor a link to /dev/zero", gpu + "link " + driver + "/0000:03:00.0/vendor /dev/zero\n"
                        + "link " + driver + "/0000:03:00.0/device /dev/urandom\n", "C.UTF-8", "UNREADABLE UNREADABLE",
                        "+",
                        Probe.SOME_GPU),
                Arguments.of("a non-ASCII driver entry under LANG=C", "node /dev/kfd 240:0\n"
                        + "gpu 0000:03:00.0-\u00e9 card0 renderD128\nnode /dev/dri/card0 226:0\n"
                        + "node /dev/dri/renderD128 226:128\n", "C", "UNDECODABLE_NAME", "+", Probe.SOME_GPU),
                // Its node paths cannot be written as they are: listed, but handed out nowhere.
                Arguments.of("a non-ASCII drm entry under LANG=C", "node /dev/kfd 240:0\n"
                        + "gpu 0000:03:00.0 card-\u00e9 render-\u00e9\nnode /dev/dri/card-\u00e9 226:0\n"
                        + "node /dev/dri/render-\u00e9 226:128\n", "C", "UNDECODABLE_NAME UNDECODABLE_NAME", "+",
                        Probe.NO_GPU),
                // Two names that decode alike: each GPU's paths would name the other's node.
                Arguments.of("an undecodable pair under LANG=C", "node /dev/kfd 240:0\n"
                        + "gpu 0000:03:00.0 card-\u00e9 renderD128\ngpu 0000:43:00.0 card-\u00e8 renderD129\n"
                        + "node /dev/dri/card-\u00e9 226:0\nnode /dev/dri/card-\u00e8 226:1\n"
                        + "node /dev/dri/renderD128 226:128\nnode /dev/dri/renderD129 226:129\n", "C",
                        "UNDECODABLE_NAME UNDECODABLE_NAME", "++", Probe.NO_GPU));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("hostileHosts")
    void noHostMakesTheProbeHangThrowOrPrintAStackTrace(String what, String description, String locale,
            String causes, String listed, int status) throws Exception {
        SimulatedHost.apply(description);
        Map<String, String> environment = Map.of("LC_ALL", locale, "LANG", locale);
        for (String[] args : new String[][] {{}, {"--json"}, {"--rules=cgroup"}, {"--rules=oci", "--gpus=1"},
                {"--cdi"}}) {
            ChildJvm.Result run = ChildJvm.run(environment, List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                    args);
            assertEquals(status, run.status(), what + " " + List.of(args) + ":\n" + run.output());
            assertFalse(run.output().contains("Exception") || run.output().contains("\tat "), run.output());
            if (args.length == 1 && args[0].equals("--json")) {
                assertEquals(causes + "\n" + listed + "\n", JsonParser.python(run.stdout(), """
                        print(' '.join(c['cause'] for c in v['causes']))
                        print(''.join('+' if g['listed'] else '-' for g in v['gpus']))
                        """), run.output());
            }
        }
    }

    @Test
    void aCommandRunOnceEndsWithinSecondsWhateverBlocks() throws Exception {
        // Twenty GPUs whose numa_node never answers, as a FUSE file that hangs.
        StringBuilder description = new StringBuilder("node /dev/kfd 240:0\n");
        for (int i = 0; i < 20; i++) {
            String address = String.format("0000:%02x:00.0", i + 1);
            description.append("gpu ").append(address).append(" card").append(i).append(" renderD").append(128 + i)
                    .append("\nnode /dev/dri/card").append(i).append(" 226:").append(i)
                    .append("\nnode /dev/dri/renderD").append(128 + i).append(" 226:").append(128 + i)
                    .append("\nfifo ").append(HostDiagnosis.DRIVER).append('/').append(address).append("/numa_node\n");
        }
        SimulatedHost.apply(description.toString());
        long start = System.nanoTime();
        ChildJvm.Result cdi = ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                "--cdi");
        long seconds = TimeUnit.NANOSECONDS.toSeconds(System.nanoTime() - start);
        // The bound of five seconds, the JVM's start and a busy machine's slack.
        assertTrue(seconds < 15, seconds + " s");
        // What it had read by then: GPUs whose dev files were read are handed out, the others refused.
        assertTrue(cdi.status() == Probe.SOME_GPU || cdi.status() == Probe.NO_GPU, cdi.output());
        assertFalse(cdi.output().contains("Exception"), cdi.output());
    }

    /**
     * Without a cgroup v1 devices controller (here: unmounted in the child's
     * own mount namespace), the cgroup lines come with a note that they do
     * not apply, and where to turn instead.
     */
    @Test
    void cgroupLinesOnAHostWithoutTheV1DevicesControllerSayWhereToTurn() throws Exception {
        SimulatedHost.apply(host("two-gpus"));
        String note = "devices.allow lines apply to cgroup v1 only";
        ChildJvm.Result v1 = ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                "--rules=cgroup");
        assertEquals(Cgroups.devicesV1Mounted(), !v1.output().contains(note), v1.output());
        String unmount = "findmnt -rn -t cgroup -o TARGET,OPTIONS | while read -r target options; do"
                + " case ,$options, in *,devices,*) umount -l \"$target\";; esac; done; exec \"$@\"";
        ChildJvm.Result v2 = ChildJvm.run(List.of("unshare", "--mount", "--propagation", "private", "sh", "-c",
                unmount, "sh"), Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe", "--rules=cgroup");
        assertEquals(Probe.SOME_GPU, v2.status(), v2.output());
        assertTrue(v2.output().contains("c 240:0 rw\nc 226:0 rw\n"), v2.output());
        assertTrue(v2.output().contains(note + ". Under cgroup2 the runtime enforces devices itself: give it these"
                + " devices with --rules=oci, or as CDI devices with --cdi."), v2.output());
    }

    @Test
    void aNameWithALineFeedCannotForgeALineOfTheReport() throws Exception {
        SimulatedHost.apply("node /dev/kfd 240:0\nnode /dev/dri/card0 226:0\nnode /dev/dri/renderD128 226:128\n"
                + "driver\n");
        Path drm = Path.of(HostDiagnosis.DRIVER, "0000:03:00.0\nGPU 0000:99:00.0: listed\\", "drm");
        Files.createDirectories(drm.resolve("card0"));
        Files.createDirectories(drm.resolve("renderD128"));
        Files.writeString(drm.resolve("card0/dev"), "226:0\n");
        Files.writeString(drm.resolve("renderD128/dev"), "226:128\n");
        ChildJvm.Result text = ChildJvm.run(Map.of("LC_ALL", "C.UTF-8"), List.of(), ChildJvm.jar(),
                "io.quelt.management.amd.Probe");
        assertEquals(0, text.status(), text.output());
        assertTrue(text.output().contains("\nGPU 0000:03:00.0\\nGPU 0000:99:00.0: listed\\\\: listed\n"),
                text.output());
        assertFalse(text.output().contains("\nGPU 0000:99:00.0"), text.output());
    }

    @Test
    void theDriversOwnFilesAreNeitherProblemsNorEntries() throws Exception {
        SimulatedHost.apply(host("three-gpus"));
        for (String own : List.of("bind", "unbind", "new_id", "remove_id", "uevent", "module")) {
            assertTrue(Files.exists(Path.of(HostDiagnosis.DRIVER, own), java.nio.file.LinkOption.NOFOLLOW_LINKS),
                    own + ": the simulated driver directory lacks what a real one has");
        }
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertEquals(List.of(), diagnosis.problems());
        assertEquals(List.of("0000:33:00.0"), diagnosis.entriesWithoutDrm());
    }

    @Test
    void aGpuWhoseNodeIsNoDrmDeviceGetsNoRuleAndTheReasonIsGiven() throws Exception {
        SimulatedHost.apply(host("not-a-drm-device"));
        HostDiagnosis diagnosis = HostDiagnosis.examine();
        assertEquals(List.of("c 240:0 rw", "c 226:1 rw", "c 226:129 rw"),
                DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, -1)));
        assertEquals(List.of("c 240:0 rw"), DeviceRules.cgroupLines(DeviceRules.devices(diagnosis, 1)));
        assertEquals(List.of("c 240:0 rw", "c 226:1 rw", "c 226:129 rw"), DeviceRules.cgroupLines(
                DeviceNumber.parseMandatoryList(AMDManagementLibrary.queryMandatoryDevices()),
                GpuDevices.parseAvailableList(AMDManagementLibrary.queryAvailableDevices(-1))));
        ChildJvm.Result rules = ChildJvm.run(Map.of(), List.of(), ChildJvm.jar(), "io.quelt.management.amd.Probe",
                "--rules=cgroup", "--gpus=1");
        assertEquals(Probe.NO_GPU, rules.status(), rules.output());
        assertTrue(rules.output().contains("/dev/dri/card0 (GPU 0000:03:00.0's card node) is the character device"
                + " 1:1, not a DRM device (major 226)"), rules.output());
        assertFalse(rules.output().contains("c 1:1"), rules.output());
    }

    @Test
    void namesWithQuotesBackslashesControlCharactersAndNonAsciiSurviveTheJson() throws Exception {
        String name = "0000:0\"3\\:0\u0001.0-\u00e9";
        // A host file holds no control character, so the entry is renamed
        // afterwards: by its bytes, whatever this JVM's file name encoding.
        SimulatedHost.apply("gpu placeholder card0 renderD128\nnode /dev/dri/card0 226:0\n"
                + "node /dev/dri/renderD128 226:128\n");
        Process rename = new ProcessBuilder("sh", "-c", "mv \"$0/placeholder\" \"$0/$(printf \"$1\")\"",
                HostDiagnosis.DRIVER, "0000:0\"3\\\\:0\\001.0-\\303\\251").inheritIO().start();
        assertEquals(0, rename.waitFor());
        ChildJvm.Result json = ChildJvm.run(Map.of("LC_ALL", "C.UTF-8"), List.of(), ChildJvm.jar(),
                "io.quelt.management.amd.Probe", "--json");
        assertEquals(0, json.status(), json.output());
        String pci = JsonParser.python(json.stdout(),
                "print(v['gpus'][0]['pci'].encode('utf-8').hex(), v['available'])");
        assertEquals(hex(name) + " 226:0&226:128 \n", pci);
    }

    private static String hex(String text) {
        StringBuilder hex = new StringBuilder();
        for (byte b : text.getBytes(java.nio.charset.StandardCharsets.UTF_8)) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }

    @Test
    void thousandsOfUnreadableDrmDirectoriesCostLinearTime() throws Exception {
        // Each GPU's drm directory is root's alone: one permission problem each, for uid 65534.
        int[] sizes = {10_000, 40_000};
        long[] millis = new long[sizes.length];
        for (int k = 0; k < sizes.length; k++) {
            SimulatedHost.apply("driver\n");
            Path driver = Path.of(HostDiagnosis.DRIVER);
            for (int i = 0; i < sizes[k]; i++) {
                Path drm = driver.resolve(String.format("0000:%02x:%02x.%x", i >> 8, (i >> 3) & 0x1f, i & 7))
                        .resolve("drm");
                Files.createDirectories(drm);
                Files.setPosixFilePermissions(drm, PosixFilePermissions.fromString("rwx------"));
            }
            try (ChildJvm.Staged staged = ChildJvm.Staged.forOthers()) {
                long start = System.nanoTime();
                ChildJvm.Result result = ChildJvm.runAsNobody(staged, Map.of(), List.of("-Djava.io.tmpdir=/tmp"),
                        "io.quelt.management.amd.Probe", "--json");
                millis[k] = (System.nanoTime() - start) / 1_000_000;
                assertEquals(Probe.NO_GPU, result.status(), result.output().substring(0, 2000));
                assertTrue(result.stdout().startsWith("{") && result.stdout().contains("PERMISSION_DENIED"),
                        result.output().substring(0, 2000));
            }
        }
        // Four times the GPUs: about four times the cost (it was sixteen).
        assertTrue(millis[1] < 8 * millis[0], "10,000 GPUs: " + millis[0] + " ms, 40,000: " + millis[1] + " ms");
    }
}
