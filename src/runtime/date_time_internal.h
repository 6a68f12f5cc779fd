// Internals of the date module shared by its source files and its tests.
#pragma once

#include <cstdint>

#include "platform/clock.h"

// One step of the non-wrapping millisecond clock: extends the 32-bit tick (low 7 bits
// cleared, bit 31 ignored) against the last value handed out. A tick whose bits 7..30
// fell behind the last value by more than 0x10000 wrapped, and the result moves on by
// 0x80000000.
uint64_t date_tick_extend(uint64_t last, uint32_t tick);

// Test hook: the source of the local time the date routines read (null: the platform's
// plat_local_time). Lets tests fix "today" for the parsers' defaults.
using DateLocalTimeSource = bool (*)(PlatLocalTime* out);
void test_date_set_local_time_source(DateLocalTimeSource source);
