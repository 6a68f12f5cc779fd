// How long a test waits for something to happen before it fails naming what it waited for:
// a fault that leaves a task waiting for ever then fails its test within this time, long
// before CTest's time-out ends the whole shard without a word about the wait.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace rowan_test {

// ROWAN_TEST_WAIT_S seconds when set, else 240 (below the release tree's CTest time-out).
inline uint32_t wait_limit_ms() {
  if (const char* text = std::getenv("ROWAN_TEST_WAIT_S")) {
    const long seconds = std::atol(text);
    if (seconds > 0) return static_cast<uint32_t>(seconds) * 1000u;
  }
  return 240u * 1000u;
}

}  // namespace rowan_test
