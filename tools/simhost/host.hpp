// Simulated GPU hosts: a private mount namespace whose /sys/module,
// /sys/devices, /sys/bus, /sys/class and /dev are fresh tmpfs mounts, filled
// from a plain-text description. The real /sys/devices/system (CPUs, memory,
// NUMA nodes, which a JVM and the C library read) is bound back in place.
//
// A description has one directive per line; '#' starts a comment. Paths are
// absolute and lie in one of those trees (never /sys/devices/system); no
// directive ever follows a symbolic link, on the way or at the last
// component.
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
//
// The driver directory alone, as a real directory (enough for the natives):
//
//   driver                   the amdgpu driver, loaded with no GPU bound
//   entry  NAME              a driver entry without a drm directory
//   gpu    NAME [ENTRY...]   a driver entry whose drm directory holds ENTRY...
//
// Or the kernel's own layout, links where sysfs has links:
//
//   pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]
//       a PCI device, /sys/devices/pciDDDD:BB/BDF, with a file for each
//       ATTRIBUTE (numa_node is -1 unless given) and its /sys/bus/pci/devices
//       link. driver=NAME binds it: its driver link, its entry in
//       /sys/bus/pci/drivers/NAME, and /sys/module/NAME/drivers/pci:NAME,
//       a link to that directory.
//   platform NAME [ATTRIBUTE=VALUE...]
//       a platform device, /sys/devices/platform/NAME, as a GPU's partition
//       device is: no driver link and no link to its GPU.
//   drm DEVICE NODE...
//       DRM nodes (cardN, renderDN: N is the minor) of a PCI device (its
//       BDF) or a platform device (its name): DEVICE/drm/NODE with its dev
//       file, the /sys/class/drm/NODE link, and /dev/dri/NODE (226:N).
//   kfd MAJOR
//       /dev/kfd (MAJOR:0), /sys/devices/virtual/kfd/kfd and its
//       /sys/class/kfd/kfd link, "kfd" in /proc/devices, and an empty
//       topology.
//   kfdcpu N [cores=C] [memory=BYTES]
//       KFD topology node N for a CPU (NUMA) node.
//   kfdgpu N pci=BDF render=MINOR [partition=K] [cpu=NODE] [gpu_id=ID]
//          [unique_id=DECIMAL] [hive=DECIMAL] [memory=BYTES] [num_xcc=X]
//          [device_id=DECIMAL] [domain=none]
//       KFD topology node N for a compute device: its location_id is BDF's
//       bus, device and function with K ORed into the function bits, its
//       domain BDF's (domain=none leaves the line out, as kernels from
//       before KFD reported PCI domains do); with cpu=NODE, a PCIe link
//       (type 2, weight 20) each way to that CPU node.
//   xgmi NODE...
//       an XGMI link (type 11) each way between every two of the nodes
//       (N, or A-B for a range): weight 13 between partitions of one GPU,
//       15 between GPUs.
//   p2p NODE...
//       a p2p link (PCIe, type 2) each way between every two of the GPU
//       nodes: the indirect path through their CPU nodes, its weight the sum
//       of the hops (each node's link to its CPU node, the CPU nodes' link).
//   kfdlink FROM TO TYPE WEIGHT, kfdp2p FROM TO TYPE WEIGHT
//       one link, one way, in FROM's io_links or p2p_links.
//
// A KFD node's files are under /sys/devices/virtual/kfd/kfd/topology/nodes/N
// for "mode" and "remove". A node's properties file holds one "name value"
// line per property, as the kernel writes it, and its counts of links
// follow each link added.
//
// MAJOR and MINOR are decimal digits within the kernel's limits (major at
// most 4095, minor at most 1048575). "driver", "entry" and "gpu" work below
// /sys/module/amdgpu/drivers/pci:amdgpu/, which the first of them makes, with
// what the kernel puts there besides the devices: the control files bind,
// unbind, new_id, remove_id and uevent (mode 0200) and the link module.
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

/// The size= of each tree's tmpfs: QUELTROCM_SIMHOST_SIZE (digits, then k, m
/// or g) where set, else 256m; a bound, so that a description that makes
/// millions of files fills its own tmpfs, not the machine's memory. When the
/// variable is no such size, `error` says so and the default is given.
std::string tmpfs_size(std::string& error);

/// Moves the calling process into a new private mount namespace with empty
/// tmpfs mounts of `size` each over /sys/module, /sys/devices (the real
/// system/ bound back), /sys/bus, /sys/class and /dev (plus the few /dev
/// entries a JVM needs). Returns "" on success, otherwise why it was not
/// possible. Call it before the process starts threads.
std::string enter(const std::string& size);

/// True when this process is inside a simulated host made by enter().
bool inside();

/// Replaces the simulated host's contents with `description`. Throws
/// std::runtime_error naming the offending line, or when not inside().
void apply(const std::string& description);

/// Adds `description` to the simulated host as it stands.
void add(const std::string& description);

}  // namespace simhost

#endif
