// Symbol visibility for libqueltrocm's exported C++ functions.
#ifndef QUELTROCM_EXPORT_HPP
#define QUELTROCM_EXPORT_HPP

// The library is built with hidden visibility; only what carries this mark
// (and is named in the version script) is visible to other code.
#define QUELTROCM_EXPORT __attribute__((visibility("default")))

#endif
