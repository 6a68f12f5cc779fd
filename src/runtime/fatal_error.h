// Fatal internal errors: a failed consistency check reports once on every channel,
// sets the server state and unwinds the task to its recovery frame.
#pragma once

#include <cstdint>

// Reports the failed check `check_number` (six digits: module and check) with an
// optional detail text and unwinds the current task; never returns.
[[noreturn]] void fatal_internal_error(uint32_t check_number, const char* detail = nullptr);
