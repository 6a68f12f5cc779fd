// New tables, temporary tables, the catalog's start and end in a database, database files
// made through the provider, and named per-object values (SYSTAB_OBJECT_VALUES).
//
// A new stored table: its SYSTAB_TABLES row (prepared by the definition statement) gets
// its table id, type text and first page, is inserted in the connection's transaction
// (logged and undoable, schema_upkeep.h) and its definition is loaded and marked loaded.
// A connection's temporary tables live in its own TableList with ids from the temporary
// floor up, never in the catalog; they go when the connection ends
// (cat_connection_end_tables).
//
// Thread-safety: the table-id counter is taken under the catalog state's counter lock;
// everything else runs on the creating connection's task, under the locks of its
// statement. cat_open_catalog and cat_discard_all_tables run while the database admits no
// other task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog/catalog_row.h"

struct Database;
class TableDef;
struct TableList;

// Statuses of this module (error-table rows).
inline constexpr uint32_t CAT_STATUS_NO_TABLE_ID = 434;    // id space exhausted or the insert failed
inline constexpr uint32_t CAT_STATUS_NO_FIRST_PAGE = 292;  // the new table's first page was refused
inline constexpr uint32_t CAT_STATUS_FILE_NOT_OPEN = 287;  // the provider did not open the new file
inline constexpr uint32_t CAT_STATUS_TEMP_IDS_USED = 64;   // every temporary id passed once
// The id views made by user 0 start from.
inline constexpr uint32_t TABLE_ID_VIEW_FLOOR = 300;
// Capability bit: the database keeps named per-object values.
inline constexpr uint32_t DB_CAP_OBJECT_VALUES = 0x100000;
// Object value kind of a table's stored percent free.
inline constexpr int32_t OBJVAL_KIND_PERCENT_FREE = 1;
// A table's pending index build: the value is the id of the index whose tree is being built
// (IDX_BUILD_PENDING, index_maintenance.h).
inline constexpr int32_t OBJVAL_KIND_INDEX_BUILD = 2;

// Makes a stored table from its prepared SYSTAB_TABLES row (creator in column 6, file in
// column 1, name in the name column). ERR_SUCCESS with the id in *out_table_id,
// CAT_STATUS_NO_TABLE_ID or CAT_STATUS_NO_FIRST_PAGE.
uint32_t cat_create_table_row(Database* db, CatalogRow* row, bool view, uint32_t* out_table_id);
// A connection-private temporary table from a supplied SYSTAB_TABLES-shaped row: its own
// id and first page, indexes never loaded from the catalog. ERR_SUCCESS with the id.
uint32_t cat_create_temp_table(Database* db, CatalogRow* row, uint32_t* out_table_id);
// The next temporary id of the current connection.
uint32_t cat_next_temp_table_id();

// A connection-private copy of a table's shape (its columns without default or expression
// texts, its primary key on a root page of the temporary file), outside every list, with
// one reference; null with the error recorded.
TableDef* cat_temp_copy_of_table(TableDef* source);

// The current connection's rows of a global temporary table (`global`, the shared
// definition): a declared-temporary-like table of the connection's list, found by the
// definition's id or made on first use (a temporary id of its own, pages in the temporary
// file, trees for the definition's primary key and other indexes, its ON COMMIT choice).
// It has no name, so name lookups keep finding the shared definition; it goes with the
// connection. One made before an index was added to the definition is made again while
// empty, refused (413) while it holds rows. Borrowed (the list holds it); null with the
// error recorded, or without a connection.
TableDef* cat_global_temp_rows(TableDef* global);
// Takes the current connection's rows of the global temporary table `table_id` out of its
// list, their pages with them.
void cat_drop_global_temp_rows(uint32_t table_id);
// Whether a connection's table list holds its rows of the global temporary table
// `table_id` (made on the connection's first use of the table, kept until it ends). Another
// connection's task reads the list only inside the database's exclusive section, while the
// list's own task stands at a yield point.
bool cat_list_holds_global_rows(const TableList* list, uint32_t table_id);

// The catalog's start at database open: the system-table definitions bootstrapped and
// reloaded from their rows, the indexes of every loaded table, the table-id counter from
// SYSTAB_TABLES. Answers 1.
int cat_open_catalog(Database* db);
// Every definition of the current database freed (its close, or a failed open).
void cat_discard_all_tables();
// Database file n made by the provider under a name: ERR_SUCCESS or CAT_STATUS_FILE_NOT_OPEN.
uint32_t cat_create_dbspace_file(uint32_t file_number, const char* name);

// Named per-object values: the row (name, first, second) of SYSTAB_OBJECT_VALUES, with two
// 16-bit numbers (columns 4 and 3) and a text (column 5). Without DB_CAP_OBJECT_VALUES
// nothing is stored (0). 0xffff as a number written means "leave as it is".
int objval_read(Database* db, const char* name, int32_t first, int32_t second, char* text, size_t size,
                int32_t* out_number4, int32_t* out_number3);
int objval_write(Database* db, bool may_update, const char* name, int32_t first, int32_t second, const char* text,
                 int32_t number4, int32_t number3);
int objval_delete(Database* db, const char* name, int32_t first, int32_t second);
// The value as a whole base-10 integer (1), or 0 (no row, or characters after the digits).
int objval_read_int(Database* db, const char* name, int32_t first, int32_t second, int64_t* out);
int objval_write_int(Database* db, const char* name, int32_t first, int32_t second, int64_t value);
