#include "verbs.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "layout.hpp"
#include "paths.hpp"

namespace simhost {
namespace {

// One directive: its verb, its usage, how many words it takes with the verb
// (kAny: no limit), and what it does with them.
struct Verb {
  const char* name;
  const char* usage;
  // Both limits count the verb, so a bare "driver" is 1. For xgmi and p2p it is 2, because a
  // single range such as 0-3 already names several nodes.
  std::size_t least;
  std::size_t most;
  // A plain function pointer, so a lambda in the table must not capture anything.
  void (*apply)(const Words& words);
};
// Zero is free to mean this because a real maximum counts the verb and is at least 1.
constexpr std::size_t kAny = 0;

std::string joined(const Words& words, std::size_t from) {
  std::string text;
  // From 2, {"file", "/a", "x", "y"} gives "x y"; a start past the end gives an empty string.
  for (std::size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

// A directive a line, a row a directive.
constexpr Verb kVerbs[] = {
    {"dir", "dir PATH", 2, 2, [](const Words& w) { make_dir(w[1]); }},
    {"node", "node PATH MAJOR:MINOR", 3, 3,
     [](const Words& w) { make_node(w[1], S_IFCHR, parse_device(w[2])); }},
    {"block", "block PATH MAJOR:MINOR", 3, 3,
     [](const Words& w) { make_node(w[1], S_IFBLK, parse_device(w[2])); }},
    {"fifo", "fifo PATH", 2, 2, [](const Words& w) { make_node(w[1], S_IFIFO); }},
    {"socket", "socket PATH", 2, 2, [](const Words& w) { make_node(w[1], S_IFSOCK); }},
    {"file", "file PATH [TEXT...]", 2, kAny,
     [](const Words& w) { make_file(w[1], w.size() > 2 ? joined(w, 2) + "\n" : ""); }},
    {"link", "link PATH TARGET", 3, 3, [](const Words& w) { make_link(w[1], w[2]); }},
    {"mode", "mode PATH OCTAL", 3, 3, [](const Words& w) { set_mode(w[1], w[2]); }},
    {"remove", "remove PATH", 2, 2, [](const Words& w) { remove_path(w[1]); }},
    {"chardev", "chardev MAJOR NAME", 3, 3, [](const Words& w) { add_chardev(w[1], w[2]); }},
    {"driver", "driver", 1, 1, [](const Words&) { make_driver(); }},
    {"entry", "entry NAME", 2, 2, [](const Words& w) { make_dir(driver_entry(w[1])); }},
    {"gpu", "gpu NAME [ENTRY...]", 2, kAny, make_gpu},
    {"pci", "pci BDF [driver=NAME] [ATTRIBUTE=VALUE...]", 2, kAny, make_pci},
    {"platform", "platform NAME [ATTRIBUTE=VALUE...]", 2, kAny, make_platform},
    {"drm", "drm DEVICE NODE...", 3, kAny, make_drm},
    {"kfd", "kfd MAJOR", 2, 2, make_kfd},
    {"kfdcpu", "kfdcpu N [cores=C] [memory=BYTES]", 2, kAny, make_kfd_cpu},
    {"kfdgpu", "kfdgpu N pci=BDF render=M [NAME=VALUE...]", 2, kAny, make_kfd_gpu},
    {"xgmi", "xgmi NODE... (two or more; A-B for a range)", 2, kAny, make_xgmi},
    {"p2p", "p2p NODE... (two or more; A-B for a range)", 2, kAny, make_p2p},
    {"kfdlink", "kfdlink FROM TO TYPE WEIGHT", 5, 5,
     [](const Words& w) { make_kfd_link(w, false); }},
    {"kfdp2p", "kfdp2p FROM TO TYPE WEIGHT", 5, 5, [](const Words& w) { make_kfd_link(w, true); }},
    {"ras", "ras BDF BLOCK ue=N ce=N [de=N] | ras BDF BLOCK inaccessible", 4, 6, make_ras},
    {"badpage", "badpage BDF 0xPAGE 0xSIZE R|P|F", 5, 5, make_bad_page},
    {"badpagethreshold", "badpagethreshold N", 2, 2, make_bad_page_threshold},
    {"temp", "temp BDF N LABEL MILLIDEGREES [crit=M] [emergency=M]", 5, 7, make_temperature},
    {"kfdproc", "kfdproc PID [GPUID=BYTES...]", 2, kAny, make_kfd_process},
};

}  // namespace

// The list must hold at least the verb, as words[0] is read without a size check.
void apply_directive(const Words& words) {
  for (const Verb& verb : kVerbs) {
    if (words[0] != verb.name) continue;
    // Handlers index w[1], w[2] relying on this check: "mode /a" has 2 words, below 3, and throws.
    // Without the kAny test, every "file" line would exceed a maximum of 0.
    if (words.size() < verb.least || (verb.most != kAny && words.size() > verb.most))
      throw std::runtime_error(std::string("usage: ") + verb.usage);
    verb.apply(words);
    return;
  }
  throw std::runtime_error("unknown directive: " + words[0]);
}

}  // namespace simhost
