// Shared pieces of the tests of rollback and replay over stored tables: the transaction tests' model table (id 100, three INT columns, row key
// column 0) stored for real in a database file of a page cache, with a unique index on the
// key and a duplicate index on the second column, known to a table directory; its rows read
// back through a table cursor with the table check run over rows and both indexes; and the
// replay of a log into it through the catalog's replay services.
#pragma once

#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/btree_entry.h"
#include "access/btree_handle_visitors.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/long_value.h"
#include "access/row_lock_test_support.h"
#include "access/row_test_support.h"
#include "access/table_check.h"
#include "cache/database_notices.h"
#include "catalog/table_rollback.h"
#include "txn/lock_manager.h"
#include "txn/log_reader.h"
#include "txn/row_change_log.h"
#include "txn/txn_test_support.h"

namespace stored_table_fixture {

using namespace row_test;

// The database's notices (the file growing in fragments) are not what these tests look at.
class QuietNotices final : public DbNoticeService {
 public:
  bool record_notice(uint8_t, uint32_t, const char*, const char*) override { return true; }
};

using Row = std::vector<int32_t>;
using Rows = std::map<int32_t, Row>;  // by key (column 0)

// A NULL value as the rows read back give it.
constexpr int32_t kNull = INT32_MIN;

inline int32_t int_of(ExprNode* n) {
  if (n->flags & EXPR_NULL) return kNull;
  std::vector<uint8_t> b;
  tcur_stream_bytes(n, &b);
  EXPECT_EQ(b.size(), 4u);
  return b.size() == 4 ? txntest::get_int(b.data()) : 0;
}

class StoredIntTableTest : public RowTableTest {
 protected:
  void SetUp() override {
    RowTableTest::SetUp();
    rowpg_install_row_services();
    stab_set_lock_services(&locks_);
    // Cursors with an undo log record their inserts and deletes through txn's service.
    stab_set_undo_services(txn_row_change_undo_services());
    dbf_notice_install(&notices_);
  }
  void TearDown() override {
    dbf_notice_install(nullptr);
    stab_set_undo_services(nullptr);
    stab_set_lock_services(nullptr);
    if (cache_ != nullptr) stop_cache();
    RowTableTest::TearDown();
  }

  // The table of the transaction tests' model: id 100, three INT columns, NOT NULL (the
  // last one nullable when asked).
  void open_int_table(bool nullable_last = false) {
    cols_.assign(txntest::kColumns, RowColumn{});
    for (auto& c : cols_) c.type = type_descriptor_for(TYPE_INT);
    cols_.back().nullable = nullable_last;
    layout_ = RowLayout{};
    layout_.table_id = txntest::kTable;
    layout_.column_count = txntest::kColumns;
    layout_.columns = cols_.data();
    layout_.user_table = true;
    rowlayout_finish(&layout_);
    open_table(true);
    rowdb_.long_values = lv_registry_create();
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    open_index(&by_key_, 1, 0, true);
    open_index(&by_a_, 2, 1, false);
    index_list_[0] = &by_key_;
    index_list_[1] = &by_a_;
    ref_.id = txntest::kTable;
    ref_.storage = ts_;
    ref_.layout = &layout_;
    ref_.object_number = 7;
    ref_.indexes = index_list_;
    ref_.index_count = 2;
    ref_.key_columns = key_;
    ref_.key_count = 1;
    tables_.add(&ref_);
  }
  void open_index(BtreeIndex* index, uint16_t id, uint32_t column, bool unique) {
    describe_index(index, id, column, unique,
                   btree_create_root(store_test::DB, store_test::PAGE, !btree_layout_fits(false, store_test::PAGE), 0,
                                     txntest::kTable));
    ASSERT_NE(index->root, 0u);
  }
  // An INT index of the table on `column` whose root page is `root`.
  void describe_index(BtreeIndex* index, uint16_t id, uint32_t column, bool unique, uint32_t root) {
    index->database = store_test::DB;
    index->page_size = store_test::PAGE;
    index->table_id = txntest::kTable;
    index->index_id = id;
    index->wide = !btree_layout_fits(false, store_test::PAGE);
    index->key_columns = index->prefix_columns = 1;
    index->columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, true, 4, static_cast<uint16_t>(column)};
    index->whole_key = true;
    index->key_width = btree_max_key_size(index);
    index->unique = unique;
    index->index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
    index->root = root;
    index->rows = source_.get();
    index->handles = btree_cache_handle_notifier();
  }
  void close_int_table() {
    tables_.remove(txntest::kTable);
    LongValueRegistry* r = rowdb_.long_values;
    close_table();
    lv_registry_free(r);
  }

  // The live rows by a full scan, with their row ids; the table check (rows, both indexes
  // with every entry's row verified and every row's entry looked up) must find nothing.
  Rows rows(std::map<int32_t, BtreeRowId>* ids = nullptr) {
    Rows out;
    TableRowAccess c(&ref_, nullptr);
    while (c.fetch_next() == 1) {
      Row r;
      for (uint32_t i = 0; i < txntest::kColumns; ++i) r.push_back(int_of(c.value(i)));
      EXPECT_TRUE(out.emplace(r[0], r).second) << "key twice: " << r[0];
      if (ids != nullptr) (*ids)[r[0]] = c.row_id();
    }
    EXPECT_EQ(ts_->live_rows, out.size());
    TableCheckIndex list[] = {{&by_key_, "by_key", IDX_UNIQUE_CONSTRAINT}, {&by_a_, "by_a", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
    err_clear();
    return out;
  }

  // Positions the cursor on the row of key k (1) or answers 0.
  static uint32_t find(TableRowAccess* c, int32_t k) {
    RowNodes key(1);
    key[0].type.descriptor = type_descriptor_for(TYPE_INT);
    type_descriptor_for(TYPE_INT)->set_int(&key[0], k);
    c->clear_keys();
    c->key_equal(0, &key[0]);
    return c->fetch_next();
  }
  static void set_int(TableRowAccess* c, uint32_t column, int32_t v) {
    ExprNode* n = c->new_value(column);
    tcur_clear_node(n);
    n->type.descriptor->set_int(n, v);
  }


  // Replays the log at `path` into the (open, empty) table, ends every connection (open
  // transactions rolled back) and answers the replay's result; the undo pages are all given
  // back.
  LogReplayResult replay_log(const std::string& path) {
    LogReplayResult result;
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    txntest::MemUndoPages pages(1024);
    {
      TableReplayServices replay(&db, &pages, &tables_, false);
      replay_set_services(&replay);
      LogReader reader;
      if (const int32_t opened = reader.open(path.c_str()); opened != 0) {
        result.status = opened;
      } else {
        result = log_replay(&reader, 0, LogReplayMode::REPLAY);
        EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
        replay.end_all_connections();
      }
      replay_set_services(nullptr);
    }
    EXPECT_EQ(pages.live(), 0u);
    return result;
  }

  PlainRowLocks locks_;
  QuietNotices notices_;
  std::unique_ptr<StabRowSource> source_;
  BtreeIndex by_key_;
  BtreeIndex by_a_;
  BtreeIndex* index_list_[2] = {};
  uint32_t key_[1] = {0};
  StoredTableRef ref_;
  StoredTableDirectory tables_;
};

}  // namespace stored_table_fixture
