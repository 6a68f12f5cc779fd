// Query execution's registry of the data its Parts leave open: each constant is chosen once,
// here, and documented in src/exec/README.md. The plan kinds, with the display texts of the
// plan classes, are in values/plan_kinds.h (the plan class tree is declared in the values
// folder, which cannot reach this one); the heap tags of plan objects are rows of the one
// heap-tag registry, runtime/heap_tags.h. Append new constants at the end of their group.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/heap_tags.h"
#include "values/plan_kinds.h"

// ---- Statement plans --------------------------------------------------------------------

// The engine-wide switch that enables sub-plan result caching (StatementPlan::
// attach_result_cache): 1 on (the default), 0 off. Read when a sub-plan is attached.
extern std::atomic<uint32_t> g_subplan_result_cache;

// Cursor move results (StatementPlan::move_relative and friends).
inline constexpr int CURSOR_ROW = 0;           // positioned on a valid row
inline constexpr int CURSOR_ROW_UPDATED = 1;   // on a row updated since it was read
inline constexpr int CURSOR_ROW_DELETED = 2;   // on a row that was deleted (or changed)
inline constexpr int CURSOR_NO_ROW = 3;        // an end was passed, or no row to stay on
inline constexpr int CURSOR_FAILED = 4;

// The status rows the client is sent for the first four move results.
inline constexpr uint16_t CURSOR_STATUS_ROWS[4] = {473, 478, 363, 474};
inline uint16_t cursor_status_row(int move_result) {
  return move_result >= 0 && move_result < 4 ? CURSOR_STATUS_ROWS[move_result] : 0;
}

// Flags of StatementPlan's flags word (bits 0 to 3 belong to the plan builders).
inline constexpr uint32_t SPLAN_FLAG_BUILDER_MASK = 0xF;
inline constexpr uint32_t SPLAN_FLAG_DEFAULT = 0x4;      // set at construction
inline constexpr uint32_t SPLAN_FLAG_READ_ONLY = 0x10;   // no positioned change

// Change-target record flags.
inline constexpr uint32_t TARGET_EXCLUDED = 0x1;
inline constexpr uint32_t TARGET_NO_INSERT = 0x2;          // definition forbids cursor inserts
inline constexpr uint32_t TARGET_USABLE = 0x4;
inline constexpr uint32_t TARGET_DELETE_UNCHECKED = 0x8;   // deletes without a privilege check
inline constexpr uint32_t TARGET_INSERT_UNCHECKED = 0x10;  // inserts without a privilege check
inline constexpr uint32_t TARGET_POSITIONED = 0x20;        // positioned in this statement
