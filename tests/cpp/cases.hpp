// The cases of natives.cases: hosts, changes and the answers expected.
#ifndef QUELTROCM_TESTS_CASES_HPP
#define QUELTROCM_TESTS_CASES_HPP

#include <ostream>
#include <string>
#include <vector>

struct Step {
  int line = 0;
  bool change = false;   // "+": a change to the host; otherwise a call
  std::string text;      // the directive, or "NATIVE [ARG]"
  std::string expected;  // "= VALUE" or "! MESSAGE", as written
};

struct Case {
  std::string name;
  std::string host;
  std::vector<Step> steps;
};

std::vector<Case> load_cases(const std::string& path);

// Lets GoogleTest name a failing case.
inline void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.name << '"'; }

#endif
