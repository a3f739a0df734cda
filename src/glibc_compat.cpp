// Old glibc for the copy of the library in the jar, which must load on any
// glibc from 2.17 on (RHEL 7, the oldest glibc on aarch64).
//
// That copy is linked with --wrap for each function whose default version
// is newer than 2.17, so that every call goes to a __wrap_ function here,
// which calls the oldest version glibc still has. For this library's uses
// the old versions behave the same:
//   glob     2.27 changed only what GLOB_ALTDIRFUNC callers see; none here.
//   stat     before 2.33 it was an inline call of __xstat with the
//            structure version; that is what is called here.
//   pthread_once  2.34 moved it from libpthread into libc, unchanged (the
//            JVM always has libpthread loaded on an older glibc).
// libstdc++ (linked statically) also reads __libc_single_threaded (2.32)
// to skip atomic operations in a process with one thread. A JVM never has
// one, so its wrapped copy here is always false: atomics are always used.
//
// Everything here is hidden; the version script exports none of it.
#include <glob.h>
#include <pthread.h>
#include <sys/stat.h>

#if defined(__x86_64__)
#define QUELTROCM_GLIBC_BASE "GLIBC_2.2.5"
// _STAT_VER_LINUX: the kernel's struct stat, which is glibc's on x86_64.
constexpr int kStatVersion = 1;
#elif defined(__aarch64__)
#define QUELTROCM_GLIBC_BASE "GLIBC_2.17"
constexpr int kStatVersion = 0;
#else
#error "no glibc base version known for this architecture"
#endif

extern "C" {

int queltrocm_base_glob(const char* pattern, int flags, int (*errfunc)(const char*, int),
                        glob_t* pglob);
int queltrocm_base_xstat(int version, const char* path, struct stat* status);
int queltrocm_base_pthread_once(pthread_once_t* once, void (*init)());

// A reference to each base_ name above becomes one to that version.
__asm__(".symver queltrocm_base_glob, glob@" QUELTROCM_GLIBC_BASE);
__asm__(".symver queltrocm_base_xstat, __xstat@" QUELTROCM_GLIBC_BASE);
__asm__(".symver queltrocm_base_pthread_once, pthread_once@" QUELTROCM_GLIBC_BASE);

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): --wrap's names

int __wrap_glob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob) {
  return queltrocm_base_glob(pattern, flags, errfunc, pglob);
}

int __wrap_stat(const char* path, struct stat* status) {
  return queltrocm_base_xstat(kStatVersion, path, status);
}

int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  return queltrocm_base_pthread_once(once, init);
}

char __wrap___libc_single_threaded = 0;

// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}
