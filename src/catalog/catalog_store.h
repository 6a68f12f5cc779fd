// The stored catalog of an open database: the system tables SYSTAB_TABLES (1) and
// SYSTAB_COLUMNS (2) as stored tables of its files, the product implementations of the
// services the dictionary reads them through (`TableCursorServices` for catalog rows,
// `DictionaryStorage` for the per-table storage objects), the saving of a table's figures
// into its SYSTAB_TABLES row (`cat_save_table_counters`), and the binding of a loaded
// definition to a stored table that table cursors, rollback and log replay use.
//
// Where the catalog starts: the first page of SYSTAB_TABLES is page 1 of the main file
// (kCatalogFirstPage), the first row page of a new database. Its own row (table id 1)
// records its last page, row count and page counts; the other system tables' rows record
// theirs. At open the chain is attached from page 1, the table's own row is read and its
// figures are loaded, then SYSTAB_COLUMNS is attached from its row.
//
// Only databases with 32-bit catalog ids (capability 0x2 or 0x8) are stored this way: the
// rows have the widest layout of the system-table registry.
//
// Thread-safety: a store is opened and closed while the database admits no tasks. Catalog
// cursors belong to the task that opened them. The texts of fetched catalog rows are kept
// in the store (one copy of each distinct text, under `texts_lock`) so that a row read
// through a cursor stays valid after the cursor is closed, as the dictionary's builders
// expect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_row_access.h"
#include "runtime/queue_lock.h"
#include "txn/log_records.h"

struct DbFileSet;
class TableDef;

// The first page of SYSTAB_TABLES in the main file.
inline constexpr uint32_t kCatalogFirstPage = 1;
// Internal check: a definition was bound to a stored table without storage or columns.
inline constexpr uint32_t CHECK_CAT_BIND_TABLE = 101410;

// One system table as a stored table. Its changes through a logged cursor are logged with
// `log_table` (creator 0, the registry's column names), so that log replay and rollback
// reach the catalog rows as they reach any table's.
struct StoredSystemTable {
  RowColumn columns[CATALOG_ROW_MAX_CELLS] = {};
  LogColumn log_columns[CATALOG_ROW_MAX_CELLS] = {};
  LogTable log_table{};
  RowLayout layout{};
  StoredTableRef ref{};
  TableStorage* storage = nullptr;  // the store's own use
  bool present = false;             // the table has its row (and chain) in this file
};

struct CatalogStore {
  RowStoreDb rows{};
  StoredSystemTable tables;   // SYSTAB_TABLES
  StoredSystemTable columns;  // SYSTAB_COLUMNS
  // The other stored system tables (SYSTAB_STORED_IDS after the first two). A file made
  // before they were stored has no rows for them: they are not present and read as empty.
  StoredSystemTable others[SYSTAB_STORED_COUNT - 2];
  // What catalog cursors on the other system tables read: no columns, no pages, no rows.
  StoredSystemTable unstored;
  bool open = false;
  QueueLock texts_lock;
  std::unordered_set<std::string> texts;  // guarded by texts_lock
};

// Attaches the catalog of an open database (its files in the page cache as `files`). 0, or
// DBFILE_NOT_DATABASE when the catalog's start is not there (page 1 is not SYSTAB_TABLES'
// or its own row is missing).
int32_t cat_store_open(CatalogStore* store, DbFileSet* files, uint32_t page_size);
// Makes the catalog of a new database whose page 1 is an unused row page: SYSTAB_TABLES
// formatted at page 1 with the rows of tables 1 and 2, SYSTAB_COLUMNS empty; the figures
// are in the rows and reach the file with the next checkpoint. 0 or DBFILE_NOT_DATABASE.
int32_t cat_store_create(CatalogStore* store, DbFileSet* files, uint32_t page_size);
// Lets the storage objects go. Nothing is written: the figures reach the rows through the
// checkpoint (cat_store_save_figures), and the rows the files with it.
void cat_store_close(CatalogStore* store);
// Writes the system tables' changed figures to their rows (no log, no undo).
void cat_store_save_figures(CatalogStore* store);
// The stored system table `table` of the store (present in its file), or null.
StoredTableRef* cat_store_table(CatalogStore* store, uint32_t table);
// Adds every present system table to a directory of stored tables (log replay and
// rollback find catalog rows' tables there).
void cat_store_register_tables(CatalogStore* store, StoredTableDirectory* directory);
// The store a database's dictionary reads (null: none attached).
CatalogStore* cat_store_of(Database* db);
// Assigns the non-NULL cells of a catalog row to a cursor's new values by the column
// types (numbers to numeric columns, texts to text columns); false when a cell does not
// fit its column (a text in a numeric column, a number in a text column, memory).
bool cat_store_assign_row(TableRowAccess* cursor, const CatalogRow& row);
// Adds the condition column = value to a cursor on a stored table; false when the value
// does not fit the column.
bool cat_store_key(TableRowAccess* cursor, uint32_t column, int64_t value);
// Assigns one cell (NULL when `cell` is NULL); false when it does not fit.
bool cat_store_assign_cell(TableRowAccess* cursor, uint32_t column, const CatalogCell& cell);
// The current row of a cursor on a stored table as a catalog row (texts kept in the store).
void cat_store_row_of(CatalogStore* store, TableRowAccess* cursor, CatalogRow* row);
// A fetched value as a catalog cell (null or NULL node: a NULL cell; texts kept in the store).
void cat_store_cell_of(CatalogStore* store, ExprNode* node, CatalogCell* cell);

// Ties a database's dictionary to its stored catalog: the dictionary's storage provider
// becomes the store's and catalog cursors on the database read the store's tables.
void cat_store_attach_dictionary(CatalogStore* store, DbDictionary* dictionary);
void cat_store_detach_dictionary(DbDictionary* dictionary);

// The product services (installed once by db_storage_install_services).
TableCursorServices* cat_catalog_cursor_services();
DictionaryStorage* cat_dictionary_storage();

// Saves a table's changed figures into its SYSTAB_TABLES row: the row count (64-bit),
// last page, overflow first and last page and both page counts. The first page is not
// written: the row layer keeps a primary chain's first page for the table's life. Nothing for a read-only database, a temporary table, a table without storage
// or one whose counters did not change. The row is rewritten in place without log and
// undo records, and the counters-changed flag is cleared. `notify` tells the storage
// extension (none is loaded yet). True when written or nothing was due; false with the
// error recorded when the row could not be found or written.
bool cat_save_table_counters(TableDef* table, bool notify);
// cat_save_table_counters over every loaded definition of the dictionary's list.
void cat_save_all_table_counters(DbDictionary* dictionary, bool notify);

// A loaded definition of storage class 1 as a stored table: its row layout from the
// columns, its storage, and its log description (column names, types and widths; no row
// key, so the log carries whole rows). Index maintenance through the definition's
// indexes comes with the index storage of the definitions.
struct StoredTableBinding {
  std::unique_ptr<RowColumn[]> columns;
  std::unique_ptr<LogColumn[]> log_columns;
  std::unique_ptr<std::string[]> log_names;
  std::string table_name;
  RowLayout layout{};
  LogTable log_table{};
  StoredTableRef ref{};
  std::vector<BtreeIndex*> indexes;  // ref.indexes: the definition's indexes that have storage
};
// False with the error recorded when the definition has no storage or no columns. The
// binding names the definition's indexes that have index storage (in the definition's list
// order): a user table's index read from the catalog gets its storage when it is attached
// to its definition, over a row layout of its own.
bool cat_bind_stored_table(TableDef* table, StoredTableBinding* binding);
