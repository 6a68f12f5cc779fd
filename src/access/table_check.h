// The table check: walks a table's rows (reading every value, long values to their end so
// that broken chains are found) and its indexes (the leaf chain with each entry's row
// verified, the tree from the root, and every live row's entry looked up), and turns what
// does not agree into the task's error: row 292 with the finding's message, 293 for a
// cancel. A live-row count that drifted while nothing changed is repaired.
//
// Modes: 1 rows, 2 indexes with row verification, 3 rows, then indexes against a set of
// the table's row ids (a RowSet whose bitmaps live in the temporary file), 4 rows and
// indexes with verification. Mode 3 needs a database with 32-bit table ids (otherwise row
// 318 with message 9634) and a row set that fits the cache (otherwise row 459); the
// check's rows are then walked once and every index entry is looked up in the set instead
// of reading its row. The row walk is cancellable at every row in modes 1, 3 and 4; mode 2
// only counts the rows and checks for a cancel as it reaches each page, or at every row
// when the connection's option 90 is 1.
//
// Before any row is read, the row pages are walked with fixes that refuse damaged links
// (outside the file, freed, another page's image) and checked: a damaged page is finding
// TCHK_BAD_ROW_PAGE (292 naming the table and the page), never a stop of the server.
//
// Thread-safety: pages are fixed for reading one at a time; the check runs beside writers
// and notices rows changed meanwhile through the table's change counter (it then reports
// no count drift).
#pragma once

#include <cstdint>

#include "access/btree_page.h"
#include "access/table_storage.h"

inline constexpr int TCHK_MODE_ROWS = 1;
inline constexpr int TCHK_MODE_INDEXES = 2;
inline constexpr int TCHK_MODE_ROW_SET = 3;
inline constexpr int TCHK_MODE_ROWS_AND_INDEXES = 4;
// Findings of the table part (the index walks' findings are btree_table_check.h's).
inline constexpr int TCHK_ROW_MISSING_ENTRY = 3;
// A row page of the table is damaged (a chain link, the page's layout, a row's pieces).
inline constexpr int TCHK_BAD_ROW_PAGE = 8;

// An index of the checked table as the report names it.
struct TableCheckIndex {
  BtreeIndex* index;
  const char* name;
  uint32_t flags;  // IDX_UNIQUE_CONSTRAINT, IDX_FOREIGN_KEY pick the message
};

// Checks the table in `mode`; the finding (0 none) is also reported through the task's
// error. `table_name` names the table in messages.
int tchk_check_table(TableStorage* ts, const RowLayout* layout, const TableCheckIndex* indexes, uint32_t count,
                     int mode, const char* table_name);
// Each index in list order: its entries (with rows verified when asked), then every live
// row's entry; the table is walked forward for the first index, backward for the second,
// and so on. 0, or the finding with *failing the index's position.
int tchk_check_indexes(TableStorage* ts, const RowLayout* layout, const TableCheckIndex* indexes, uint32_t count,
                       bool verify, uint32_t* failing);
// Whether the index holds the entry of the row (its key from the row's values).
bool tchk_index_entry_exists(BtreeIndex* index, BtreeRowId row, ExprNode* const* values, uint32_t value_count);
// Turns a finding into the task's error (see the file comment). Finding 0 in the table
// form repairs a drifted live-row count when the change counter is still `change_noted`.
void tchk_report(int finding, TableStorage* ts, const TableCheckIndex* index, uint64_t counted,
                 uint16_t change_noted, bool index_only);
