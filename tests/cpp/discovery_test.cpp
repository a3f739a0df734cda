// Path expansion on scratch directories, and GPU enumeration on simulated hosts.
#include "queltrocm/discovery.hpp"

#include <glob.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "host.hpp"
#include "simulated_host.hpp"

namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;
const std::string kNoMatch = "glob() failed with return_value 3\n";

// The paths found, or the message of the error raised.
std::variant<Paths, std::string> expand(const auto& find) {
  // glob_error is a runtime_error, so its message comes back as the string alternative. A list and
  // a message never compare equal, so one EXPECT_EQ covers both outcomes.
  try {
    return find();
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
}

// Gives each test its own new directory and deletes it afterwards. Patterns made with path() start
// inside it, so other files on the machine cannot match.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "queltrocm-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name).put('x'); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

struct GlobCase {
  const char* what;
  Paths files;          // created in this order
  const char* pattern;  // below the scratch directory
  Paths expected;       // below the scratch directory; empty means no match
};

TEST_F(Scratch, GlobHelperExpandsPatterns) {
  const GlobCase cases[] = {
      {"sorted full paths", {"c", "a", "b"}, "*", {"a", "b", "c"}},
      {"sorted, not in creation or numeric order",
       {"card10", "card2", "card1"},
       "card*",
       {"card1", "card10", "card2"}},
      {"one match", {"card0", "renderD128"}, "render*", {"renderD128"}},
      {"a literal path", {"kfd"}, "kfd", {"kfd"}},
      {"no match", {"card0"}, "render*", {}},
      {"a missing literal path", {}, "kfd", {}},
  };
  for (const GlobCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, or a card0 left by one case would match "card*" in another.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& file : c.files) touch(file);
    Paths expected;
    for (const auto& name : c.expected) expected.push_back(path(name));
    const auto found = expand([&] { return glob_helper(path(c.pattern)); });
    // glob_helper throws rather than returning an empty list, so an empty expectation stands for
    // the no-match message.
    if (expected.empty()) {
      EXPECT_EQ(found, decltype(found)(kNoMatch)) << c.pattern;
    } else {
      EXPECT_EQ(found, decltype(found)(expected)) << c.pattern;
    }
  }
}

TEST_F(Scratch, GlobHelperExpandsALeadingTilde) {
  touch("card0");
  // The value is copied before setenv, which may invalidate the pointer; afterwards old_home only
  // tells whether HOME was set.
  const char* old_home = ::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", dir_.c_str(), 1);
  const auto found = expand([] { return glob_helper("~/card*"); });
  // Put back before the check, and unset again if it was unset, not left as an empty string.
  old_home != nullptr ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_EQ(found, decltype(found)(Paths{path("card0")}));
}

// --- On simulated hosts ------------------------------------------------------

const std::string kDriver = "/sys/module/amdgpu/drivers/pci:amdgpu/";

class HostDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_SIMULATED_HOST(); }
};

// The pattern ends in /drm, so an entry without that directory is not counted as a GPU. The
// three-GPU case gives 83, 03, 43 and expects 03, 43, 83.
TEST_F(HostDiscovery, GetAmdCardsListsBoundGpus) {
  struct {
    const char* what;
    const char* host;
    std::variant<Paths, std::string> expected;
  } const cases[] = {
      {"no driver", "", kNoMatch},
      {"driver loaded, no GPU bound", "driver\n", kNoMatch},
      {"only an entry without drm", "entry 0000:01:00.0\n", kNoMatch},
      {"one GPU", "gpu 0000:03:00.0 card0\n", Paths{kDriver + "0000:03:00.0/drm"}},
      {"three GPUs, sorted, the entry without drm left out",
       "gpu 0000:83:00.0\ngpu 0000:03:00.0\nentry 0000:50:00.0\ngpu 0000:43:00.0\n",
       Paths{kDriver + "0000:03:00.0/drm", kDriver + "0000:43:00.0/drm",
             kDriver + "0000:83:00.0/drm"}},
      {"a driver entry that is a link to the device",
       "dir /sys/module/devices/0000:03:00.0/drm\n"
       "link /sys/module/amdgpu/drivers/pci:amdgpu/0000:03:00.0 ../../../devices/0000:03:00.0\n",
       Paths{kDriver + "0000:03:00.0/drm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simhost::apply(c.host);
    EXPECT_EQ(expand(get_amd_cards), c.expected) << c.host;
  }
}

TEST_F(HostDiscovery, GetAmdCardsSeesChangesBetweenCalls) {
  simhost::apply("gpu 0000:03:00.0\n");
  EXPECT_EQ(get_amd_cards().size(), 1U);
  simhost::add("gpu 0000:43:00.0\n");
  EXPECT_EQ(get_amd_cards(), (Paths{kDriver + "0000:03:00.0/drm", kDriver + "0000:43:00.0/drm"}));
  // Only the drm directories are named here; without them the pattern has nothing to match.
  simhost::add("remove " + kDriver + "0000:03:00.0/drm\nremove " + kDriver + "0000:43:00.0/drm\n");
  EXPECT_EQ(expand(get_amd_cards), decltype(expand(get_amd_cards))(kNoMatch));
}

TEST_F(HostDiscovery, GetRenderNodesListsDevDri) {
  // The nodes are given out of order and with a card between them, to show both the sorting and
  // the filtering.
  simhost::apply(
      "node /dev/dri/renderD129 226:129\nnode /dev/dri/card0 226:0\n"
      "node /dev/dri/renderD128 226:128\n");
  EXPECT_EQ(get_render_nodes(), (Paths{"/dev/dri/renderD128", "/dev/dri/renderD129"}));
  simhost::apply("node /dev/dri/card0 226:0\n");
  EXPECT_EQ(expand(get_render_nodes), decltype(expand(get_render_nodes))(kNoMatch));
}

// GPUs whose order differs between byte order and en_US collation, which
// passes over punctuation: 5-digit PCI domains exist.
constexpr const char* kDomainsHost = "gpu 1000:00:00.0\ngpu 10000:e1:00.0\n";

// What glob itself returns for the GPU pattern under the calling thread's locale.
Paths raw_glob() {
  // Zeroed so that globfree can be called whether or not glob succeeded.
  glob_t record{};
  Paths found;
  if (::glob("/sys/module/amdgpu/drivers/pci:amdgpu/*/drm", GLOB_TILDE, nullptr, &record) == 0)
    found.assign(record.gl_pathv, record.gl_pathv + record.gl_pathc);
  ::globfree(&record);
  return found;
}

// en_US.UTF-8 comes from LOCPATH, which the test's runner points at a
// locale built with localedef.
TEST_F(HostDiscovery, GpusComeInByteOrderInEveryLocale) {
  simhost::apply(kDomainsHost);
  // The names first differ at the fifth character, where '0' sorts before ':', so 10000: comes
  // first. With punctuation passed over, 100000000 is compared with 10000e1000, and the 0 before
  // the e puts 1000: first.
  const Paths byte_order{kDriver + "10000:e1:00.0/drm", kDriver + "1000:00:00.0/drm"};
  for (const char* name : {"C.UTF-8", "en_US.UTF-8", "C"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(::setlocale(LC_ALL, name), nullptr)
        << name << " is not available; is LOCPATH set to a directory with it?";
    EXPECT_EQ(get_amd_cards(), byte_order);
  }
  ASSERT_NE(::setlocale(LC_ALL, "en_US.UTF-8"), nullptr);
  // The control: if en_US sorted these names as C does, the loop above would pass even without the
  // switch of locale in glob_helper.
  EXPECT_EQ(raw_glob(), (Paths{byte_order[1], byte_order[0]})) << "the locale sorts as in C";
  ::setlocale(LC_ALL, "C");
}

// The calling thread's own locale is back after each call, also after an
// error; the process's global locale is untouched.
TEST_F(HostDiscovery, TheThreadsLocaleIsLeftAsItWas) {
  simhost::apply(kDomainsHost);
  // Copied from the global locale: newlocale() would leak when LOCPATH is set.
  ASSERT_NE(::setlocale(LC_ALL, "en_US.UTF-8"), nullptr) << "en_US.UTF-8 is not available";
  // A separate copy, so it remains en_US when the global locale goes back to C. The two then
  // differ, and a mix-up between them would show.
  const locale_t own = ::duplocale(LC_GLOBAL_LOCALE);
  ::setlocale(LC_ALL, "C");
  ASSERT_NE(own, nullptr);
  // The earlier locale is kept to be reinstated at the end, since own must not be freed while the
  // thread still uses it.
  const locale_t before = ::uselocale(own);
  EXPECT_EQ(get_amd_cards().front(), kDriver + "10000:e1:00.0/drm");
  // With a null argument uselocale only reports the current locale.
  EXPECT_EQ(::uselocale(nullptr), own);
  // The error is thrown after glob_in_byte_order has put the locale back, so the failing path must
  // leave own in place too.
  EXPECT_THROW(glob_helper("/nonexistent/*"), glob_error);
  EXPECT_EQ(::uselocale(nullptr), own);
  // The opposite order from get_amd_cards above: the thread really collates by en_US again, beyond
  // having the same handle.
  EXPECT_EQ(raw_glob().front(), kDriver + "1000:00:00.0/drm");
  ::uselocale(before);
  ::freelocale(own);
  // setlocale reports the global locale, whatever the thread's own one is.
  EXPECT_STREQ(::setlocale(LC_COLLATE, nullptr), "C");
}

// Here the directory itself is missing, and that too counts as no match, not as a read error.
TEST(GlobError, CarriesGlobsCode) {
  try {
    glob_helper("/nonexistent-queltrocm/*");
    FAIL() << "no error";
  } catch (const glob_error& error) {
    EXPECT_EQ(error.code(), GLOB_NOMATCH);
    EXPECT_STREQ(error.what(), "glob() failed with return_value 3\n");
  }
}

}  // namespace
