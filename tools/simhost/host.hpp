// Simulated GPU hosts: a private mount namespace whose /sys/module and /dev
// are fresh tmpfs mounts, filled from a plain-text description.
//
// A description has one directive per line; '#' starts a comment. Paths are
// absolute and lie under /dev/ or /sys/module/; no directive ever follows a
// symbolic link, on the way or at the last component.
//
//   dir    PATH              a directory (missing parents are made)
//   node   PATH MAJOR:MINOR  a character device node, mode 0600
//   block  PATH MAJOR:MINOR  a block device node, mode 0600
//   fifo   PATH              a FIFO, mode 0600
//   socket PATH              a socket node, mode 0600
//   file   PATH [TEXT...]    a regular file holding TEXT and a line feed
//                            (empty without TEXT)
//   link   PATH TARGET       a symbolic link to TARGET (any text)
//   mode   PATH OCTAL        the permission bits of an existing entry (not a link)
//   remove PATH              removes PATH (a directory with all below it, but
//                            never a mount point or anything below one)
//   chardev MAJOR NAME       a character device driver that /proc/devices lists
//   driver                   the amdgpu driver, loaded with no GPU bound
//   entry  NAME              a driver entry without a drm directory
//   gpu    NAME [ENTRY...]   a driver entry whose drm directory holds ENTRY...
//
// The driver directory, made by the first of "driver", "entry" or "gpu", has
// what the kernel puts there besides the devices: the control files bind,
// unbind, new_id, remove_id and uevent (mode 0200) and the link module.
//
// MAJOR and MINOR are decimal digits within the kernel's limits (major at
// most 4095, minor at most 1048575). "driver", "entry" and "gpu" work below
// /sys/module/amdgpu/drivers/pci:amdgpu/.
//
// /proc/devices is the simulated host's too: the same base list of drivers
// on every machine (mem, tty, misc, drm and their kin), and what "chardev"
// adds.
//
// Nodes are real device nodes: on a host that has the device, opening one
// reaches it. They are owner-only unless a "mode" line widens them.
#ifndef QUELTROCM_SIMHOST_HOST_HPP
#define QUELTROCM_SIMHOST_HOST_HPP

#include <string>

namespace simhost {

/// Exit status of a command that could not make a simulated host for want of
/// privilege; CTest reports a test that exits with it as skipped.
constexpr int kNoPrivilege = 77;

/// Exit status of the tool's own failures (usage, host description, file
/// system), distinct from what the command it runs is likely to return.
constexpr int kToolFailure = 125;

/// Environment variable set in a command run inside a simulated host.
constexpr const char* kEnvironmentVariable = "QUELTROCM_SIMHOST";

/// Moves the calling process into a new private mount namespace with empty
/// tmpfs mounts over /sys/module and /dev (plus the few /dev entries a JVM
/// needs). Returns "" on success, otherwise why it was not possible. Call it
/// before the process starts threads.
std::string enter();

/// True when this process is inside a simulated host made by enter().
bool inside();

/// Replaces the simulated host's contents with `description`. Throws
/// std::runtime_error naming the offending line, or when not inside().
void apply(const std::string& description);

/// Adds `description` to the simulated host as it stands.
void add(const std::string& description);

}  // namespace simhost

#endif
