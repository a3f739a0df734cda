// Every native on the simulated hosts of natives.cases, through a minimal JNI
// environment, so that sanitizers and valgrind see all of their paths.
#include <grp.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>

#include "cases.hpp"
#include "fake_jni.hpp"
#include "host.hpp"
#include "io_quelt_management_amd_AMDManagementLibrary.h"
#include "simulated_host.hpp"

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
    const jboolean result =
        Java_io_quelt_management_amd_AMDManagementLibrary_initialize(env, receiver);
    value = result ? "true" : "false";
    zero = result == 0;
  } else if (name == "shutDown") {
    const jboolean result =
        Java_io_quelt_management_amd_AMDManagementLibrary_shutDown(env, receiver);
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
  // A text answer is the one local reference a native leaves; the class an
  // error looked up is deleted again.
  const int expected_refs = jni.thrown_class || name.rfind("query", 0) != 0 ? 0 : 1;
  const std::string refs = jni.live_refs == expected_refs
                               ? ""
                               : " [" + std::to_string(jni.live_refs) + " local references left]";
  if (!jni.thrown_class) {
    const int expected_calls = expected_refs;
    if (jni.calls != expected_calls) value += " [" + std::to_string(jni.calls) + " JNI calls]";
    return "= " + value + refs;
  }

  const std::string& message = jni.thrown_message;
  std::string answer = "! " + message;
  if (!message.empty() && message.back() == '\n') {
    answer.pop_back();
  } else {
    answer += " (no line feed)";
  }
  if (*jni.thrown_class != "java/lang/IllegalStateException")
    answer += " [" + *jni.thrown_class + "]";
  if (!zero) answer += " [result " + value + "]";
  if (jni.calls_after_throw != 0) answer += " [JNI calls after the throw]";
  return answer + refs;
}

class Natives : public ::testing::TestWithParam<Case> {};

TEST_P(Natives, AnswerAsExpected) {
  SKIP_UNLESS_SIMULATED_HOST();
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
  for (const char c : info.param.name)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Host, Natives, ::testing::ValuesIn(load_cases(QUELTROCM_CASES)),
                         param_name);

// A failed FindClass leaves its own exception pending; the native must not
// go on to ThrowNew with a null class.
TEST(HostBoundary, FailedFindClassEndsTheCall) {
  SKIP_UNLESS_SIMULATED_HOST();
  simhost::apply("");
  FakeJni jni;
  jni.fail_find_class = true;
  EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_getNumGPUs(jni.env(), nullptr), 0);
  EXPECT_EQ(jni.calls, 1);
  EXPECT_EQ(Java_io_quelt_management_amd_AMDManagementLibrary_queryAvailableDevices(jni.env(),
                                                                                    nullptr, 1),
            nullptr);
  EXPECT_EQ(jni.calls, 2);
}

// Runs `body` in a child process with the rights of user and group 65534
// (nobody), since as root the permission checks that matter here are
// bypassed. Returns what the child's body returned.
std::string as_nobody(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "cannot drop privileges";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      answer = body();
    }
    const ssize_t written = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child failed: " + answer;
}

// What an unprivileged caller gets for each of `calls`, one answer a line.
std::string answers_as_nobody(const std::vector<std::string>& calls) {
  return as_nobody([&calls] {
    std::string answers;
    for (const std::string& what : calls) {
      FakeJni jni;
      answers += what + " " + call(what, jni) + "\n";
    }
    return answers;
  });
}

constexpr const char* kThreeGpus =
    "node /dev/kfd 240:0\n"
    "gpu 0000:03:00.0 card0 renderD128\n"
    "gpu 0000:23:00.0 card1 renderD129\n"
    "gpu 0000:43:00.0 card2 renderD130\n"
    "node /dev/dri/card0 226:0\nnode /dev/dri/renderD128 226:128\n"
    "node /dev/dri/card1 226:1\nnode /dev/dri/renderD129 226:129\n"
    "node /dev/dri/card2 226:2\nnode /dev/dri/renderD130 226:130\n";

TEST(HostUnreadable, ExpansionPassesOverWhatItCannotRead) {
  SKIP_UNLESS_SIMULATED_HOST();
  const std::string driver = "/sys/module/amdgpu/drivers/pci:amdgpu/";
  const struct {
    const char* what;
    std::string change;
    std::string expected;
  } cases[] = {
      {"all readable", "",
       "getNumGPUs = 3\n"
       "queryAvailableDevices -1 = \"226:0&226:128 226:1&226:129 226:2&226:130 \"\n"},
      // The middle driver entry cannot be searched: its drm does not match.
      {"a driver entry that cannot be searched", "mode " + driver + "0000:23:00.0 0700\n",
       "getNumGPUs = 2\n"
       "queryAvailableDevices -1 = \"226:0&226:128 226:2&226:130 \"\n"},
      // The last drm directory cannot be listed: it is a GPU, but card* finds
      // nothing in it.
      {"a drm directory that cannot be listed", "mode " + driver + "0000:43:00.0/drm 0700\n",
       "getNumGPUs = 3\n"
       "queryAvailableDevices -1 ! glob() failed with return_value 3\n"},
      // The nodes cannot be reached: no GPU gets an entry.
      {"a /dev/dri that cannot be searched", "mode /dev/dri 0700\n",
       "getNumGPUs = 3\n"
       "queryAvailableDevices -1 = \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simhost::apply(kThreeGpus + c.change);
    EXPECT_EQ(answers_as_nobody({"getNumGPUs", "queryAvailableDevices -1"}), c.expected);
  }
}

}  // namespace
