// Test size for the heavy tests (oracle tables, long random runs, large stores): full in the
// release tree, a seeded fraction under the sanitizers, which run many times slower. The
// sanitizer test presets set ROWAN_TEST_SCALE (a fraction in (0, 1]); unset means 1.
//
// A scaled test still checks every kind of case: scale the count of random iterations or
// the number of table rows checked, never the list of distinct cases it names. Sampling is
// seeded, so a failure under a sanitizer repeats with the same ROWAN_TEST_SCALE.
//
// Thread-safety: test_scale() reads the environment once; callable from any thread.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace rowan_test {

// The fraction of the full size a heavy test runs at.
inline double test_scale() {
  static const double scale = [] {
    const char* text = std::getenv("ROWAN_TEST_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return (end == text || !(v > 0.0) || v > 1.0) ? 1.0 : v;
  }();
  return scale;
}

// `full` scaled down, but never below `minimum` (nor above `full`).
inline uint64_t scaled(uint64_t full, uint64_t minimum = 1) {
  const double scale = test_scale();
  if (scale >= 1.0) return full;
  uint64_t n = static_cast<uint64_t>(static_cast<double>(full) * scale);
  if (n < minimum) n = minimum;
  return n < full ? n : full;
}

// Whether case `index` of a table runs: all of them at full size, otherwise a seeded subset
// of about scale * size. The first case always runs, so a table is never skipped whole.
inline bool sampled(uint64_t index, uint64_t seed = 0x5eed) {
  const double scale = test_scale();
  if (scale >= 1.0 || index == 0) return true;
  uint64_t x = (index + seed) * 0x9e3779b97f4a7c15ull;  // splitmix64 finalizer
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<double>(x >> 11) * 0x1.0p-53 < scale;
}

}  // namespace rowan_test
