// libqueltrocm: AMD GPU discovery for the JVM.
//
// Everything here is read afresh from sysfs and /dev on each call; nothing is
// cached, no state is kept and nothing is written. Sections:
//   1. decimal conversion
//   2. path expansion and GPU enumeration
//   3. device-number text of a node
//   4. the JNI boundary
//   5. the natives of io.quelt.management.amd.AMDManagementLibrary

#include <glob.h>
#include <jni.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io_quelt_management_amd_AMDManagementLibrary.h"
#include "queltrocm/convert.hpp"
#include "queltrocm/discovery.hpp"

// ---------------------------------------------------------------------------
// 1. Decimal conversion

template QUELTROCM_EXPORT std::string convert::to_string<std::uint32_t>(const std::uint32_t&);

// ---------------------------------------------------------------------------
// 2. Path expansion and GPU enumeration

namespace {

// glob() sorts its matches with strcoll, so by the LC_COLLATE that the JVM
// took from the environment: two processes on one host could then list the
// GPUs in different orders. The expansion runs in the C locale for the
// calling thread alone, whose collation is byte order, and the thread's own
// locale is back before this returns; the process's global locale is never
// touched. The whole C locale is glibc's static object, so this allocates
// nothing (a newlocale() that keeps the other categories of a base locale
// leaks memory on each call when LOCPATH is set).
int glob_in_byte_order(const char* pattern, glob_t* record) {
  const locale_t byte_order = ::newlocale(LC_ALL_MASK, "C", nullptr);
  if (byte_order == nullptr) return GLOB_NOSPACE;
  const locale_t previous = ::uselocale(byte_order);
  const int code = ::glob(pattern, GLOB_TILDE, nullptr, record);
  ::uselocale(previous);
  ::freelocale(byte_order);
  return code;
}

}  // namespace

std::vector<std::string> glob_helper(const std::string& pattern) {
  glob_t record{};
  // Released on every way out, including a bad_alloc while copying.
  std::unique_ptr<glob_t, decltype(&::globfree)> release(&record, &::globfree);

  const int code = glob_in_byte_order(pattern.c_str(), &record);
  if (code != 0) {
    release.reset();
    throw glob_error(code);
  }
  return std::vector<std::string>(record.gl_pathv, record.gl_pathv + record.gl_pathc);
}

std::vector<std::string> get_amd_cards() {
  return glob_helper("/sys/module/amdgpu/drivers/pci:amdgpu/*/drm");
}

std::vector<std::string> get_render_nodes() { return glob_helper("/dev/dri/render*"); }

namespace {

// ---------------------------------------------------------------------------
// 3. Device-number text of a node

// "major:minor" of the character device at `path` (symbolic links followed),
// or nothing when its status cannot be read or it is no character device.
std::optional<std::string> device_number_text(const std::string& path) {
  struct stat status {};
  // Only a character device has a device number worth handing out: a block
  // device's would name another device once written as "c MAJOR:MINOR", and
  // anything else has st_rdev 0.
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
    return std::nullopt;
  }
  const std::uint32_t major_number = major(status.st_rdev);
  const std::uint32_t minor_number = minor(status.st_rdev);
  return convert::to_string(major_number) + ":" + convert::to_string(minor_number);
}

// `text` with glob's special characters escaped, so that it matches only
// itself (glob's escaping is on: GLOB_NOESCAPE is not given).
std::string glob_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The node under /dev/dri named like the first match of `suffix` in the GPU
// directory `gpu_dir`. The directory's own name is taken literally: a driver
// entry named like a pattern must not reach another GPU's entries.
std::string dri_node_path(const std::string& gpu_dir, const char* suffix) {
  const std::string first = glob_helper(glob_escape(gpu_dir) + suffix).front();
  const std::string::size_type slash = first.rfind('/');
  const std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  return "/dev/dri/" + name;
}

// ---------------------------------------------------------------------------
// 4. The JNI boundary
//
// No C++ exception may unwind into the JVM. Each native runs its body inside
// guarded(); a failure becomes a pending Java exception and the native
// returns `failed` straight away, with no further JNI call but the
// DeleteLocalRef in throw_java.

// Throws `class_name` (slash form) with `message`. If the class cannot be
// found, FindClass has already left NoClassDefFoundError pending, which then
// reaches the caller instead. The class reference is deleted after ThrowNew,
// the one call made with the exception pending (JNI allows DeleteLocalRef
// then): a native caller may call the natives many times in one frame.
void throw_java(JNIEnv* env, const char* class_name, const char* message) noexcept {
  jclass type = env->FindClass(class_name);
  if (type != nullptr) {
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
  }
}

template <typename Result, typename Body>
Result guarded(JNIEnv* env, Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw_java(env, "java/lang/OutOfMemoryError", "out of memory in libqueltrocm");
  } catch (const glob_error& error) {
    // glob() ran out of memory: the same error as any other allocation.
    throw_java(env,
               error.code() == GLOB_NOSPACE ? "java/lang/OutOfMemoryError"
                                            : "java/lang/IllegalStateException",
               error.what());
  } catch (const std::exception& error) {
    throw_java(env, "java/lang/IllegalStateException", error.what());
  } catch (...) {
    throw_java(env, "java/lang/IllegalStateException", "unknown failure in libqueltrocm");
  }
  return failed;
}

}  // namespace

// ---------------------------------------------------------------------------
// 5. The natives

/// True when the status of /dev/kfd can be read (symbolic links followed).
JNIEXPORT jboolean JNICALL Java_io_quelt_management_amd_AMDManagementLibrary_initialize(JNIEnv*,
                                                                                        jclass) {
  struct stat status {};
  return ::stat("/dev/kfd", &status) == 0 ? JNI_TRUE : JNI_FALSE;
}

/// Always true; there is nothing to tear down.
JNIEXPORT jboolean JNICALL Java_io_quelt_management_amd_AMDManagementLibrary_shutDown(JNIEnv*,
                                                                                      jclass) {
  return 1;
}

/// The number of GPUs bound to amdgpu; the enumeration error becomes a
/// pending IllegalStateException and the result is 0.
JNIEXPORT jint JNICALL Java_io_quelt_management_amd_AMDManagementLibrary_getNumGPUs(JNIEnv* env,
                                                                                    jclass) {
  return guarded<jint>(env, 0, [] { return static_cast<jint>(get_amd_cards().size()); });
}

/// "major:minor " of /dev/kfd, or "" when its status cannot be read.
JNIEXPORT jstring JNICALL
Java_io_quelt_management_amd_AMDManagementLibrary_queryMandatoryDevices(JNIEnv* env, jclass) {
  return guarded<jstring>(env, nullptr, [env] {
    std::string result;
    if (const auto kfd = device_number_text("/dev/kfd")) {
      result += *kfd + " ";
    }
    return env->NewStringUTF(result.c_str());
  });
}

/// "card&render " for each of the first `requested_gpus` GPUs (read as an
/// unsigned count, so a negative value asks for all) whose nodes both have a
/// status; the enumeration error becomes a pending IllegalStateException and
/// the result is null.
JNIEXPORT jstring JNICALL Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(
    JNIEnv* env, jclass, jint requested_gpus) {
  return guarded<jstring>(env, nullptr, [env, requested_gpus] {
    std::string result;
    const auto limit = static_cast<std::uint32_t>(requested_gpus);
    if (limit == 0) {
      return env->NewStringUTF(result.c_str());
    }
    const std::vector<std::string> gpu_dirs = get_amd_cards();
    std::uint32_t walked = 0;
    for (auto dir = gpu_dirs.begin(); dir != gpu_dirs.end() && walked < limit; ++dir, ++walked) {
      // The card node's status is read before the render pattern is expanded.
      const auto card = device_number_text(dri_node_path(*dir, "/card*"));
      const auto render = device_number_text(dri_node_path(*dir, "/render*"));
      if (card && render) {
        result += *card + "&" + *render + " ";
      }
    }
    return env->NewStringUTF(result.c_str());
  });
}
