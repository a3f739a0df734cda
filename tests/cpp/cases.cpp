/*
 * Parses a case file in one pass. A "== " line opens a case, plain lines add to its host text, and
 * "+ " and "> " lines append steps to the case opened last; a misplaced line throws with its path
 * and number.
 */
#include "cases.hpp"

#include <fstream>
#include <stdexcept>

std::vector<Case> load_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Case> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("== ", 0) == 0) {
      cases.push_back({line.substr(3), "", {}});
      continue;
    }
    if (cases.empty()) throw std::runtime_error(path + ":" + std::to_string(number) + ": no case");
    Case& current = cases.back();
    if (line.rfind("+ ", 0) == 0) {
      current.steps.push_back({number, true, line.substr(2), ""});
    } else if (line.rfind("> ", 0) == 0) {
      const std::string::size_type mark = line.find_first_of("=!", 2);
      // In "> f = 2" the mark is at 4, so the call is the 4 - 3 = 1 character "f" and the expected
      // part is "= 2". A mark below 3 would make that length wrap around.
      if (mark == std::string::npos || mark < 3 || line[mark - 1] != ' ')
        throw std::runtime_error(path + ":" + std::to_string(number) + ": no = or !");
      current.steps.push_back({number, false, line.substr(2, mark - 3), line.substr(mark)});
    } else if (current.steps.empty()) {
      current.host += line + "\n";
    } else {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": host line after a call");
    }
  }
  return cases;
}
