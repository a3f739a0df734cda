// Every native on the simulated hosts of natives.cases, through a minimal JNI
// environment, so that sanitizers and valgrind see all of their paths.
#include <gtest/gtest.h>
#include <jni.h>

#include <cctype>
#include <sstream>
#include <string>

#include "cases.hpp"
#include "fake_jni.hpp"
#include "host.hpp"
#include "io_quelt_management_amd_AMDManagementLibrary.h"

namespace {

// The native's answer written as natives.cases writes it; an exception also
// checks that the result was zero or null and that no JNI call followed.
std::string call(const std::string& what, FakeJni& jni) {
  std::istringstream words(what);
  std::string name;
  jint argument = 0;
  words >> name >> argument;
  JNIEnv* env = jni.env();
  jclass receiver = nullptr;
  std::string value;
  bool zero = false;
  if (name == "initialize") {
    const jboolean result = Java_io_quelt_management_amd_AMDManagementLibrary_initialize(env, receiver);
    value = result ? "true" : "false";
    zero = result == 0;
  } else if (name == "shutDown") {
    const jboolean result = Java_io_quelt_management_amd_AMDManagementLibrary_shutDown(env, receiver);
    value = result == 1 ? "true" : "shutDown gave " + std::to_string(result);
  } else if (name == "getNumGPUs") {
    const jint result = Java_io_quelt_management_amd_AMDManagementLibrary_getNumGPUs(env, receiver);
    value = std::to_string(result);
    zero = result == 0;
  } else if (name == "queryMandatoryDevices" || name == "queryAvailableDevices") {
    const jstring result =
        name == "queryMandatoryDevices"
            ? Java_io_quelt_management_amd_AMDManagementLibrary_queryMandatoryDevices(env, receiver)
            : Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(env, receiver,
                                                                                      argument);
    value = result == nullptr ? "null" : "\"" + FakeJni::text(result) + "\"";
    zero = result == nullptr;
  } else {
    return "unknown native " + name;
  }
  if (!jni.thrown_class) return "= " + value;

  std::string answer = "! " + jni.thrown_message;
  if (!answer.empty() && answer.back() == '\n') {
    answer.pop_back();
  } else {
    answer += " (no line feed)";
  }
  if (*jni.thrown_class != "java/lang/IllegalStateException") answer += " [" + *jni.thrown_class + "]";
  if (!zero) answer += " [result " + value + "]";
  if (jni.calls_after_throw != 0) answer += " [JNI calls after the throw]";
  return answer;
}

class Natives : public ::testing::TestWithParam<Case> {};

TEST_P(Natives, AnswerAsExpected) {
  if (!simhost::inside()) GTEST_SKIP() << "needs a simulated host: run under queltrocm-simhost as root";
  const Case& c = GetParam();
  ASSERT_NO_THROW(simhost::apply(c.host)) << c.host;
  for (const Step& step : c.steps) {
    if (step.change) {
      ASSERT_NO_THROW(simhost::add(step.text)) << "line " << step.line << ": + " << step.text;
      continue;
    }
    FakeJni jni;
    EXPECT_EQ(call(step.text, jni), step.expected) << "line " << step.line << ": > " << step.text;
  }
}

std::string param_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Host, Natives, ::testing::ValuesIn(load_cases(QUELTROCM_CASES)),
                         param_name);

// A failed FindClass leaves its own exception pending; the native must not
// go on to ThrowNew with a null class.
TEST(HostBoundary, FailedFindClassEndsTheCall) {
  if (!simhost::inside()) GTEST_SKIP() << "needs a simulated host: run under queltrocm-simhost as root";
  simhost::apply("");
  FakeJni jni;
  jni.fail_find_class = true;
  EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_getNumGPUs(jni.env(), nullptr), 0);
  EXPECT_EQ(jni.calls, 1);
  EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(jni.env(), nullptr, 1),
            nullptr);
  EXPECT_EQ(jni.calls, 2);
}

}  // namespace
