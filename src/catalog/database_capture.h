// The optimizer-capture state of a database (optimizer/optimizer_capture.h writes the rows):
// per capture table the highest row number written and that row's position, whether they
// have been read from the tables since the database opened or the tables were emptied, and
// the generation raised each time the tables are emptied.
//
// Thread-safety: every field is read and written under `latch` (a task latch the holder may
// take again), which serialises all capture writes of the database.
#pragma once

#include <cstdint>

#include "values/table_cursor_services.h"
#include "runtime/task_wait.h"

// Capture tables 53 to 58 (catalog/system_tables.h), numbered 0 to 5 here.
inline constexpr uint32_t DB_CAPTURE_TABLE_COUNT = 6;

struct DatabaseCapture {
  TaskLatch latch;
  bool loaded = false;                                     // latch
  uint32_t last_id[DB_CAPTURE_TABLE_COUNT] = {};           // latch
  CatalogRowId last_row[DB_CAPTURE_TABLE_COUNT] = {};      // latch; the insertion hint
  uint32_t generation = 0;                                 // latch
};
