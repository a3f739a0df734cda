// The directives of a host description, one table of verbs: each with the
// words it takes and what it does.
#ifndef QUELTROCM_SIMHOST_VERBS_HPP
#define QUELTROCM_SIMHOST_VERBS_HPP

#include "description.hpp"

namespace simhost {

// Carries out one directive; throws std::runtime_error saying why it cannot.
void apply_directive(const Words& words);

}  // namespace simhost

#endif
