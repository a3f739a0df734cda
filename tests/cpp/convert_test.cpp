/*
 * Checks the decimal text of 32-bit values at both ends of their range, then again while a
 * digit-grouping locale is global.
 */
#include "queltrocm/convert.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <string>

namespace {

TEST(Convert, WritesPlainDecimalDigits) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {226, "226"}, {1048575, "1048575"}, {4294967295U, "4294967295"}};
  for (const auto& c : cases) EXPECT_EQ(convert::to_string(c.value), c.text) << c.value;
}

// Digit grouping with ',' every three digits, as some locales have it.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // The byte 3, not the digit '3'; the last group size repeats for the digits further left.
  std::string do_grouping() const override { return "\3"; }
};

TEST(Convert, IgnoresTheGlobalLocale) {
  // The locale owns the facet and deletes it.
  const std::locale grouping(std::locale::classic(), new Grouping);
  const std::locale previous = std::locale::global(grouping);
  std::ostringstream check;
  // A plain stream takes the global locale, which proves that grouping is in force.
  check << 1234567U;
  const std::string grouped = check.str();
  const std::string text = convert::to_string(std::uint32_t{1234567});
  const std::string largest = convert::to_string(std::numeric_limits<std::uint32_t>::max());
  // Restored before the checks, because a failing ASSERT_EQ returns at once and would leave
  // grouping on for later tests.
  std::locale::global(previous);
  ASSERT_EQ(grouped, "1,234,567") << "the grouping locale did not take";
  EXPECT_EQ(text, "1234567");
  EXPECT_EQ(largest, "4294967295");
}

}  // namespace
