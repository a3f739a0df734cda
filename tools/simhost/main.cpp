// queltrocm-simhost: runs a command on a simulated GPU host.
//
//   queltrocm-simhost run HOST [--] COMMAND [ARG...]
//   queltrocm-simhost apply HOST
//   queltrocm-simhost add HOST
//
// "run" makes a private mount namespace, builds HOST in it (fresh tmpfs over
// /sys/module, /sys/devices, /sys/bus, /sys/class and /dev) and runs COMMAND
// there; the real host is untouched. Each tmpfs holds at most 256 MiB, or
// QUELTROCM_SIMHOST_SIZE (such as 2g) where set.
// "apply", from inside such a host, replaces its contents with HOST. HOST is
// a description file, or "-" for standard input. "add" adds HOST's entries to
// the host as it stands. Needs root.
//
// Exit status: COMMAND's own; 77 without the privilege to make a host
// (checked first, so an unprivileged run gives 77 whatever else is wrong);
// 125 when the tool itself fails (usage, the host file, the description);
// 126 when COMMAND cannot be run, 127 when it is not found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "host.hpp"

namespace {

constexpr const char* kUsage =
    "usage: queltrocm-simhost run HOST [--] COMMAND [ARG...]\n"
    "       queltrocm-simhost apply HOST\n"
    "       queltrocm-simhost add HOST\n"
    "HOST is a host description file, or - for standard input.\n"
    "Each tmpfs of the host holds at most QUELTROCM_SIMHOST_SIZE (256m unless set).\n"
    "Exit status: COMMAND's own; 77 without privilege; 125 when this tool fails;\n"
    "126 when COMMAND cannot be run; 127 when it is not found.\n";

// --help: the same, laid out as help2man makes a man page of it.
constexpr const char* kHelp =
    "Usage: queltrocm-simhost run HOST [--] COMMAND [ARG...]\n"
    "  or:  queltrocm-simhost apply HOST\n"
    "  or:  queltrocm-simhost add HOST\n"
    "Run COMMAND on a simulated AMD GPU host, or change the one this runs in.\n"
    "\n"
    "Commands:\n"
    "  run HOST COMMAND  build HOST in a private mount namespace and run COMMAND\n"
    "                    there; the real host is untouched\n"
    "  apply HOST        from inside a simulated host: replace it with HOST\n"
    "  add HOST          from inside a simulated host: add HOST's entries to it\n"
    "  -h, --help        this text\n"
    "\n"
    "HOST is a host description file, or - for standard input. Each tmpfs of\n"
    "the host holds at most QUELTROCM_SIMHOST_SIZE (256m unless set).\n"
    "\n"
    "Exit status:\n"
    "  N    COMMAND's own, once it ran\n"
    "  77   without the privilege to make a host (it needs root)\n"
    "  125  this tool failed: its usage, the host file, the description\n"
    "  126  COMMAND cannot be run\n"
    "  127  COMMAND is not found\n";

int usage() {
  std::cerr << kUsage;
  return simhost::kToolFailure;
}

// The largest host description read; anything longer is refused rather
// than held in memory (a description is a few hundred lines).
constexpr std::size_t kMaxHostBytes = 1 << 20;

// Reads the whole host description; "" and the reason when it cannot.
std::string read_host(const std::string& name, std::string& text) {
  const int fd = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    why = "a directory, not a host description";
  } else {
    char buffer[65536];
    ssize_t got = 0;
    while (text.size() <= kMaxHostBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) why = std::strerror(errno);
    if (text.size() > kMaxHostBytes) why = "larger than 1 MiB, too large for a host description";
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kHelp;
    return 0;
  }
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  const std::string host = argv[2];
  const bool in_place = verb == "apply" || verb == "add";
  // "run HOST -- COMMAND": the usual end of the tool's own arguments.
  int command = 3;
  if (verb == "run" && argc > 3 && std::strcmp(argv[3], "--") == 0) command = 4;
  if ((verb == "run" && argc <= command) || (in_place && argc != 3) || (verb != "run" && !in_place))
    return usage();

  // Privilege first, so that an unprivileged run is reported as such (77)
  // whatever else is wrong.
  std::string bad_size;
  const std::string size = simhost::tmpfs_size(bad_size);
  if (verb == "run") {
    if (const std::string why = simhost::enter(size); !why.empty()) {
      std::cerr << "queltrocm-simhost: " << why << "\n";
      return simhost::kNoPrivilege;
    }
    if (!bad_size.empty()) {
      std::cerr << "queltrocm-simhost: " << bad_size << "\n";
      return simhost::kToolFailure;
    }
  }
  std::string description;
  if (const std::string why = read_host(host, description); !why.empty()) {
    std::cerr << "queltrocm-simhost: cannot read " << host << ": " << why << "\n";
    return simhost::kToolFailure;
  }
  try {
    if (verb == "add") {
      simhost::add(description);
    } else {
      simhost::apply(description);
    }
  } catch (const std::exception& error) {
    std::cerr << "queltrocm-simhost: " << host << ": " << error.what() << "\n";
    return simhost::kToolFailure;
  }
  if (in_place) return 0;

  ::setenv(simhost::kEnvironmentVariable, host.c_str(), 1);
  ::execvp(argv[command], argv + command);
  const int error = errno;
  std::cerr << "queltrocm-simhost: cannot run " << argv[command] << ": " << std::strerror(error)
            << "\n";
  return error == ENOENT ? 127 : 126;
}
