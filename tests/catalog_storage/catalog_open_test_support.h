// The catalog of a real database file as the dictionary sees it: a database opened through
// db_storage_open with its stored catalog, its dictionary attached and the catalog started
// (cat_open_catalog), connections whose transactions carry the catalog's changes (the
// catalog transaction source), and a temporary-table list per connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cache/store_db_fixture.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_storage.h"
#include "catalog/new_tables.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_table_open.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "catalog/table_rollback.h"
#include "catalog_test_support.h"
#include "runtime/error_state.h"
#include "txn/checkpoint.h"
#include "txn/log_writer.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"

namespace catalog_open_support {

inline constexpr uint32_t kCaps = DB_CAP_WIDE_IDS | DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_INDEX_DEFAULT |
                                  DB_CAP_SAVED_AUTONUMBER;

// One connection: its transaction, log view, undo log and temporary tables.
struct CatConn {
  CatConn(uint16_t number, DatabaseStorage* s, UndoActions* actions)
      : undo(s->undo_pages, actions, number, true, true) {
    log.number = number;
    log.login_user = LogName{"u", 1, false};
    txn.database = &s->txn;
    txn.log = &log;
    txn.undo = &undo;
    temps.uses_lock = 0;
  }
  LogConnection log;
  UndoLog undo;
  TxnConnection txn;
  TableList temps;
};

// The connection the current task works for (one task drives every connection).
inline CatConn*& current_conn() {
  static CatConn* conn = nullptr;
  return conn;
}
inline CatalogTxn current_catalog_txn() {
  CatConn* c = current_conn();
  return c != nullptr ? CatalogTxn{&c->undo, &c->txn} : CatalogTxn{};
}
inline TableList* current_temp_tables() {
  CatConn* c = current_conn();
  return c != nullptr ? &c->temps : nullptr;
}

// An open database: storage, dictionary, catalog, stored-table directory, undo actions.
struct OpenDb {
  DatabaseStorage storage;
  Database* db = nullptr;
  StoredTableDirectory directory;
  std::unique_ptr<TableUndoActions> actions;
  std::unique_ptr<CatConn> a;
  std::unique_ptr<CatConn> b;

  DbDictionary* dict() const { return db_dictionary(db); }
  void use(CatConn* c) { current_conn() = c; }
  void connect() {
    a = std::make_unique<CatConn>(1, &storage, actions.get());
    b = std::make_unique<CatConn>(2, &storage, actions.get());
    storage.services.attach_client(TxnClient{nullptr, &a->log, &a->undo, true});
    storage.services.attach_client(TxnClient{nullptr, &b->log, &b->undo, true});
    use(a.get());
  }
  void disconnect() {
    current_conn() = nullptr;
    for (CatConn* c : {a.get(), b.get()}) {
      if (c == nullptr) continue;
      cat_connection_end_tables(&c->temps);
      storage.services.detach_client(&c->log, &c->undo);
    }
    a.reset();
    b.reset();
  }
};

class CatalogFileTest : public store_test::StoreDbTest {
 protected:
  void SetUp() override {
    store_test::StoreDbTest::SetUp();
    optcol_install_column_stats();
    cat_set_catalog_txn_source(current_catalog_txn);
    cat_set_connection_table_list(current_temp_tables);
  }
  void TearDown() override {
    cat_set_catalog_txn_source(nullptr);
    cat_set_connection_table_list(nullptr);
    current_conn() = nullptr;
    colstats_set_services(nullptr);
    store_test::StoreDbTest::TearDown();
  }

  DatabaseStorageConfig config(CatalogOpen catalog) {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.log_name = "catalog.log";
    c.catalog = catalog;
    return c;
  }

  // Opens the file, attaches a dictionary and, unless asked not to, starts the catalog.
  std::unique_ptr<OpenDb> open(CatalogOpen mode, bool start_catalog = true) {
    auto o = std::make_unique<OpenDb>();
    EXPECT_EQ(db_storage_open(&o->storage, config(mode)), 0);
    if (!o->storage.open) return nullptr;
    o->db = test_catalog_db_create(kCaps, 41);
    db_storage_attach_dictionary(&o->storage, db_dictionary(o->db));
    cat_store_register_tables(&o->storage.catalog, &o->directory);
    o->actions = std::make_unique<TableUndoActions>(&o->directory);
    o->actions->set_database(o->db, &o->storage.txn);
    if (start_catalog) {
      EXPECT_EQ(cat_open_catalog(o->db), 1);
    }
    o->connect();
    return o;
  }
  // The clean close of a database: a checkpoint inside the exclusive section, then the
  // dictionary freed.
  void close(std::unique_ptr<OpenDb> o) {
    o->disconnect();
    o->storage.services.enter_exclusive();
    db_storage_close(&o->storage, nullptr);
    o->storage.services.leave_exclusive();
    cat_unload_all_tables(o->db);
    test_catalog_db_destroy(o->db);
  }
  // Runs `body` in one task on a new database file with its catalog created (a cache of
  // 512 pages), then closes the database cleanly; a fatal failure in `body` skips the close.
  template <class Body>
  void in_new_catalog(Body&& body) {
    write_new_file(0);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      body(o.get());
      if (HasFatalFailure()) return;
      close(std::move(o));
    });
    stop_cache();
  }
  // A crash: nothing cached reaches the file.
  void crash(std::unique_ptr<OpenDb> o) {
    if (LogWriter* w = o->storage.log.writer) {
      log_unregister_writer(w);
      delete w;
      o->storage.log.writer = nullptr;
    }
    current_conn() = nullptr;
    for (CatConn* c : {o->a.get(), o->b.get()}) o->storage.services.detach_client(&c->log, &c->undo);
    o->a.reset();
    o->b.reset();
    cat_unload_all_tables(o->db);
    db_storage_abandon(&o->storage);
    test_catalog_db_destroy(o->db);
  }
  // After a crash: the disk loses what was never synced and the cache starts again.
  void restart_after_crash() {
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
    start_cache(512);
  }
  // After a crash: restarts the cache, opens the file again, recovers it, starts the
  // catalog, runs `body` with the recovery's result and closes cleanly; a fatal failure in
  // `body` skips the close.
  template <class Body>
  void in_recovered_catalog(Body&& body) {
    restart_after_crash();
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN, false);
      ASSERT_NE(o, nullptr);
      const DatabaseRecoveryResult result = recover(o.get());
      ASSERT_EQ(result.status, 0) << err_current_number() << " " << err_current_state()->args;
      ASSERT_EQ(cat_open_catalog(o->db), 1);
      body(o.get(), result);
      if (HasFatalFailure()) return;
      close(std::move(o));
    });
    stop_cache();
  }
  // Recovers a database opened after a crash (its catalog not started yet).
  static DatabaseRecoveryResult recover(OpenDb* o) {
    DatabaseRecovery r;
    r.tables = &o->directory;
    r.txn = &o->storage.txn;
    r.db = o->db;
    r.wide_ids = true;
    return db_storage_recover(&o->storage, r);
  }
};

// A prepared SYSTAB_TABLES row of a new base table in the main file.
inline CatalogRow new_table_row(const DbDictionary* d, const char* name, uint32_t creator) {
  CatalogRow row;
  row.set_number(1, 0);
  row.set_number(6, creator);
  row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "table_name", d->capabilities)), name);
  row.set_text(static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, "storage_class", d->capabilities)),
               CAT_STORAGE_TEXT_LOCAL);
  return row;
}

// A SYSTAB_COLUMNS row.
inline CatalogRow column_row(const DbDictionary* d, uint32_t table, uint32_t number, const char* name, int type,
                             int64_t width, bool nullable, bool key) {
  auto at = [d](const char* n) { return static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, n, d->capabilities)); };
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(1, number);
  row.set_text(at("primary_key"), key ? "Y" : "N");
  row.set_number(at("domain_id"), type);
  row.set_text(at("nulls"), nullable ? "Y" : "N");
  row.set_number(at("width"), width);
  row.set_number(at("scale"), 0);
  row.set_text(at("column_name"), name);
  return row;
}

// Creates a table with columns (k INT key, note VARCHAR(40) nullable) in the current
// connection's transaction; its id.
inline uint32_t create_table(Database* db, const char* name, uint32_t creator) {
  DbDictionary* d = db_dictionary(db);
  CatalogRow row = new_table_row(d, name, creator);
  uint32_t id = 0;
  EXPECT_EQ(cat_create_table_row(db, &row, false, &id), uint32_t{ERR_SUCCESS})
      << "error " << err_current_number() << " " << err_current_state()->args;
  if (id == 0) return 0;
  CatalogRowId at;
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "note", TYPE_VARCHAR, 40, true, false),
                                  true),
            1);
  // The definition loaded at creation has no columns yet: read again when next asked.
  cat_unload_table_by_id(db, id);
  return id;
}

}  // namespace catalog_open_support
