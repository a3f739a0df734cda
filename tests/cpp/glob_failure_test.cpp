// How each native ends when glob() itself fails. Run with glob_shim
// preloaded, which fails the amdgpu patterns with QUELTROCM_GLOB_FAIL's code.
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fake_jni.hpp"
#include "io_quelt_management_amd_AMDManagementLibrary.h"
#include "queltrocm/discovery.hpp"

namespace {

// Sends each code through three callers in turn: get_amd_cards() must throw a glob_error, and the
// two natives must turn the same failure into a Java exception whose class depends on the code.
TEST(ShimGlobFailure, NoSpaceIsOutOfMemoryOtherCodesIllegalState) {
  const struct {
    int code;
    const char* java_class;
  } cases[] = {
      {GLOB_NOSPACE, "java/lang/OutOfMemoryError"},
      {GLOB_ABORTED, "java/lang/IllegalStateException"},
      {GLOB_NOMATCH, "java/lang/IllegalStateException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ::setenv("QUELTROCM_GLOB_FAIL", std::to_string(c.code).c_str(), 1);
    // The line feed belongs to the text, and the C++ error and both Java exceptions must carry it
    // unchanged.
    const std::string message = "glob() failed with return_value " + std::to_string(c.code) + "\n";
    try {
      get_amd_cards();
      ADD_FAILURE() << "no error: is glob_shim preloaded?";
    } catch (const glob_error& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.what(), message);
    }
    // Each native gets its own FakeJni, so that one call's exception and counts are not charged to
    // the next.
    FakeJni count;
    EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_getNumGPUs(count.env(), nullptr),
              0);
    EXPECT_EQ(count.thrown_class, c.java_class);
    EXPECT_EQ(count.thrown_message, message);
    // Zero here means that the class looked up for the throw was deleted again.
    EXPECT_EQ(count.live_refs, 0);
    FakeJni list;
    EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(list.env(),
                                                                                      nullptr, -1),
              nullptr);
    EXPECT_EQ(list.thrown_class, c.java_class);
    EXPECT_EQ(list.thrown_message, message);
    EXPECT_EQ(list.calls_after_throw, 0);
  }
  ::unsetenv("QUELTROCM_GLOB_FAIL");
}

}  // namespace
