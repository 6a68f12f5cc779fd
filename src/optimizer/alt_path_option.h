// The alternative-path test option: a start-up setting under which every Nth decision
// point of the plans takes its alternative (fallback) path, so that the fallbacks run in
// every test suite without special data. The plan builders then give the hash operators a
// page limit of 1; the hash grouping and distinct nodes go straight to their keyed work
// table, the hash join to its index join.
//
// Thread-safety: process-wide atomics; the counter is shared by every task.
#pragma once

#include <atomic>
#include <cstdint>

// On (non-zero) when the start-up setting asks for the alternative paths.
extern std::atomic<uint32_t> g_alt_path_enabled;
// Incremented at each decision point while the option is on.
extern std::atomic<uint32_t> g_alt_path_counter;
// N: the alternative is taken when the counter's previous value is a multiple of N (1: at
// every decision point). 0 is read as 1.
extern std::atomic<uint32_t> g_alt_path_period;

// A decision point: true when the alternative path is to be taken this time.
bool opt_take_alt_path();
