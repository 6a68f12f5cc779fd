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
class TableDef;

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
