// Schema upkeep: single catalog rows read, inserted, rewritten and deleted; loaded
// definitions unloaded and freed; the counters of loaded tables aligned at open.
//
// Every change of a catalog row is made in the current connection's transaction: through
// a table cursor that records it in the connection's undo log and writes it to the
// database's transaction log, so that neither a rollback nor a crash between the change and
// its commit can leave the catalog apart from the tables it describes. A task without a
// catalog transaction (no source installed, or none for the task) changes no catalog row:
// the change is refused with "not available" (291). The table figures saved at a
// checkpoint are the one exception (catalog_store.h: cat_save_table_counters), as they
// are made durable by the checkpoint itself.
//
// Thread-safety: row operations run on the calling connection's task, under the table
// locks its statement holds. Unloading and freeing expect the caller to exclude every other
// user of the definition (the database's exclusive section, the connection's end, or the
// database close).
#pragma once

#include <cstdint>
#include <string>

#include "catalog/catalog_row.h"
#include "catalog/table_def.h"

struct Database;
struct InternedName;
class UndoLog;
struct TxnConnection;
class TableRowAccess;

// The transaction catalog changes are made in: the connection's undo log and its view of
// the transaction log.
struct CatalogTxn {
  UndoLog* undo = nullptr;
  TxnConnection* txn = nullptr;
};
// The connection layer answers the current task's catalog transaction (installed at
// start-up; a null routine removes it). A task without one answers {null, null}.
using CatalogTxnFn = CatalogTxn (*)();
void cat_set_catalog_txn_source(CatalogTxnFn routine);
// The current task's catalog transaction; false (with "not available" recorded) when it
// has none.
bool cat_current_txn(CatalogTxn* out);
// While it lives, the transaction's changes of catalog rows (tables of creator 0) are
// written to the transaction log: the connection is in its definition section. The
// connection's previous state comes back at the end of the scope.
class CatalogChangeScope {
 public:
  explicit CatalogChangeScope(const CatalogTxn& txn);
  ~CatalogChangeScope();
  CatalogChangeScope(const CatalogChangeScope&) = delete;
  CatalogChangeScope& operator=(const CatalogChangeScope&) = delete;

 private:
  uint32_t* flags_ = nullptr;
  uint32_t saved_ = 0;
};

// ---- Rows ----------------------------------------------------------------------------------

struct StoredTableRef;
// The stored system table n of the database, or null with the error recorded ("not
// available" for a database without a stored catalog, 406 for a table it does not keep).
StoredTableRef* cat_stored_system_table(Database* db, uint32_t table);

// Reads the row of system table n at a row id; false (406 recorded) when it is gone.
bool cat_read_system_row(Database* db, uint32_t table, CatalogRowId row_id, CatalogRow* row);
// Inserts a row into system table n (the non-NULL cells of `row`), logged and recorded for
// rollback. 1 inserted (its row id in *out_row_id), 0 refused with the error recorded.
// `record` is kept for the callers' sake: every catalog insert is logged and undoable.
int cat_insert_system_row(Database* db, CatalogRowId* out_row_id, uint32_t table, const CatalogRow& row, bool record);
// The same for a loaded definition of a system table.
int cat_insert_row(Database* db, CatalogRowId* out_row_id, TableDef* table, const CatalogRow& row, bool record);
// Rewrites one column of a catalog row in place (logged and undoable); `value` null
// stores NULL. False with the error recorded.
bool cat_row_set_column(Database* db, CatalogRowId row_id, uint32_t table, uint32_t column, const CatalogCell* value);
// ---- Rows opened for change ----------------------------------------------------------------
// Several cells of one catalog row changed at once: the row is opened (its current values
// read), cells are assigned, and the row is written back in one update (or abandoned).
// Cells not assigned keep their stored values.
struct CatalogOpenedRow {
  Database* db = nullptr;
  uint32_t table = 0;
  CatalogRowId row_id{};
  CatalogRow old_values;  // the row as opened (texts kept by the catalog store)
  CatalogRow new_values;  // the assigned cells (the others are not looked at)
  uint32_t assigned = 0;  // bit i: position i has a new value
  uint32_t changed = 0;   // bit i: position i was marked changed
  std::string texts[CATALOG_ROW_MAX_CELLS];  // own copies of the assigned texts
};
// The row of system table n at a row id (a fresh copy), or false with the error recorded
// (406 when the row is gone). A loaded system definition reads through its table id; the
// rows of user tables are the row readers' (not supported here).
bool cat_table_read_row_new(TableDef* table, CatalogRowId row_id, CatalogRow* row);
// Opens the row of system table n (or of a loaded system definition) for change; null with
// the error recorded when it cannot be read. Ends with cat_row_write_back or cat_row_abandon.
CatalogOpenedRow* cat_system_open_row(Database* db, uint32_t table, CatalogRowId row_id);
CatalogOpenedRow* cat_table_open_row(TableDef* table, CatalogRowId row_id);
// Frees an opened row without writing it.
void cat_row_abandon(CatalogOpenedRow* row);
// Assigns a text cell (null: NULL) of `length` bytes, copied; `mark_changed` marks the cell
// changed as well. False (nothing assigned) for a position beyond the row's capacity.
bool cat_set_value_text(CatalogOpenedRow* row, uint32_t position, const char* text, uint32_t length,
                        bool mark_changed);
// Assigns a number cell.
bool cat_set_value_number(CatalogOpenedRow* row, uint32_t position, int64_t value, bool mark_changed);
// Writes the assigned cells into the stored row at `row_id` in one update, and frees the
// opened row either way. With `log` the change is made in the current connection's
// transaction (undo log and transaction log; refused with 291 without one), so a rollback
// or a crash before the commit takes it back. Without `log` it is written in place with no
// record at all: only for the figures a checkpoint makes durable (a table's counters).
// False with the error recorded.
bool cat_row_write_back(CatalogRowId row_id, CatalogOpenedRow* row, bool log);
// The name a text cell holds, interned in the database's name table (one reference), or
// null for a NULL cell.
InternedName* cat_value_name(Database* db, const CatalogCell& cell);

// Deletes every row of system table n whose column equals the value (logged and
// undoable); the number deleted, or -1 with the error recorded.
int32_t cat_delete_rows_by_key(Database* db, uint32_t table, uint32_t column, int64_t value);
// One condition of a catalog delete: the integer column equals the value.
struct CatRowKey {
  uint32_t column;
  int64_t value;
};
// Deletes every row of system table n meeting all the conditions (logged and undoable); the
// number deleted, or -1 with the error recorded.
int32_t cat_delete_rows_matching(Database* db, uint32_t table, const CatRowKey* keys, uint32_t key_count);
// The highest value of an integer column of system table n (0 when it has no rows).
int64_t cat_max_column_value(Database* db, uint32_t table, uint32_t column);
// The name of a table id from its SYSTAB_TABLES row (one reference), or null.
InternedName* cat_table_name_by_id(Database* db, uint32_t table_id);

// The setters of single catalog columns (column numbers of the newest catalog format).
bool cat_set_table_name(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_table_index_default(Database* db, CatalogRowId row_id, uint16_t word);
bool cat_set_table_definition(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_table_text14(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_table_text15(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_column_name(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_column_default(Database* db, CatalogRowId row_id, const char* text);
bool cat_set_column_check(Database* db, CatalogRowId row_id, const char* text);
// 0 stores NULL.
bool cat_set_column_user_type(Database* db, CatalogRowId row_id, uint16_t user_type);
bool cat_set_index_option_word(Database* db, CatalogRowId row_id, uint16_t word);
bool cat_set_fk_option_word(Database* db, CatalogRowId row_id, uint16_t word);

// Boolean catalog cells: the registry's true text (first letter 'T') or false text.
bool tcur_set_column_bool_text(TableRowAccess* cursor, uint32_t column, bool flag);
// 1 when the current row's value in the column is not NULL and begins with 'T'.
int tcur_column_is_t(TableRowAccess* cursor, uint32_t column);

// ---- Percent free -------------------------------------------------------------------------

// A user table's percent free (0..100; other values are ignored): a declared temporary
// table applies it at once; any other first stores it as its object value of kind 1 and
// applies it once stored. True when applied.
bool cat_table_set_percent_free(TableDef* table, int32_t value);
// The storage attached to the database again (its reserve back to the default) and the
// stored value deleted.
void cat_table_reset_percent_free(TableDef* table);
// The storage of a user table takes the table's stored percent free (when at most 100).
void tstore_attach_table(TableStorage* storage, TableDef* table);

// ---- Unloading -----------------------------------------------------------------------------

// Removes a definition from memory: unless `discard`, its counters are saved first; a
// temporary table's pages are released (its indexes' trees, then its rows); its (owner,
// name) pair leaves the name cache; then it is freed (cat_table_free).
void cat_table_unload(TableDef* table, bool discard);
// Unlinks a definition from its list (dropping the list's reference) or, outside every
// list, drops the caller's.
void cat_table_free(TableDef* table);
// Frees every definition of the database (the installed system definitions too) and
// clears the run-time flags "system definitions complete" and "catalog readable".
void cat_unload_all_tables(Database* db);
// Every loaded table with storage takes its current row count as its count at the last
// checkpoint (database open, once the catalog is loaded).
void cat_tables_mark_checkpoint_counts(Database* db);
// The end of a connection: every temporary table of its list is unloaded, its pages given
// back (nothing of it stays in the database).
void cat_connection_end_tables(TableList* list);
// The commit of a connection's transaction: each of its declared temporary tables whose
// rows go at commit (ON COMMIT DELETE ROWS, TDEF_TEMP_LAST_PAGE_ONE) is emptied, its
// indexes first. Runs before the undo log settles the transaction's records, which then
// pass over such a table's rows (ConnectionUndoActions). False with the error recorded.
bool cat_empty_temp_tables_at_commit(TableList* list);
// A declared temporary table of the list by id (no reference taken), or null.
TableDef* cat_find_temp_table(const TableList* list, uint32_t table_id);
