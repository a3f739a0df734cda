package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import io.quelt.management.amd.internal.files.FileSafety;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** A user's own directory is theirs, whatever their uid: the JDK gives uids of 2^31 and more as negative ints. */
class OwnDirectoryTest {
    @ParameterizedTest(name = "uid {0}")
    @ValueSource(longs = {65534, 2147483648L, 3000000000L, 4294967294L})
    void aUserWritesIntoTheirOwnDirectory(long uid) throws Exception {
        Assumptions.assumeTrue(FileSafety.effectiveUid() == 0, "needs root to run as another user");
        try (ChildJvm.Staged staged = ChildJvm.Staged.forOthers()) {
            Path theirs = Files.createTempDirectory(Path.of("/tmp"), "queltrocm-own-");
            try {
                Files.setPosixFilePermissions(theirs, PosixFilePermissions.fromString("rwxr-xr-x"));
                Files.setAttribute(theirs, "unix:uid", (int) uid, LinkOption.NOFOLLOW_LINKS);
                Files.setAttribute(theirs, "unix:gid", (int) uid, LinkOption.NOFOLLOW_LINKS);
                // This machine has no GPU: no file is made, and none refused.
                ChildJvm.Result result = ChildJvm.runAs(uid, staged, Map.of(), List.of("-Djava.io.tmpdir=/tmp"),
                        "io.quelt.management.amd.Probe", "--cdi", "--output=" + theirs.resolve("amd.json"));
                assertFalse(result.output().contains("will not write"), result.output());
                assertEquals(Probe.NO_GPU, result.status(), result.output());
            } finally {
                Files.deleteIfExists(theirs.resolve("amd.json"));
                Files.delete(theirs);
            }
        }
    }
}
