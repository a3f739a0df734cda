/*
 * Calls the library's public functions as an outside program does and exits with 1 at the first
 * wrong answer. The GPU count is only printed, since it depends on the machine.
 */
#include <cstdint>
#include <iostream>
#include <queltrocm/convert.hpp>
#include <queltrocm/discovery.hpp>
#include <stdexcept>

int main() {
  if (convert::to_string(std::uint32_t{4294967295U}) != "4294967295") return 1;
  if (glob_helper("/") != std::vector<std::string>{"/"}) return 1;
  try {
    glob_helper("/nonexistent-queltrocm-*");
    return 1;
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()) != "glob() failed with return_value 3\n") return 1;
  }
  // The same failure again, now caught by its own type to reach code().
  try {
    glob_helper("/nonexistent-queltrocm-*");
    return 1;
  } catch (const glob_error& error) {
    if (error.code() != 3) return 1;
  }
  try {
    std::cout << get_amd_cards().size() << " GPUs\n";
  } catch (const std::runtime_error&) {
    std::cout << "no GPU\n";
  }
  std::cout << "consumer ok\n";
  return 0;
}
