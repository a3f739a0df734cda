// The simulated-host tool itself: it runs as root, so no description may make
// it touch a file outside its own mounts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "host.hpp"
#include "simulated_host.hpp"

namespace fs = std::filesystem;

namespace {

// Real files outside the simulated host, which a description points links at.
class HostSimhost : public ::testing::Test {
 protected:
  // The skip macro returns from here when no simulated host is present, which leaves victims_
  // empty; TearDown relies on that.
  void SetUp() override {
    SKIP_UNLESS_SIMULATED_HOST();
    // mkdtemp replaces the six X characters in place, so it needs a buffer that it may write to.
    std::string name = (fs::temp_directory_path() / "queltrocm-victim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    victims_ = name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its mode is set. The narrow modes, 0600 here and 0700 for the directory, make any widening
    // through a link show up in victims_state().
    std::ofstream(file()) << "secret\n";
    ::chmod(file().c_str(), 0600);
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0700);
  }
  void TearDown() override {
    // An empty path means that SetUp skipped or could not make the directory. Then there is
    // nothing to delete, and apply() must not run outside a simulated host.
    if (victims_.empty()) return;
    fs::remove_all(victims_);
    // Leaves only the base entries, so the next test inherits nothing from this one.
    simhost::apply("");
  }
  std::string file() const { return (victims_ / "file").string(); }
  std::string dir() const { return (victims_ / "dir").string(); }

  // Permission bits and content of the victims, to compare before and after.
  std::string victims_state() const {
    // Puts all that a followed link could alter into one string. The modes appear in decimal: 0600
    // is 384 and 0700 is 448, so untouched victims give "384 448 secret", a line feed and then 1
    // for the empty directory.
    struct stat f {};
    struct stat d {};
    std::ifstream in(file());
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (::stat(file().c_str(), &f) != 0 || ::stat(dir().c_str(), &d) != 0) return "missing";
    return std::to_string(f.st_mode & 07777) + " " + std::to_string(d.st_mode & 07777) + " " +
           content + std::to_string(fs::is_empty(dir()));
  }

  fs::path victims_;
};

// Uses lstat, so a link is reported as a link and not as its target. A missing path gives 0, which
// passes none of the S_IS checks, so the caller's expectation fails without a separate error path.
mode_t mode_of(const char* path) {
  struct stat status {};
  return ::lstat(path, &status) == 0 ? status.st_mode : 0;
}

// The base entries of /dev as they must be: a command run inside writes to
// them as root.
void expect_base_entries() {
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/tty"}) {
    EXPECT_TRUE(S_ISCHR(mode_of(node))) << node;
    EXPECT_EQ(mode_of(node) & 07777, 0666U) << node;
  }
  struct stat urandom {};
  // Type and mode alone would accept a character device with another number, so the device number
  // is compared too. A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(::stat("/dev/urandom", &urandom), 0);
  EXPECT_EQ(urandom.st_rdev, makedev(1, 9));
  EXPECT_TRUE(S_ISDIR(mode_of("/dev/shm")));
  EXPECT_EQ(mode_of("/dev/shm") & 07777, 01777U);
  EXPECT_TRUE(S_ISLNK(mode_of("/dev/fd")));
  EXPECT_EQ(fs::read_symlink("/dev/fd"), "/proc/self/fd");
  EXPECT_TRUE(S_ISREG(mode_of("/dev/.queltrocm-simhost")));
}

// Tries each replacement on a fresh host and then checks three things: the refusal gives the
// expected reason, the victims are unchanged, and the base entries are still whole.
TEST_F(HostSimhost, ABaseEntryCannotBeRemovedOrReplaced) {
  const std::string before = victims_state();
  // Each would leave a link where a command writes as root, or a wrong node.
  const std::string replacements[] = {
      "remove /dev/null\nlink /dev/null " + file() + "\n",
      "remove /dev/zero\nlink /dev/zero " + dir() + "\n",
      "remove /dev/shm\nlink /dev/shm " + dir() + "\n",
      "link /dev/shm/x " + file() + "\n",
      "remove /dev/fd\nlink /dev/fd " + dir() + "\n",
      "remove /dev/stdout\n",
      "remove /dev/tty\ndir /dev/tty\nnode /dev/tty/x 1:1\n",
      "remove /dev/urandom\nblock /dev/urandom 1:9\n",
      "node /dev/random 1:1\n",
      "mode /dev/full 0600\n",
      "link /dev/pts " + dir() + "\n",
  };
  for (const std::string& replacement : replacements) {
    SCOPED_TRACE(replacement);
    simhost::apply("");
    try {
      simhost::add(replacement);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // The reason is compared as well, since a line refused for some other fault, such as a usage
      // error, would prove nothing about base entries.
      EXPECT_NE(std::string(error.what()).find("is an entry every simulated host has"),
                std::string::npos)
          << error.what();
    }
    EXPECT_EQ(victims_state(), before);
    expect_base_entries();
    // The last replacement asks for a link at /dev/pts, a path that expect_base_entries() does not
    // look at.
    EXPECT_FALSE(fs::exists("/dev/pts"));
  }
}

// Here the entries are changed by direct file system calls, which the tool's own checks of a
// description never see. apply() has to notice and replace them by itself.
TEST_F(HostSimhost, BaseEntriesChangedByACommandAreMadeAfreshNotFollowed) {
  const std::string before = victims_state();
  simhost::apply("");
  // What a command run inside (as root) might leave; the next host puts right.
  fs::remove("/dev/null");
  fs::create_symlink(file(), "/dev/null");
  fs::remove_all("/dev/shm");
  fs::create_symlink(dir(), "/dev/shm");
  fs::remove("/dev/urandom");
  // The device number stays 1:9, so a check of the number alone would accept this node; the block
  // type and the mode 0600 are what is wrong with it.
  ASSERT_EQ(::mknod("/dev/urandom", S_IFBLK | 0600, makedev(1, 9)), 0);
  ASSERT_NO_THROW(simhost::apply(""));
  // Had apply() set a mode or written through one of the planted links, the change would show
  // here.
  EXPECT_EQ(victims_state(), before);
  expect_base_entries();
}

// A path part with a NUL passes a check of the whole word, while the kernel
// reads it only up to the NUL: "..\0" is ".." there. Nothing of such a host
// is made, whatever comes before it.
TEST_F(HostSimhost, AControlCharacterRefusesTheWholeHost) {
  const std::string canary = (victims_ / "canary").string();
  // The NUL is added as a one-character string because a literal converted to std::string would
  // end at it and lose the rest of the path.
  const std::string escape = "/dev/.." + std::string(1, '\0') + victims_.string();
  const std::string lines[] = {
      "file " + escape + "/canary written",
      "node " + escape + "/canary 1:1",
      "dir " + escape + "/canary",
      "link " + escape + "/canary x",
      "fifo " + escape + "/canary",
      "mode " + escape + "/file 4777",
      "remove " + escape + "/file",
      "gpu " + std::string("..") + std::string(1, '\0') + "x card0",
      "node /dev/x 1:1\r",
      "file /dev/x \x1b[2J",
  };
  const std::string before = victims_state();
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    simhost::apply("");
    try {
      simhost::add("node /dev/kfd 240:0\n" + line + "\n");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("host line 2 ("), std::string::npos) << message;
      EXPECT_NE(message.find("holds a control character"), std::string::npos) << message;
      // The message holds the refused line in some form, and a raw NUL in it would cut the text
      // short for any reader that treats it as a C string.
      EXPECT_EQ(message.find('\0'), std::string::npos) << "the message quotes the NUL raw";
    }
    EXPECT_FALSE(fs::exists("/dev/kfd")) << "a line before the bad one was made";
    EXPECT_FALSE(fs::exists(canary));
    EXPECT_EQ(victims_state(), before);
    // apply() refuses before it clears the host.
    simhost::add("node /dev/kept 1:3\n");
    // The bad line is given alone this time; /dev/kept, made just before, tells whether the old
    // host was cleared.
    EXPECT_THROW(simhost::apply(line), std::runtime_error);
    EXPECT_TRUE(fs::exists("/dev/kept"));
  }
  // A tab still separates words.
  EXPECT_NO_THROW(simhost::apply("node\t/dev/kfd\t240:0\n"));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/kfd")));
}

TEST_F(HostSimhost, DirectivesNeverFollowALink) {
  const std::string before = victims_state();
  simhost::apply("link /dev/out " + dir() + "\nlink /dev/secret " + file() + "\n");
  // Links are met in two positions: as the last part of the path, as in "mode /dev/secret 0666",
  // and as a parent directory, as in "node /dev/out/x 1:3". Both must be refused, even where the
  // target exists and root could write to it.
  const char* refused[] = {
      "mode /dev/secret 0666", "mode /dev/out 0777",     "node /dev/out/x 1:3", "dir /dev/out/x",
      "file /dev/out/x",       "file /dev/secret text",  "fifo /dev/out/x",     "remove /dev/out/x",
      "dir /dev/out",          "link /dev/out/x target",
  };
  for (const char* line : refused) {
    EXPECT_THROW(simhost::add(line), std::runtime_error) << line;
  }
  simhost::add("remove /dev/out\nremove /dev/secret\n");  // the links, not their targets
  EXPECT_EQ(victims_state(), before);
}

// Makes one entry of each kind and compares the entire st_mode, so that a wrong type and a wrong
// permission bit both fail.
TEST_F(HostSimhost, NodesAreOwnerOnlyUnlessWidened) {
  simhost::apply(
      "node /dev/kfd 240:0\nblock /dev/b 1:1\nfifo /dev/f\nsocket /dev/s\nfile /dev/t a b\n"
      "node /dev/dri/card0 226:0\nmode /dev/dri/card0 0666\n");
  for (const auto& [path, type] : {std::pair{"/dev/kfd", S_IFCHR}, std::pair{"/dev/b", S_IFBLK},
                                   std::pair{"/dev/f", S_IFIFO}, std::pair{"/dev/s", S_IFSOCK}}) {
    EXPECT_EQ(mode_of(path), type | 0600) << path;
  }
  // The mode line comes after the node line that it widens: card0 starts as 0600 and ends as 0666.
  EXPECT_EQ(mode_of("/dev/dri/card0"), S_IFCHR | 0666);
  std::ifstream text("/dev/t");
  // The words after the path become the content, with the space between them kept and a line feed
  // added.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()),
            "a b\n");
}

TEST_F(HostSimhost, RefusesMalformedLines) {
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"node /dev/x 1:+5", "decimal digits"},
      {"node /dev/x +1:5", "decimal digits"},
      {"node /dev/x 1: 5", "usage"},
      {"node /dev/x 1:5:7", "decimal digits"},
      {"node /dev/x 0x1:5", "decimal digits"},
      {"node /dev/x 1:-0", "decimal digits"},
      {"node /dev/x :5", "decimal digits"},
      {"node /dev/x 4096:0", "major at most 4095, minor at most 1048575"},
      {"node /dev/x 0:1048576", "major at most 4095, minor at most 1048575"},
      {"node /dev/x 99999999999999999999:0", "major at most 4095"},
      {"block /dev/x 1", "decimal digits"},
      {"mode /dev/x 8", "octal"},
      {"mode /dev/x 10000", "octal"},
      {"node /etc/x 1:1", "under /dev/, /sys/module/"},
      {"dir /sys/devices/system/x", "/sys/devices/system is the real host's"},
      {"pci 0000:05:00.0 driver", "NAME=VALUE"},
      {"pci 0000:05:0.0", "DDDD:BB:DD.F"},
      {"pci 0000:05:00.0 Vendor=1", "a-z, 0-9 and _"},
      {"drm 0000:05:00.0 card1", "no PCI or platform device"},
      {"kfdgpu 2 pci=0000:05:00.0", "needs pci=BDF and render=MINOR"},
      {"kfdgpu 2 pci=0000:05:00.0 render=128 partition=8", "0 to 7"},
      {"kfdgpu 2 pci=0000:05:00.0 render=128 hive=18446744073709551616", "64 bits"},
      {"xgmi 2", "two or more"},
      {"kfdlink 2 3 11 15", "no KFD node"},
      {"dir /dev/../etc", "without '//', '.' or '..'"},
      {"gpu a/b", "has no '/'"},
      {"frobnicate /dev/x", "unknown directive"},
      {"ras 0000:05:00.0 umc ue=1 ce=1", "no PCI device 0000:05:00.0"},
      {"kfdproc 42", "no KFD"},
      {"remove /dev/.queltrocm-simhost", "marker"},
      {"dir /dev/.queltrocm-simhost/x", "marker"},
  };
  simhost::apply("");
  for (const auto& c : cases) {
    try {
      simhost::add(c.line);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << c.line << " gave: " << message;
      EXPECT_NE(message.find(std::string("host line 1 (") + c.line + ")"), std::string::npos)
          << message;
    }
  }
  EXPECT_NO_THROW(simhost::add("node /dev/x 4095:1048575\nnode /dev/y 0:0\n"));
}

TEST_F(HostSimhost, AnErrorQuotesTheStartOfALongLine) {
  simhost::apply("");
  // The line has 12 characters before the digits, 100000 digits and 2 after them, so the message
  // must say "(100014 characters)" while staying under 800 itself.
  const std::string line = "node /dev/x " + std::string(100000, '1') + ":0";
  try {
    simhost::add(line);
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_LT(message.size(), 800U) << message;
    EXPECT_NE(message.find("(" + std::to_string(line.size()) + " characters)"), std::string::npos)
        << message;
  }
}

// A deep tree is removed with a handful of descriptors, and the host is then
// whole again.
TEST_F(HostSimhost, RemovesADeepTreeWithFewDescriptors) {
  std::string path = "/dev/deep";
  // The path grows to 9 + 1100 * 2 = 2209 characters, which still fits Linux's limit of 4096 for a
  // path.
  for (int level = 0; level < 1100; ++level) path += "/d";
  simhost::apply("dir " + path + "\nnode " + path + "/kfd 240:0\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  // With 32 descriptors for 1100 levels, a removal that held one open for each level would fail.
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  few.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::string failure;
  // The error is kept as text instead of being let out, so that the old limit is back in place
  // before anything is checked or another test runs.
  try {
    simhost::apply("node /dev/kfd 240:0\n");
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(fs::exists("/dev/deep"));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/kfd")));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
}

// The kernel's layout: a bound PCI device is reached through links as on a
// real host, and the natives' pattern still matches it.
TEST_F(HostSimhost, LaysOutAPartitionedGpuAsTheKernelDoes) {
  // Describes one PCI GPU split in two: the first part uses the PCI device's own DRM entries, and
  // the second has them on a platform device. Both KFD GPU nodes name the same PCI address and
  // differ in render minor and partition.
  simhost::apply(
      "pci 0000:05:00.0 driver=amdgpu vendor=0x1002 numa_node=0 current_compute_partition=CPX\n"
      "drm 0000:05:00.0 card1 renderD128\n"
      "platform amdgpu_xcp_0\n"
      "drm amdgpu_xcp_0 card2 renderD129\n"
      "kfd 510\n"
      "kfdcpu 0\n"
      "kfdgpu 1 pci=0000:05:00.0 render=128 cpu=0\n"
      "kfdgpu 2 pci=0000:05:00.0 partition=1 render=129 cpu=0\n"
      "xgmi 1-2\n");
  const struct {
    const char* link;
    const char* target;
  } links[] = {
      {"/sys/module/amdgpu/drivers/pci:amdgpu", "../../../bus/pci/drivers/amdgpu"},
      {"/sys/bus/pci/drivers/amdgpu/0000:05:00.0", "../../../../devices/pci0000:05/0000:05:00.0"},
      {"/sys/bus/pci/devices/0000:05:00.0", "../../../devices/pci0000:05/0000:05:00.0"},
      {"/sys/devices/pci0000:05/0000:05:00.0/driver", "../../../bus/pci/drivers/amdgpu"},
      {"/sys/class/drm/renderD129", "../../devices/platform/amdgpu_xcp_0/drm/renderD129"},
      {"/sys/class/kfd/kfd", "../../devices/virtual/kfd/kfd"},
  };
  for (const auto& l : links) {
    EXPECT_TRUE(S_ISLNK(mode_of(l.link))) << l.link;
    // The exact relative text is compared, not just where it leads. From
    // /sys/module/amdgpu/drivers, for example, three steps up reach /sys, and the rest of the
    // target then names bus/pci/drivers/amdgpu.
    EXPECT_EQ(fs::read_symlink(l.link).string(), l.target) << l.link;
    // exists() follows the link, so this fails for a correct text whose target was never made.
    EXPECT_TRUE(fs::exists(l.link)) << l.link << " leads nowhere";
  }
  // A file that is missing or cannot be read gives an empty string, so the comparison fails and
  // prints it instead of throwing.
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // This path crosses two links, the module's link to the driver and the driver's link to the
  // device, so it also shows that the chain holds together.
  EXPECT_EQ(text("/sys/module/amdgpu/drivers/pci:amdgpu/0000:05:00.0/current_compute_partition"),
            "CPX\n");
  EXPECT_EQ(text("/sys/class/drm/card2/dev"), "226:2\n");
  EXPECT_EQ(text("/sys/class/kfd/kfd/dev"), "510:0\n");
  const std::string nodes = "/sys/class/kfd/kfd/topology/nodes/";
  const std::string properties = text(nodes + "2/properties");
  // 05:00.0 is bus 5, devfn 0: 1280, and partition 1 in the function bits.
  EXPECT_NE(properties.find("\nlocation_id 1281\n"), std::string::npos) << properties;
  EXPECT_NE(properties.find("\ndrm_render_minor 129\n"), std::string::npos) << properties;
  // GPU node 2 has one link from cpu=0 and one from "xgmi 1-2". CPU node 0 also has two, one for
  // each GPU that names it.
  EXPECT_NE(properties.find("\nio_links_count 2\n"), std::string::npos) << properties;
  EXPECT_NE(text(nodes + "0/properties").find("\nio_links_count 2\n"), std::string::npos);
  const std::string xgmi = text(nodes + "2/io_links/1/properties");
  EXPECT_NE(xgmi.find("type 11\n"), std::string::npos) << xgmi;
  // The two properties are searched for as one piece, so they must be adjacent and in this order.
  EXPECT_NE(xgmi.find("\nnode_to 1\nweight 13\n"), std::string::npos) << xgmi;
  // No node line was given above: the drm and kfd lines make the device nodes as well as the sysfs
  // entries.
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/dri/renderD129")));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/kfd")));
  // The real /sys/devices/system survives a new host.
  simhost::apply("");
  EXPECT_TRUE(fs::exists("/sys/devices/system/cpu/online"));
  EXPECT_FALSE(fs::exists("/sys/devices/pci0000:05"));
}

// What amdgpu tells of a GPU's health: its RAS counts and bad pages below
// the PCI device, the module's threshold, its hwmon device (linked from
// /sys/class/hwmon) and KFD's processes; each value checked.
TEST_F(HostSimhost, LaysOutAGpusHealthAsTheKernelDoes) {
  simhost::apply(
      "pci 0000:05:00.0 driver=amdgpu vendor=0x1002\n"
      "drm 0000:05:00.0 card0 renderD128\n"
      "ras 0000:05:00.0 umc ue=1 ce=18446744073709551615 de=0\n"
      "ras 0000:05:00.0 gfx inaccessible\n"
      "badpage 0000:05:00.0 0x1 0x1000 R\n"
      "badpage 0000:05:00.0 0x2 0x1000 F\n"
      "badpagethreshold -2\n"
      "temp 0000:05:00.0 2 junction 45000 crit=100000 emergency=105000\n"
      "temp 0000:05:00.0 3 mem 40000\n"
      "kfd 510\n"
      "kfdproc 4242 17=1048576\n");
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string gpu = "/sys/bus/pci/devices/0000:05:00.0/";
  EXPECT_EQ(text(gpu + "ras/umc_err_count"), "ue: 1\nce: 18446744073709551615\nde: 0\n");
  EXPECT_EQ(text(gpu + "ras/gfx_err_count"), "Query currently inaccessible\n");
  EXPECT_EQ(text(gpu + "ras/gpu_vram_bad_pages"), "0x1 : 0x1000 : R\n0x2 : 0x1000 : F\n");
  EXPECT_EQ(text("/sys/module/amdgpu/parameters/bad_page_threshold"), "-2\n");
  EXPECT_EQ(fs::read_symlink("/sys/class/hwmon/hwmon0").string(),
            "../../devices/pci0000:05/0000:05:00.0/hwmon/hwmon0");
  EXPECT_EQ(text("/sys/class/hwmon/hwmon0/temp2_label"), "junction\n");
  EXPECT_EQ(text(gpu + "hwmon/hwmon0/temp2_input"), "45000\n");
  EXPECT_EQ(text(gpu + "hwmon/hwmon0/temp2_emergency"), "105000\n");
  EXPECT_EQ(text(gpu + "hwmon/hwmon0/temp3_label"), "mem\n");
  EXPECT_FALSE(fs::exists(gpu + "hwmon/hwmon0/temp3_crit"));
  EXPECT_EQ(text("/sys/class/kfd/kfd/proc/4242/vram_17"), "1048576\n");
  // A count again replaces the last; the threshold too.
  simhost::add("ras 0000:05:00.0 umc ue=0 ce=0\nbadpagethreshold 10\n");
  EXPECT_EQ(text(gpu + "ras/umc_err_count"), "ue: 0\nce: 0\n");
  EXPECT_EQ(text("/sys/module/amdgpu/parameters/bad_page_threshold"), "10\n");
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"ras 0000:05:00.0 UMC ue=1 ce=1", "a-z, 0-9 and _"},
      {"ras 0000:05:00.0 umc ue=1", "ue=N and ce=N"},
      {"ras 0000:05:00.0 umc ue=1 ce=x", "64 bits"},
      {"ras 0000:05:00.0 umc ue=1 ce=18446744073709551616", "64 bits"},
      {"ras 0000:05:00.0 umc ue=1 xe=1", "usage"},
      {"badpage 0000:05:00.0 0x1 0x1000 X", "R (retired)"},
      {"badpage 0000:05:00.0 1 0x1000 R", "lower-case hex"},
      {"badpagethreshold -", "decimal number"},
      {"temp 0000:05:00.0 0 edge 1000", "1 to 99"},
      {"temp 0000:05:00.0 1 edge warm", "decimal number"},
      {"temp 0000:05:00.0 1 edge 1000 hot=2", "usage"},
      {"kfdproc 0", "1 to 4194304"},
      {"kfdproc 7 gpu=1", "usage"},
  };
  for (const auto& c : cases) {
    try {
      simhost::add(c.line);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << c.line << " gave: " << error.what();
    }
  }
}

// The clash spans two calls: apply() lays the driver out with a gpu line, and add() then asks for
// the pci layout on the same host. The tool must therefore check a new line against what is
// already there, not only against its own text.
TEST_F(HostSimhost, ALayoutIsOneWayOrTheOther) {
  simhost::apply("gpu 0000:03:00.0 card0 renderD128\n");
  try {
    simhost::add("pci 0000:05:00.0 driver=amdgpu\n");
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("one way or the other"), std::string::npos)
        << error.what();
  }
}

}  // namespace
