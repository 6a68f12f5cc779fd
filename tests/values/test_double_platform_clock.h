// Controls of the platform-clock test double (test_double_platform_clock.cpp), which
// stands in for the platform layer's clocks until those are linked in.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace test_clock {
// The local time plat_local_time reports (fixed; 2026-12-14 10:20:30.456, a Monday, at start).
void set_local_time(const PlatLocalTime& t);
PlatLocalTime local_time();
void set_utc_offset(int32_t seconds);
// A fixed 32-bit tick instead of CLOCK_MONOTONIC; clear_tick goes back to the real one.
void set_tick(uint32_t tick);
void clear_tick();
}  // namespace test_clock
