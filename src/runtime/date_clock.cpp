// The current local time, the UTC offset, the non-wrapping millisecond clock and the
// stopwatch, over the platform clocks.
//
// The tick clock's state is shared by all threads: the base pair (first tick value and
// the local time read with it) is set exactly once, before any value is handed out, and
// the last value only ever grows by compare-and-swap, so every value a caller sees is at
// least the base and never smaller than one seen before.
#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "runtime/date_time.h"
#include "runtime/date_time_internal.h"

namespace {

std::atomic<DateLocalTimeSource> g_local_time_source{nullptr};

std::once_flag g_tick_once;
std::atomic<uint64_t> g_tick_last{0};  // last value handed out; grows only (CAS)
uint64_t g_tick_base = 0;              // written once under g_tick_once
Timestamp64 g_tick_base_timestamp{};   // written once under g_tick_once

void tick_init_once() {
  uint64_t first = date_tick_extend(0, plat_tick_count());
  date_now_timestamp(&g_tick_base_timestamp);
  g_tick_base = first;
  g_tick_last.store(first, std::memory_order_release);
}

}  // namespace

uint64_t date_tick_extend(uint64_t last, uint32_t tick) {
  uint64_t candidate = (last & 0x7FFFFFFF00000000ull) | (tick & 0x7FFFFF80u) | (last & 0x80000000u);
  if (candidate + 0x10000 < last) candidate += 0x80000000ull;
  return candidate;
}

uint64_t date_tick_clock() {
  std::call_once(g_tick_once, tick_init_once);
  uint32_t tick = plat_tick_count();
  uint64_t last = g_tick_last.load(std::memory_order_acquire);
  for (;;) {
    uint64_t candidate = date_tick_extend(last, tick);
    // Another thread may have published a later reading since ours was taken.
    if (candidate <= last) return last;
    if (g_tick_last.compare_exchange_weak(last, candidate, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return candidate;
    }
  }
}

void date_tick_to_timestamp(uint64_t tick, Timestamp64* out) {
  if (tick == 0) {
    *out = Timestamp64{0, 0};
    return;
  }
  std::call_once(g_tick_once, tick_init_once);
  uint64_t elapsed = tick > g_tick_base ? tick - g_tick_base : 0;
  uint64_t us = (elapsed / 1000) * 1000000 + ((elapsed % 1000) * 1000000) / 1000 +
                g_tick_base_timestamp.microseconds;
  Timestamp64 t{g_tick_base_timestamp.minutes, 0};
  t.minutes = date_add_minutes(t.minutes, int64_t(us / DATE_MICROS_PER_MINUTE));
  t.microseconds = uint32_t(us % DATE_MICROS_PER_MINUTE);
  *out = t;
}

void test_date_set_local_time_source(DateLocalTimeSource source) {
  g_local_time_source.store(source, std::memory_order_release);
}

void date_local_now_parts(DateParts* out) {
  DateLocalTimeSource source = g_local_time_source.load(std::memory_order_acquire);
  PlatLocalTime lt{};
  DateParts p{};
  if ((source ? source : plat_local_time)(&lt)) {
    uint32_t n = date_day_number_of(lt.year, uint32_t(lt.month), uint32_t(lt.day));
    date_to_parts(date_from_day_minute(n, 0), &p);  // year, month, day, weekday, day of year
    p.hour = uint8_t(lt.hour);
    p.minute = uint8_t(lt.minute);
    p.second = uint8_t(lt.second > 59 ? 59 : lt.second);  // a leap second reads as :59
    p.microseconds = uint32_t(lt.millisecond) * 1000u;
  } else {
    // Without the local time zone the UTC time is the best answer there is.
    int64_t seconds = plat_unix_time();
    int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    int64_t second_of_day = seconds - days * 86400;
    date_to_parts(date_from_day_minute(uint32_t(days + date_day_number_of(1970, 1, 1)), 0), &p);
    p.hour = uint8_t(second_of_day / 3600);
    p.minute = uint8_t(second_of_day / 60 % 60);
    p.second = uint8_t(second_of_day % 60);
  }
  *out = p;
}

void date_parts_today(DateParts* out) {
  date_local_now_parts(out);
  out->hour = out->minute = out->second = 0;
  out->microseconds = 0;
}

DateTime32 date_now() {
  DateParts p;
  date_local_now_parts(&p);
  return date_from_parts(p);
}

DateTime32 date_today() { return date_truncate(date_now()); }

void date_now_timestamp(Timestamp64* out) {
  DateParts p;
  date_local_now_parts(&p);
  date_timestamp_from_parts(p, out);
}

int32_t date_utc_offset_seconds() { return -60 * plat_time_zone_bias_minutes(); }

// The platform's high-resolution counter is always there on Linux (CLOCK_MONOTONIC).
void stopwatch_start(Stopwatch* sw) { sw->start = plat_perf_counter(); }

void stopwatch_stop(Stopwatch* sw) { sw->total += plat_perf_counter() - sw->start; }

double stopwatch_seconds(const Stopwatch* sw) {
  uint64_t freq = plat_perf_frequency();
  if (freq == 0) freq = 1000;
  return double(sw->total) / double(freq);
}
