// queltrocm-simhost: runs a command on a simulated GPU host.
//
//   queltrocm-simhost run HOST COMMAND [ARG...]
//   queltrocm-simhost apply HOST
//   queltrocm-simhost add HOST
//
// "run" makes a private mount namespace, builds HOST in it (fresh tmpfs over
// /sys/module and /dev) and runs COMMAND there; the real host is untouched.
// "apply", from inside such a host, replaces its contents with HOST. HOST is
// a description file, or "-" for standard input. "add" adds HOST's entries to
// the host as it stands. Needs root.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "host.hpp"

namespace {

constexpr int kUsage = 2;

int usage() {
  std::cerr << "usage: queltrocm-simhost run HOST COMMAND [ARG...]\n"
               "       queltrocm-simhost apply HOST\n"
               "       queltrocm-simhost add HOST\n"
               "HOST is a host description file, or - for standard input.\n";
  return kUsage;
}

bool read_host(const std::string& name, std::string& text) {
  std::ostringstream buffer;
  if (name == "-") {
    buffer << std::cin.rdbuf();
  } else {
    std::ifstream file(name);
    if (!file) {
      std::cerr << "queltrocm-simhost: cannot read " << name << "\n";
      return false;
    }
    buffer << file.rdbuf();
  }
  text = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  const std::string host = argv[2];
  const bool in_place = verb == "apply" || verb == "add";
  if ((verb == "run" && argc < 4) || (in_place && argc != 3) || (verb != "run" && !in_place))
    return usage();

  std::string description;
  if (!read_host(host, description)) return kUsage;

  if (verb == "run") {
    if (const std::string why = simhost::enter(); !why.empty()) {
      std::cerr << "queltrocm-simhost: " << why << "\n";
      return simhost::kNoPrivilege;
    }
  }
  try {
    if (verb == "add") {
      simhost::add(description);
    } else {
      simhost::apply(description);
    }
  } catch (const std::exception& error) {
    std::cerr << "queltrocm-simhost: " << host << ": " << error.what() << "\n";
    return kUsage;
  }
  if (in_place) return 0;

  ::setenv(simhost::kEnvironmentVariable, host.c_str(), 1);
  ::execvp(argv[3], argv + 3);
  std::cerr << "queltrocm-simhost: cannot run " << argv[3] << ": " << std::strerror(errno) << "\n";
  return 127;
}
