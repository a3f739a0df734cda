// Reading and checking a host description: its lines, their words, and
// the values a directive takes (numbers, device numbers, PCI addresses,
// NAME=VALUE options), each refused with the reason when it is wrong.
#ifndef QUELTROCM_SIMHOST_DESCRIPTION_HPP
#define QUELTROCM_SIMHOST_DESCRIPTION_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace simhost {

// The words of one directive.
using Words = std::vector<std::string>;
// NAME=VALUE options, in the order given.
using Options = std::vector<std::pair<std::string, std::string>>;

// The widest device number mknod(2) can store (the kernel's 32-bit dev_t).
constexpr unsigned long kMaxMajor = 4095;
constexpr unsigned long kMaxMinor = 1048575;

// At most the first 200 characters of `text`, and its length when longer,
// with control characters made visible.
std::string clip(const std::string& text);

// Refuses, before anything is made, a description with a control character
// but tab anywhere: a NUL would end a path early for the kernel while the
// checks saw the whole word.
void check_text(const std::string& description);

// One directive of a description: its line's number and text, and its words.
struct Directive {
  int number;
  std::string line;
  Words words;
};

// The directives of `description`, comments and empty lines left out.
std::vector<Directive> directives(const std::string& description);

// One decimal number of at most `limit`, digits only.
bool parse_decimal(const std::string& digits, unsigned long limit, unsigned long& value);

// MAJOR:MINOR in decimal, within the kernel's limits.
dev_t parse_device(const std::string& text);

// NAME=VALUE words from `from` on; a word without '=' is refused.
Options options(const Words& words, std::size_t from);
std::string option(const Options& given, const std::string& name, const std::string& otherwise);
unsigned long number_option(const Options& given, const std::string& name, unsigned long otherwise);
// A 64-bit decimal option, as KFD writes unique_id, hive_id and sizes.
unsigned long long wide_option(const Options& given, const std::string& name);

// A PCI address as sysfs writes it, DDDD:BB:DD.F in lower-case hex.
struct Pci {
  unsigned domain, bus, device, function;
};
Pci parse_pci(const std::string& text);

// A KFD node's number.
unsigned long node_number(const std::string& text);

// Node numbers from `from` on: N, or A-B for A to B.
std::vector<unsigned long> node_list(const Words& words, std::size_t from);

}  // namespace simhost

#endif
