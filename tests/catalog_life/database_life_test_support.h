// Databases started, changed, stopped and started again on real files through the
// catalog's own entries (db_start_database, db_stop, db_close) with the catalog's product
// services: the task's current database is the one it works in, so several databases can
// be open at once. The server's list is the test's (installed through ServerServices),
// connections are the catalog tests' kind (a transaction, log view and undo log over the
// database's storage), and the server's life hooks are the test's when a case installs them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/store_db_fixture.h"
#include "catalog/catalog_store.h"
#include "catalog/database_list.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/database_start.h"
#include "catalog/database_storage.h"
#include "catalog/new_tables.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/error_state.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"

namespace life_test {

// The server's list of the tests (set up and torn down by the fixture).
DatabaseList* test_list();

using Rows = std::map<int32_t, std::string>;

// One client connection of a database: its transaction, log view and undo log.
struct LifeConn {
  LifeConn(uint16_t number, Database* db);
  ~LifeConn();
  Database* db;
  LogConnection log;
  UndoLog undo;
  TxnConnection txn;
  TableList temps;
};

// The connection the current task's catalog changes go to.
LifeConn*& current_conn();

// Creates table `name` (k INT key, note VARCHAR(40) nullable) in c's transaction, commits
// (unless `commit` is false: the transaction stays open), binds it; its id (0 on failure).
uint32_t create_table(LifeConn* c, const char* name, bool commit = true);
// The catalog rows of such a table written in `txn` (nothing committed, nothing bound); its
// id (0 on failure).
uint32_t write_table_rows(Database* db, const CatalogTxn& txn, const char* name);
bool insert_row(LifeConn* c, uint32_t table, int32_t k, const std::string& note);
bool update_row(LifeConn* c, uint32_t table, int32_t k, const std::string& note);
bool delete_row(LifeConn* c, uint32_t table, int32_t k);
// A descending index over the key column (catalog column 1) of a create_table table,
// committed in c's transaction (unless `commit` is false); its id (0 on failure). (An index
// over the text column would compare texts, which needs the server's blank-padding option.)
uint32_t add_descending_key_index(LifeConn* c, uint32_t table, const char* name, bool commit = true);
// The foreign-key row (table 3) and its one column row (table 4) of `table`'s column `column`
// referencing the first column of `primary`'s key; `role` null lets the catalog name it.
struct ForeignKeyRows {
  CatalogRow row;
  std::vector<CatalogRow> columns;
};
ForeignKeyRows foreign_key_rows(uint32_t table, uint32_t primary, uint32_t column = 1, const char* role = nullptr);
// The table's rows, read through a cursor without a transaction; with `check` the table
// check too (which stops at a pending cancel).
Rows rows_of(Database* db, uint32_t table, bool check = true);
// The kill: the database abandoned (no final checkpoint, cached changes discarded); with the
// file layer tracking unsynced writes, the writes not synced are dropped.
void kill_database(const char* name);
// The storage check of a table's rows and every index bound with it (the table bound first
// when it is not), recorded as a failure of the calling test naming `what`.
void expect_storage_check_passes(Database* db, uint32_t table, const std::string& what);
// The catalog consistency check of the table, then its storage check.
void expect_table_checks_pass(Database* db, uint32_t table, const std::string& what);
// The main file's page count.
uint32_t file_pages(Database* db);
// The page sets the database's release list holds for open transactions.
size_t held_releases(Database* db);
// A checkpoint of the whole database, now.
void checkpoint_now(Database* db);
// One row inserted into `table` and committed by a connection of its own, so that the log
// reaches past everything done before it.
void commit_one_row(Database* db, uint32_t table, int32_t k);
// After a recovery: a new table made by `make_fresh` and 300 new rows (notes by `note_of`)
// in each of `tables`, committed; then every table's checks pass (a page used twice would
// break one of them).
void expect_new_rows_keep_tables_clean(Database* db, const std::map<uint32_t, std::string>& tables,
                                       const std::function<uint32_t(LifeConn*)>& make_fresh,
                                       const std::function<std::string(int)>& note_of);
// The ids of the catalog's user tables with their names.
std::map<uint32_t, std::string> user_tables(Database* db);

// A start entry for file `path` named `name` (it keeps `path`'s text: the string must outlive it).
DatabaseStartEntry entry_for(const std::string& path, const char* name, bool create);

class DatabaseLifeTest : public store_test::StoreDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A new database file at `path` (the header and reserved pages; the catalog is made by
  // the first start with create set).
  void write_file(const std::string& path);
  // Runs `body` in a task registered with a task number, over a running page cache.
  void in_life_task(const std::function<void()>& body);
  // Starts the database of `path` named `name` on the current task: the row and entry.
  uint32_t start(const std::string& path, const char* name, bool create, DatabaseStartEntry* out = nullptr);
  // The listed database named `name` with a reference, made the task's current one; the
  // caller gives it back with leave().
  Database* enter(const char* name);
  void leave(Database* db);
  // Leaves `db` and stops it in order, starts the file at `path` again under `name`, checks
  // every user table (catalog and storage) and stops it again.
  void stop_reopen_and_check(Database* db, const std::string& path, const char* name);
  // One crash round on a new file at `path`, started as "cut" over a cache of 256 pages:
  // `before_kill` runs with unsynced writes tracked, the database is killed and its unsynced
  // writes dropped, the file starts again (recovery) and `after_recovery` runs; then the
  // database stops in order.
  void crash_round(const std::string& path, const std::function<void(Database*)>& before_kill,
                   const std::function<void(Database*)>& after_recovery);
};

}  // namespace life_test
