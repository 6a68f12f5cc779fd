// Test double of the platform clocks (platform/clock.h): a settable local time and UTC
// offset, and a tick and performance counter over CLOCK_MONOTONIC unless a tick is fixed.
#include "test_double_platform_clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mutex;
PlatLocalTime g_local{2026, 12, 14, 1, 10, 20, 30, 456, 0};  // guarded by g_mutex
std::atomic<int32_t> g_offset{3600};
std::atomic<bool> g_tick_fixed{false};
std::atomic<uint32_t> g_tick{0};

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

namespace test_clock {
void set_local_time(const PlatLocalTime& t) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_local = t;
}
PlatLocalTime local_time() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_local;
}
void set_utc_offset(int32_t seconds) { g_offset = seconds; }
void set_tick(uint32_t tick) {
  g_tick = tick;
  g_tick_fixed = true;
}
void clear_tick() { g_tick_fixed = false; }
}  // namespace test_clock

uint32_t plat_tick_count() {
  if (g_tick_fixed) return g_tick;
  return uint32_t(monotonic_ns() / 1000000ull);
}

bool plat_perf_counter(uint64_t* value) {
  *value = monotonic_ns();
  return true;
}

bool plat_perf_frequency(uint64_t* counts_per_second) {
  *counts_per_second = 1000000000ull;
  return true;
}

void plat_local_time(PlatLocalTime* out) { *out = test_clock::local_time(); }

int32_t plat_utc_offset_seconds() { return g_offset; }
