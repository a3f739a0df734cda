// Laying out what a kernel would: the amdgpu driver directory, PCI and
// platform devices with their sysfs links, DRM nodes, /proc/devices, and the
// KFD topology with its links. Each directive's words come checked by the
// verbs' table; these check what the words mean.
#ifndef QUELTROCM_SIMHOST_LAYOUT_HPP
#define QUELTROCM_SIMHOST_LAYOUT_HPP

#include <string>

#include "description.hpp"

namespace simhost {

// The driver directory alone, as the natives read it.
constexpr const char* kDriverDir = "/sys/module/amdgpu/drivers/pci:amdgpu";

// The driver directory as the kernel makes it: besides the devices' entries
// it holds the driver's write-only control files and a link to its module.
void make_driver();
// The path of driver entry `name`, the driver directory made first.
std::string driver_entry(const std::string& name);

// /proc/devices as every simulated host starts: the base list alone.
void reset_devices(int dev);
// A character device driver that /proc/devices lists.
void add_chardev(const std::string& major_text, const std::string& name);

// Where the kernel puts a PCI device: below its root bus (one per bus here).
std::string pci_dir(const std::string& address);

void make_pci(const Words& words);
void make_platform(const Words& words);
void make_drm(const Words& words);
// gpu NAME [ENTRY...]: a driver entry with a drm directory and its entries.
void make_gpu(const Words& words);

// The KFD topology (topology.cpp).
void make_kfd(const Words& words);
void make_kfd_cpu(const Words& words);
void make_kfd_gpu(const Words& words);
void make_xgmi(const Words& words);
void make_p2p(const Words& words);
void make_kfd_link(const Words& words, bool p2p);

// What amdgpu tells of a GPU's health (health.cpp).
void make_ras(const Words& words);
void make_bad_page(const Words& words);
void make_bad_page_threshold(const Words& words);
void make_temperature(const Words& words);
void make_kfd_process(const Words& words);

}  // namespace simhost

#endif
