// Silencing a compiler's false warning around the one statement it flags.
#pragma once

// GCC 12 at -O3 reports an overlapping memcpy inside std::string when a short
// literal is joined to a temporary string or assigned to one (its bug 105329,
// fixed in GCC 13): the two never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEL_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define QUORVEL_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define QUORVEL_FALSE_RESTRICT_BEGIN
#define QUORVEL_FALSE_RESTRICT_END
#endif
