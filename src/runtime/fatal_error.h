// Fatal internal errors: a failed consistency check reports once on every channel,
// sets the server state and unwinds the task to its recovery frame.
#pragma once

#include <atomic>
#include <cstdint>

// Reports the failed check `check_number` (six digits: module and check) with an
// optional detail text and unwinds the current task; never returns.
[[noreturn]] void fatal_internal_error(uint32_t check_number, const char* detail = nullptr);

// ERR_SUCCESS (473) while the server runs normally; the number of the first fatal failure
// afterwards. Read without a lock by every task.
extern std::atomic<uint32_t> g_server_state;
