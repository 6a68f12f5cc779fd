// Checks of the fuzz targets: a broken property prints what broke and aborts, which both
// libFuzzer and the replay driver report as a finding (with the input that caused it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, message)                                                   \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__,      \
                   std::string(message).c_str());                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
