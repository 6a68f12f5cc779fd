// Small catalog routines many catalog users share, over the catalog's table-cursor seam
// (values/table_cursor_services.h): streaming a system table's rows to a consumer, and the
// column maps of system tables.
// The others of the group live beside their first users: cat_value_id
// (database_dictionary.h), cat_max_column_value and cat_delete_rows_by_key
// (schema_upkeep.h), db_load_next_ids, cat_next_id_49 and cat_max_id_49
// (catalog_next_ids.h), cat_system_table_def (system_table_open.h).
//
// Thread-safety: a stream runs on the calling task; the table's rows are read under the
// cursor's own locks. A column map is built and refilled under the definition's load lock;
// it lives as long as the definition's columns (freed and cloned with them).
#pragma once

#include <cstdint>

#include "values/table_cursor_services.h"

class ColumnDef;
class TableCursor;
class TableDef;
struct Database;

// Internal check of the group: a stream over a table that has no definition.
inline constexpr uint32_t CAT_CHECK_STREAM_NO_TABLE = 101300;

// What cat_stream_rows hands each row to.
class CatRowConsumer {
 public:
  // The row's cells and its position; false stops the stream.
  virtual bool row(const CatalogRow& row, CatalogRowId position) = 0;

 protected:
  ~CatRowConsumer() = default;
};

// Hands every row of system table `table` to the consumer once, in storage order: the
// number of rows handed over, or -1 with the error recorded (a table without a definition,
// neither a stored system table nor an installed system definition, or one that cannot be
// opened: internal error row 291 naming check 101300; a read failure: its own error).
int64_t cat_stream_rows(Database* db, uint32_t table, CatRowConsumer* consumer);

// ---- Column maps of system tables ----------------------------------------------------------
//
// Code that reads a system table by column number names the column's position in the
// registry's layout (system_tables.h, the widest form: 32-bit ids, every capability). A
// database of an older format may lack some of those columns, and the ones after a missing
// column then sit at other positions in its rows. The column map of a definition turns the
// registry position into the database's own column: entry i is the column named as layout
// column i (cat_table_column_by_name), or null when this database has no such column.

// Refills the map of `table` from the layout of system table `table_id` (made when the
// definition has none; used again after the table's columns changed). False when the id has
// no registry layout (the map is then left empty) or memory ran out (error recorded).
bool cat_fill_column_map(TableDef* table, uint32_t table_id);
// The definition's column map, built from its own id's layout on first use: its entries and
// their number; null with *count 0 for a table without a registry layout.
ColumnDef* const* cat_column_map(TableDef* table, uint32_t* count);

// ---- Synchronisation rows (system table 49) -------------------------------------------------
//
// Table 49 (the column layout is in system_tables.h, SYNC_COL_*) is made by the database's
// own definitions, as an ordinary table of user 0: these helpers reach it through the
// planned cursor of the table-cursor seam, never through the catalog store (which does not
// keep it). Databases of format 40 and below, and of formats 1000 to 1006, have no such
// rows: the helpers leave them alone.

// Changes the table-49 row whose entry column holds `key` (and whose second key is
// `key_text` when given) after the keyword (CAT_SYNC_KEYWORDS, without letter case):
// 1 tells the log writer (which has no settings yet: "not available"), 2 sets the sent
// position to `value`, 3 sets it to the log's durable position, 4 sets the confirmed
// position to `value`. Answers 1 when a row changed, 0 when nothing was to be done (an old
// format, an unknown keyword, no such row, no table 49), -1 with the error recorded.
int cat_sync_setting(Database* db, int64_t key, const char* key_text, const char* keyword, const char* value);
// The values of a new table-49 row on a planned cursor over the table: the counters 0, the
// state texts CAT_SYNC_STATE_NEW, the confirmed and resend positions the log's durable
// position, columns 7 and 12 NULL.
void cat_init_sync_row(Database* db, TableCursor* cursor);
// Whether a table may change freely: 1 always in formats up to 40 and 1000 to 1006 and while
// the database starts (state 0); otherwise 0 when one of the table's column sets has a
// table-49 entry of kind CAT_SYNC_KIND_PUBLISHED, else 1. -1 with the error recorded.
int cat_table_sync_free(Database* db, uint32_t table_id);
// The log's durable position as the padded decimal text of table 49 (`out` holds at least
// CAT_SYNC_POSITION_DIGITS + 1 bytes); false without a log (nothing written).
bool cat_sync_position_text(Database* db, char* out, size_t size);
