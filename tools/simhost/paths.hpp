// Paths of a simulated host, made and removed without ever following a
// symbolic link: every operation works relative to a directory descriptor
// opened with O_NOFOLLOW, and never follows a link at the last component
// either. A description may plant links anywhere in /dev, and this tool runs
// as root, so following one could touch a file of the real host.
#ifndef QUELTROCM_SIMHOST_PATHS_HPP
#define QUELTROCM_SIMHOST_PATHS_HPP

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simhost {

// The marker that tells a simulated host, in its /dev.
constexpr const char* kMarker = ".queltrocm-simhost";
// The simulated host's /proc/devices, kept in /dev and bind-mounted there.
constexpr const char* kDevices = ".queltrocm-proc-devices";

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

[[noreturn]] void fail_errno(const std::string& what);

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

// A control character: what the kernel would cut a path at (NUL), or what
// could forge a line of output. A tab separates words like a blank.
bool is_control(char c);

// `text` with each control character written as \xHH.
std::string printable(const std::string& text);

// Whether `name` is one of the entries every simulated host has in /dev.
bool is_base(const std::string& name);

Fd open_dir(int at, const std::string& name);

// The status of `name` in `dir` itself (a link is not followed), or nothing
// when it does not exist.
std::optional<struct stat> status_of(int dir, const std::string& name);

// Removes everything below the directory `top`, but what `keep` keeps.
void remove_below(int top, Keep keep);

// Removes `name` from `dir`, whatever it is; a link itself, never its target,
// and never anything on another file system.
void remove_entry(int dir, const std::string& name);

// Sets the permission bits of `name` in `dir`; a link is refused rather than followed.
void set_bits(int dir, const std::string& name, mode_t bits);

// The target of the symbolic link `name` in `dir`, or "" when it is none.
std::string link_target(int dir, const std::string& name);

// Opens the parent directory of `path`, making missing directories on the
// way (unless not `create`) and refusing to pass through a symbolic link.
// Returns it and the leaf.
std::pair<Fd, std::string> open_parent(const std::string& path, bool create = true);

void make_dir(const std::string& path);
// A node of `type` (S_IFCHR, S_IFBLK, S_IFIFO or S_IFSOCK), owner-only.
void make_node(const std::string& path, mode_t type, dev_t device = 0);
void make_file(const std::string& path, const std::string& text);
void make_link(const std::string& path, const std::string& target);
void set_mode(const std::string& path, const std::string& octal);
void remove_path(const std::string& path);
std::string read_file(const std::string& path);
// Writes `text` to `path`, replacing what it held; never through a link.
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// A link made unless it is already there with that target.
void ensure_link(const std::string& path, const std::string& target);

}  // namespace simhost

#endif
