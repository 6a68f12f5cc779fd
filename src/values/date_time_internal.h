// Internals of the date module shared by its source files and its tests.
#pragma once

#include <cstdint>

// One step of the non-wrapping millisecond clock: extends the 32-bit tick (low 7 bits
// cleared, bit 31 ignored) against the last value handed out. A tick whose bits 7..30
// fell behind the last value by more than 0x10000 wrapped, and the result moves on by
// 0x80000000.
uint64_t date_tick_extend(uint64_t last, uint32_t tick);
