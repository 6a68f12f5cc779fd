// Clocks of the Linux platform layer: the 32-bit millisecond tick, the high-resolution
// counter, the local time and the time-zone bias.
//
// The tick counts milliseconds of CLOCK_MONOTONIC in 32 bits and wraps about every 49.7
// days, as the engine's timers expect: compare ticks only through plat_tick_elapsed and
// plat_tick_before, never with < on raw values.
//
// Thread-safety: every routine may be called from any thread.
#pragma once

#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Milliseconds since an arbitrary start, modulo 2^32.
uint32_t plat_tick_count();
// Milliseconds from `earlier` to `later` across a wrap (valid for spans below 2^32 ms).
inline uint32_t plat_tick_elapsed(uint32_t earlier, uint32_t later) { return later - earlier; }
// True when tick `a` lies before tick `b` (spans below 2^31 ms).
inline bool plat_tick_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// High-resolution monotonic counter and its frequency (counts per second).
uint64_t plat_perf_counter();
uint64_t plat_perf_frequency();

// The processor's cycle counter, for timing many short intervals where a clock call per
// interval would cost more than the work timed (a few nanoseconds a read). Counts are
// comparable only within one process; a later read may be below an earlier one when the
// reading task moved to another processor, so differences are taken with
// plat_cycles_between. Where no such counter exists this is plat_perf_counter.
inline uint64_t plat_cycle_counter();
// Counts of plat_cycle_counter per second, measured against the monotonic clock over the
// time since start-up (at least a few milliseconds: the first call may wait that long).
uint64_t plat_cycle_frequency();
// The counts from `earlier` to `later`, 0 when `later` reads below `earlier`.
inline uint64_t plat_cycles_between(uint64_t earlier, uint64_t later) { return later > earlier ? later - earlier : 0; }

// Broken-down local time.
struct PlatLocalTime {
  int year;         // full year, e.g. 2026
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..60 (a leap second)
  int millisecond;  // 0..999
  int day_of_week;  // 0 = Sunday
  int day_of_year;  // 0-based
  bool daylight;    // daylight-saving time in effect
  long utc_offset_seconds;  // local time minus UTC
};

// The current local time; false when the clock or the time-zone data fails.
bool plat_local_time(PlatLocalTime* out);
// The local time of a given moment (seconds since the Unix epoch).
bool plat_local_time_at(int64_t unix_seconds, PlatLocalTime* out);
// The time-zone bias in minutes as Windows counts it: UTC minus local time (positive
// west of Greenwich), including daylight saving now in effect.
int plat_time_zone_bias_minutes();
// Seconds since the Unix epoch (wall clock).
int64_t plat_unix_time();

#if defined(__x86_64__)
inline uint64_t plat_cycle_counter() { return __rdtsc(); }
#else
inline uint64_t plat_cycle_counter() { return plat_perf_counter(); }
#endif

// Test hook: shifts the tick by `offset` milliseconds so that a wrap can be reached.
void test_plat_tick_offset(uint32_t offset);
