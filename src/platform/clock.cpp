#include "platform/clock.h"

#include <time.h>

#include <atomic>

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
  return static_cast<uint32_t>(ms) + g_tick_offset.load(std::memory_order_relaxed);
}

void test_plat_tick_offset(uint32_t offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

uint64_t plat_perf_counter() { return monotonic_ns(); }
uint64_t plat_perf_frequency() { return 1000000000u; }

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
  out->millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return true;
}

int plat_time_zone_bias_minutes() {
  PlatLocalTime now{};
  if (!plat_local_time(&now)) return 0;
  return static_cast<int>(-now.utc_offset_seconds / 60);
}
