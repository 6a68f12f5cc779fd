// Test double for fatal_internal_error until the fatal-error module is linked in: prints
// the check and aborts, so death tests can match the check number and detail.
#include <cstdio>
#include <cstdlib>

#include "runtime/fatal_error.h"

void fatal_internal_error(uint32_t check_number, const char* detail) {
  std::fprintf(stderr, "fatal internal error %u %s\n", check_number, detail ? detail : "");
  std::abort();
}
