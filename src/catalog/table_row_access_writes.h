// Catalog writes through a table cursor as the engine's own: the insert of a row and the
// searched update of the rows a cursor's conditions select, each with the current
// connection's catalog-write flag (CONN_FLAG_CATALOG_WRITE) set for the call and its
// previous state given back after, so nested catalog writes leave it as they found it.
//
// A connection whose flags word is not available (its service answers 291) gets no write:
// the call answers that error and clears the assigned values.
//
// Thread-safety: the connection's own task (the flags word is the connection's); a task
// without a connection (database open, checkpoint, close) has no flag to set.
#pragma once

#include <cstdint>

#include "runtime/connection_flags.h"

class TableRowAccess;

// The connection's catalog-write bit (CONN_FLAG_CATALOG_WRITE) is registered with the other
// flag bits in runtime/connection_flags.h.

// Inserts a row of the cursor's assigned values (TableRowAccess::insert) and positions on it.
// STAB_OK or the failure (also the task's error).
uint32_t tcur_insert_row(TableRowAccess* cursor);
// The searched update: from the first row, every row the cursor's conditions select gets
// the assigned values (the same values for each row); `out_rows` (may be null) receives the
// number of rows changed. STAB_OK, also when no row matched, or the first failure (a lock
// failure of the fetch included): rows changed before it stay changed, for the caller's
// transaction to keep or take back. The assigned values are cleared either way.
uint32_t tcur_update_rows(TableRowAccess* cursor, uint32_t* out_rows = nullptr);
