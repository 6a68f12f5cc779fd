// Clocks of the Linux platform layer: the 32-bit millisecond tick, the high-resolution
// counter, the local wall-clock time and the offset of local time from UTC.
// Thread-safety: every routine may be called from any thread.
#pragma once

#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC, kept as a 32-bit count that wraps every ~49.7 days
// (callers that need more extend it themselves).
uint32_t plat_tick_count();

// High-resolution counter and its frequency in counts per second; false when unavailable.
bool plat_perf_counter(uint64_t* value);
bool plat_perf_frequency(uint64_t* counts_per_second);

// The local wall-clock time (localtime_r of the real-time clock).
struct PlatLocalTime {
  uint16_t year;         // e.g. 2026
  uint8_t month;         // 1 to 12
  uint8_t day;           // 1 to 31
  uint8_t weekday;       // 0 (Sunday) to 6
  uint8_t hour;          // 0 to 23
  uint8_t minute;        // 0 to 59
  uint8_t second;        // 0 to 59 (a leap second reads as 59)
  uint16_t millisecond;  // 0 to 999
  uint8_t daylight;      // 1 while daylight-saving time is in force
};
void plat_local_time(PlatLocalTime* out);

// Offset of local time from UTC in seconds, east positive (tm_gmtoff of the current time).
int32_t plat_utc_offset_seconds();
