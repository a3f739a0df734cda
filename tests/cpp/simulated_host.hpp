// Host tests run only inside a simulated host (queltrocm-simhost run).
#ifndef QUELTROCM_TESTS_SIMULATED_HOST_HPP
#define QUELTROCM_TESTS_SIMULATED_HOST_HPP

#include <gtest/gtest.h>

#include "host.hpp"

// Skips the calling test, with its reason, outside a simulated host.
#define SKIP_UNLESS_SIMULATED_HOST()                                                 \
  do {                                                                               \
    if (!simhost::inside())                                                          \
      GTEST_SKIP() << "needs a simulated host: run under queltrocm-simhost as root"; \
  } while (false)

#endif
