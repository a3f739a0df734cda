package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import io.quelt.management.amd.internal.load.Platform;
import io.quelt.management.amd.internal.model.BuildInfo;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What the probe does with its arguments before it looks at the host. */
class ProbeArgumentsTest {
    private static final String TRY_HELP = "Try 'queltrocm --help' (or java -jar queltrocm.jar --help).\n";
    private static ProbeRun run(String... args) {
        return ProbeRun.of(args);
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "--bogus | unknown argument: --bogus",
        // A slip gets the option it was likely meant to be, and is still an error.
        "--lsit | unknown argument: --lsit; did you mean --list?",
        "--gress | unknown argument: --gress; did you mean --gres?",
        "list | unknown argument: list; did you mean --list?",
        "-json | unknown argument: -json; did you mean --json?",
        "--rule=oci | unknown argument: --rule=oci; did you mean --rules?",
        "--helth | unknown argument: --helth; did you mean --health?",
        "--topolgy --full | unknown argument: --topolgy; did you mean --topology?",
        "--cdx | unknown argument: --cdx; did you mean --cdi?",
        "--xy | unknown argument: --xy",
        "--json --rules=oci | --json and --rules go apart",
        "--gpus=2 | --gpus goes with --rules, --gres, --health or --spark",
        "--rules=cgroup --gpus=two | --gpus takes a whole number from -2147483648 to 2147483647 in ASCII digits"
                + " (negative: all): --gpus=two",
        // Digits of other scripts and numbers past an int are refused, not read.
        "--rules=cgroup --gpus=\uff11 | --gpus takes a whole number from -2147483648 to 2147483647 in ASCII"
                + " digits (negative: all): --gpus=\uff11",
        "--rules=cgroup --gpus=4294967295 | --gpus takes a whole number from -2147483648 to 2147483647 in ASCII digits"
                + " (negative: all): --gpus=4294967295",
        "--rules=cgroup --gpus=+1 | --gpus takes a whole number from -2147483648 to 2147483647 in ASCII digits"
                + " (negative: all): --gpus=+1",
        "--rules=cgroup --gpus= | --gpus takes a whole number from -2147483648 to 2147483647 in ASCII digits"
                + " (negative: all): --gpus=",
        // An unknown value names the valid ones; a blank for '=' is named as such.
        "--rules=yaml | --rules is cgroup or oci, not \"yaml\"",
        "--rules cgroup | --rules takes a value: --rules=cgroup, not --rules cgroup",
        "--rules | --rules takes a value: --rules=cgroup or --rules=oci",
        "--json=yes | --json takes no value: --json=yes",
        // An option given twice would otherwise silently take the last.
        "--rules=oci --rules=cgroup | --rules is given twice; give it once",
        "--cdi --cdi | --cdi is given twice; give it once",
        "--rules=oci --gpus=1 --gpus=2 | --gpus is given twice; give it once",
        // --help and --version do not hide an error, in either order.
        "--help --bogus | unknown argument: --bogus",
        "--bogus --help | unknown argument: --bogus",
        "--version --bogus | unknown argument: --bogus",
        "--output=/etc/cdi/amd.json | --output goes with --cdi, --gres or --metrics",
        "--cdi --watch | --watch goes with --cdi --output=FILE, --gres --output=FILE or --metrics --output=FILE",
        "--gres --watch | --watch goes with --cdi --output=FILE, --gres --output=FILE or --metrics --output=FILE",
        // gres.conf: one output at a time, a release as Slurm numbers them.
        "--gres --json | --gres goes apart from --json, --rules and --cdi",
        "--gres --rules=oci | --gres goes apart from --json, --rules and --cdi",
        "--gres --cdi | --gres goes apart from --json, --rules and --cdi",
        "--gres --list | --list goes alone, or with --cdi",
        "--gres --strict | --strict goes with the report (and --json) alone",
        "--gres --topology | --topology goes alone",
        "--slurm=22.05 | --slurm goes with --gres or --health",
        "--slurm | --slurm goes with --gres or --health",
        "--cdi --slurm | --slurm goes with --gres or --health",
        "--health --slurm=24.11 | --slurm takes no release with --health: --slurm=24.11",
        "--health --slurm --slurm | --slurm is given twice; give it once",
        "--gres --slurm=22 | --slurm takes the Slurm release the file is for, as 22.05 or 24.11.3: --slurm=22",
        "--gres --slurm=22.5 | --slurm takes the Slurm release the file is for, as 22.05 or 24.11.3: --slurm=22.5",
        "--gres --slurm=latest | --slurm takes the Slurm release the file is for, as 22.05 or 24.11.3:"
                + " --slurm=latest",
        "--gres --gpus=1 --gpu=0 | --gpu and --gpus go apart: choose GPUs, or take the first N",
        "--gres --choose=2 --gpu=1 | --choose and --gpu go apart: --from=ID gives the candidates to choose among",
        "--gres --choose=2 --output=/tmp/x --watch | --choose goes apart from --watch",
        "--cdi --output= | --output takes a file name: --output=/etc/cdi/amd.json",
        "--rules=cgroup --gpus=1 --gpu=0 | --gpu and --gpus go apart: choose GPUs, or take the first N",
        "--gpu=0 | --gpu goes with --rules, --gres, --health or --spark",
        // Where what was meant is likely a CDI file of some devices, what makes one.
        "--cdi --gpu=0 | --gpu goes with --rules, --gres, --health or --spark; a CDI file names every device, and --cdi"
                + " --choose=N --from=ID makes one of N of those IDs",
        "--cdi --gpus=1 | --gpus goes with --rules, --gres, --health or --spark; a CDI file names every device, and --cdi"
                + " --choose=N --from=ID makes one of N of those IDs",
        "--list --wide --cdi | --wide goes with --list alone: --cdi --list prints the names alone",
        "--wide | --wide goes with --list",
        "--check=/tmp/x | --check goes with --cdi or --gres",
        "--spark --json | --spark goes alone, or with --gpus, --gpu or --choose",
        "--spark --gres | --spark goes alone, or with --gpus, --gpu or --choose",
        "--spark --output=/tmp/x | --output goes with --cdi, --gres or --metrics",
        "--metrics --check=/tmp/x | --check goes with --cdi or --gres",
        "--cdi --check=/tmp/x --output=/tmp/y | --check and --output go apart: --check reads FILE, --output writes it",
        "--cdi --list --check=/tmp/x | --check and --list go apart: --cdi --check=FILE checks the file whole",
        "--gres --check= | --check takes a file name: --check=/etc/cdi/amd.json",
        "--cdi --cdi-dir=/etc/cdi | --cdi-dir goes with --cdi --output=FILE",
        "--gres --output=/tmp/x --cdi-dir=/etc/cdi | --cdi-dir goes with --cdi --output=FILE",
        "--cdi --output=/tmp/x --cdi-dir= | --cdi-dir takes a directory: --cdi-dir=/etc/cdi, not \"\"",
        "--rules=oci --gpu=abc | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"abc\"",
        "--rules=oci --gpu=-1 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"-1\"",
        "--rules=oci --gpu=0000:03:00.8 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros),"
                + " its PCI address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by"
                + " \"0000:03:00.8\"",
        // One rule for an index, however many digits: no leading zero.
        "--rules=oci --gpu=01 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"01\"",
        "--rules=oci --gpu=00000000001 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros),"
                + " its PCI address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by"
                + " \"00000000001\"",
        // A partition is PCIADDRESS-pK, K an index as well.
        "--rules=oci --gpu=0000:03:00.0-p | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros),"
                + " its PCI address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by"
                + " \"0000:03:00.0-p\"",
        "--rules=oci --gpu=0000:03:00.0-p01 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros),"
                + " its PCI address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by"
                + " \"0000:03:00.0-p01\"",
        "--rules=oci --gpu=3-p1 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros),"
                + " its PCI address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"3-p1\"",
        // A choice by topology.
        "--choose=0 | --choose takes how many compute devices, 1 or more in ASCII digits: --choose=0",
        "--choose=02 | --choose takes how many compute devices, 1 or more in ASCII digits: --choose=02",
        "--choose | --choose takes a value: --choose=N",
        "--from=1 | --from goes with --choose=N",
        "--policy=pack | --policy goes with --choose=N",
        "--choose=2 --policy=tight | --policy is pack or spread, not \"tight\"",
        "--choose=2 --rules=oci --gpu=1 | --choose and --gpu go apart: --from=ID gives the candidates to choose"
                + " among",
        "--choose=2 --json | --choose goes apart from --json",
        "--choose=2 --cdi --output=/tmp/x --watch | --choose goes apart from --watch",
        "--topology --json | --topology goes alone",
        "--topology --choose=2 | --topology goes alone",
        "--choose=2 --from=x | --from: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"x\"",
        // A list as other GPU tools take it; an empty member is no ID.
        "--rules=oci --gpu=0,,1 | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"\"",
        "--rules=oci --gpu=0,x | --gpu: a GPU is chosen by its index (0, 1, ..., without leading zeros), its PCI"
                + " address (0000:03:00.0) or unique ID (16 hex digits, as sysfs unique_id), or one of its partitions (0000:03:00.0-p3), not by \"x\"",
        "--list --json | --list goes alone, or with --cdi",
        "--cdi --list --output=/tmp/x | --list and --output go apart: --cdi --list prints the names the file would"
                + " define",
        "--strict --rules=oci | --strict goes with the report (and --json) alone",
        "--strict --cdi | --strict goes with the report (and --json) alone",
        "--strict=yes | --strict takes no value: --strict=yes",
        "--cdi --json | --cdi goes apart from --json and --rules",
        "--cdi --rules=oci | --cdi goes apart from --json and --rules",
        "--cdi-kind=amd.com/gpu | --cdi-kind goes with --cdi",
        "--cdi --cdi-kind=amd.com | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then"
                + " letters, digits, '_', '-' or '.', the class the same without '.', each two characters or more"
                + " and ending in a letter or digit; not \"amd.com\"",
        "--cdi --cdi-kind=1amd.com/gpu | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then"
                + " letters, digits, '_', '-' or '.', the class the same without '.', each two characters or more"
                + " and ending in a letter or digit; not \"1amd.com/gpu\"",
        "--cdi --cdi-kind=a/b | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then letters,"
                + " digits, '_', '-' or '.', the class the same without '.', each two characters or more and ending"
                + " in a letter or digit; not \"a/b\"",
        "--cdi --cdi-kind=a/gpu | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then"
                + " letters, digits, '_', '-' or '.', the class the same without '.', each two characters or more"
                + " and ending in a letter or digit; not \"a/gpu\"",
        "--cdi --cdi-kind=amd.com/g | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then"
                + " letters, digits, '_', '-' or '.', the class the same without '.', each two characters or more"
                + " and ending in a letter or digit; not \"amd.com/g\"",
        "--cdi --cdi-kind=amd.com/g.pu | a CDI kind is VENDOR/CLASS, such as amd.com/gpu: the vendor a letter, then"
                + " letters, digits, '_', '-' or '.', the class the same without '.', each two characters or more"
                + " and ending in a letter or digit; not \"amd.com/g.pu\""})
    void aUsageErrorExitsTwoOnStandardError(String args, String says) {
        ProbeRun run = run(args.split(" "));
        assertEquals(Probe.USAGE, run.status());
        assertEquals("", run.out());
        // One line of why, one of where help is: never the whole help.
        assertEquals("queltrocm: " + says + "\n" + TRY_HELP, run.err());
    }

    @Test
    void anUnknownArgumentIsQuotedWithItsControlCharactersEscaped() {
        ProbeRun run = run("--bogus\n  1. forged\u0001");
        assertEquals(Probe.USAGE, run.status());
        assertEquals("queltrocm: unknown argument: --bogus\\n  1. forged\\u0001\n" + TRY_HELP, run.err());
    }

    @Test
    void everyLineOfTheHelpFitsEightyColumns() {
        for (String line : run("--help").out().lines().toList()) {
            assertTrue(line.length() <= 80, line.length() + " columns: " + line);
        }
    }

    @Test
    void helpAndVersionGoToStandardOutput() {
        ProbeRun help = run("--help");
        assertEquals(0, help.status());
        assertTrue(help.out().startsWith("Usage: queltrocm [--json] [--strict]\n"), help.out());
        assertTrue(help.out().contains("3  the native library cannot be loaded"), help.out());
        assertTrue(help.out().contains("5  with --strict, the report names a problem"), help.out());
        assertTrue(help.out().contains("  -h, --help       this text"), help.out());
        assertEquals("", help.err());
        assertEquals(help, run("-h"));
        // No word of the code's in the user's help.
        for (String word : List.of("natives", "queryAvailableDevices", "goes apart", "one a line")) {
            assertFalse(help.out().contains(word), word);
        }
        assertEquals(new ProbeRun(0, "queltrocm " + BuildInfo.VERSION + "\nLicensed under the Apache License, Version"
                + " 2.0: https://www.apache.org/licenses/LICENSE-2.0\nThere is NO WARRANTY, to the extent permitted"
                + " by law.\nnative copies in this jar: " + Platform.carriedText() + "\n", ""), run("--version"));
    }
}
