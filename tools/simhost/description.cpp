/*
 * Splits a host description into numbered directives and turns their words into checked values,
 * throwing std::runtime_error that quotes the text at fault. In host.cpp, check_text goes over the
 * whole description first, then directives() yields the words that the value parsers read, and
 * add() puts the line number in front of what they throw. parse_decimal is the exception: it
 * returns false and leaves the message to its caller. Nothing is kept between calls.
 */
#include "description.hpp"

#include <sys/sysmacros.h>

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "paths.hpp"

namespace simhost {
namespace {

// How much of a bad line an error quotes.
constexpr std::size_t kQuoted = 200;

}  // namespace

std::string clip(const std::string& text) {
  if (text.size() <= kQuoted) return printable(text);
  // The cut comes before printable, so the limit counts raw characters: 200 are quoted whole, 201
  // give the first 200 and "... (201 characters)".
  return printable(text.substr(0, kQuoted)) + "... (" + std::to_string(text.size()) +
         " characters)";
}

void check_text(const std::string& description) {
  std::istringstream lines(description);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // The whole line is scanned, text after '#' included; getline has already taken off the line
    // feed.
    for (const char c : line) {
      if (is_control(c))
        throw std::runtime_error("host line " + std::to_string(number) + " (" + clip(line) +
                                 "): holds a control character, so nothing of this host is made");
    }
  }
}

std::vector<Directive> directives(const std::string& description) {
  std::vector<Directive> found;
  std::istringstream lines(description);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string directive = line;
    // There is no quoting: '#' cuts even inside a word, so "a#b" leaves "a". The uncut line is
    // kept for error messages, and skipped lines still count, so numbers match the description.
    if (const auto hash = directive.find('#'); hash != std::string::npos) directive.resize(hash);
    std::istringstream in(directive);
    Words words;
    for (std::string word; in >> word;) words.push_back(word);
    if (!words.empty()) found.push_back({number, line, std::move(words)});
  }
  return found;
}

bool parse_decimal(const std::string& digits, unsigned long limit, unsigned long& value) {
  // Ten digits cannot overflow a 64-bit unsigned long; leading zeros count towards the ten. On
  // failure value may hold a partial number: "12x" leaves 12.
  if (digits.empty() || digits.size() > 10) return false;
  value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= limit;
}

dev_t parse_device(const std::string& text) {
  const std::string::size_type colon = text.find(':');
  unsigned long major_number = 0;
  unsigned long minor_number = 0;
  const auto digits_only = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  // Form is checked before range so that each gets its own message: "1:2:3" fails here, as "2:3"
  // is not all digits, while "4096:0" passes and is refused as past the limits.
  if (colon == std::string::npos || !digits_only(text.substr(0, colon)) ||
      !digits_only(text.substr(colon + 1)))
    throw std::runtime_error("device number must be MAJOR:MINOR in decimal digits: " + text);
  if (!parse_decimal(text.substr(0, colon), kMaxMajor, major_number) ||
      !parse_decimal(text.substr(colon + 1), kMaxMinor, minor_number))
    throw std::runtime_error("device number past the kernel's limits (major at most " +
                             std::to_string(kMaxMajor) + ", minor at most " +
                             std::to_string(kMaxMinor) + "): " + text);
  return makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
}

Options options(const Words& words, std::size_t from) {
  Options found;
  for (std::size_t i = from; i < words.size(); ++i) {
    const auto equals = words[i].find('=');
    const std::string name = words[i].substr(0, equals);
    if (equals == std::string::npos || name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      throw std::runtime_error("expected NAME=VALUE, a name of a-z, 0-9 and _: " + words[i]);
    // Only the first '=' splits, so a value may hold more of them or be empty. Repeated names are
    // all kept, and option() returns the first.
    found.emplace_back(name, words[i].substr(equals + 1));
  }
  return found;
}

std::string option(const Options& given, const std::string& name, const std::string& otherwise) {
  for (const auto& [key, value] : given)
    if (key == name) return value;
  return otherwise;
}

unsigned long number_option(const Options& given, const std::string& name,
                            unsigned long otherwise) {
  const std::string text = option(given, name, "");
  // An empty value, as in "cores=", counts as not given.
  if (text.empty()) return otherwise;
  unsigned long value = 0;
  if (!parse_decimal(text, 0xffffffffUL, value))
    throw std::runtime_error(name + " takes decimal digits: " + text);
  return value;
}

unsigned long long wide_option(const Options& given, const std::string& name) {
  const std::string text = option(given, name, "0");
  unsigned long long value = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 gives exactly
    // the 64-bit maximum and passes; for 6 the bound drops to 1844674407370955160 and the number
    // is refused.
    if (c < '0' || c > '9' || value > (~0ULL - digit) / 10)
      throw std::runtime_error(
          std::string(name).append(" takes a decimal number of 64 bits: ").append(text));
    value = value * 10 + digit;
  }
  if (text.empty()) throw std::runtime_error(name + " takes a decimal number of 64 bits");
  return value;
}

Pci parse_pci(const std::string& text) {
  static const std::string kForm = "hhhh:hh:hh.h";
  bool right = text.size() == kForm.size();
  for (std::size_t i = 0; right && i < text.size(); ++i)
    right = kForm[i] == 'h' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 &&
                                  std::isupper(static_cast<unsigned char>(text[i])) == 0
                            : text[i] == kForm[i];
  if (!right) throw std::runtime_error("a PCI address is DDDD:BB:DD.F in lower-case hex: " + text);
  // The form check above fixes these offsets and leaves stoul only hex digits: "0000:c1:00.1"
  // gives domain 0, bus 193, device 0, function 1.
  const auto hex = [&](std::size_t at, std::size_t length) {
    return static_cast<unsigned>(std::stoul(text.substr(at, length), nullptr, 16));
  };
  const Pci pci{hex(0, 4), hex(5, 2), hex(8, 2), hex(11, 1)};
  if (pci.device > 0x1f || pci.function > 7)
    throw std::runtime_error("a PCI device is at most 1f and a function at most 7: " + text);
  return pci;
}

unsigned long node_number(const std::string& text) {
  unsigned long node = 0;
  if (!parse_decimal(text, 0xffff, node))
    throw std::runtime_error("a KFD node is a number: " + text);
  return node;
}

std::vector<unsigned long> node_list(const Words& words, std::size_t from) {
  std::vector<unsigned long> nodes;
  for (std::size_t i = from; i < words.size(); ++i) {
    const auto dash = words[i].find('-');
    const unsigned long first = node_number(words[i].substr(0, dash));
    // "5" is the range 5 to 5, "0-3" gives 0, 1, 2, 3, and "3-" fails because node_number refuses
    // an empty string. Order and repeats are kept.
    const unsigned long last =
        dash == std::string::npos ? first : node_number(words[i].substr(dash + 1));
    if (last < first) throw std::runtime_error("a range of nodes runs upwards: " + words[i]);
    for (unsigned long node = first; node <= last; ++node) nodes.push_back(node);
  }
  return nodes;
}

}  // namespace simhost
