// Decimal text of a value, independent of the process's C++ locale.
#ifndef QUELTROCM_CONVERT_HPP
#define QUELTROCM_CONVERT_HPP

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include "queltrocm/export.hpp"

namespace convert {

/// Writes `value` with an output string stream's default formatting and
/// returns the text. The stream uses the classic "C" locale, so a global
/// locale with digit grouping installed elsewhere in the process cannot turn
/// 1234567 into "1,234,567". libqueltrocm exports the instantiation for
/// std::uint32_t.
template <typename T>
QUELTROCM_EXPORT std::string to_string(const T& value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

extern template std::string to_string<std::uint32_t>(const std::uint32_t&);

}  // namespace convert

#endif
