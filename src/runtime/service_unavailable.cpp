/*
 * Turns a routine name into an error text recorded through err_set1.
 */
#include "runtime/service_unavailable.h"

#include <cstdio>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"

void service_unavailable(const char* routine) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: service not available", routine ? routine : "?");
  err_set1(ERR_FATAL, text);
}
