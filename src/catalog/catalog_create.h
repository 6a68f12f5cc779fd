// The catalog's half of the definition statements: a new table from its prepared
// SYSTAB_TABLES row, a declared temporary table, a column row added to a new table and a
// table's stored percent free.
//
// Every change runs in the connection's transaction (logged and undoable, schema_upkeep.h):
// the definition statement's bracket commits or rolls it back as a whole. A declared
// temporary table lives only in the connection's table list; its columns and indexes are
// in memory.
//
// Thread-safety: runs on the creating connection's task, inside the statement's locks.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/system_tables.h"

struct Database;
class TableDef;

// The letters written here are the registry's (catalog/system_tables.h).

// A stored table from its prepared row (creator, file, name, storage-class text; a
// temporary table has file 15 and column 3 set for a global one). 473 with the id in
// *out_table_id, or the catalog's status with the error recorded.
uint32_t cat_create_table(Database* db, const char* name, CatalogRow* row, bool view, uint32_t* out_table_id);
// A declared temporary table of the current connection (no catalog rows). 473 with the id.
uint32_t cat_create_declared_temp(Database* db, CatalogRow* row, uint32_t* out_table_id);
// Adds a column row (table id in column 0) to a table this statement creates: the column
// id is assigned (the next of the table), the 'U' nullability letter resolved, and the row
// inserted (a declared temporary table takes the column in memory). 473, 365 for a
// primary-key column declared NULL, or the error recorded.
uint32_t cat_add_column(Database* db, CatalogRow* row, uint32_t flags);
// Ends the columns of a new table: a table with primary-key columns gets its primary key's
// root page (in its row's primary_root for a stored table; in memory, with the row width,
// for a declared temporary table). 473 or the error recorded.
uint32_t cat_finish_table_columns(Database* db, uint32_t table_id);
// Indexes and keys: index_maintenance.h (cat_create_index).
// A user table's percent free (0..100): the SYSTAB_OBJECT_VALUES row (capability 0x100000
// only), then the table storage's setting. A declared temporary table gets only the latter.
// `mode` 0 inserts, 1 updates. False with the error recorded.
bool cat_set_table_percent_free(TableDef* table, int mode, int32_t value);
// The percent free stored for a table: 1 with the value, 0 when none.
int cat_table_percent_free(Database* db, uint32_t table_id, int32_t* out_value);
// Gives back the pages of a stored table that the failing statement creating it took (its
// first page, its primary key's root and its indexes' roots, as its rows in this
// transaction name them) and drops its definition; the statement's rollback then takes the
// rows back. Only for a table no other transaction has seen: the caller created it.
// Nothing for a temporary table (its pages go with the connection) or a table that grew.
void cat_give_back_new_table_pages(Database* db, uint32_t table_id);
