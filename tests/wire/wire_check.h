// The checks of the wire programs (each a program of its own, run by CTest): a failed check
// prints where and what and is counted; main returns non-zero when any failed.
#pragma once

#include <cstdio>
#include <string>

#include "client/native_client.h"

namespace wire_check {

inline int g_failures = 0;

// One line for an answer: the client's failure, the error, or "ok".
inline std::string answer_text(const rowan_client::Answer& a) {
  if (a.failure != rowan_client::Answer::Failure::none || !a.well_formed) return rowan_client::failure_text(a.failure);
  if (a.error) return "error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " " + a.error->text;
  return "ok";
}

}  // namespace wire_check

#define CHECK(cond, what)                                                                                 \
  do {                                                                                                    \
    if (!(cond)) {                                                                                        \
      ++wire_check::g_failures;                                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, std::string(what).c_str()); \
    }                                                                                                     \
  } while (0)
