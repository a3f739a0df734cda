#include "paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace simhost {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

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

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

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

std::optional<struct stat> status_of(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
  if (errno != ENOENT) fail_errno("status of " + name);
  return std::nullopt;
}

namespace {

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

}  // namespace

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

// Opens the parent directory of `path`, making missing directories on the
// way and refusing to pass through a symbolic link. Returns it and the leaf.
std::pair<Fd, std::string> open_parent(const std::string& path, bool create) {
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

// A node of `type` (S_IFCHR, S_IFBLK, S_IFIFO or S_IFSOCK). Owner-only by
// default: its status needs no permission, and a command that drops its
// privileges must not reach a real device through it.
void make_node(const std::string& path, mode_t type, dev_t device) {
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

}  // namespace simhost
