// The namespace and mounts of a simulated host: a private mount namespace
// with fresh tmpfs mounts over the trees a description may touch, the real
// /sys/devices/system bound back, the base entries of /dev, and the host's
// own /proc/devices; and a description applied or added there.
#include "host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "description.hpp"
#include "layout.hpp"
#include "paths.hpp"
#include "verbs.hpp"

namespace simhost {
namespace {

constexpr const char* kProcDevices = "/proc/devices";
constexpr long kTmpfsMagic = 0x01021994;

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

}  // namespace

std::string tmpfs_size(std::string& error) {
  const char* given = std::getenv("QUELTROCM_SIMHOST_SIZE");
  std::string size = given != nullptr ? given : "256m";
  // Digits and one unit alone: the value goes into the mount's options.
  std::size_t digits = 0;
  while (digits < size.size() && size[digits] >= '0' && size[digits] <= '9') ++digits;
  const bool unit =
      digits + 1 == size.size() && std::string("kmg").find(size[digits]) != std::string::npos;
  if (digits == 0 || digits > 12 || (digits != size.size() && !unit)) {
    error = "QUELTROCM_SIMHOST_SIZE is a size such as 256m or 2g, not \"" + size + "\"";
    return "256m";
  }
  return size;
}

std::string enter(const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("cannot make a private mount namespace (needs root or CAP_SYS_ADMIN): ") +
           std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  // The real /sys/devices/system, held open across the mount over its parent.
  const Fd system(::open("/sys/devices/system", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (system.get() < 0)
    return std::string("cannot open /sys/devices/system: ") + std::strerror(errno);
  const std::string options = "mode=0755,size=" + size;
  for (const Tree* tree : kTrees) {
    if (::mount("simhost", tree->root, "tmpfs", MS_NOSUID | MS_NOEXEC, options.c_str()) != 0)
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
  for (const Directive& directive : directives(description)) {
    try {
      apply_directive(directive.words);
    } catch (const std::exception& error) {
      throw std::runtime_error("host line " + std::to_string(directive.number) + " (" +
                               clip(directive.line) + "): " + clip(error.what()));
    }
  }
}

}  // namespace simhost
