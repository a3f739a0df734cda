#include "host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Every path operation here works relative to a directory descriptor opened
// with O_NOFOLLOW, and never follows a symbolic link at the last component
// either: a description may plant links anywhere in /dev, and this tool runs
// as root, so following one could touch a file of the real host.

namespace simhost {
namespace {

constexpr const char* kDriverDir = "/sys/module/amdgpu/drivers/pci:amdgpu";
constexpr const char* kMarker = ".queltrocm-simhost";
// The simulated host's /proc/devices, kept in /dev and bind-mounted there.
constexpr const char* kDevices = ".queltrocm-proc-devices";
constexpr const char* kProcDevices = "/proc/devices";
constexpr long kTmpfsMagic = 0x01021994;
// The widest device number mknod(2) can store (the kernel's 32-bit dev_t).
constexpr unsigned long kMaxMajor = 4095;
constexpr unsigned long kMaxMinor = 1048575;
// How much of a bad line an error quotes.
constexpr std::size_t kQuoted = 200;

// A control character: what the kernel would cut a path at (NUL), or what
// could forge a line of output. A tab separates words like a blank.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// `text` with each control character written as \xHH.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (is_control(c)) {
      static const char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// At most the first kQuoted characters of `text`, and its length when
// longer, with control characters made visible.
std::string clip(const std::string& text) {
  if (text.size() <= kQuoted) return printable(text);
  return printable(text.substr(0, kQuoted)) + "... (" + std::to_string(text.size()) +
         " characters)";
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int value) : fd_(value) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// What a tree keeps when the host is replaced.
enum class Keep {
  kNothing,
  kBase,    // /dev: what a JVM needs (is_base)
  kSystem,  // /sys/devices: the real system/ (CPUs, memory, NUMA) bound back in
};

// The trees a description may touch, each a tmpfs of the simulated host.
struct Tree {
  const char* root;
  Keep keep;
};
constexpr Tree kDev{"/dev", Keep::kBase};
constexpr Tree kSysModule{"/sys/module", Keep::kNothing};
constexpr Tree kSysDevices{"/sys/devices", Keep::kSystem};
constexpr Tree kSysBus{"/sys/bus", Keep::kNothing};
constexpr Tree kSysClass{"/sys/class", Keep::kNothing};
constexpr const Tree* kTrees[] = {&kSysModule, &kSysDevices, &kSysBus, &kSysClass, &kDev};
// The real directory of /sys/devices that a JVM and the C library read
// (online CPUs, NUMA nodes); bound into the simulated /sys/devices.
constexpr const char* kSystem = "system";

// Entries of /dev that every simulated host has.
struct BaseNode {
  const char* name;
  unsigned major, minor;
};
constexpr BaseNode kBaseNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                   {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
constexpr const char* kBaseLinks[][2] = {{"fd", "/proc/self/fd"},
                                         {"stdin", "/proc/self/fd/0"},
                                         {"stdout", "/proc/self/fd/1"},
                                         {"stderr", "/proc/self/fd/2"}};
constexpr const char* kShm = "shm";
// Not made, but a name a command expects of /dev: a description may not take it either.
constexpr const char* kPts = "pts";

// The entries every simulated host has in /dev (and the marker). Commands
// run inside, as root, write to /dev/null and its kin, so a description may
// neither remove nor replace them.
bool is_base(const std::string& name) {
  if (name == kMarker || name == kDevices || name == kShm || name == kPts) return true;
  for (const auto& node : kBaseNodes)
    if (name == node.name) return true;
  for (const auto& link : kBaseLinks)
    if (name == link[0]) return true;
  return false;
}

Fd open_dir(int at, const std::string& name) {
  Fd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("open directory " + name);
  return dir;
}

// The status of `name` in `dir` itself (a link is not followed), or nothing
// when it does not exist.
std::optional<struct stat> status_of(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
  if (errno != ENOENT) fail_errno("status of " + name);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Removing

// One directory on the way down a tree being removed: its name in its parent,
// its identity, and the subdirectories still to remove.
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> subdirs;
};

// Whether `name`, at the top of a tree that keeps `keep`, stays when the
// host is replaced.
bool kept(Keep keep, const std::string& name) {
  return (keep == Keep::kBase && is_base(name)) || (keep == Keep::kSystem && name == kSystem);
}

// Removes every entry of `dir` but its subdirectories (and what `keep` keeps
// at the top of a tree), which it returns. It refuses, before removing
// anything, a subdirectory on another file system.
Level clear_files(int dir, std::string name, Keep keep) {
  struct stat self {};
  if (::fstat(dir, &self) != 0) fail_errno("status of " + name);
  Level level{std::move(name), self.st_dev, self.st_ino, {}};
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) fail_errno("dup");
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    fail_errno("list " + level.name);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != ".." && !kept(keep, entry_name))
      names.push_back(std::move(entry_name));
  }
  ::closedir(listing);
  std::vector<std::string> files;
  for (const std::string& entry_name : names) {
    const auto status = status_of(dir, entry_name);
    if (!status) continue;
    // Something mounted here belongs to another file system, perhaps the
    // real host's: never empty it, nor anything beside it.
    if (status->st_dev != self.st_dev)
      throw std::runtime_error("will not remove " + entry_name + ": a mount point");
    (S_ISDIR(status->st_mode) ? level.subdirs : files).push_back(entry_name);
  }
  for (const std::string& file : files)
    if (::unlinkat(dir, file.c_str(), 0) != 0) fail_errno("remove " + file);
  return level;
}

// Removes everything below the directory `top`. However deep the tree, it
// holds two descriptors at a time: it climbs back up through "..", and checks
// that each parent is still the directory it came down from.
void remove_below(int top, Keep keep) {
  Fd current(::dup(top));
  if (current.get() < 0) fail_errno("dup");
  std::vector<Level> levels;
  levels.push_back(clear_files(current.get(), "", keep));
  while (true) {
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      const std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) fail_errno("remove " + name);
      current = open_dir(current.get(), name);
      levels.push_back(clear_files(current.get(), name, Keep::kNothing));
      continue;
    }
    if (levels.size() == 1) return;
    const std::string name = level.name;
    levels.pop_back();
    current = open_dir(current.get(), "..");
    struct stat parent {};
    if (::fstat(current.get(), &parent) != 0) fail_errno("status of the parent of " + name);
    if (parent.st_dev != levels.back().device || parent.st_ino != levels.back().inode)
      throw std::runtime_error("the tree changed while " + name + " was being removed");
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) fail_errno("remove " + name);
  }
}

// Removes `name` from `dir`, whatever it is; a link itself, never its target,
// and never anything on another file system.
void remove_entry(int dir, const std::string& name) {
  const auto status = status_of(dir, name);
  if (!status) {
    errno = ENOENT;
    fail_errno("remove " + name);
  }
  struct stat parent {};
  if (::fstat(dir, &parent) != 0) fail_errno("status of the directory of " + name);
  if (status->st_dev != parent.st_dev)
    throw std::runtime_error("will not remove " + name + ": a mount point");
  if (S_ISDIR(status->st_mode)) {
    const Fd target = open_dir(dir, name);
    remove_below(target.get(), Keep::kNothing);
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(status->st_mode) ? AT_REMOVEDIR : 0) != 0)
    fail_errno("remove " + name);
}

// Sets the permission bits of `name` in `dir`; a symbolic link is refused
// rather than followed.
void set_bits(int dir, const std::string& name, mode_t bits) {
  if (::fchmodat(dir, name.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno("chmod " + name + (errno == EOPNOTSUPP ? " (a symbolic link)" : ""));
}

// The target of the symbolic link `name` in `dir`, or "" when it is none.
std::string link_target(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return target;
}

// ---------------------------------------------------------------------------
// The base entries of /dev

// Makes each base entry of `dev` what it must be. One that is anything else
// (a description may have replaced it with a link, a file or a directory) is
// removed and made afresh; nothing is followed.
void make_base(int dev) {
  for (const auto& node : kBaseNodes) {
    const dev_t device = makedev(node.major, node.minor);
    const auto status = status_of(dev, node.name);
    const bool right = status && S_ISCHR(status->st_mode) && status->st_rdev == device;
    if (status && !right) remove_entry(dev, node.name);
    if (!right && ::mknodat(dev, node.name, S_IFCHR | 0666, device) != 0)
      fail_errno(std::string("mknod ") + node.name);
    set_bits(dev, node.name, 0666);  // the umask must not narrow them
  }
  for (const auto& link : kBaseLinks) {
    const auto status = status_of(dev, link[0]);
    if (status && S_ISLNK(status->st_mode) && link_target(dev, link[0]) == link[1]) continue;
    if (status) remove_entry(dev, link[0]);
    if (::symlinkat(link[1], dev, link[0]) != 0) fail_errno(std::string("symlink ") + link[0]);
  }
  const auto shm = status_of(dev, kShm);
  const bool shm_right = shm && S_ISDIR(shm->st_mode);
  if (shm && !shm_right) remove_entry(dev, kShm);
  if (!shm_right && ::mkdirat(dev, kShm, 01777) != 0) fail_errno("mkdir /dev/shm");
  const Fd shm_dir = open_dir(dev, kShm);
  if (::fchmod(shm_dir.get(), 01777) != 0) fail_errno("chmod /dev/shm");

  const auto marker = status_of(dev, kMarker);
  if (marker && !S_ISREG(marker->st_mode)) remove_entry(dev, kMarker);
  const Fd created(
      ::openat(dev, kMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0444));
  if (created.get() < 0) fail_errno(std::string("create /dev/") + kMarker);
}

// ---------------------------------------------------------------------------
// Building one path

// `path` split into its tree and its components, checked: absolute, under
// one of the trees, no empty, "." or ".." component.
std::pair<const Tree*, std::vector<std::string>> split(const std::string& path) {
  const Tree* tree = nullptr;
  for (const Tree* candidate : kTrees) {
    const std::string prefix = std::string(candidate->root) + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) tree = candidate;
  }
  if (tree == nullptr)
    throw std::runtime_error(
        "path must lie under /dev/, /sys/module/, /sys/devices/, /sys/bus/ or /sys/class/: " +
        path);
  std::vector<std::string> parts;
  std::istringstream rest(path.substr(std::strlen(tree->root) + 1));
  std::string part;
  while (std::getline(rest, part, '/')) {
    // The system call reads a part only up to a NUL: "..\0" would be "..".
    for (const char c : part)
      if (is_control(c))
        throw std::runtime_error("path holds a control character: " + printable(path));
    if (part.empty() || part == "." || part == "..")
      throw std::runtime_error("path must be plain, without '//', '.' or '..': " + path);
    parts.push_back(part);
  }
  if (parts.empty()) throw std::runtime_error("path names no entry: " + path);
  if (tree == &kDev && (parts[0] == kMarker || parts[0] == kDevices))
    throw std::runtime_error("the marker of a simulated host is not for a description: " + path);
  if (tree == &kSysDevices && parts[0] == kSystem)
    throw std::runtime_error(
        "/sys/devices/system is the real host's, which a host file cannot touch");
  if (tree == &kDev && is_base(parts[0]))
    throw std::runtime_error("/dev/" + parts[0] +
                             " is an entry every simulated host has, which a host file can "
                             "neither remove nor replace, nor make anything in");
  return {tree, parts};
}

// Opens the parent directory of `path`, making missing directories on the
// way and refusing to pass through a symbolic link. Returns it and the leaf.
std::pair<Fd, std::string> open_parent(const std::string& path, bool create = true) {
  auto [tree, parts] = split(path);
  Fd dir = open_dir(AT_FDCWD, tree->root);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (create && ::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      fail_errno("mkdir " + parts[i]);
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) fail_errno("enter " + parts[i] + " (not a plain directory)");
    dir = std::move(next);
  }
  return {std::move(dir), parts.back()};
}

void make_dir(const std::string& path) {
  auto [dir, leaf] = open_parent(path);
  if (::mkdirat(dir.get(), leaf.c_str(), 0755) == 0) return;
  const int error = errno;
  const auto status = status_of(dir.get(), leaf);
  if (error == EEXIST && status && S_ISDIR(status->st_mode)) return;
  errno = error;
  fail_errno("mkdir " + path);
}

// One decimal number of at most `limit`, digits only.
bool parse_decimal(const std::string& digits, unsigned long limit, unsigned long& value) {
  if (digits.empty() || digits.size() > 10) return false;
  value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= limit;
}

dev_t parse_device(const std::string& text) {
  const std::string::size_type colon = text.find(':');
  unsigned long major_number = 0;
  unsigned long minor_number = 0;
  const auto digits_only = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (colon == std::string::npos || !digits_only(text.substr(0, colon)) ||
      !digits_only(text.substr(colon + 1)))
    throw std::runtime_error("device number must be MAJOR:MINOR in decimal digits: " + text);
  if (!parse_decimal(text.substr(0, colon), kMaxMajor, major_number) ||
      !parse_decimal(text.substr(colon + 1), kMaxMinor, minor_number))
    throw std::runtime_error("device number past the kernel's limits (major at most " +
                             std::to_string(kMaxMajor) + ", minor at most " +
                             std::to_string(kMaxMinor) + "): " + text);
  return makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
}

// A node of `type` (S_IFCHR, S_IFBLK, S_IFIFO or S_IFSOCK). Owner-only by
// default: its status needs no permission, and a command that drops its
// privileges must not reach a real device through it.
void make_node(const std::string& path, mode_t type, dev_t device = 0) {
  auto [dir, leaf] = open_parent(path);
  if (::mknodat(dir.get(), leaf.c_str(), type | 0600, device) != 0) fail_errno("mknod " + path);
}

void make_file(const std::string& path, const std::string& text) {
  auto [dir, leaf] = open_parent(path);
  const Fd file(::openat(dir.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) fail_errno("create " + path);
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_errno("write " + path);
}

void make_link(const std::string& path, const std::string& target) {
  auto [dir, leaf] = open_parent(path);
  if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) fail_errno("symlink " + path);
}

void set_mode(const std::string& path, const std::string& octal) {
  if (octal.empty() || octal.size() > 5 ||
      octal.find_first_not_of("01234567") != std::string::npos ||
      std::stoul(octal, nullptr, 8) > 07777)
    throw std::runtime_error("mode must be octal permission bits: " + octal);
  auto [dir, leaf] = open_parent(path, false);
  set_bits(dir.get(), leaf, static_cast<mode_t>(std::stoul(octal, nullptr, 8)));
}

void remove_path(const std::string& path) {
  auto [dir, leaf] = open_parent(path, false);
  remove_entry(dir.get(), leaf);
}

// ---------------------------------------------------------------------------
// /proc/devices

// The character devices every simulated host lists, as a kernel does: the
// same on every machine, so that no test depends on the drivers of the
// machine it runs on. "chardev" adds to them.
constexpr std::pair<unsigned, const char*> kBaseCharacterDevices[] = {
    {1, "mem"},      {4, "/dev/vc/0"},    {4, "tty"},          {4, "ttyS"},
    {5, "/dev/tty"}, {5, "/dev/console"}, {5, "/dev/ptmx"},    {7, "vcs"},
    {10, "misc"},    {13, "input"},       {29, "fb"},          {128, "ptm"},
    {136, "pts"},    {180, "usb"},        {189, "usb_device"}, {226, "drm"}};
constexpr const char* kBlockDevices = "\nBlock devices:\n  7 loop\n  8 sd\n259 blkext\n";

// The text of /proc/devices for `majors`, sorted by major as the kernel does.
std::string devices_text(std::vector<std::pair<unsigned, std::string>> majors) {
  std::stable_sort(majors.begin(), majors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "Character devices:\n";
  for (const auto& [major_number, name] : majors) {
    const std::string number = std::to_string(major_number);
    text.append(number.size() < 3 ? 3 - number.size() : 0, ' ');
    text.append(number).append(" ").append(name).append("\n");
  }
  return text + kBlockDevices;
}

// The character devices /dev's copy of /proc/devices lists now.
std::vector<std::pair<unsigned, std::string>> listed_devices(int dev) {
  std::vector<std::pair<unsigned, std::string>> majors;
  const Fd file(::openat(dev, kDevices, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail_errno(std::string("open /dev/") + kDevices);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  std::istringstream lines(text.substr(0, text.find("\nBlock devices:")));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    unsigned major_number = 0;
    std::string name;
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
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_errno(std::string("write /dev/") + kDevices);
}

// /proc/devices as every simulated host starts: the base list alone.
void reset_devices(int dev) {
  const auto status = status_of(dev, kDevices);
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
  auto majors = listed_devices(dev.get());
  majors.emplace_back(static_cast<unsigned>(major_number), name);
  write_devices(dev.get(), majors);
}

// The driver directory as the kernel makes it: besides the devices' entries
// it holds the driver's write-only control files and a link to its module.
void make_driver() {
  make_dir(kDriverDir);
  auto [dir, leaf] = open_parent(std::string(kDriverDir) + "/bind");
  for (const char* control : {"bind", "unbind", "new_id", "remove_id", "uevent"}) {
    if (status_of(dir.get(), control)) continue;
    const Fd file(
        ::openat(dir.get(), control, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0200));
    if (file.get() < 0) fail_errno(std::string("create ") + control);
    if (::fchmod(file.get(), 0200) != 0) fail_errno(std::string("chmod ") + control);
  }
  if (!status_of(dir.get(), "module") && ::symlinkat("../..", dir.get(), "module") != 0)
    fail_errno("symlink module");
}

// ---------------------------------------------------------------------------
// The kernel's layout: PCI and platform devices, DRM nodes, the KFD topology

constexpr const char* kTopology = "/sys/devices/virtual/kfd/kfd/topology";
constexpr unsigned kDrmMajor = 226;
// io_link types of the KFD topology.
constexpr unsigned kLinkPcie = 2;
constexpr unsigned kLinkXgmi = 11;
// Link weights as the kernel gives them: a PCIe hop, an XGMI hop, and
// partitions of one GPU to each other.
constexpr unsigned kWeightPcie = 20;
constexpr unsigned kWeightXgmi = 15;
constexpr unsigned kWeightSameGpu = 13;

std::string read_file(const std::string& path) {
  auto [dir, leaf] = open_parent(path, false);
  const Fd file(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail_errno("open " + path);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Writes `text` to `path`, replacing what it held; never through a link.
void write_file(const std::string& path, const std::string& text) {
  auto [dir, leaf] = open_parent(path);
  const Fd file(::openat(dir.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0444));
  if (file.get() < 0) fail_errno("write " + path);
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_errno("write " + path);
}

bool exists(const std::string& path) {
  try {
    auto [dir, leaf] = open_parent(path, false);
    return status_of(dir.get(), leaf).has_value();
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
}

// A link made unless it is already there with that target.
void ensure_link(const std::string& path, const std::string& target) {
  auto [dir, leaf] = open_parent(path);
  if (status_of(dir.get(), leaf)) {
    if (link_target(dir.get(), leaf) == target) return;
    throw std::runtime_error(path + " exists already, and is no link to " + target);
  }
  if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) fail_errno("symlink " + path);
}

// NAME=VALUE words from `from` on; a word without '=' is refused.
std::vector<std::pair<std::string, std::string>> options(const std::vector<std::string>& words,
                                                         std::size_t from) {
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = from; i < words.size(); ++i) {
    const auto equals = words[i].find('=');
    const std::string name = words[i].substr(0, equals);
    if (equals == std::string::npos || name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      throw std::runtime_error("expected NAME=VALUE, a name of a-z, 0-9 and _: " + words[i]);
    found.emplace_back(name, words[i].substr(equals + 1));
  }
  return found;
}

std::string option(const std::vector<std::pair<std::string, std::string>>& given,
                   const std::string& name, const std::string& otherwise) {
  for (const auto& [key, value] : given)
    if (key == name) return value;
  return otherwise;
}

unsigned long number_option(const std::vector<std::pair<std::string, std::string>>& given,
                            const std::string& name, unsigned long otherwise) {
  const std::string text = option(given, name, "");
  if (text.empty()) return otherwise;
  unsigned long value = 0;
  if (!parse_decimal(text, 0xffffffffUL, value))
    throw std::runtime_error(name + " takes decimal digits: " + text);
  return value;
}

// A 64-bit decimal option, as KFD writes unique_id, hive_id and sizes.
unsigned long long wide_option(const std::vector<std::pair<std::string, std::string>>& given,
                               const std::string& name) {
  const std::string text = option(given, name, "0");
  unsigned long long value = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (c < '0' || c > '9' || value > (~0ULL - digit) / 10)
      throw std::runtime_error(
          std::string(name).append(" takes a decimal number of 64 bits: ").append(text));
    value = value * 10 + digit;
  }
  if (text.empty()) throw std::runtime_error(name + " takes a decimal number of 64 bits");
  return value;
}

// A PCI address as sysfs writes it, DDDD:BB:DD.F in lower-case hex.
struct Pci {
  unsigned domain, bus, device, function;
};

Pci parse_pci(const std::string& text) {
  static const std::string kForm = "hhhh:hh:hh.h";
  bool right = text.size() == kForm.size();
  for (std::size_t i = 0; right && i < text.size(); ++i)
    right = kForm[i] == 'h' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 &&
                                  std::isupper(static_cast<unsigned char>(text[i])) == 0
                            : text[i] == kForm[i];
  if (!right) throw std::runtime_error("a PCI address is DDDD:BB:DD.F in lower-case hex: " + text);
  const auto hex = [&](std::size_t at, std::size_t length) {
    return static_cast<unsigned>(std::stoul(text.substr(at, length), nullptr, 16));
  };
  const Pci pci{hex(0, 4), hex(5, 2), hex(8, 2), hex(11, 1)};
  if (pci.device > 0x1f || pci.function > 7)
    throw std::runtime_error("a PCI device is at most 1f and a function at most 7: " + text);
  return pci;
}

// Where the kernel puts a PCI device: below its root bus (one per bus here).
std::string pci_dir(const std::string& address) {
  parse_pci(address);
  return "/sys/devices/pci" + address.substr(0, 7) + "/" + address;
}

// A driver's directory under /sys/bus/pci/drivers, with its control files,
// its module link, and the module's own link back to it.
void make_pci_driver(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos)
    throw std::runtime_error("a driver name has no '/': " + name);
  const std::string driver = "/sys/bus/pci/drivers/" + name;
  make_dir(driver);
  for (const char* control : {"bind", "unbind", "new_id", "remove_id", "uevent"}) {
    const std::string path = driver + "/" + control;
    if (exists(path)) continue;
    make_file(path, "");
    set_mode(path, "200");
  }
  ensure_link(driver + "/module", "../../../../module/" + name);
  const std::string module_link = "/sys/module/" + name + "/drivers/pci:" + name;
  auto [dir, leaf] = open_parent(module_link);
  if (const auto status = status_of(dir.get(), leaf); status && !S_ISLNK(status->st_mode))
    throw std::runtime_error(module_link +
                             " is a directory (made by driver, entry or gpu): a host is laid out "
                             "one way or the other");
  ensure_link(module_link, "../../../bus/pci/drivers/" + name);
}

// pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]
void make_pci(const std::vector<std::string>& words) {
  if (words.size() < 2)
    throw std::runtime_error("usage: pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]");
  const std::string& address = words[1];
  const std::string dir = pci_dir(address);
  const auto given = options(words, 2);
  if (exists(dir)) throw std::runtime_error("PCI device " + address + " exists already");
  make_dir(dir);
  make_file(dir + "/uevent", "PCI_SLOT_NAME=" + address + "\n");
  make_link(dir + "/subsystem", "../../../bus/pci");
  if (option(given, "numa_node", "").empty()) make_file(dir + "/numa_node", "-1\n");
  for (const auto& [name, value] : given) {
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
void make_platform(const std::vector<std::string>& words) {
  if (words.size() < 2) throw std::runtime_error("usage: platform NAME [ATTRIBUTE=VALUE...]");
  const std::string& name = words[1];
  if (name.find('/') != std::string::npos)
    throw std::runtime_error("a platform device name has no '/': " + name);
  const std::string dir = "/sys/devices/platform/" + name;
  if (exists(dir)) throw std::runtime_error("platform device " + name + " exists already");
  // The driver's name: the device's without its instance number.
  std::string base = name;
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

// drm DEVICE NODE...: DRM nodes (cardN, renderDN) of a PCI device (its
// address) or a platform device (its name), each with its sysfs entry, its
// /sys/class/drm link and its node in /dev/dri.
void make_drm(const std::vector<std::string>& words) {
  if (words.size() < 3) throw std::runtime_error("usage: drm DEVICE NODE...");
  const std::string& device = words[1];
  const bool pci = device.size() == 12 && device[4] == ':';
  const std::string dir = pci ? pci_dir(device) : "/sys/devices/platform/" + device;
  if (device.find('/') != std::string::npos || !exists(dir))
    throw std::runtime_error("no PCI or platform device " + device + " (make it first)");
  // From DIR/drm/NODE up to /sys: one step each for NODE, drm and DIR's parts.
  std::string up = "../../";
  for (std::size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at) up += "../";
  if (!exists("/sys/class/drm/version"))
    make_file("/sys/class/drm/version", "drm 1.1.0 20060810\n");
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& node = words[i];
    const std::string digits = node.compare(0, 7, "renderD") == 0 ? node.substr(7)
                               : node.compare(0, 4, "card") == 0  ? node.substr(4)
                                                                  : "";
    unsigned long minor_number = 0;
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
    make_link(entry + "/device", "../../../" + dir.substr(dir.rfind('/') + 1));
    make_link("/sys/class/drm/" + node, "../.." + entry.substr(4));
    make_node("/dev/dri/" + node, S_IFCHR, makedev(kDrmMajor, static_cast<unsigned>(minor_number)));
  }
}

// kfd MAJOR: /dev/kfd, its sysfs device and /proc/devices line, and an
// empty topology.
void make_kfd(const std::vector<std::string>& words) {
  if (words.size() != 2) throw std::runtime_error("usage: kfd MAJOR");
  unsigned long major_number = 0;
  if (!parse_decimal(words[1], kMaxMajor, major_number))
    throw std::runtime_error("a major is decimal digits, at most " + std::to_string(kMaxMajor) +
                             ": " + words[1]);
  const std::string dir = "/sys/devices/virtual/kfd/kfd";
  const std::string number = words[1] + ":0";
  make_dir(dir);
  make_file(dir + "/dev", number + "\n");
  make_file(dir + "/uevent", "MAJOR=" + words[1] + "\nMINOR=0\nDEVNAME=kfd\n");
  make_link(dir + "/subsystem", "../../../../class/kfd");
  make_link("/sys/class/kfd/kfd", "../../devices/virtual/kfd/kfd");
  make_file(std::string(kTopology) + "/generation_id", "1\n");
  make_file(std::string(kTopology) + "/system_properties",
            "platform_oem 0\nplatform_id 0\nplatform_rev 0\n");
  make_dir(std::string(kTopology) + "/nodes");
  make_node("/dev/kfd", S_IFCHR, makedev(static_cast<unsigned>(major_number), 0));
  add_chardev(words[1], "kfd");
}

using Properties = std::vector<std::pair<std::string, unsigned long long>>;

std::string properties_text(const Properties& properties) {
  std::string text;
  for (const auto& [name, value] : properties) text += name + " " + std::to_string(value) + "\n";
  return text;
}

std::string node_dir(unsigned long node) {
  return std::string(kTopology) + "/nodes/" + std::to_string(node);
}

// The value of `name` in a KFD properties file.
unsigned long long property(const std::string& file, const std::string& name) {
  std::istringstream lines(read_file(file));
  std::string key;
  unsigned long long value = 0;
  while (lines >> key >> value)
    if (key == name) return value;
  throw std::runtime_error(file + " has no " + name);
}

// Adds `count` to the number `name` in a KFD properties file.
void add_to_property(const std::string& file, const std::string& name, unsigned long long count) {
  std::istringstream lines(read_file(file));
  std::string text;
  std::string key;
  unsigned long long value = 0;
  while (lines >> key >> value)
    text += key + " " + std::to_string(key == name ? value + count : value) + "\n";
  write_file(file, text);
}

unsigned long node_number(const std::string& text) {
  unsigned long node = 0;
  if (!parse_decimal(text, 0xffff, node))
    throw std::runtime_error("a KFD node is a number: " + text);
  return node;
}

// A link's own directory and properties; the count in the node is left to the caller.
void write_link(const std::string& kind, unsigned long from, unsigned long to, unsigned long type,
                unsigned long weight, unsigned long long index) {
  const unsigned long bandwidth = type == kLinkXgmi ? 64000 : 31000;
  const Properties properties = {{"type", type},
                                 {"version_major", 0},
                                 {"version_minor", 0},
                                 {"node_from", from},
                                 {"node_to", to},
                                 {"weight", weight},
                                 {"min_latency", 0},
                                 {"max_latency", 0},
                                 {"min_bandwidth", bandwidth},
                                 {"max_bandwidth", bandwidth},
                                 {"recommended_transfer_size", 0},
                                 {"recommended_sdma_engine_id_mask", 0},
                                 {"flags", 1}};
  const std::string dir = node_dir(from) + "/" + kind + "/" + std::to_string(index);
  make_dir(dir);
  make_file(dir + "/properties", properties_text(properties));
}

// One link from `from` to `to`, in io_links or p2p_links.
void add_link(bool p2p, unsigned long from, unsigned long to, unsigned long type,
              unsigned long weight) {
  const std::string file = node_dir(from) + "/properties";
  if (!exists(file) || !exists(node_dir(to) + "/properties"))
    throw std::runtime_error("no KFD node " + std::to_string(exists(file) ? to : from));
  const std::string count = p2p ? "p2p_links_count" : "io_links_count";
  write_link(p2p ? "p2p_links" : "io_links", from, to, type, weight, property(file, count));
  add_to_property(file, count, 1);
}

// A KFD node's directory: gpu_id, name, properties, one memory bank, and
// empty caches and links.
void write_node(unsigned long node, unsigned long gpu_id, const std::string& name,
                const Properties& properties, unsigned long long memory, unsigned long heap_type) {
  const std::string dir = node_dir(node);
  if (exists(dir)) throw std::runtime_error("KFD node " + std::to_string(node) + " exists already");
  make_dir(dir + "/caches");
  make_dir(dir + "/io_links");
  make_dir(dir + "/p2p_links");
  make_file(dir + "/gpu_id", std::to_string(gpu_id) + "\n");
  make_file(dir + "/name", name + "\n");
  make_file(dir + "/properties", properties_text(properties));
  make_dir(dir + "/mem_banks/0");
  make_file(dir + "/mem_banks/0/properties",
            properties_text({{"heap_type", heap_type},
                             {"size_in_bytes", memory},
                             {"flags", 0},
                             {"width", heap_type == 0 ? 64 : 8192},
                             {"mem_clk_max", heap_type == 0 ? 4800 : 1300}}));
}

// kfdcpu N [cores=C] [memory=BYTES]
void make_kfd_cpu(const std::vector<std::string>& words) {
  if (words.size() < 2) throw std::runtime_error("usage: kfdcpu N [cores=C] [memory=BYTES]");
  const unsigned long node = node_number(words[1]);
  const auto given = options(words, 2);
  const unsigned long cores = number_option(given, "cores", 64);
  const Properties properties = {{"cpu_cores_count", cores},
                                 {"simd_count", 0},
                                 {"mem_banks_count", 1},
                                 {"caches_count", 0},
                                 {"io_links_count", 0},
                                 {"p2p_links_count", 0},
                                 {"cpu_core_id_base", node * cores},
                                 {"simd_id_base", 0},
                                 {"max_waves_per_simd", 0},
                                 {"lds_size_in_kb", 0},
                                 {"gds_size_in_kb", 0},
                                 {"num_gws", 0},
                                 {"wave_front_size", 0},
                                 {"array_count", 0},
                                 {"simd_arrays_per_engine", 0},
                                 {"cu_per_simd_array", 0},
                                 {"simd_per_cu", 0},
                                 {"max_slots_scratch_cu", 0},
                                 {"gfx_target_version", 0},
                                 {"vendor_id", 0},
                                 {"device_id", 0},
                                 {"location_id", 0},
                                 {"domain", 0},
                                 {"drm_render_minor", 0},
                                 {"hive_id", 0},
                                 {"num_sdma_engines", 0},
                                 {"num_sdma_xgmi_engines", 0},
                                 {"num_sdma_queues_per_engine", 0},
                                 {"num_cp_queues", 0},
                                 {"max_engine_clk_fcompute", 0},
                                 {"local_mem_size", 0},
                                 {"fw_version", 0},
                                 {"capability", 0},
                                 {"debug_prop", 0},
                                 {"sdma_fw_version", 0},
                                 {"unique_id", 0},
                                 {"num_xcc", 0},
                                 {"max_engine_clk_ccompute", 3700}};
  write_node(node, 0, "", properties, wide_option(given, "memory"), 0);
}

// kfdgpu N pci=BDF render=M [partition=K] [cpu=NODE] [gpu_id=X] [unique_id=DEC]
//        [hive=H] [memory=BYTES] [num_xcc=X] [device_id=D]
void make_kfd_gpu(const std::vector<std::string>& words) {
  if (words.size() < 2)
    throw std::runtime_error("usage: kfdgpu N pci=BDF render=M [NAME=VALUE...]");
  const unsigned long node = node_number(words[1]);
  const auto given = options(words, 2);
  const std::string address = option(given, "pci", "");
  if (address.empty() || option(given, "render", "").empty())
    throw std::runtime_error("a GPU's KFD node needs pci=BDF and render=MINOR");
  const Pci pci = parse_pci(address);
  const unsigned long partition = number_option(given, "partition", 0);
  if (partition > 7) throw std::runtime_error("a partition is 0 to 7");
  const unsigned long long location =
      (pci.bus << 8) | (pci.device << 3) | (pci.function | partition);
  const unsigned long xcc = number_option(given, "num_xcc", 1);
  const Properties properties = {{"cpu_cores_count", 0},
                                 {"simd_count", 152 * xcc / 4 * 4},
                                 {"mem_banks_count", 1},
                                 {"caches_count", 0},
                                 {"io_links_count", 0},
                                 {"p2p_links_count", 0},
                                 {"cpu_core_id_base", 0},
                                 {"simd_id_base", 2147487744 + node * 16},
                                 {"max_waves_per_simd", 8},
                                 {"lds_size_in_kb", 64},
                                 {"gds_size_in_kb", 0},
                                 {"num_gws", 64},
                                 {"wave_front_size", 64},
                                 {"array_count", 4 * xcc},
                                 {"simd_arrays_per_engine", 1},
                                 {"cu_per_simd_array", 10},
                                 {"simd_per_cu", 4},
                                 {"max_slots_scratch_cu", 32},
                                 {"gfx_target_version", 90402},
                                 {"vendor_id", 4098},
                                 {"device_id", number_option(given, "device_id", 29857)},
                                 {"location_id", location},
                                 {"domain", pci.domain},
                                 {"drm_render_minor", number_option(given, "render", 0)},
                                 {"hive_id", wide_option(given, "hive")},
                                 {"num_sdma_engines", 2},
                                 {"num_sdma_xgmi_engines", 6},
                                 {"num_sdma_queues_per_engine", 8},
                                 {"num_cp_queues", 24},
                                 {"max_engine_clk_fcompute", 2100},
                                 {"local_mem_size", 0},
                                 {"fw_version", 177},
                                 {"capability", 746000384},
                                 {"debug_prop", 1495},
                                 {"sdma_fw_version", 19},
                                 {"unique_id", wide_option(given, "unique_id")},
                                 {"num_xcc", xcc},
                                 {"max_engine_clk_ccompute", 3700}};
  write_node(node, number_option(given, "gpu_id", (node * 40503 + 4099) & 0xffff), "gfx942",
             properties, wide_option(given, "memory"), 1);
  const std::string cpu = option(given, "cpu", "");
  if (!cpu.empty()) {
    add_link(false, node, node_number(cpu), kLinkPcie, kWeightPcie);
    add_link(false, node_number(cpu), node, kLinkPcie, kWeightPcie);
  }
}

// Node numbers: N, or A-B for A to B.
std::vector<unsigned long> node_list(const std::vector<std::string>& words, std::size_t from) {
  std::vector<unsigned long> nodes;
  for (std::size_t i = from; i < words.size(); ++i) {
    const auto dash = words[i].find('-');
    const unsigned long first = node_number(words[i].substr(0, dash));
    const unsigned long last =
        dash == std::string::npos ? first : node_number(words[i].substr(dash + 1));
    if (last < first) throw std::runtime_error("a range of nodes runs upwards: " + words[i]);
    for (unsigned long node = first; node <= last; ++node) nodes.push_back(node);
  }
  return nodes;
}

// xgmi NODE...: an XGMI link each way between every two of the GPU nodes,
// weighted as the kernel weighs them: partitions of one GPU (same domain,
// bus and device) closer than two GPUs.
void make_xgmi(const std::vector<std::string>& words) {
  const std::vector<unsigned long> nodes = node_list(words, 1);
  if (nodes.size() < 2)
    throw std::runtime_error("usage: xgmi NODE... (two or more; A-B for a range)");
  std::vector<std::pair<unsigned long long, unsigned long long>> where;
  std::vector<unsigned long long> counts;
  for (const unsigned long node : nodes) {
    const std::string file = node_dir(node) + "/properties";
    if (!exists(file)) throw std::runtime_error("no KFD node " + std::to_string(node));
    where.emplace_back(property(file, "domain"), property(file, "location_id") >> 3);
    counts.push_back(property(file, "io_links_count"));
  }
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    unsigned long long added = 0;
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a == b) continue;
      write_link("io_links", nodes[a], nodes[b], kLinkXgmi,
                 where[a] == where[b] ? kWeightSameGpu : kWeightXgmi, counts[a] + added++);
    }
    add_to_property(node_dir(nodes[a]) + "/properties", "io_links_count", added);
  }
}

// The first of `node`'s io_links that leads to a CPU node: its target and
// weight; none when it has no such link.
std::optional<std::pair<unsigned long long, unsigned long long>> cpu_link(unsigned long node) {
  const unsigned long long links = property(node_dir(node) + "/properties", "io_links_count");
  for (unsigned long long i = 0; i < links; ++i) {
    const std::string file = node_dir(node) + "/io_links/" + std::to_string(i) + "/properties";
    const unsigned long long to = property(file, "node_to");
    if (property(node_dir(to) + "/properties", "simd_count") == 0)
      return std::make_pair(to, property(file, "weight"));
  }
  return std::nullopt;
}

// p2p NODE...: a p2p link (PCIe, type 2) each way between every two of the
// GPU nodes, the indirect path through their CPU nodes, weighted as the sum
// of its hops: each GPU's link to its CPU node, and the CPU nodes' link when
// they differ.
void make_p2p(const std::vector<std::string>& words) {
  const std::vector<unsigned long> nodes = node_list(words, 1);
  if (nodes.size() < 2)
    throw std::runtime_error("usage: p2p NODE... (two or more; A-B for a range)");
  std::vector<std::pair<unsigned long long, unsigned long long>> cpus;
  for (const unsigned long node : nodes) {
    if (!exists(node_dir(node) + "/properties"))
      throw std::runtime_error("no KFD node " + std::to_string(node));
    const auto cpu = cpu_link(node);
    if (!cpu)
      throw std::runtime_error("KFD node " + std::to_string(node) + " has no link to a CPU node");
    cpus.push_back(*cpu);
  }
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    const std::string file = node_dir(nodes[a]) + "/properties";
    const unsigned long long first = property(file, "p2p_links_count");
    unsigned long long added = 0;
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a == b) continue;
      unsigned long long weight = cpus[a].second + cpus[b].second;
      if (cpus[a].first != cpus[b].first) {
        bool found = false;
        const unsigned long from = static_cast<unsigned long>(cpus[a].first);
        const unsigned long long links = property(node_dir(from) + "/properties", "io_links_count");
        for (unsigned long long i = 0; i < links && !found; ++i) {
          const std::string link =
              node_dir(from) + "/io_links/" + std::to_string(i) + "/properties";
          if (property(link, "node_to") == cpus[b].first) {
            weight += property(link, "weight");
            found = true;
          }
        }
        if (!found)
          throw std::runtime_error("CPU nodes " + std::to_string(cpus[a].first) + " and " +
                                   std::to_string(cpus[b].first) + " have no link (kfdlink)");
      }
      write_link("p2p_links", nodes[a], nodes[b], kLinkPcie, static_cast<unsigned long>(weight),
                 first + added++);
    }
    add_to_property(file, "p2p_links_count", added);
  }
}

// kfdlink FROM TO TYPE WEIGHT, kfdp2p FROM TO TYPE WEIGHT: one link, one way.
void make_kfd_link(const std::vector<std::string>& words, bool p2p) {
  if (words.size() != 5)
    throw std::runtime_error(std::string("usage: ") + (p2p ? "kfdp2p" : "kfdlink") +
                             " FROM TO TYPE WEIGHT");
  unsigned long type = 0;
  unsigned long weight = 0;
  if (!parse_decimal(words[3], 0xffff, type) || !parse_decimal(words[4], 0xffff, weight))
    throw std::runtime_error("a link's type and weight are numbers");
  add_link(p2p, node_number(words[1]), node_number(words[2]), type, weight);
}

void apply_line(const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  const auto want = [&](std::size_t count, const char* usage) {
    if (words.size() != count) throw std::runtime_error(std::string("usage: ") + usage);
  };
  const auto driver_entry = [&](const std::string& name) {
    if (name.find('/') != std::string::npos)
      throw std::runtime_error("a driver entry name has no '/': " + name);
    make_driver();
    return std::string(kDriverDir) + "/" + name;
  };
  if (verb == "dir") {
    want(2, "dir PATH");
    make_dir(words[1]);
  } else if (verb == "node" || verb == "block") {
    want(3, verb == "node" ? "node PATH MAJOR:MINOR" : "block PATH MAJOR:MINOR");
    make_node(words[1], verb == "node" ? S_IFCHR : S_IFBLK, parse_device(words[2]));
  } else if (verb == "fifo" || verb == "socket") {
    want(2, verb == "fifo" ? "fifo PATH" : "socket PATH");
    make_node(words[1], verb == "fifo" ? S_IFIFO : S_IFSOCK);
  } else if (verb == "file") {
    if (words.size() < 2) throw std::runtime_error("usage: file PATH [TEXT...]");
    std::string text;
    for (std::size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + words[i];
    make_file(words[1], words.size() > 2 ? text + "\n" : "");
  } else if (verb == "link") {
    want(3, "link PATH TARGET");
    make_link(words[1], words[2]);
  } else if (verb == "mode") {
    want(3, "mode PATH OCTAL");
    set_mode(words[1], words[2]);
  } else if (verb == "remove") {
    want(2, "remove PATH");
    remove_path(words[1]);
  } else if (verb == "chardev") {
    want(3, "chardev MAJOR NAME");
    add_chardev(words[1], words[2]);
  } else if (verb == "driver") {
    want(1, "driver");
    make_driver();
  } else if (verb == "entry") {
    want(2, "entry NAME");
    make_dir(driver_entry(words[1]));
  } else if (verb == "gpu") {
    if (words.size() < 2) throw std::runtime_error("usage: gpu NAME [ENTRY...]");
    const std::string drm = driver_entry(words[1]) + "/drm";
    make_dir(drm);
    for (std::size_t i = 2; i < words.size(); ++i) make_dir(drm + "/" + words[i]);
  } else if (verb == "pci") {
    make_pci(words);
  } else if (verb == "platform") {
    make_platform(words);
  } else if (verb == "drm") {
    make_drm(words);
  } else if (verb == "kfd") {
    make_kfd(words);
  } else if (verb == "kfdcpu") {
    make_kfd_cpu(words);
  } else if (verb == "kfdgpu") {
    make_kfd_gpu(words);
  } else if (verb == "xgmi") {
    make_xgmi(words);
  } else if (verb == "p2p") {
    make_p2p(words);
  } else if (verb == "kfdlink" || verb == "kfdp2p") {
    make_kfd_link(words, verb == "kfdp2p");
  } else {
    throw std::runtime_error("unknown directive: " + verb);
  }
}

// Refuses, before anything is made, a description with a control character
// but tab anywhere: a NUL would end a path early for the kernel while the
// checks saw the whole word.
void check_text(const std::string& description) {
  std::istringstream lines(description);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    for (const char c : line) {
      if (is_control(c))
        throw std::runtime_error("host line " + std::to_string(number) + " (" + clip(line) +
                                 "): holds a control character, so nothing of this host is made");
    }
  }
}

}  // namespace

std::string enter() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("cannot make a private mount namespace (needs root or CAP_SYS_ADMIN): ") +
           std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  // The real /sys/devices/system, held open across the mount over its parent.
  const Fd system(::open("/sys/devices/system", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (system.get() < 0)
    return std::string("cannot open /sys/devices/system: ") + std::strerror(errno);
  for (const Tree* tree : kTrees) {
    if (::mount("simhost", tree->root, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
      return std::string("cannot mount tmpfs over ") + tree->root + ": " + std::strerror(errno);
  }
  const std::string held = "/proc/self/fd/" + std::to_string(system.get());
  if (::mkdir("/sys/devices/system", 0755) != 0 ||
      ::mount(held.c_str(), "/sys/devices/system", nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return std::string("cannot bind the real /sys/devices/system back: ") + std::strerror(errno);
  try {
    const Fd dev = open_dir(AT_FDCWD, kDev.root);
    make_base(dev.get());
    reset_devices(dev.get());
  } catch (const std::exception& error) {
    return error.what();
  }
  const std::string devices = std::string(kDev.root) + "/" + kDevices;
  if (::mount(devices.c_str(), kProcDevices, nullptr, MS_BIND, nullptr) != 0)
    return std::string("cannot bind ") + devices + " over " + kProcDevices + ": " +
           std::strerror(errno);
  return "";
}

bool inside() {
  for (const Tree* tree : kTrees) {
    struct statfs root {};
    if (::statfs(tree->root, &root) != 0 || root.f_type != kTmpfsMagic) return false;
  }
  struct stat marker {};
  const std::string marker_path = std::string("/dev/") + kMarker;
  return ::lstat(marker_path.c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
}

void apply(const std::string& description) {
  // Never touch a real /dev or /sys.
  if (!inside()) throw std::runtime_error("not inside a simulated host");
  check_text(description);
  for (const Tree* tree : kTrees) {
    const Fd root = open_dir(AT_FDCWD, tree->root);
    remove_below(root.get(), tree->keep);
    if (tree->keep == Keep::kBase) {
      make_base(root.get());
      reset_devices(root.get());
    }
  }
  add(description);
}

void add(const std::string& description) {
  if (!inside()) throw std::runtime_error("not inside a simulated host");
  check_text(description);
  std::istringstream lines(description);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string directive = line;
    if (const auto hash = directive.find('#'); hash != std::string::npos) directive.resize(hash);
    std::istringstream in(directive);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    try {
      apply_line(words);
    } catch (const std::exception& error) {
      throw std::runtime_error("host line " + std::to_string(number) + " (" + clip(line) +
                               "): " + clip(error.what()));
    }
  }
}

}  // namespace simhost
