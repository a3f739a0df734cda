// Preloaded by the tests (LD_PRELOAD) in front of the C library: glob() of a
// pattern under /sys/module/amdgpu/ returns the code in the environment
// variable QUELTROCM_GLOB_FAIL, when it is set, instead of expanding. It
// shows how a glob failure that no host can be made to cause (GLOB_NOSPACE)
// reaches the caller. Every other call goes to the real glob.
#include <dlfcn.h>
#include <glob.h>

#include <cstdlib>
#include <cstring>

extern "C" int glob(const char* pattern, int flags, int (*on_error)(const char*, int),
                    glob_t* record) {
  using Glob = int (*)(const char*, int, int (*)(const char*, int), glob_t*);
  static const auto real = reinterpret_cast<Glob>(::dlsym(RTLD_NEXT, "glob"));
  const char* code = std::getenv("QUELTROCM_GLOB_FAIL");
  if (code != nullptr && std::strncmp(pattern, "/sys/module/amdgpu/", 19) == 0)
    return std::atoi(code);
  return real(pattern, flags, on_error, record);
}
