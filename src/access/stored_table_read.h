// The stored-table instance's further read operations: fetching a row through an index
// probe under the isolation level's lock (probing again while the lock reports that the
// row changed), the plain moves that only attach the row lock (no lock acquired, rows
// marked deleted not skipped), loading the current row's values on demand for a column
// reference, and the cost flags the optimizer reads from a positioned instance.
//
// Thread-safety: as stored_table.h: an instance belongs to one task; locks go through
// StabLockServices; no page is pinned while a lock is waited for.
#pragma once

#include <cstdint>

#include "access/stored_table.h"

// Fetch through an index: the index is probed for the key values (key order, `count` of
// them); the row its first equal entry names is locked as stab_fetch_by_id locks it. When
// the lock reports that the row changed while it was waited for, the index is probed
// again: the fetch ends on the row the key names now (or finds none). The row's values go
// to `values` (column-list order; null entries skipped; null: not read). Answers STAB_OK,
// the lock failure, or ERR_TEXT_GENERATION for a damaged index page (the task's error set).
uint32_t stab_fetch_by_index(StabInstance* inst, BtreeIndex* index, ExprNode* const* keys, uint32_t count,
                             ExprNode* const* values, bool* found);

// Positions on the first row of the access path (`last`: the last row), attaching the row
// lock without acquiring it; a row marked deleted is a row here. The row reached becomes
// the current row (none when the table is empty). 1 while the position still holds a
// page, 0 past the end.
int stab_move_to_end(StabInstance* inst, bool last);
// One move forward (`backward`: back) with the lock only attached, as stab_move_to_end.
// 1 when a row was reached, 0 at the end.
int stab_step(StabInstance* inst, bool backward);

// Makes the value of one column of the current row available in values[column]: when
// the row's values were not loaded since the last move (or the node was not evaluated),
// the node loses its evaluated value and every node not yet evaluated is read from the
// row. 1 when loaded, 0 when the instance has no current row (nothing to load) or the
// row is damaged (error 292 recorded).
int stab_column_value(StabInstance* inst, ExprNode* const* values, uint32_t column);

// The two words the optimizer reads from a positioned instance: `first` 1 when the
// position holds no page and the table is not a special result table (`special_kind`),
// or when the instance moves backward; else 0. `second` is always 4.
struct StabCostFlags {
  uint32_t first;
  uint32_t second;
};
StabCostFlags stab_cost_flags(const StabInstance* inst, bool special_kind);
