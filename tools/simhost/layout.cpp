/*
 * Lays out the sysfs directories, files and links, the DRM nodes and the /proc/devices text of a
 * simulated host. It keeps no state in memory: what exists is read back from the file system, so
 * later directives build on earlier ones. A device must be made by make_pci or make_platform
 * before make_drm can hang nodes on it, and reset_devices must have written the device list before
 * add_chardev extends it. make_driver and make_gpu build a driver's directory as a real one, where
 * make_pci puts a link, so the two ways exclude each other for one module.
 */
#include "layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "paths.hpp"

namespace simhost {
namespace {

constexpr unsigned kDrmMajor = 226;

// The character devices every simulated host lists, as a kernel does: the
// same on every machine, so that no test depends on the drivers of the
// machine it runs on. "chardev" adds to them.
constexpr std::pair<unsigned, const char*> kBaseCharacterDevices[] = {
    {1, "mem"},      {4, "/dev/vc/0"},    {4, "tty"},          {4, "ttyS"},
    {5, "/dev/tty"}, {5, "/dev/console"}, {5, "/dev/ptmx"},    {7, "vcs"},
    {10, "misc"},    {13, "input"},       {29, "fb"},          {128, "ptm"},
    {136, "pts"},    {180, "usb"},        {189, "usb_device"}, {226, "drm"}};
// The leading line feed makes the blank line between the sections. listed_devices searches for
// this heading with that line feed, so the two must change together.
constexpr const char* kBlockDevices = "\nBlock devices:\n  7 loop\n  8 sd\n259 blkext\n";

// The text of /proc/devices for `majors`, sorted by major as the kernel does.
std::string devices_text(std::vector<std::pair<unsigned, std::string>> majors) {
  // The sort must be stable: several drivers share majors 4 and 5, and their order in the table is
  // kept. An added device with major 4 lands after ttyS.
  std::stable_sort(majors.begin(), majors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "Character devices:\n";
  for (const auto& [major_number, name] : majors) {
    const std::string number = std::to_string(major_number);
    // Pads to three columns, so 1 becomes "  1" and 226 stays as it is. The test keeps the
    // unsigned subtraction from wrapping for a four-digit major such as 4095.
    text.append(number.size() < 3 ? 3 - number.size() : 0, ' ');
    text.append(number).append(" ").append(name).append("\n");
  }
  return text + kBlockDevices;
}

// The character devices /dev's copy of /proc/devices lists now.
std::vector<std::pair<unsigned, std::string>> listed_devices(int dev) {
  std::vector<std::pair<unsigned, std::string>> majors;
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from hanging
  // if the name is a FIFO.
  const Fd file(::openat(dev, kDevices, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail_errno(std::string("open /dev/") + kDevices);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  // Cuts the text before the block section, whose lines, such as "7 loop", would otherwise parse
  // as character devices.
  std::istringstream lines(text.substr(0, text.find("\nBlock devices:")));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    unsigned major_number = 0;
    std::string name;
    // The name is read as one word, so a name with a blank in it would lose its tail the next time
    // the list is read and rewritten.
    if (words >> major_number >> name) majors.emplace_back(major_number, name);
  }
  return majors;
}

// Writes /dev's copy of /proc/devices in place: the bind mount shows this inode.
void write_devices(int dev, const std::vector<std::pair<unsigned, std::string>>& majors) {
  const Fd file(::openat(dev, kDevices,
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0444));
  if (file.get() < 0) fail_errno(std::string("write /dev/") + kDevices);
  const std::string text = devices_text(majors);
  // A short write counts as a failure too, since the file was truncated on opening and would be
  // left with half a list.
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_errno(std::string("write /dev/") + kDevices);
}

// A driver's directory under /sys/bus/pci/drivers, with its control files,
// its module link, and the module's own link back to it.
void make_pci_driver(const std::string& name) {
  // The name becomes one path component below both /sys/bus/pci/drivers and /sys/module, so a '/'
  // would put the directories and links at another depth than their relative targets assume.
  if (name.empty() || name.find('/') != std::string::npos)
    throw std::runtime_error("a driver name has no '/': " + name);
  const std::string driver = "/sys/bus/pci/drivers/" + name;
  make_dir(driver);
  for (const char* control : {"bind", "unbind", "new_id", "remove_id", "uevent"}) {
    const std::string path = driver + "/" + control;
    // Several devices may name the same driver; control files that are there already keep their
    // content and mode.
    if (exists(path)) continue;
    make_file(path, "");
    set_mode(path, "200");
  }
  // Four steps up from /sys/bus/pci/drivers/NAME reach /sys, so the link leads to
  // /sys/module/NAME.
  ensure_link(driver + "/module", "../../../../module/" + name);
  const std::string module_link = "/sys/module/" + name + "/drivers/pci:" + name;
  auto [dir, leaf] = open_parent(module_link);
  // Looks at the entry itself before linking: a real directory here comes from the other layout,
  // and gets a message that explains the clash.
  if (const auto status = status_of(dir.get(), leaf); status && !S_ISLNK(status->st_mode))
    throw std::runtime_error(module_link +
                             " is a directory (made by driver, entry or gpu): a host is laid out "
                             "one way or the other");
  ensure_link(module_link, "../../../bus/pci/drivers/" + name);
}

}  // namespace

void reset_devices(int dev) {
  const auto status = status_of(dev, kDevices);
  // A regular file is kept and rewritten rather than replaced, because enter() binds its inode
  // over /proc/devices; a new file would leave the mount showing the old one.
  if (status && !S_ISREG(status->st_mode)) remove_entry(dev, kDevices);
  std::vector<std::pair<unsigned, std::string>> majors;
  for (const auto& [major_number, name] : kBaseCharacterDevices)
    majors.emplace_back(major_number, name);
  write_devices(dev, majors);
}

void add_chardev(const std::string& major_text, const std::string& name) {
  unsigned long major_number = 0;
  if (!parse_decimal(major_text, kMaxMajor, major_number))
    throw std::runtime_error("a major is decimal digits, at most " + std::to_string(kMaxMajor) +
                             ": " + major_text);
  const Fd dev = open_dir(AT_FDCWD, kDev.root);
  // Reads the list, appends and writes all of it back; devices_text puts the new entry in its
  // place. Repeated entries are not merged.
  auto majors = listed_devices(dev.get());
  majors.emplace_back(static_cast<unsigned>(major_number), name);
  write_devices(dev.get(), majors);
}

void make_driver() {
  make_dir(kDriverDir);
  // Opening the parent of "bind" gives a handle on the driver directory itself, and the entries
  // below are made relative to it. The leaf is not needed.
  auto [dir, leaf] = open_parent(std::string(kDriverDir) + "/bind");
  for (const char* control : {"bind", "unbind", "new_id", "remove_id", "uevent"}) {
    if (status_of(dir.get(), control)) continue;
    const Fd file(
        ::openat(dir.get(), control, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0200));
    if (file.get() < 0) fail_errno(std::string("create ") + control);
    // The umask may have narrowed the mode given to openat, so it is set again on the open file.
    if (::fchmod(file.get(), 0200) != 0) fail_errno(std::string("chmod ") + control);
  }
  if (!status_of(dir.get(), "module") && ::symlinkat("../..", dir.get(), "module") != 0)
    fail_errno("symlink module");
}

std::string driver_entry(const std::string& name) {
  if (name.find('/') != std::string::npos)
    throw std::runtime_error("a driver entry name has no '/': " + name);
  // Makes sure the driver directory is there, but only returns the entry's path; making the entry
  // is left to the caller.
  make_driver();
  return std::string(kDriverDir) + "/" + name;
}

std::string pci_dir(const std::string& address) {
  // Called for its exception alone. A valid address has a fixed length, so its first seven
  // characters are domain and bus: 0000:03:00.0 gives /sys/devices/pci0000:03/0000:03:00.0.
  parse_pci(address);
  return "/sys/devices/pci" + address.substr(0, 7) + "/" + address;
}

// pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]
void make_pci(const Words& words) {
  if (words.size() < 2)
    throw std::runtime_error("usage: pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]");
  const std::string& address = words[1];
  const std::string dir = pci_dir(address);
  // Options are parsed before the first directory is made, so a malformed one leaves nothing of
  // the device behind.
  const auto given = options(words, 2);
  if (exists(dir)) throw std::runtime_error("PCI device " + address + " exists already");
  make_dir(dir);
  make_file(dir + "/uevent", "PCI_SLOT_NAME=" + address + "\n");
  make_link(dir + "/subsystem", "../../../bus/pci");
  if (option(given, "numa_node", "").empty()) make_file(dir + "/numa_node", "-1\n");
  for (const auto& [name, value] : given) {
    // driver is an instruction to this function, not an attribute, so it gets no file.
    if (name != "driver") make_file(std::string(dir).append("/").append(name), value + "\n");
  }
  make_link("/sys/bus/pci/devices/" + address,
            "../../../devices/pci" + address.substr(0, 7) + "/" + address);
  const std::string driver = option(given, "driver", "");
  if (!driver.empty()) {
    make_pci_driver(driver);
    make_link(dir + "/driver", "../../../bus/pci/drivers/" + driver);
    make_link("/sys/bus/pci/drivers/" + driver + "/" + address,
              "../../../../devices/pci" + address.substr(0, 7) + "/" + address);
  }
}

// platform NAME [ATTRIBUTE=VALUE...]: a platform device, such as a GPU's
// partition, which has no driver link and no link to its GPU.
void make_platform(const Words& words) {
  if (words.size() < 2) throw std::runtime_error("usage: platform NAME [ATTRIBUTE=VALUE...]");
  const std::string& name = words[1];
  if (name.find('/') != std::string::npos)
    throw std::runtime_error("a platform device name has no '/': " + name);
  const std::string dir = "/sys/devices/platform/" + name;
  if (exists(dir)) throw std::runtime_error("platform device " + name + " exists already");
  // The driver's name: the device's without its instance number.
  std::string base = name;
  // Strips the trailing digits and then one separator: "amdgpu_xcp_12" becomes "amdgpu_xcp", and
  // "foo.0" becomes "foo". A name without a number stays whole.
  while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back())) != 0)
    base.pop_back();
  if (!base.empty() && (base.back() == '_' || base.back() == '.')) base.pop_back();
  make_dir(dir + "/power");
  make_file(dir + "/power/control", "auto\n");
  make_file(dir + "/uevent", "MODALIAS=platform:" + base + "\n");
  make_file(dir + "/modalias", "platform:" + base + "\n");
  make_link(dir + "/subsystem", "../../../bus/platform");
  make_link("/sys/bus/platform/devices/" + name, "../../../devices/platform/" + name);
  for (const auto& [attribute, value] : options(words, 2))
    make_file(std::string(dir).append("/").append(attribute), value + "\n");
}

// The number a DRM entry's name gives (cardN and renderDN are minor N of
// major 226), as "226:N"; "" for a name that gives none.
std::string drm_number(const std::string& node) {
  const std::string digits = node.compare(0, 7, "renderD") == 0 ? node.substr(7)
                             : node.compare(0, 4, "card") == 0  ? node.substr(4)
                                                                : "";
  unsigned long minor_number = 0;
  // "renderD128" gives "226:128". "card" has no digits and gives "", as does "card01", whose
  // leading zero would make it a second name for minor 1.
  if (!parse_decimal(digits, kMaxMinor, minor_number) || (digits.size() > 1 && digits[0] == '0'))
    return "";
  return std::to_string(kDrmMajor) + ":" + std::to_string(minor_number);
}

void make_gpu(const Words& words) {
  // Reads words[1] without a check, so the caller must pass at least two words.
  const std::string drm = driver_entry(words[1]) + "/drm";
  make_dir(drm);
  for (std::size_t i = 2; i < words.size(); ++i) {
    make_dir(drm + "/" + words[i]);
    // As the kernel has it: each DRM minor's directory gives its number.
    const std::string number = drm_number(words[i]);
    if (!number.empty()) make_file(drm + "/" + words[i] + "/dev", number + "\n");
  }
}

// drm DEVICE NODE...: DRM nodes (cardN, renderDN) of a PCI device (its
// address) or a platform device (its name), each with its sysfs entry, its
// /sys/class/drm link and its node in /dev/dri.
void make_drm(const Words& words) {
  if (words.size() < 3) throw std::runtime_error("usage: drm DEVICE NODE...");
  const std::string& device = words[1];
  // Twelve characters with a colon at index 4 mark a PCI address, which pci_dir then checks in
  // full. "amdgpu_xcp_0" also has twelve characters, but a 'p' at that index, and is taken as a
  // platform device.
  const bool pci = device.size() == 12 && device[4] == ':';
  const std::string dir = pci ? pci_dir(device) : "/sys/devices/platform/" + device;
  if (device.find('/') != std::string::npos || !exists(dir))
    throw std::runtime_error("no PCI or platform device " + device + " (make it first)");
  // From DIR/drm/NODE up to /sys: one step each for NODE, drm and DIR's parts.
  std::string up = "../../";
  // The search starts past the leading '/'. For /sys/devices/pci0000:03/0000:03:00.0 it finds
  // three more, which makes five steps up in all, from DIR/drm/card0 to /sys.
  for (std::size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at) up += "../";
  if (!exists("/sys/class/drm/version"))
    make_file("/sys/class/drm/version", "drm 1.1.0 20060810\n");
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& node = words[i];
    const std::string digits = node.compare(0, 7, "renderD") == 0 ? node.substr(7)
                               : node.compare(0, 4, "card") == 0  ? node.substr(4)
                                                                  : "";
    unsigned long minor_number = 0;
    // Unlike make_gpu, which accepts entries without a number, this refuses them, because the dev
    // file and the device node need a minor. Nodes earlier on the line are already made by then.
    if (!parse_decimal(digits, kMaxMinor, minor_number) || (digits.size() > 1 && digits[0] == '0'))
      throw std::runtime_error("a DRM node is cardN or renderDN, N its minor: " + node);
    const std::string entry = std::string(dir).append("/drm/").append(node);
    const std::string number = std::to_string(kDrmMajor) + ":" + std::to_string(minor_number);
    make_dir(entry);
    make_file(entry + "/dev", number + "\n");
    make_file(entry + "/uevent", "MAJOR=" + std::to_string(kDrmMajor) +
                                     "\nMINOR=" + std::to_string(minor_number) + "\nDEVNAME=dri/" +
                                     node + "\nDEVTYPE=drm_minor\n");
    make_link(entry + "/subsystem", up + "class/drm");
    // Three steps up from DIR/drm/NODE lead to DIR's parent, so DIR's last component is added to
    // come back to the device.
    make_link(entry + "/device", "../../../" + dir.substr(dir.rfind('/') + 1));
    // Dropping the four characters of "/sys" leaves a path from /sys, which "../.." reaches from
    // /sys/class/drm: "../../devices/pci0000:03/0000:03:00.0/drm/card0".
    make_link("/sys/class/drm/" + node, "../.." + entry.substr(4));
    // The node carries the same major and minor as the dev and uevent files above; they must agree
    // for a reader to get from sysfs to the right node.
    make_node("/dev/dri/" + node, S_IFCHR, makedev(kDrmMajor, static_cast<unsigned>(minor_number)));
  }
}

}  // namespace simhost
