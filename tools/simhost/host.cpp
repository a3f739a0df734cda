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

// The two trees a description may touch.
struct Tree {
  const char* root;
  bool keep_base;  // /dev keeps what a JVM needs when the host is replaced
};
constexpr Tree kDev{"/dev", true};
constexpr Tree kSysModule{"/sys/module", false};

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

// Removes every entry of `dir` but its subdirectories (and, when
// `keep_base`, the base entries of /dev), which it returns. It refuses,
// before removing anything, a subdirectory on another file system.
Level clear_files(int dir, std::string name, bool keep_base) {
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
    if (entry_name != "." && entry_name != ".." && !(keep_base && is_base(entry_name)))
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
void remove_below(int top, bool keep_base) {
  Fd current(::dup(top));
  if (current.get() < 0) fail_errno("dup");
  std::vector<Level> levels;
  levels.push_back(clear_files(current.get(), "", keep_base));
  while (true) {
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      const std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) fail_errno("remove " + name);
      current = open_dir(current.get(), name);
      levels.push_back(clear_files(current.get(), name, false));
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
    remove_below(target.get(), false);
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
// /dev/ or /sys/module/, no empty, "." or ".." component.
std::pair<const Tree*, std::vector<std::string>> split(const std::string& path) {
  const Tree* tree = nullptr;
  for (const Tree* candidate : {&kDev, &kSysModule}) {
    const std::string prefix = std::string(candidate->root) + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) tree = candidate;
  }
  if (tree == nullptr)
    throw std::runtime_error("path must lie under /dev/ or /sys/module/: " + path);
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
  for (const char* target : {kSysModule.root, kDev.root}) {
    if (::mount("simhost", target, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
      return std::string("cannot mount tmpfs over ") + target + ": " + std::strerror(errno);
  }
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
  struct statfs sys {};
  struct statfs dev {};
  struct stat marker {};
  const std::string marker_path = std::string("/dev/") + kMarker;
  return ::statfs("/sys/module", &sys) == 0 && sys.f_type == kTmpfsMagic &&
         ::statfs("/dev", &dev) == 0 && dev.f_type == kTmpfsMagic &&
         ::lstat(marker_path.c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
}

void apply(const std::string& description) {
  // Never touch a real /dev or /sys/module.
  if (!inside()) throw std::runtime_error("not inside a simulated host");
  check_text(description);
  for (const Tree* tree : {&kSysModule, &kDev}) {
    const Fd root = open_dir(AT_FDCWD, tree->root);
    remove_below(root.get(), tree->keep_base);
    if (tree->keep_base) {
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
