// Makes CALLS calls of queryAvailableDevices(-1), for strace -c to count:
//   queltrocm_syscalls native CALLS   through the library, with a minimal JNI
//                                     environment
//   queltrocm_syscalls floor CALLS    the same expansions (glob, globfree) and
//                                     one stat per node, written directly
// Counting a run of 0 calls too and subtracting gives the system calls per call.
#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "fake_jni.hpp"
#include "io_quelt_management_amd_AMDManagementLibrary.h"

namespace {

// Expands `pattern` and hands each match to `each`, as the library does.
template <typename Each>
bool expand(const std::string& pattern, Each each) {
  glob_t record{};
  const int code = ::glob(pattern.c_str(), GLOB_TILDE, nullptr, &record);
  if (code == 0) {
    for (std::size_t i = 0; i < record.gl_pathc; ++i) each(record.gl_pathv[i]);
  }
  ::globfree(&record);
  return code == 0;
}

// The node under /dev/dri named like the first match of `pattern`, stat'ed.
void stat_first(const std::string& pattern) {
  std::string first;
  expand(pattern, [&first](const char* path) {
    if (first.empty()) first = path;
  });
  struct stat status {};
  ::stat(("/dev/dri/" + first.substr(first.rfind('/') + 1)).c_str(), &status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "native") != 0 && std::strcmp(argv[1], "floor") != 0)) {
    std::cerr << "usage: queltrocm_syscalls native|floor CALLS\n";
    return 2;
  }
  const bool native = std::strcmp(argv[1], "native") == 0;
  const long calls = std::atol(argv[2]);
  for (long i = 0; i < calls; ++i) {
    if (native) {
      FakeJni jni;  // one per call, so that its strings do not pile up
      Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(jni.env(), nullptr, -1);
    } else {
      expand("/sys/module/amdgpu/drivers/pci:amdgpu/*/drm", [](const char* gpu) {
        stat_first(std::string(gpu) + "/card*");
        stat_first(std::string(gpu) + "/render*");
      });
    }
  }
  return 0;
}
