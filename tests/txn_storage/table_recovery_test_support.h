// Shared pieces of the stored-table recovery test and of the crash driver's power-loss
// rounds: a database file with its log and a stored table (a unique and a duplicate index)
// changed by several connections through table cursors, with real undo logs, logged changes
// and checkpoints between transactions; a crash at a random step (cached changes lost,
// unsynced writes dropped); the reopened database's checkpoint restore and the replay of its
// log from the checkpoint's position, checked against the acknowledged commits with the
// table check over rows and indexes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/long_value.h"
#include "access/row_lock_test_support.h"
#include "access/table_check.h"
#include "cache/database_notices.h"
#include "catalog/table_rollback.h"
#include "ckpt_test_support.h"
#include "common/scale_test_support.h"
#include "platform/file_faults.h"
#include "runtime/error_state.h"
#include "txn/row_change_log.h"
#include "txn/txn_test_support.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace table_recovery_support {

using Rows = std::map<int32_t, std::vector<int32_t>>;


class Notices final : public DbNoticeService {
 public:
  bool record_notice(uint8_t, uint32_t, const char*, const char*) override { return true; }
};

// What the catalog keeps of the table at a checkpoint: its chains' figures, its row count and
// its indexes' roots.
struct SavedTable {
  PageChain primary;
  PageChain overflow;
  uint64_t rows = 0;
  uint32_t roots[2] = {};
};

// The table's row storage in the open database `files` (its row store `rowdb` made anew): new,
// with empty chains, or with the chains and row count `saved` at a checkpoint and the
// free-space hints rebuilt from their pages.
inline TableStorage* open_row_storage(RowStoreDb* rowdb, DbFileSet* files, const RowLayout* layout,
                                      const SavedTable* saved) {
  *rowdb = RowStoreDb{};
  rowdb->cache_number = store_test::DB;
  rowdb->files = files;
  rowdb->wide_table_ids = true;
  rowpg_storage_sizes(rowdb, store_test::PAGE);
  rowdb->long_values = lv_registry_create();
  TableStorage* ts = TableStorage::create(nullptr, rowdb, -1);
  if (saved == nullptr) {
    ts->primary.page_count = 0;
    ts->overflow.page_count = 0;
  } else {
    ts->primary = saved->primary;
    ts->overflow = saved->overflow;
    ts->live_rows = saved->rows;
    ts->stored_records = saved->rows;
    rowpg_hints_rebuild(ts, layout, &ts->primary);
    rowpg_hints_rebuild(ts, layout, &ts->overflow);
  }
  return ts;
}

// One connection of the live run: its transaction, log view and undo log; changes made
// through table cursors, which log them to the connection's transaction.
struct LiveConn : txntest::ModelConn {
  using txntest::ModelConn::ModelConn;
  std::set<int32_t> touched;
};

class TableRecoveryTest : public ckpt_test::CkptDbTest {
 protected:
  void SetUp() override {
    ckpt_test::CkptDbTest::SetUp();
    type_register_builtins();
    rowpg_install_row_services();
    stab_set_lock_services(&locks_);
    dbf_notice_install(&notices_);
    txn_set_services(&txn_services_);
    log_set_services(&log_services_);
    txn_install_row_change_log();
  }
  void TearDown() override {
    stab_set_log_services(nullptr);
    txn_set_services(nullptr);
    log_set_services(nullptr);
    dbf_notice_install(nullptr);
    stab_set_lock_services(nullptr);
    ckpt_test::CkptDbTest::TearDown();
  }

  // Sets column `column` of the cursor's new row to the integer v.
  static void set(TableRowAccess* cur, uint32_t column, int32_t v) {
    ExprNode* node = cur->new_value(column);
    tcur_clear_node(node);
    node->type.descriptor->set_int(node, v);
  }
  // Positions the cursor on the row with key k: 1 when there is one, else 0.
  static uint32_t find(TableRowAccess* cur, int32_t k) {
    ExprNode* key = tcur_new_node(RowColumn{type_descriptor_for(TYPE_INT), 0, 0, false});
    key->type.descriptor->set_int(key, k);
    cur->key_equal(0, key);
    tcur_free_node(key);
    return cur->fetch_next();
  }
  // A new row of the random workloads: key k, column 1 of few distinct values, column 2 of
  // many.
  static std::vector<int32_t> random_row(int32_t k, std::mt19937& rng) {
    return {k, static_cast<int32_t>(rng() % 10), static_cast<int32_t>(rng() % 1000)};
  }
  // A random change of a row's non-key column, in the same ranges: (column, new value).
  static std::pair<int, int32_t> random_change(std::mt19937& rng) {
    const int col = 1 + static_cast<int>(rng() % 2);
    return {col, static_cast<int32_t>(rng() % (col == 1 ? 10 : 1000))};
  }

  // The table in the open database: new (empty chains, new index roots) or as saved.
  void attach_table(const SavedTable* saved) {
    cols_.assign(txntest::kColumns, RowColumn{});
    for (auto& c : cols_) c.type = type_descriptor_for(TYPE_INT);
    layout_ = RowLayout{};
    layout_.table_id = txntest::kTable;
    layout_.column_count = txntest::kColumns;
    layout_.columns = cols_.data();
    layout_.user_table = true;
    rowlayout_finish(&layout_);
    ts_ = open_row_storage(&rowdb_, set_.get(), &layout_, saved);
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    for (uint32_t i = 0; i < 2; ++i) {
      indexes_[i] = std::make_unique<BtreeIndex>();
      BtreeIndex* index = indexes_[i].get();
      index->database = store_test::DB;
      index->page_size = store_test::PAGE;
      index->table_id = txntest::kTable;
      index->index_id = static_cast<uint16_t>(i + 1);
      index->wide = !btree_layout_fits(false, store_test::PAGE);
      index->key_columns = index->prefix_columns = 1;
      index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, true, 4, static_cast<uint16_t>(i)};
      index->whole_key = true;
      index->key_width = btree_max_key_size(index);
      index->unique = i == 0;
      index->index_flags = i == 0 ? IDX_UNIQUE : IDX_DUPLICATES;
      index->root = saved != nullptr ? saved->roots[i]
                                     : btree_create_root(store_test::DB, store_test::PAGE, index->wide, 0, txntest::kTable);
      ASSERT_NE(index->root, 0u);
      index->rows = source_.get();
      index->handles = btree_cache_handle_notifier();
      index_list_[i] = index;
    }
    ref_ = StoredTableRef{};
    ref_.id = txntest::kTable;
    ref_.storage = ts_;
    ref_.layout = &layout_;
    ref_.object_number = 7;
    ref_.indexes = index_list_;
    ref_.index_count = 2;
    ref_.key_columns = key_;
    ref_.key_count = 1;
    ref_.log_table = &shape_.table;
    tables_ = StoredTableDirectory{};
    tables_.add(&ref_);
  }
  SavedTable save() const {
    SavedTable s;
    s.primary.first = ts_->primary.first;
    s.primary.last = ts_->primary.last;
    s.primary.page_count = ts_->primary.page_count;
    s.primary.reserve = ts_->primary.reserve;
    s.overflow.first = ts_->overflow.first;
    s.overflow.last = ts_->overflow.last;
    s.overflow.page_count = ts_->overflow.page_count;
    s.rows = ts_->live_rows;
    s.roots[0] = indexes_[0]->root;
    s.roots[1] = indexes_[1]->root;
    return s;
  }
  // The table's objects go without touching its pages (the cache is dropped after).
  void detach_table() {
    LongValueRegistry* r = rowdb_.long_values;
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    lv_registry_free(r);
  }

  Rows rows() {
    Rows out;
    TableRowAccess c(&ref_, nullptr);
    while (c.fetch_next() == 1) {
      std::vector<int32_t> r;
      for (uint32_t i = 0; i < txntest::kColumns; ++i) {
        std::vector<uint8_t> b;
        tcur_stream_bytes(c.value(i), &b);
        r.push_back(b.size() == 4 ? txntest::get_int(b.data()) : INT32_MIN);
      }
      out[r[0]] = r;
    }
    EXPECT_EQ(ts_->live_rows, out.size());
    TableCheckIndex list[] = {{indexes_[0].get(), "by_key", IDX_UNIQUE_CONSTRAINT}, {indexes_[1].get(), "by_a", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
    err_clear();
    return out;
  }

  // What a live run tells its caller: the rows a commit will leave (before it), that it was
  // acknowledged (after it); and the checkpoint between transactions (the default: a plain
  // checkpoint keeping the log).
  struct LiveHooks {
    std::function<void(const Rows&)> before_commit;
    std::function<void()> after_commit;
    std::function<void()> checkpoint;
  };

  // The live run over the open database and table (inside a task): three connections change
  // the table through logged table cursors for `steps` steps, commit, roll back and
  // checkpoint between transactions. `acked` follows the acknowledged commits and `saved`
  // the table as of the last checkpoint. The connections go at the end with their
  // transactions as they are (open ones stay open for the crash).
  void live_run(std::mt19937& rng, int steps, const LiveHooks& hooks, Rows* acked_out, SavedTable* saved,
                int* checkpoints, int* open_at_crash) {
    Rows& acked = *acked_out;
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = db_.writer;
    txntest::MemUndoPages pages(512);
    TableUndoActions actions(&tables_);
    std::vector<std::unique_ptr<LiveConn>> conns;
    Rows live;
    for (uint16_t n = 1; n <= 3; ++n) conns.push_back(std::make_unique<LiveConn>(n, &db, &pages, &actions));
    // The checkpoint and a log renewal see the connections.
    services_.clients.clear();
    for (auto& c : conns) services_.clients.push_back(TxnClient{nullptr, &c->log, &c->undo, true});
    // A commit, told to the caller when it changed rows.
    auto commit = [&](LiveConn* c) {
      Rows after = acked;
      for (int32_t t : c->touched) {
        if (live.count(t)) after[t] = live[t];
        else after.erase(t);
      }
      const bool told = !c->touched.empty();
      if (told && hooks.before_commit) hooks.before_commit(after);
      ASSERT_TRUE(txn_commit(&c->txn));
      acked = after;
      c->touched.clear();
      if (told && hooks.after_commit) hooks.after_commit();
    };    for (int step = 0; step < steps; ++step) {
      const size_t ci = rng() % conns.size();
      LiveConn* c = conns[ci].get();
      // Each connection changes only its own keys, as row locks would keep them apart.
      const int32_t k = static_cast<int32_t>((rng() % 60) * conns.size() + ci);
      const uint32_t what = rng() % 100;
      // The cursor logs its changes to the connection's transaction (the product path).
      TableRowAccess cur(&ref_, &c->undo, &c->txn);
      if (what < 35) {
        if (live.count(k)) continue;
        const std::vector<int32_t> r = random_row(k, rng);
        for (uint32_t i = 0; i < 3; ++i) set(&cur, i, r[i]);
        ASSERT_EQ(cur.insert(), STAB_OK);
        live[k] = r;
        c->touched.insert(k);
      } else if (what < 60) {
        if (!live.count(k)) continue;
        ASSERT_EQ(find(&cur, k), 1u);
        const auto [col, v] = random_change(rng);
        std::vector<int32_t> r = live[k];
        if (r[col] == v) continue;
        set(&cur, col, v);
        ASSERT_EQ(cur.update(), STAB_OK);
        r[col] = v;
        live[k] = r;
        c->touched.insert(k);
      } else if (what < 75) {
        if (!live.count(k)) continue;
        ASSERT_EQ(find(&cur, k), 1u);
        ASSERT_EQ(cur.remove(), STAB_OK);
        live.erase(k);
        c->touched.insert(k);
      } else if (what < 92) {
        commit(c);
        if (HasFatalFailure()) return;
      } else if (what < 97) {
        ASSERT_TRUE(txn_rollback(&c->txn));
        for (int32_t t : c->touched) {
          if (acked.count(t)) live[t] = acked[t];
          else live.erase(t);
        }
        c->touched.clear();
      } else {
        // A checkpoint between transactions: every connection ends its own first.
        for (auto& other : conns) {
          commit(other.get());
          if (HasFatalFailure()) return;
        }
        if (hooks.checkpoint) hooks.checkpoint();
        else checkpoint_now();
        // A renewed log has a writer of its own.
        db.log = db_.writer;
        *saved = save();
        ++*checkpoints;
      }
    }
    ASSERT_EQ(rows(), live);
    // The crash: open transactions stay as they are.
    for (auto& c : conns) *open_at_crash += c->touched.empty() ? 0 : 1;
    services_.clients.clear();
    conns.clear();  // (their undo pages are in memory and go with them)
  }

  // One round: the live run from a new database, a crash at a random step, the recovery and
  // its check (failures through the test's assertions).
  void crash_round(uint32_t seed, int* checkpoints, int* open_at_crash) {
    std::mt19937 rng(seed);
    cache_test::set_crash_seed(rng());
    Rows acked;
    SavedTable saved;
    start_cache(512);
    cache_test::in_task([&] {
      saved = start_crash_round();
      const int steps = 200 + static_cast<int>(rng() % static_cast<uint32_t>(rowan_test::scaled(3000, 600)));
      live_run(rng, steps, LiveHooks{}, &acked, &saved, checkpoints, open_at_crash);
      if (HasFatalFailure()) return;
      detach_table();
      crash_all();
    });
    if (HasFatalFailure()) return;
    restart_after_crash();
    cache_test::in_task([&] {
      ASSERT_EQ(open_db(ext0_, false), 0);
      attach_table(&saved);
      recover();
      EXPECT_EQ(rows(), acked) << "seed " << seed;
      kill_database();
    });
    stop_cache();
    test_file_faults_reset();
    if (HasFatalFailure()) return;
  }

  // A new database whose unsynced writes a crash will drop, its log open, an empty table
  // attached and checkpointed: answers the table as that checkpoint saved it.
  SavedTable start_crash_round() {
    test_file_track_unsynced(true);
    open_all(true);
    attach_table(nullptr);
    checkpoint_now();
    return save();
  }
  // The process after a crash: the server no longer stopped, a new page cache.
  void restart_after_crash() {
    g_server_state.store(ERR_SUCCESS);
    start_cache(512);
  }

  // The database stops as a killed process leaves it: the table and the log writer dropped,
  // the cached pages thrown away unwritten, the file closed. What was written stays.
  void kill_database() {
    detach_table();
    drop_writer();
    page_log_flush_install(nullptr);
    cache_->invalidate_database(store_test::DB, true);
    close_db();
  }

  // The reopened database's log opened as the database opens it (a log whose creation a
  // crash cut short is made again), its records from the position the header names replayed
  // into the table (attached as saved at that checkpoint), every connection ended (open
  // transactions roll back), and the writer put after the last whole record. The log stays
  // open in db_.writer.
  void recover() {
    const LogPosition from = hdr_get_log_position(disk_page(0).data());
    page_log_flush_install(log_page_flush_service());
    init_log_state();
    ASSERT_EQ(log_open_files(&db_, "ck.log", nullptr, LOG_OPEN_CREATE), 0);
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    txntest::MemUndoPages pages(1024);
    TableReplayServices replay(&db, &pages, &tables_, false);
    replay_set_services(&replay);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path().c_str()), 0);
    const LogReplayResult result = log_replay(&reader, from, LogReplayMode::REPLAY);
    EXPECT_EQ(result.status, 0);
    replay.end_all_connections();
    replay_set_services(nullptr);
    ASSERT_EQ(db_.writer->log_continue_at(result.end_page, result.end_offset), 0);
  }

  row_test::PlainRowLocks locks_;
  Notices notices_;
  txntest::CountingTxnServices txn_services_;
  txntest::QuietLogServices log_services_;
  std::vector<RowColumn> cols_;
  RowLayout layout_;
  RowStoreDb rowdb_;
  TableStorage* ts_ = nullptr;
  std::unique_ptr<StabRowSource> source_;
  std::unique_ptr<BtreeIndex> indexes_[2];
  BtreeIndex* index_list_[2] = {};
  uint32_t key_[1] = {0};
  txntest::ModelLogTable shape_;  // the table as the log describes it
  StoredTableRef ref_;
  StoredTableDirectory tables_;
};

}  // namespace table_recovery_support
