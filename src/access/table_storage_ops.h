// The table storage object's row operations under the names their callers above the row
// layer use (the work tables of query execution first; the DML executors later): store a
// row, rewrite it, read it, empty the table with or without giving its pages back, its row
// count and its percent-free setting. The row layer (TableStorage, rowpg_*) keeps the
// logic; these are thin entry points that fix the argument forms.
//
// Row locks: the row layer takes none. A caller that locks rows does it around these
// operations (the access methods of stored_table.h do; work tables never lock).
//
// Thread-safety: as TableStorage (the table lock inside; pages fixed one at a time).
#pragma once

#include <cstdint>

#include "access/row_page.h"
#include "access/table_storage.h"

struct BtreeIndex;
struct ExprNode;

// Stores a new row (values per column in column-list order; null or EXPR_NULL: NULL); its
// locator in *out. Failures are the task's error and leave *out without a slot.
void tstore_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Rewrites the whole row at the locator from a complete vector (the locator stays).
void tstore_update(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Reads the row into the wanted columns' nodes (null entries skipped; wanted nodes come
// NULL and not evaluated and leave evaluated).
void tstore_read(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values);
// Deletes every row and every index entry. drop false ("empty"): the primary chain's first
// page stays; drop true ("clear"): every page goes back to its file (the definition is then
// released by its owner). 1 done, BTREE_CORRUPT when an index page is damaged.
int tstore_clear(TableStorage* ts, const RowLayout* layout, BtreeIndex* const* indexes, uint32_t index_count,
                 bool drop);
// The stored row count (live rows), and its restore after a failed load.
uint64_t tstore_row_count(TableStorage* ts);
void tstore_set_row_count(TableStorage* ts, uint64_t rows);
// Percent free: the primary chain's reserve as a percentage of the page size (0 to 100),
// set (negative: no change), and the reset to the database's default reserve.
int32_t tstore_percent_free(TableStorage* ts);
void tstore_set_percent_free(TableStorage* ts, int32_t percent);
void tstore_reset_percent_free(TableStorage* ts);
