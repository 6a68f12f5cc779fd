// A database file through its whole life with the product services only: made with its
// stored catalog, a user table defined by rows of SYSTAB_TABLES and SYSTAB_COLUMNS, the
// definition loaded from those rows, rows changed by logged connections, checkpoints that
// save the table's figures into its catalog row, a crash (cached changes lost, unsynced
// writes dropped), then the reopened database's catalog read again and its log replayed
// through db_storage_recover. No service of the storage layers is a test double here: the
// table cursors, dictionary storage, transaction, log and database services are the ones
// db_storage_open installs. The database object itself (its dictionary record and names)
// is the catalog tests' stand-in until the server's database object exists.
#include <cstdio>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "cache/store_db_fixture.h"
#include "catalog/catalog_store.h"
#include "catalog/column_stats_record.h"
#include "catalog/column_def.h"
#include "catalog/database_storage.h"
#include "catalog/table_def.h"
#include "catalog/table_rollback.h"
#include "catalog_open_test_support.h"
#include "catalog_test_support.h"
#include "optimizer/column_stats.h"
#include "runtime/error_state.h"
#include "txn/checkpoint.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"
#include "txn/undo_log.h"
#include "txn/undo_pages.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace database_lifecycle_test {

using Rows = std::map<int32_t, std::string>;  // key -> note

constexpr uint32_t kTable = 70;
constexpr uint32_t kCapabilities = catalog_open_support::kCaps;

// One client connection of the database: its transaction, log view and undo log (its
// temporary-table list stays empty here).
using Conn = catalog_open_support::CatConn;

// A row of a system table written through a table cursor, cell by cell as the fixture row
// builders of the catalog tests lay it out.
void insert_catalog_row(StoredTableRef* table, const FixtureRow& row) {
  TableRowAccess c(table, nullptr, nullptr);
  ASSERT_TRUE(c.usable());
  for (uint32_t i = 0; i < row.cells.size(); ++i) {
    const FixtureCell& cell = row.cells[i];
    if (cell.is_null) continue;
    ExprNode* node = c.new_value(i);
    tcur_clear_node(node);
    if (cell.is_text) {
      node->type.descriptor->set_bytes(node, reinterpret_cast<const uint8_t*>(cell.text.data()),
                                       static_cast<uint32_t>(cell.text.size()));
    } else {
      node->type.descriptor->set_int(node, static_cast<int32_t>(cell.number));
    }
  }
  ASSERT_EQ(c.insert(), uint32_t{STAB_OK});
}

void set_int(TableRowAccess* c, uint32_t column, int32_t v) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_int(node, v);
}

void set_text(TableRowAccess* c, uint32_t column, const std::string& text) {
  ExprNode* node = c->new_value(column);
  tcur_clear_node(node);
  node->type.descriptor->set_bytes(node, reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()));
}

int32_t int_of(ExprNode* node) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  return b.size() == 4 ? static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24) : INT32_MIN;
}

std::string text_of(ExprNode* node) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  if (b.empty()) return "<null>";
  // A counted text: one length byte, or 255 and four length bytes.
  const size_t at = b[0] == 255 ? 5 : 1;
  return at <= b.size() ? std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.end()) : "<cut>";
}

class DatabaseLifecycleTest : public store_test::StoreDbTest {
 protected:
  void SetUp() override {
    store_test::StoreDbTest::SetUp();
    // The optimizer's column statistics, as the server's start-up installs them.
    optcol_install_column_stats();
  }
  void TearDown() override {
    colstats_set_services(nullptr);
    store_test::StoreDbTest::TearDown();
  }

  DatabaseStorageConfig config(CatalogOpen catalog) {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.log_name = "life.log";
    c.catalog = catalog;
    return c;
  }

  // The database record of the open file `s` (db_), its dictionary on the file's catalog.
  void attach_database(DatabaseStorage* s) {
    db_ = test_catalog_db_create(kCapabilities, 41);
    db_storage_attach_dictionary(s, db_dictionary(db_));
  }
  // Closes the file and ends db_. A database close runs inside the database's exclusive
  // section.
  void close_database(DatabaseStorage* s) {
    s->services.enter_exclusive();
    db_storage_close(s, nullptr);
    s->services.leave_exclusive();
    test_catalog_db_destroy(db_);
  }

  // The table's catalog rows, as the new-table statement will write them: a key column and
  // a nullable text column.
  void define_table(DatabaseStorage* s, const DbDictionary& d) {
    FixtureRow tables;
    TablesRowFields t;
    t.table_id = kTable;
    t.name = "orders";
    t.row_count = 0;
    // A new table's first page, as cat_row_alloc_first_page gives it.
    t.first_page = t.last_page = d.storage->allocate_table_page(db_, 0, kTable);
    ASSERT_NE(t.first_page, 0u);
    t.pages = 1;
    t.primary_root = 0;
    t.overflow_first = t.overflow_last = t.overflow_pages = 0;
    fill_tables_row(&tables, d, t);
    insert_catalog_row(cat_store_table(&s->catalog, SYSTAB_TABLES), tables);
    FixtureRow key;
    ColumnsRowFields k;
    k.table_id = kTable;
    k.column_number = 1;
    k.name = "k";
    fill_columns_row(&key, d, k);
    insert_catalog_row(cat_store_table(&s->catalog, SYSTAB_COLUMNS), key);
    FixtureRow note;
    ColumnsRowFields n;
    n.table_id = kTable;
    n.column_number = 2;
    n.name = "note";
    n.type = TYPE_VARCHAR;
    n.nullable = 'Y';
    n.width = 1000;
    fill_columns_row(&note, d, n);
    insert_catalog_row(cat_store_table(&s->catalog, SYSTAB_COLUMNS), note);
  }

  // The table's definition from the catalog, bound to its storage.
  TableDef* load(StoredTableBinding* binding, StoredTableDirectory* dir) {
    uint32_t status = 0;
    TableDef* t = cat_table_load(db_, kTable, &status);
    EXPECT_NE(t, nullptr) << "status " << status << " error " << err_current_number() << " " << err_current_state()->args;
    if (t == nullptr) return nullptr;
    EXPECT_TRUE(cat_bind_stored_table(t, binding));
    dir->add(&binding->ref);
    return t;
  }

  // The figures the catalog row of the table holds: row count, first and last page.
  std::vector<int64_t> catalog_figures() {
    CatalogCursor c(db_, SYSTAB_TABLES);
    EXPECT_TRUE(c);
    tcur_key_value(c.get(), 0, kTable);
    CatalogRow row;
    CatalogRowId id;
    EXPECT_EQ(tcur_fetch_row(c.get(), &row, &id), 1);
    return {row.number(2), row.number(3), row.number(4)};
  }

  Rows rows(StoredTableBinding* b) {
    Rows out;
    TableRowAccess c(&b->ref, nullptr);
    while (c.fetch_next() == 1) out[int_of(c.value(0))] = text_of(c.value(1));
    EXPECT_EQ(b->ref.storage->live_rows, out.size());
    EXPECT_EQ(tchk_check_table(b->ref.storage, &b->layout, nullptr, 0, TCHK_MODE_ROWS_AND_INDEXES, "orders"), TCHK_OK);
    return out;
  }

  Database* db_ = nullptr;
};

// Each row change goes through a logged table cursor of the connection.
bool insert_row(StoredTableBinding* b, Conn* c, int32_t k, const std::string& note) {
  TableRowAccess cur(&b->ref, &c->undo, &c->txn);
  set_int(&cur, 0, k);
  set_text(&cur, 1, note);
  return cur.insert() == STAB_OK;
}

bool delete_row(StoredTableBinding* b, Conn* c, int32_t k) {
  TableRowAccess cur(&b->ref, &c->undo, &c->txn);
  while (cur.fetch_next() == 1) {
    if (int_of(cur.value(0)) == k) return cur.remove() == STAB_OK;
  }
  return false;
}

bool update_row(StoredTableBinding* b, Conn* c, int32_t k, const std::string& note) {
  TableRowAccess cur(&b->ref, &c->undo, &c->txn);
  while (cur.fetch_next() == 1) {
    if (int_of(cur.value(0)) == k) {
      set_text(&cur, 1, note);
      return cur.update() == STAB_OK;
    }
  }
  return false;
}

// One crash: the seed of the disk's choice among the unsynced writes (0: every one lost;
// otherwise each kept, lost or torn by the seed) and the cache's size (a small cache writes
// victims between checkpoints, so unsynced page writes are there to lose).
struct CrashRound {
  uint64_t seed;
  uint32_t cache_pages;
};

class DatabaseLifecycleCrashTest : public DatabaseLifecycleTest, public testing::WithParamInterface<CrashRound> {};

INSTANTIATE_TEST_SUITE_P(Rounds, DatabaseLifecycleCrashTest,
                         testing::Values(CrashRound{0, 512}, CrashRound{0, 32}, CrashRound{17, 48},
                                         CrashRound{29, 64}, CrashRound{4242, 48}));

TEST_P(DatabaseLifecycleCrashTest, CatalogFiguresSurviveCheckpointCrashAndRecovery) {
  const CrashRound round = GetParam();
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(round.cache_pages);
  std::mt19937 rng(20261215);
  Rows committed;
  int64_t rows_at_checkpoint = -1;
  uint32_t last_at_checkpoint = 0;
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::CREATE)), 0);
    attach_database(&s);
    define_table(&s, *db_dictionary(db_));
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->column_count, 2u);
    EXPECT_STREQ(t->name_text(), "orders");
    TableUndoActions actions(&dir);
    auto a = std::make_unique<Conn>(1, &s, &actions);
    auto b = std::make_unique<Conn>(2, &s, &actions);
    s.services.attach_client(TxnClient{nullptr, &a->log, &a->undo, true});
    s.services.attach_client(TxnClient{nullptr, &b->log, &b->undo, true});
    // Wide notes make rows of more than one piece now and then.
    auto note = [&](int32_t k) { return std::string(static_cast<size_t>(rng() % 900), static_cast<char>('a' + k % 26)); };
    for (int32_t k = 0; k < 300; ++k) {
      const std::string n = note(k);
      ASSERT_TRUE(insert_row(&binding, a.get(), k, n));
      committed[k] = n;
    }
    ASSERT_TRUE(txn_commit(&a->txn));
    // The checkpoint saves the figures into the table's catalog row.
    ASSERT_EQ(ckpt_database(&s.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    const std::vector<int64_t> saved = catalog_figures();
    EXPECT_EQ(saved[0], 300);
    EXPECT_EQ(saved[1], static_cast<int64_t>(binding.ref.storage->primary.first));
    EXPECT_EQ(saved[2], static_cast<int64_t>(binding.ref.storage->primary.last));
    EXPECT_EQ(binding.ref.storage->counters_changed, 0u);
    rows_at_checkpoint = saved[0];
    last_at_checkpoint = static_cast<uint32_t>(saved[2]);
    // A checkpoint with nothing changed rewrites no catalog row.
    const uint32_t catalog_changes = s.catalog.tables.storage->change_counter;
    ASSERT_EQ(ckpt_database(&s.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(s.catalog.tables.storage->change_counter, catalog_changes);
    EXPECT_EQ(catalog_figures(), saved);
    // After the checkpoint: committed deletes, updates and inserts, and an open transaction
    // whose changes must not survive.
    for (int32_t k = 0; k < 300; k += 7) {
      ASSERT_TRUE(delete_row(&binding, a.get(), k));
      committed.erase(k);
    }
    for (int32_t k = 3; k < 300; k += 11) {
      if (!committed.count(k)) continue;
      const std::string n = "changed " + std::to_string(k);
      ASSERT_TRUE(update_row(&binding, a.get(), k, n));
      committed[k] = n;
    }
    for (int32_t k = 300; k < 360; ++k) {
      const std::string n = note(k);
      ASSERT_TRUE(insert_row(&binding, a.get(), k, n));
      committed[k] = n;
    }
    ASSERT_TRUE(txn_commit(&a->txn));
    // Connection 2's work stays open; connection 1's next commit makes its records durable
    // with its own (one task drives both: neither touches a row the other holds).
    ASSERT_TRUE(insert_row(&binding, b.get(), 1000, "never committed"));
    ASSERT_TRUE(delete_row(&binding, b.get(), 1));
    ASSERT_TRUE(insert_row(&binding, a.get(), 2000, "last"));
    committed[2000] = "last";
    ASSERT_TRUE(txn_commit(&a->txn));
    EXPECT_EQ(rows(&binding), [&] {
      Rows live = committed;
      live[1000] = "never committed";
      live.erase(1);
      return live;
    }());
    // The crash: nothing cached reaches the files; unsynced writes are dropped.
    if (LogWriter* w = s.log.writer) {
      log_unregister_writer(w);
      delete w;
      s.log.writer = nullptr;
    }
    s.services.detach_client(&a->log, &a->undo);
    s.services.detach_client(&b->log, &b->undo);
    a.reset();
    b.reset();
    t->release();
    db_storage_abandon(&s);
    test_catalog_db_destroy(db_);
  });
  stop_cache();
  cache_test::set_crash_seed(round.seed);
  const uint32_t lost = cache_test::crash_disk();
  cache_test::set_crash_seed(0);
  // A small cache usually wrote victims after the checkpoint, so a crash that loses every
  // unsynced write has writes to take back; whether it did depends on when the write-ahead
  // writer ran, so the count is only reported (the figures' check below is the test).
  if (round.seed == 0 && round.cache_pages < 100 && lost == 0) {
    std::printf("note: this crash round lost no unsynced write\n");
  }
  test_file_track_unsynced(false);
  ASSERT_GT(rows_at_checkpoint, 0);

  start_cache(round.cache_pages);
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::OPEN)), 0);
    attach_database(&s);
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    // The definition's storage starts from the figures the checkpoint saved.
    EXPECT_EQ(static_cast<int64_t>(binding.ref.storage->live_rows), rows_at_checkpoint);
    EXPECT_EQ(binding.ref.storage->primary.last, last_at_checkpoint);
    DatabaseRecovery r;
    r.tables = &dir;
    r.txn = &s.txn;
    r.wide_ids = true;
    const DatabaseRecoveryResult result = db_storage_recover(&s, r);
    ASSERT_EQ(result.status, 0) << "after " << result.records << " records: " << err_current_number() << " "
                                << err_current_state()->args;
    EXPECT_GT(result.records, 0u);
    // Both connections were left open (no disconnect was logged); connection 2's changes
    // are rolled back, connection 1's committed ones stay.
    EXPECT_EQ(result.rolled_back, 2u);
    EXPECT_EQ(result.checkpoint, ERR_SUCCESS);
    EXPECT_EQ(rows(&binding), committed);
    // The recovery's checkpoint saved the recovered figures.
    EXPECT_EQ(catalog_figures()[0], static_cast<int64_t>(committed.size()));
    t->release();
    close_database(&s);
  });
  // A clean close and a third open: the figures and rows as recovered.
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::OPEN)), 0);
    attach_database(&s);
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(binding.ref.storage->live_rows, committed.size());
    EXPECT_EQ(rows(&binding), committed);
    t->release();
    close_database(&s);
  });
  stop_cache();
}

// The request service's gate, held by a request: the checkpoint that ends a recovery
// (forced, not waiting) finds it closed and is not taken.
class GateHeldByARequest final : public DatabaseRequestHooks {
 public:
  int gate_close(Connection*) override { return 0; }
  void gate_reopen(Connection*, int) override {}
  void scheduler_begin() override {}
  void scheduler_end() override {}
  bool scheduler_urgent() override { return false; }
};

// A record the crash cut (its first pages written ahead by the write-behind buffer, its end
// never) is not applied by the recovery, and the recovered log goes on at the end of the
// last complete record: a commit after the recovery, then a second crash and recovery,
// lose nothing. Here the checkpoint that ends the first recovery is not taken (a request
// holds the gate), so the second replay starts where the first did: had the log gone on
// after the cut record's pages, it would read the new records as the cut record's missing
// end and lose them.
TEST_F(DatabaseLifecycleTest, RecoveredLogContinuesAtItsLastCompleteRecord) {
  write_new_file(0);
  start_cache(512);
  Rows committed;
  // Ends the process's hold on the open database as a crash does: nothing cached or
  // staged in the log writer reaches the files.
  auto crash = [&](DatabaseStorage* s, TableDef* t) {
    if (LogWriter* w = s->log.writer) {
      log_unregister_writer(w);
      delete w;
      s->log.writer = nullptr;
    }
    t->release();
    db_storage_abandon(s);
    test_catalog_db_destroy(db_);
  };
  GateHeldByARequest held_gate;
  auto recover = [&](DatabaseStorage* s, StoredTableBinding* binding, StoredTableDirectory* dir,
                     bool gate_held) -> TableDef* {
    EXPECT_EQ(db_storage_open(s, config(CatalogOpen::OPEN)), 0);
    if (gate_held) s->services.set_request_hooks(&held_gate);
    attach_database(s);
    TableDef* t = load(binding, dir);
    if (t == nullptr) return nullptr;
    DatabaseRecovery r;
    r.tables = dir;
    r.txn = &s->txn;
    r.wide_ids = true;
    const DatabaseRecoveryResult result = db_storage_recover(s, r);
    EXPECT_EQ(result.status, 0) << "after " << result.records << " records";
    EXPECT_EQ(result.checkpoint, gate_held ? uint32_t{ERR_CHECKPOINT_BUSY} : uint32_t{ERR_SUCCESS});
    s->services.set_request_hooks(nullptr);
    EXPECT_EQ(rows(binding), committed);
    return t;
  };
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::CREATE)), 0);
    attach_database(&s);
    define_table(&s, *db_dictionary(db_));
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ckpt_database(&s.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    TableUndoActions actions(&dir);
    Conn a(1, &s, &actions);
    for (int32_t k = 0; k < 10; ++k) {
      ASSERT_TRUE(insert_row(&binding, &a, k, "first " + std::to_string(k)));
      committed[k] = "first " + std::to_string(k);
    }
    ASSERT_TRUE(txn_commit(&a.txn));
    // A statement record of 100 KB: more than the write-behind buffer holds, so its first
    // pages are written, and the crash comes before its end is.
    std::vector<uint8_t> text{255, 0, 0, 0, 0};
    log_put32(text.data() + 1, 100000);
    text.resize(text.size() + 100000, 'x');
    LogValue v;
    v.bytes = text.data();
    v.length = static_cast<uint32_t>(text.size());
    log_write_statement(s.log.writer, &a.log, &v, 1, 0, 0);
    crash(&s, t);
  });
  stop_cache();
  start_cache(512);
  store_test::in_task([&] {
    DatabaseStorage s;
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = recover(&s, &binding, &dir, true);
    ASSERT_NE(t, nullptr);
    // The database goes on: a commit made durable in the log, then another crash.
    TableUndoActions actions(&dir);
    Conn b(2, &s, &actions);
    ASSERT_TRUE(insert_row(&binding, &b, 100, "after the recovery"));
    ASSERT_TRUE(txn_commit(&b.txn));
    committed[100] = "after the recovery";
    crash(&s, t);
  });
  stop_cache();
  start_cache(512);
  store_test::in_task([&] {
    DatabaseStorage s;
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = recover(&s, &binding, &dir, false);
    ASSERT_NE(t, nullptr);
    t->release();
    close_database(&s);
  });
  stop_cache();
}

// The catalog row's first page is written once, when the table is made: the chain must
// keep that page even when every row on it goes, or the next open would start the table at
// a freed page and its rows would be gone.
TEST_F(DatabaseLifecycleTest, TableWhoseFirstPageEmptiedKeepsItsRows) {
  write_new_file(0);
  start_cache(512);
  Rows left;
  uint32_t first_before = 0;
  uint32_t first_after = 0;
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::CREATE)), 0);
    attach_database(&s);
    define_table(&s, *db_dictionary(db_));
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    TableUndoActions actions(&dir);
    auto a = std::make_unique<Conn>(1, &s, &actions);
    s.services.attach_client(TxnClient{nullptr, &a->log, &a->undo, true});
    for (int32_t k = 0; k < 40; ++k) {
      ASSERT_TRUE(insert_row(&binding, a.get(), k, std::string(600, static_cast<char>('a' + k % 26))));
      left[k] = std::string(600, static_cast<char>('a' + k % 26));
    }
    ASSERT_TRUE(txn_commit(&a->txn));
    ASSERT_EQ(ckpt_database(&s.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    first_before = binding.ref.storage->primary.first;
    // Every row of the first page goes.
    std::vector<int32_t> on_first;
    {
      TableRowAccess c(&binding.ref, nullptr);
      while (c.fetch_next() == 1) {
        if (c.row_id().page == first_before) on_first.push_back(int_of(c.value(0)));
      }
    }
    ASSERT_FALSE(on_first.empty());
    ASSERT_LT(on_first.size(), left.size());
    for (int32_t k : on_first) {
      ASSERT_TRUE(delete_row(&binding, a.get(), k));
      left.erase(k);
    }
    ASSERT_TRUE(txn_commit(&a->txn));
    ASSERT_EQ(ckpt_database(&s.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    first_after = binding.ref.storage->primary.first;
    EXPECT_EQ(rows(&binding), left);
    s.services.detach_client(&a->log, &a->undo);
    a.reset();
    t->release();
    close_database(&s);
  });
  EXPECT_EQ(first_after, first_before) << "the emptied first page left the chain";
  store_test::in_task([&] {
    DatabaseStorage s;
    ASSERT_EQ(db_storage_open(&s, config(CatalogOpen::OPEN)), 0);
    attach_database(&s);
    StoredTableBinding binding;
    StoredTableDirectory dir;
    TableDef* t = load(&binding, &dir);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(binding.ref.storage->primary.first, first_after);
    EXPECT_EQ(rows(&binding), left);
    t->release();
    close_database(&s);
  });
  stop_cache();
}

TEST_F(DatabaseLifecycleTest, FileWithoutCatalogIsRefusedAndLeavesNothingOpen) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    DatabaseStorage s;
    EXPECT_NE(db_storage_open(&s, config(CatalogOpen::OPEN)), 0);
    EXPECT_FALSE(s.open);
    EXPECT_EQ(dbf_set_of(store_test::DB), nullptr);
  });
  stop_cache();
}

}  // namespace database_lifecycle_test
