/*
 * Reads the monotonic clock for ticks and intervals and the real-time clock for dates, so setting
 * the wall clock does not disturb timers. The tick and the performance counter share one
 * nanosecond helper. The cycle counter's frequency is measured against that helper from an anchor
 * taken at start-up, then cached. The local-time calls all go through one conversion.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<uint32_t> g_tick_offset{0};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint32_t plat_tick_count() {
  uint64_t ms = monotonic_ns() / 1000000u;
  // Both the cast and the addition wrap modulo 2^32: 4294967300 ms gives 4, and an offset of
  // 4294967295 turns that into 3.
  return static_cast<uint32_t>(ms) + g_tick_offset.load(std::memory_order_relaxed);
}

void test_plat_tick_offset(uint32_t offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

uint64_t plat_perf_counter() { return monotonic_ns(); }
uint64_t plat_perf_frequency() { return 1000000000u; }

namespace {
// Both counters read together at start-up: the frequency is the ratio of their growth since.
struct CycleAnchor {
  uint64_t cycles = plat_cycle_counter();
  uint64_t ns = monotonic_ns();
};
const CycleAnchor g_cycle_anchor;
std::atomic<uint64_t> g_cycle_frequency{0};
// The span the ratio is taken over: long enough that the clock's resolution and the time
// between the two reads weigh below a part in ten thousand.
constexpr uint64_t kCycleCalibrationNs = 20000000;
}  // namespace

uint64_t plat_cycle_frequency() {
  if (const uint64_t f = g_cycle_frequency.load(std::memory_order_relaxed); f != 0) return f;
#if defined(__x86_64__)
  uint64_t ns = monotonic_ns();
  if (ns - g_cycle_anchor.ns < kCycleCalibrationNs) {
    // Sleeps only for the rest of the span: a first call 5 ms after start-up waits 15 ms.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kCycleCalibrationNs - (ns - g_cycle_anchor.ns)));
  }
  const uint64_t cycles = plat_cycle_counter();
  ns = monotonic_ns();
  const uint64_t span = ns - g_cycle_anchor.ns;
  const uint64_t grown = plat_cycles_between(g_cycle_anchor.cycles, cycles);
  // The product is taken in doubles because 64 bits would overflow past about 18 billion cycles.
  // For example, 60,000,000 cycles over 20,000,000 ns give 3,000,000,000 per second.
  uint64_t f = span != 0 ? static_cast<uint64_t>(static_cast<double>(grown) * 1e9 / static_cast<double>(span)) : 0;
  // Zero marks an unmeasured cache, so a count that did not grow gets a nonzero fallback.
  if (f == 0) f = 1000000000u;
#else
  const uint64_t f = plat_perf_frequency();
#endif
  g_cycle_frequency.store(f, std::memory_order_relaxed);
  return f;
}

int64_t plat_unix_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

bool plat_local_time_at(int64_t unix_seconds, PlatLocalTime* out) {
  // localtime_r need not read TZ itself; do it once before the first conversion.
  static const bool zone_read = [] {
    tzset();
    return true;
  }();
  (void)zone_read;
  time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return false;
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->millisecond = 0;
  out->day_of_week = parts.tm_wday;
  out->day_of_year = parts.tm_yday;
  out->daylight = parts.tm_isdst > 0;
  out->utc_offset_seconds = parts.tm_gmtoff;
  return true;
}

bool plat_local_time(PlatLocalTime* out) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  if (!plat_local_time_at(ts.tv_sec, out)) return false;
  // Taken from the same reading as the seconds, so the two cannot disagree.
  out->millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return true;
}

int plat_time_zone_bias_minutes() {
  PlatLocalTime now{};
  if (!plat_local_time(&now)) return 0;
  // One hour east of Greenwich, 3600 seconds gives -60.
  return static_cast<int>(-now.utc_offset_seconds / 60);
}
