#include "host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace simhost {
namespace {

constexpr const char* kDriverDir = "/sys/module/amdgpu/drivers/pci:amdgpu";
constexpr const char* kMarker = ".queltrocm-simhost";
constexpr long kTmpfsMagic = 0x01021994;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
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

bool is_base(const std::string& name) {
  if (name == kMarker || name == "shm") return true;
  for (const auto& node : kBaseNodes)
    if (name == node.name) return true;
  for (const auto& link : kBaseLinks)
    if (name == link[0]) return true;
  return false;
}

Fd open_dir(int at, const char* name) {
  Fd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) fail_errno(std::string("open ") + name);
  return dir;
}

// Removes everything below `dir` without following symbolic links.
void remove_children(int dir, const Tree* tree) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) fail_errno("dup");
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    fail_errno("fdopendir");
  }
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (tree != nullptr && tree->keep_base && is_base(name)))
      continue;
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
      names.emplace_back(name, S_ISDIR(status.st_mode));
  }
  ::closedir(listing);
  for (const auto& [name, is_dir] : names) {
    if (is_dir) {
      Fd child = open_dir(dir, name.c_str());
      remove_children(child.fd, nullptr);
    }
    if (::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) fail_errno("remove " + name);
  }
}

void make_base() {
  for (const auto& node : kBaseNodes) {
    const std::string path = std::string("/dev/") + node.name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 &&
        errno != EEXIST)
      fail_errno("mknod " + path);
    ::chmod(path.c_str(), 0666);  // the umask must not narrow them
  }
  for (const auto& link : kBaseLinks) {
    const std::string path = std::string("/dev/") + link[0];
    if (::symlink(link[1], path.c_str()) != 0 && errno != EEXIST) fail_errno("symlink " + path);
  }
  if (::mkdir("/dev/shm", 01777) != 0 && errno != EEXIST) fail_errno("mkdir /dev/shm");
  ::chmod("/dev/shm", 01777);
  const std::string marker = std::string("/dev/") + kMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
  if (fd < 0) fail_errno("create " + marker);
  ::close(fd);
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
    if (part.empty() || part == "." || part == "..")
      throw std::runtime_error("path must be plain, without '//', '.' or '..': " + path);
    parts.push_back(part);
  }
  if (parts.empty()) throw std::runtime_error("path names no entry: " + path);
  return {tree, parts};
}

// Opens the parent directory of `path`, making missing directories on the
// way and refusing to pass through a symbolic link. Returns it and the leaf.
std::pair<Fd, std::string> open_parent(const std::string& path, bool create = true) {
  auto [tree, parts] = split(path);
  Fd dir = open_dir(AT_FDCWD, tree->root);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (create && ::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      fail_errno("mkdir " + parts[i]);
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) fail_errno("enter " + parts[i] + " (not a plain directory)");
    std::swap(dir.fd, next.fd);
  }
  return {std::move(dir), parts.back()};
}

void make_dir(const std::string& path) {
  auto [dir, leaf] = open_parent(path);
  if (::mkdirat(dir.fd, leaf.c_str(), 0755) == 0) return;
  struct stat status {};
  if (errno == EEXIST && ::fstatat(dir.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(status.st_mode))
    return;
  fail_errno("mkdir " + path);
}

dev_t parse_device(const std::string& text) {
  unsigned long major_number = 0, minor_number = 0;
  char colon = 0, extra = 0;
  std::istringstream in(text);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !(in >> major_number >> colon >> minor_number) || colon != ':' || in >> extra ||
      major_number > 0xffffffffUL || minor_number > 0xffffffffUL)
    throw std::runtime_error("device number must be MAJOR:MINOR: " + text);
  return makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
}

void make_node(const std::string& path, const std::string& number) {
  const dev_t device = parse_device(number);
  auto [dir, leaf] = open_parent(path);
  if (::mknodat(dir.fd, leaf.c_str(), S_IFCHR | 0666, device) != 0) fail_errno("mknod " + path);
  if (::fchmodat(dir.fd, leaf.c_str(), 0666, 0) != 0) fail_errno("chmod " + path);
}

void make_link(const std::string& path, const std::string& target) {
  auto [dir, leaf] = open_parent(path);
  if (::symlinkat(target.c_str(), dir.fd, leaf.c_str()) != 0) fail_errno("symlink " + path);
}

void set_mode(const std::string& path, const std::string& octal) {
  std::size_t used = 0;
  unsigned long bits = 0;
  try {
    bits = std::stoul(octal, &used, 8);
  } catch (const std::exception&) {
  }
  if (octal.empty() || used != octal.size() || bits > 07777)
    throw std::runtime_error("mode must be octal permission bits: " + octal);
  auto [dir, leaf] = open_parent(path);
  Fd target = open_dir(dir.fd, leaf.c_str());
  if (::fchmod(target.fd, static_cast<mode_t>(bits)) != 0) fail_errno("chmod " + path);
}

void remove_path(const std::string& path) {
  auto [dir, leaf] = open_parent(path, false);
  struct stat status {};
  if (::fstatat(dir.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno("remove " + path);
  if (S_ISDIR(status.st_mode)) {
    Fd target = open_dir(dir.fd, leaf.c_str());
    remove_children(target.fd, nullptr);
  }
  if (::unlinkat(dir.fd, leaf.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0)
    fail_errno("remove " + path);
}

void apply_line(const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  const auto want = [&](std::size_t count, const char* usage) {
    if (words.size() != count) throw std::runtime_error(std::string("usage: ") + usage);
  };
  const auto driver_entry = [&](const std::string& name) {
    if (name.find('/') != std::string::npos)
      throw std::runtime_error("a driver entry name has no '/': " + name);
    return std::string(kDriverDir) + "/" + name;
  };
  if (verb == "dir") {
    want(2, "dir PATH");
    make_dir(words[1]);
  } else if (verb == "node") {
    want(3, "node PATH MAJOR:MINOR");
    make_node(words[1], words[2]);
  } else if (verb == "link") {
    want(3, "link PATH TARGET");
    make_link(words[1], words[2]);
  } else if (verb == "mode") {
    want(3, "mode PATH OCTAL");
    set_mode(words[1], words[2]);
  } else if (verb == "remove") {
    want(2, "remove PATH");
    remove_path(words[1]);
  } else if (verb == "driver") {
    want(1, "driver");
    make_dir(kDriverDir);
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
    make_base();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

bool inside() {
  struct statfs sys {};
  struct statfs dev {};
  const std::string marker = std::string("/dev/") + kMarker;
  return ::statfs("/sys/module", &sys) == 0 && sys.f_type == kTmpfsMagic &&
         ::statfs("/dev", &dev) == 0 && dev.f_type == kTmpfsMagic &&
         ::access(marker.c_str(), F_OK) == 0;
}

void apply(const std::string& description) {
  // Never touch a real /dev or /sys/module.
  if (!inside()) throw std::runtime_error("not inside a simulated host");
  for (const Tree* tree : {&kSysModule, &kDev}) {
    Fd root = open_dir(AT_FDCWD, tree->root);
    remove_children(root.fd, tree);
  }
  make_base();
  add(description);
}

void add(const std::string& description) {
  if (!inside()) throw std::runtime_error("not inside a simulated host");
  std::istringstream lines(description);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    try {
      apply_line(words);
    } catch (const std::exception& error) {
      throw std::runtime_error("host line " + std::to_string(number) + ": " + error.what());
    }
  }
}

}  // namespace simhost
