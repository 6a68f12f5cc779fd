// Rollback and log replay over stored tables with two indexes (a unique one on the key and a
// duplicate one on the second column): the table cursors' changes recorded in a real undo log
// whose pages are small enough that it spans many, rolled back to savepoints and entirely
// against a model, with every row back at its own row id, the indexes exact and the table
// check clean; and a logged multi-connection workload replayed into stored tables, open
// transactions rolled back, giving exactly the committed rows.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "cache/page_log_flush.h"
#include "common/scale_test_support.h"
#include "stored_table_test_support.h"
#include "txn/row_change_log.h"

namespace table_rollback_test {

using namespace stored_table_fixture;

class TableRollbackTest : public StoredIntTableTest {};

// The path of one test's log file in the temporary folder, removed so the test starts afresh.
std::string fresh_log_path(const std::string& stem) {
  const std::string path =
      (std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ".log")).string();
  std::remove(path.c_str());
  return path;
}

// The transaction and log services a replay test runs with, installed while this lives.
struct ReplayServices {
  ReplayServices() {
    txn_set_services(&txn);
    log_set_services(&log);
    txn_install_row_change_log();
  }
  ~ReplayServices() {
    stab_set_log_services(nullptr);
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }
  txntest::CountingTxnServices txn;
  txntest::QuietLogServices log;
};

// Random inserts, updates (of the key too) and deletes through the cursors, savepoints and
// rollbacks to them, full rollbacks and commits; after each rollback the table equals the
// model, a deleted row is back at its own row id, and the table check is clean.
TEST_F(TableRollbackTest, RollbackToSavepointsAndEntirelyRestoresRowsAndIndexes) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    txntest::MemUndoPages pages(128);  // small pages: the undo log spans many
    TableUndoActions actions(&tables_);
    UndoLog undo(&pages, &actions, 1, false, true);
    std::mt19937 rng(20261214);
    Rows committed;
    std::map<int32_t, BtreeRowId> committed_ids;
    Rows live;
    struct Mark {
      UndoPosition position;
      Rows rows;
    };
    std::vector<Mark> marks;
    uint32_t most_pages = 0;
    uint64_t rollbacks = 0;
    const int rounds = static_cast<int>(rowan_test::scaled(60, 12));
    for (int round = 0; round < rounds; ++round) {
      const int ops = 50 + static_cast<int>(rng() % 600);
      for (int i = 0; i < ops; ++i) {
        const int32_t k = static_cast<int32_t>(rng() % 400);
        TableRowAccess c(&ref_, &undo);
        const uint32_t what = rng() % 100;
        const bool there = live.count(k) != 0;
        if (what < 40) {
          if (there) continue;
          const Row r{k, static_cast<int32_t>(rng() % 20), static_cast<int32_t>(rng() % 1000)};
          for (uint32_t col = 0; col < 3; ++col) set_int(&c, col, r[col]);
          ASSERT_EQ(c.insert(), STAB_OK);
          live[k] = r;
        } else if (what < 70) {
          if (!there) continue;
          ASSERT_EQ(find(&c, k), 1u);
          Row r = live[k];
          const uint32_t col = rng() % 3;
          int32_t v = static_cast<int32_t>(rng() % (col == 0 ? 400 : 20));
          if (col == 0 && live.count(v)) continue;
          set_int(&c, col, v);
          if (col != 2 && rng() % 2) {
            r[2] = static_cast<int32_t>(rng() % 1000);
            set_int(&c, 2, r[2]);
          }
          ASSERT_EQ(c.update(), STAB_OK);
          r[col] = v;
          live.erase(k);
          live[r[0]] = r;
        } else if (what < 90) {
          if (!there) continue;
          ASSERT_EQ(find(&c, k), 1u);
          ASSERT_EQ(c.remove(), STAB_OK);
          EXPECT_EQ(find(&c, k), 0u);
          live.erase(k);
        } else if (what < 95) {
          marks.push_back({undo.new_savepoint(), live});
        } else if (!marks.empty()) {
          const size_t at = rng() % marks.size();
          undo.roll_back_to(marks[at].position);
          live = marks[at].rows;
          marks.resize(at + 1);
          ++rollbacks;
          ASSERT_EQ(rows(), live);
        }
        most_pages = std::max(most_pages, undo.pages_in_use());
      }
      if (round % 3 == 0) {
        undo.roll_back_all();
        live = committed;
        std::map<int32_t, BtreeRowId> ids;
        ASSERT_EQ(rows(&ids), committed);
        // Every committed row, also the ones deleted and brought back, is at its own row id.
        EXPECT_EQ(ids, committed_ids);
      } else {
        undo.commit();
        committed = live;
        committed_ids.clear();
        ASSERT_EQ(rows(&committed_ids), committed);
      }
      marks.clear();
      EXPECT_TRUE(undo.empty());
      EXPECT_EQ(pages.live(), 0u);
    }
    // The deleted rows left their slots at commit: live rows are all the table stores.
    EXPECT_EQ(ts_->live_rows, committed.size());
    EXPECT_EQ(ts_->stored_records, committed.size());
    EXPECT_GT(most_pages, static_cast<uint32_t>(rowan_test::scaled(8, 3)));  // many pages (fewer at a small test scale)
    EXPECT_GT(rollbacks, 0u);
    close_int_table();
  });
}

// A rollback whose put-back of an index entry meets damage (here the duplicate index's
// page, refused by every fix; a row an index comparison cannot read answers the same way)
// goes on with the other indexes and records instead of stopping the server: the deleted
// row comes back through the key index, the inserted row leaves the key index and stays
// delete-marked (the damaged index may still name it), the task is told (292), the
// database is marked damaged at that page and the table check reports the table.
TEST_F(TableRollbackTest, RollbackBesideADamagedIndexGoesOnAndLeavesTheDamageToTheCheck) {
  start_cache(1024);
  in_task([&] {
    open_int_table();
    for (int32_t k = 1; k <= 6; ++k) {
      TableRowAccess c(&ref_, nullptr);
      for (uint32_t col = 0; col < 3; ++col) set_int(&c, col, k * (col + 1));
      ASSERT_EQ(c.insert(), STAB_OK);
    }
    txntest::MemUndoPages pages(1024);
    TableUndoActions actions(&tables_);
    UndoLog undo(&pages, &actions, 1, false, true);
    {
      TableRowAccess c(&ref_, &undo);
      ASSERT_EQ(find(&c, 2), 1u);
      ASSERT_EQ(c.remove(), STAB_OK);
    }
    {
      TableRowAccess c(&ref_, &undo);
      for (uint32_t col = 0; col < 3; ++col) set_int(&c, col, 10 * (col + 1));
      ASSERT_EQ(c.insert(), STAB_OK);
    }
    // The duplicate index's only page claims more entries than it can hold.
    CacheFrame* f = cache_->fix_for_update(store_test::DB, by_a_.root);
    f->data[6] = 0xff;
    f->data[7] = 0xff;
    cache_->unfix(f);
    err_clear();
    undo.roll_back_all();
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    EXPECT_EQ(dbf_damaged_page(store_test::DB), by_a_.root);
    EXPECT_TRUE(undo.empty());
    EXPECT_EQ(pages.live(), 0u);
    err_clear();
    {
      TableRowAccess c(&ref_, nullptr);
      EXPECT_EQ(find(&c, 2), 1u) << "the deleted row did not come back";
      EXPECT_EQ(find(&c, 10), 0u) << "the inserted row is still found";
    }
    err_clear();
    {
      // Scans skip the delete-marked row: the committed rows exactly.
      std::vector<int32_t> keys;
      TableRowAccess c(&ref_, nullptr);
      while (c.fetch_next() == 1) keys.push_back(int_of(c.value(0)));
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    }
    err_clear();
    TableCheckIndex list[] = {{&by_key_, "by_key", IDX_UNIQUE_CONSTRAINT}, {&by_a_, "by_a", 0}};
    EXPECT_NE(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
    err_clear();
    close_int_table();
  });
}

// A logged workload of several connections (savepoints, rollbacks, transactions left open)
// replayed into the stored table: the committed rows exactly, open transactions rolled back,
// the indexes exact.
TEST_F(TableRollbackTest, ReplayIntoStoredTablesGivesTheCommittedRows) {
  const std::string path = fresh_log_path("rowan_table_replay");
  start_cache(1024);
  in_task([&] {
    ReplayServices services;
    for (uint32_t seed : {1u, 2u, 3u}) {
      const std::string trace = "seed " + std::to_string(seed);
      open_int_table();
      std::remove(path.c_str());
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      txntest::KeyedRows expected;
      {
        LogWriter w(1, 12);
        ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
        db.log = &w;
        txntest::Workload load(&db, 4, seed);
        const int steps = static_cast<int>(rowan_test::scaled(6000, 1500));
        for (int i = 0; i < steps; ++i) load.step(&w);
        expected = load.committed;
        load.abandon();
        w.log_close();
        db.log = nullptr;
      }
      const LogReplayResult result = replay_log(path);
      EXPECT_EQ(result.status, 0);
      EXPECT_GT(result.records, 0u);
      Rows got = rows();
      Rows want(expected.begin(), expected.end());
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_EQ(got, want) << trace;
      EXPECT_EQ(ts_->stored_records, expected.size());
      close_int_table();
    }
  });
  std::remove(path.c_str());
}

}  // namespace table_rollback_test

namespace table_rollback_test {

// NULL values of a nullable column: changes to and from NULL and deletes of rows holding one
// roll back exactly, and replay reads them from the null bitmaps and column entries the log
// writers produce.
TEST_F(TableRollbackTest, NullValuesRollBackAndReplay) {
  const std::string path = fresh_log_path("rowan_table_replay_null");
  start_cache(1024);
  in_task([&] {
    ReplayServices services;
    open_int_table(true);
    txntest::MemUndoPages pages(1024);
    TableUndoActions actions(&tables_);
    UndoLog undo(&pages, &actions, 1, false, true);
    {
      TableRowAccess c(&ref_, &undo);
      for (int32_t k = 0; k < 6; ++k) {
        set_int(&c, 0, k);
        set_int(&c, 1, k % 2);
        if (k % 2) c.set_null(2);
        else set_int(&c, 2, 100 + k);
        ASSERT_EQ(c.insert(), STAB_OK);
      }
    }
    undo.commit();
    const Rows before = rows();
    ASSERT_EQ(before.at(1)[2], kNull);
    ASSERT_EQ(before.at(2)[2], 102);
    {
      TableRowAccess c(&ref_, &undo);
      ASSERT_EQ(find(&c, 1), 1u);  // NULL -> 5
      set_int(&c, 2, 5);
      ASSERT_EQ(c.update(), STAB_OK);
      ASSERT_EQ(find(&c, 2), 1u);  // 102 -> NULL
      c.set_null(2);
      ASSERT_EQ(c.update(), STAB_OK);
      ASSERT_EQ(find(&c, 3), 1u);  // a row holding NULL deleted
      ASSERT_EQ(c.remove(), STAB_OK);
    }
    Rows changed = rows();
    EXPECT_EQ(changed.at(1)[2], 5);
    EXPECT_EQ(changed.at(2)[2], kNull);
    EXPECT_EQ(changed.count(3), 0u);
    undo.roll_back_all();
    EXPECT_EQ(rows(), before);
    close_int_table();

    // The same changes made through cursors that log them (a first connection commits
    // twice, a second leaves its transaction open); replayed into a new table.
    txntest::ModelLogTable shape;
    shape.columns[2].attributes = LOG_COLUMN_NULLABLE;
    Rows expected = before;
    expected[1] = {1, 1, 5};
    expected[2] = {2, 0, kNull};
    expected.erase(3);
    {
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      db.log = &w;
      // The changed pages wait for the log before they are written.
      page_log_flush_install(log_page_flush_service());
      log_register_writer(&w);
      open_int_table(true);
      ref_.log_table = &shape.table;
      TableUndoActions conn_actions(&tables_);
      txntest::MemUndoPages conn_pages(1024);
      txntest::ModelConn a(1, &db, &conn_pages, &conn_actions);
      txntest::ModelConn b(2, &db, &conn_pages, &conn_actions);
      {
        TableRowAccess c(&ref_, &a.undo, &a.txn);
        for (const auto& [k, r] : before) {
          for (uint32_t col = 0; col < 3; ++col) {
            if (r[col] == kNull) c.set_null(col);
            else set_int(&c, col, r[col]);
          }
          ASSERT_EQ(c.insert(), STAB_OK);
        }
      }
      ASSERT_TRUE(txn_commit(&a.txn));
      {
        TableRowAccess c(&ref_, &a.undo, &a.txn);
        ASSERT_EQ(find(&c, 1), 1u);
        set_int(&c, 2, 5);
        ASSERT_EQ(c.update(), STAB_OK);
        ASSERT_EQ(find(&c, 2), 1u);
        c.set_null(2);
        ASSERT_EQ(c.update(), STAB_OK);
        ASSERT_EQ(find(&c, 3), 1u);
        ASSERT_EQ(c.remove(), STAB_OK);
      }
      ASSERT_TRUE(txn_commit(&a.txn));
      {
        // Left open: undone by the recovery.
        TableRowAccess c(&ref_, &b.undo, &b.txn);
        ASSERT_EQ(find(&c, 1), 1u);
        c.set_null(2);
        ASSERT_EQ(c.update(), STAB_OK);
        ASSERT_EQ(find(&c, 4), 1u);
        ASSERT_EQ(c.remove(), STAB_OK);
        set_int(&c, 0, 9);
        set_int(&c, 1, 9);
        c.set_null(2);
        ASSERT_EQ(c.insert(), STAB_OK);
      }
      w.log_close();
      db.log = nullptr;
      // The open transaction's undo goes with its connection, before the table.
      ASSERT_TRUE(txn_rollback(&b.txn));
      close_int_table();
      log_unregister_writer(&w);
      page_log_flush_install(nullptr);
    }

    open_int_table(true);
    const LogReplayResult result = replay_log(path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(rows(), expected);
    close_int_table();
  });
  std::remove(path.c_str());
}

}  // namespace table_rollback_test

namespace table_rollback_test {

// A log that inserts one key twice cannot be replayed into a table whose index refuses the
// second row: replay stops there as a bad log (the refusal's error in its result) instead
// of going on past the change, and the server goes on.
TEST_F(TableRollbackTest, ReplayStopsAtARowTheTableRefuses) {
  const std::string path = fresh_log_path("rowan_table_replay_dup");
  start_cache(1024);
  in_task([&] {
    ReplayServices services;
    {
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
      db.log = &w;
      txntest::ModelLogTable shape;
      txntest::ModelStore store;
      txntest::ModelUndoActions model_actions(&store);
      txntest::MemUndoPages model_pages(1024);
      txntest::ModelConn a(1, &db, &model_pages, &model_actions);
      for (int i = 0; i < 2; ++i) {
        uint8_t bytes[3][4];
        LogValue v[3];
        for (int c = 0; c < 3; ++c) {
          txntest::put_int(bytes[c], c == 0 ? 1 : i);
          v[c].bytes = bytes[c];
          v[c].length = 4;
        }
        LogRowChange ch;
        ch.table = &shape.table;
        ch.new_values = v;
        log_write_insert(&w, &a.log, &ch);
      }
      ASSERT_TRUE(txn_commit(&a.txn));
      w.log_close();
    }
    open_int_table();
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    txntest::MemUndoPages pages(1024);
    {
      TableReplayServices replay(&db, &pages, &tables_, false);
      replay_set_services(&replay);
      LogReader reader;
      ASSERT_EQ(reader.open(path.c_str()), 0);
      const LogReplayResult result = log_replay(&reader, 0, LogReplayMode::REPLAY);
      EXPECT_EQ(result.status, LOG_REPLAY_BAD_LOG);
      EXPECT_NE(result.error, 0u) << "the refusal's error is kept in the result";
      EXPECT_EQ(result.error_kind, LOGREC_INSERT);
      EXPECT_FALSE(err_pending()) << "the task's error is handed over in the result";
      replay.end_all_connections();
      replay_set_services(nullptr);
    }
    // The first row's insert was rolled back with the connection.
    EXPECT_TRUE(rows().empty());
    close_int_table();
  });
  std::remove(path.c_str());
}

}  // namespace table_rollback_test

namespace table_rollback_test {

// Row images are read by the table's layout: a log whose TABLE_DEF gives the table another
// image (here a column that owns a null bit where the table's does not, and the reverse) is
// a bad log for it (-29986), and nothing of it is applied.
TEST_F(TableRollbackTest, ReplayRefusesALogWhoseDefinitionDisagreesWithTheTable) {
  const std::string path = fresh_log_path("rowan_table_replay_shape");
  start_cache(1024);
  in_task([&] {
    ReplayServices services;
    for (const bool logged_nullable : {true, false}) {
      std::remove(path.c_str());
      {
        TxnDatabase db;
        db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
        LogWriter w(1, 12);
        ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
        db.log = &w;
        txntest::ModelLogTable shape;
        if (logged_nullable) shape.columns[2].attributes = LOG_COLUMN_NULLABLE;
        txntest::ModelStore store;
        txntest::ModelUndoActions model_actions(&store);
        txntest::MemUndoPages model_pages(1024);
        txntest::ModelConn a(1, &db, &model_pages, &model_actions);
        txntest::ModelOps ops{&store, &shape};
        ASSERT_TRUE(ops.insert(&a, &w, 1, 2, 3));
        ASSERT_TRUE(txn_commit(&a.txn));
        w.log_close();
      }
      // The table's last column is nullable exactly when the log says it is not.
      open_int_table(!logged_nullable);
      const LogReplayResult result = replay_log(path);
      EXPECT_EQ(result.status, LOG_REPLAY_BAD_LOG) << logged_nullable;
      EXPECT_TRUE(rows().empty());
      close_int_table();
    }
  });
  std::remove(path.c_str());
}

}  // namespace table_rollback_test

namespace table_rollback_test {

// Record bytes that no writer produces, replayed into the stored table through the
// catalog's replay services: the replay answers (a clean end or a bad log) without using a
// connection it ended and without stopping the server, and the task has no error left.
TEST_F(TableRollbackTest, DamagedRecordsEndReplayWithAnAnswer) {
  const std::string path = fresh_log_path("rowan_table_replay_damaged");
  const uint8_t kind_no_table = LOG_TYPE_NO_TABLE;
  const uint8_t no_conn = LOG_TYPE_NO_CONNECTION;
  const uint8_t t = static_cast<uint8_t>(txntest::kTable);
  auto disconnect = [&](bool with_connection) {
    std::vector<uint8_t> b{static_cast<uint8_t>(LOGREC_DISCONNECT | kind_no_table | (with_connection ? 0 : no_conn))};
    if (with_connection) b.insert(b.end(), {1, 0});
    b.insert(b.end(), {0, 0, 0, 0});  // time stamp
    return b;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> end_all{static_cast<uint8_t>(LOGREC_SHUTDOWN | kind_no_table | no_conn), 0, 0, 0, 0};
  // An insert of a row of table 99, which the database does not hold.
  const std::vector<uint8_t> insert_unknown{LOGREC_INSERT, 99, 0, 1, 0, 0, 0, 0, 1};
  // A definition of table 99: owner and name empty, no columns, no key, no column sets.
  const std::vector<uint8_t> define_unknown{LOGREC_TABLE_DEF, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The same insert of key 5 twice: the unique index refuses the second.
  const std::vector<uint8_t> insert5{LOGREC_INSERT, t, 0, 1, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  const std::vector<uint8_t> insert5_again{LOGREC_INSERT | kind_no_table | no_conn, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t status;
    uint32_t rows;
  };
  const Case cases[] = {
      // The second DISCONNECT names no connection: the one the first ended is gone.
      {"disconnect, then disconnect of the current connection", join({disconnect(true), disconnect(false)}), 0, 0},
      {"shutdown, then disconnect of the current connection", join({disconnect(true), end_all, disconnect(false)}), 0,
       0},
      {"insert, disconnect, insert on the current connection",
       join({insert5, disconnect(true), insert5_again}), 0, 0},
      {"a row of a table the database lacks", insert_unknown, LOG_REPLAY_BAD_LOG, 0},
      {"a definition of a table the database lacks", define_unknown, LOG_REPLAY_BAD_LOG, 0},
      {"a row the unique index refuses", join({insert5, insert5_again}), LOG_REPLAY_BAD_LOG, 0},
  };
  start_cache(1024);
  in_task([&] {
    ReplayServices services;
    for (const Case& c : cases) {
      std::remove(path.c_str());
      {
        LogWriter w(1, 12);
        ASSERT_EQ(w.log_open(path.c_str(), nullptr, true, 41, 0), 0);
        w.writer_enter();
        w.log_append(c.bytes.data(), c.bytes.size());
        w.writer_leave();
        w.log_flush_now();
        w.log_shutdown();
      }
      open_int_table();
      const LogReplayResult result = replay_log(path);
      EXPECT_EQ(result.status, c.status) << c.name;
      EXPECT_FALSE(err_pending()) << c.name;
      // Nothing committed: whatever was applied is rolled back with its connection.
      EXPECT_EQ(rows().size(), c.rows) << c.name;
      close_int_table();
    }
  });
  std::remove(path.c_str());
}

}  // namespace table_rollback_test
