// Indexes built bottom-up from their table: the row source reads every live row (rows
// marked deleted left out) and sorts them as the index orders its entries (NULL first,
// truncated equal prefixes decided by the values), and the built index equals the one the
// row-by-row build makes, passing the table check against the rows. A sort whose rows do
// not fit its page budget spills sorted runs to the temporary file and merges them, with
// the same index as the result, its heap pages within the budget and every temporary page
// given back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "access/btree_table_check.h"
#include "access/index_row_source.h"
#include "access/index_scan.h"
#include "access/table_check.h"
#include "access/trie_row_keys.h"
#include "cache/cache_test_services.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "stored_table_fixture_test_support.h"

namespace index_row_source_test {

namespace {

using namespace row_test;

class IndexRowSourceTest : public RowTableTest {
 protected:
  std::vector<BtreeRowId> scan(BtreeIndex* index) {
    std::vector<BtreeRowId> out;
    IndexScan s(index);
    s.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
    return out;
  }
};

TEST_F(IndexRowSourceTest, BottomUpBuildFromTheTableEqualsTheRowByRowBuild) {
  make_layout(3);
  start_cache(1024);
  in_task([&] {
    open_table(true);
    std::mt19937 rng(6);
    std::vector<RowLocator> rows;
    static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab"};
    for (uint32_t i = 0; i < 6000; ++i) {
      RowValues v;
      v.present = {true, rng() % 10 != 0, true};
      v.bytes = {std::to_string(i), std::string(prefixes[rng() % 3]) + std::string(rng() % 4, char('a' + rng() % 3)),
                 std::to_string(rng() % 50)};
      rows.push_back(insert(v));
    }
    uint64_t live = rows.size();
    for (size_t i = 0; i < rows.size(); i += 7) {
      rowpg_delete(&rows[i], ts_, &layout_, true);
      --live;
    }
    StabRowSource source_rows(ts_, &layout_);
    BtreeIndex one, bulk, unique;
    open_binary_column_index(&one, 4, 1, false, &source_rows);
    open_binary_column_index(&bulk, 5, 1, false, &source_rows);
    ASSERT_EQ(istore_build_from_table(&one, ts_, &layout_), uint32_t(STAB_OK));
    ASSERT_EQ(istore_build_bottom_up(&bulk, ts_, &layout_), uint32_t(ERR_SUCCESS));
    std::vector<BtreeRowId> a = scan(&one), b = scan(&bulk);
    EXPECT_EQ(a.size(), live);
    EXPECT_EQ(a, b);
    TableCheckIndex list[] = {{&one, "one", 0}, {&bulk, "bulk", 0}};
    EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 2, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    // A unique index over a column with equal values stops at the second row of a key.
    open_binary_column_index(&unique, 6, 2, true, &source_rows);
    EXPECT_EQ(istore_build_bottom_up(&unique, ts_, &layout_), uint32_t(ERR_DUPLICATE_UNIQUE));
    EXPECT_GT(scan(&unique).size(), 0u);
    // The same rows in a bit-trie index over the table: its keys rebuilt from the rows.
    BtreeIndex tdef;
    open_binary_column_index(&tdef, 7, 1, false, &source_rows);
    TableTrieRowKeys trie_keys(ts_, &layout_);
    TrieIndex trie;
    trie.def = &tdef;
    trie.rows = &trie_keys;
    ASSERT_EQ(trie_init_root(&trie), 1);
    {
      uint32_t st = 0;
      TableIndexRowSource* src = tacc_index_row_source(&tdef, ts_, &layout_, &st);
      ASSERT_NE(src, nullptr);
      EXPECT_EQ(trie_build_from_rows(&trie, src), int(ERR_SUCCESS));
      delete src;
    }
    TrieCheckResult tr;
    ASSERT_EQ(trie_check_index(&trie, &tr), 1) << "page " << tr.page;
    EXPECT_EQ(tr.entries, live);
    TrieCursor cursor(&trie);
    cursor.set_bounds(nullptr, nullptr);
    std::vector<BtreeRowId> t;
    BtreeRowId row;
    for (int r = cursor.first(&row); r == 1; r = cursor.next(&row)) t.push_back(row);
    EXPECT_EQ(t, b);
    // The source itself: every live row once.
    uint32_t status = 0;
    TableIndexRowSource* src = tacc_index_row_source(&bulk, ts_, &layout_, &status);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->rows(), live);
    delete src;
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    clean_close();
  });
  stop_cache();
}

// Keys that share their stored prefix (8 bytes) in long runs, so the builder decides equal
// prefixes by the values of the row before; every tenth value NULL.
RowValues spill_row(std::mt19937& rng, uint32_t i) {
  static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab", "zzzzzzzz"};
  RowValues v;
  v.present = {true, rng() % 10 != 0, true};
  v.bytes = {std::to_string(i), std::string(prefixes[rng() % 4]) + std::string(rng() % 40, char('a' + rng() % 3)),
             std::to_string(rng() % 50)};
  return v;
}

// A second key column, descending, after the first.
void add_descending_column(BtreeIndex* index, uint16_t table_column) {
  index->key_columns = index->prefix_columns = 2;
  index->columns[1] = BtreeKeyColumn{type_descriptor_for(TYPE_BINARY), 254, false, 254, table_column};
  index->key_width = btree_max_key_size(index);
}

// Temporary pages held for the task's connection (counter 70 through a stand-in
// connection), from the start of the scope.
class TemporaryPages {
 public:
  TemporaryPages() : task_(thr_current_task()), saved_(task_->connection) {
    task_->connection = reinterpret_cast<Connection*>(stand_in_);
    counters_ = conn_counter_array(task_->connection);
    start_ = counters_ != nullptr ? counters_[CTR_TEMPORARY_PAGES - CONN_COUNTER_FIRST] : 0;
  }
  ~TemporaryPages() { task_->connection = saved_; }
  int64_t held() const {
    return counters_ == nullptr ? -1 : int64_t(counters_[CTR_TEMPORARY_PAGES - CONN_COUNTER_FIRST]) - start_;
  }

 private:
  TaskContext* task_;
  Connection* saved_;
  alignas(16) char stand_in_[64] = {};
  uint32_t* counters_ = nullptr;
  uint32_t start_ = 0;
};

TEST_F(IndexRowSourceTest, SpilledRunsMergeIntoTheSameIndexWithinThePageBudget) {
  make_layout(3);
  start_cache(1024);
  in_task([&] {
    open_table(true);
    std::mt19937 rng(11);
    std::vector<RowLocator> rows;
    for (uint32_t i = 0; i < 12000; ++i) rows.push_back(insert(spill_row(rng, i)));
    uint64_t live = rows.size();
    for (size_t i = 3; i < rows.size(); i += 11) {
      rowpg_delete(&rows[i], ts_, &layout_, true);
      --live;
    }
    StabRowSource source_rows(ts_, &layout_);
    // The oracles: the same definitions built row by row through the insertion path.
    BtreeIndex one, two;
    open_binary_column_index(&one, 4, 1, false, &source_rows);
    open_binary_column_index(&two, 5, 1, false, &source_rows);
    add_descending_column(&two, 2);
    ASSERT_EQ(istore_build_from_table(&one, ts_, &layout_), uint32_t(STAB_OK));
    ASSERT_EQ(istore_build_from_table(&two, ts_, &layout_), uint32_t(STAB_OK));
    const std::vector<BtreeRowId> want_one = scan(&one), want_two = scan(&two);
    ASSERT_EQ(want_one.size(), live);

    struct Case {
      const char* name;
      uint32_t pages;
      uint32_t fan_in;
      bool spills;
      bool passes;      // merges before the last one
    };
    const Case cases[] = {
        {"in memory", 4096, IDX_BUILD_MERGE_FAN_IN, false, false},
        {"one merge", 24, IDX_BUILD_MERGE_FAN_IN, true, false},
        {"two-way passes", 16, 2, true, true},
        {"three-way passes", 20, 3, true, true},
    };
    uint16_t next_id = 10;
    for (const Case& c : cases) {
      for (int kind = 0; kind < 2; ++kind) {
        const std::string name = std::string(c.name) + (kind == 0 ? ", one column" : ", two columns");
        BtreeIndex bulk;
        open_binary_column_index(&bulk, next_id++, 1, false, &source_rows);
        if (kind == 1) add_descending_column(&bulk, 2);
        TemporaryPages temporary;
        g_heap_pages_peak.store(g_heap_pages_current.load());
        const int64_t heap_start = g_heap_pages_current.load();
        {
          TableIndexRowSource source(&bulk, ts_, &layout_, IndexSortLimits{c.pages, c.fan_in});
          ASSERT_EQ(source.prepare(), uint32_t(ERR_SUCCESS)) << name;
          EXPECT_EQ(source.rows(), live) << name;
          std::printf("[ sort ] %s: %u runs, %u merges before the last, peak %u of %u pages, process peak +%lld\n", name.c_str(),
                      source.runs_written(), source.merges_before_last(), source.peak_pages(), source.budget_pages(),
                      static_cast<long long>(g_heap_pages_peak.load() - heap_start));
          EXPECT_EQ(source.runs_written() > 1, c.spills) << name << ": " << source.runs_written() << " runs";
          EXPECT_EQ(source.merges_before_last() > 0, c.passes) << name << ": " << source.merges_before_last() << " passes";
          if (c.spills) {
            EXPECT_GT(temporary.held(), 0) << name;
            // Every heap page the process took while the rows were read, sorted and
            // merged: the sort's own, within its budget, and a few of the task's.
            EXPECT_LE(source.peak_pages(), source.budget_pages()) << name;
            EXPECT_LE(g_heap_pages_peak.load() - heap_start, int64_t(source.budget_pages()) + 4) << name;
          }
          ASSERT_EQ(btree_build_from_rows(&bulk, &source), int(ERR_SUCCESS)) << name;
        }
        EXPECT_EQ(temporary.held(), 0) << name << ": temporary pages left";
        EXPECT_EQ(scan(&bulk), kind == 0 ? want_one : want_two) << name;
        TableCheckIndex list[] = {{&bulk, "bulk", 0}};
        EXPECT_EQ(tchk_check_table(ts_, &layout_, list, 1, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK) << name;
      }
    }
    // The rules of the build hold over merged runs: a unique index over a column of equal
    // values stops at a key's second row; a bit-trie index takes the merged rows too.
    {
      BtreeIndex unique;
      open_binary_column_index(&unique, next_id++, 2, true, &source_rows);
      TableIndexRowSource source(&unique, ts_, &layout_, IndexSortLimits{16, 4});
      ASSERT_EQ(source.prepare(), uint32_t(ERR_SUCCESS));
      EXPECT_GT(source.runs_written(), 1u);
      EXPECT_EQ(btree_build_from_rows(&unique, &source), int(ERR_DUPLICATE_UNIQUE));
      err_clear();
    }
    {
      BtreeIndex tdef;
      open_binary_column_index(&tdef, next_id++, 1, false, &source_rows);
      TableTrieRowKeys trie_keys(ts_, &layout_);
      TrieIndex trie;
      trie.def = &tdef;
      trie.rows = &trie_keys;
      ASSERT_EQ(trie_init_root(&trie), 1);
      TableIndexRowSource source(&tdef, ts_, &layout_, IndexSortLimits{16, 5});
      ASSERT_EQ(source.prepare(), uint32_t(ERR_SUCCESS));
      EXPECT_GT(source.merges_before_last(), 0u);
      ASSERT_EQ(trie_build_from_rows(&trie, &source), int(ERR_SUCCESS));
      TrieCheckResult tr;
      ASSERT_EQ(trie_check_index(&trie, &tr), 1) << "page " << tr.page;
      TrieCursor cursor(&trie);
      cursor.set_bounds(nullptr, nullptr);
      std::vector<BtreeRowId> t;
      BtreeRowId row;
      for (int r = cursor.first(&row); r == 1; r = cursor.next(&row)) t.push_back(row);
      EXPECT_EQ(t, want_one);
    }
    // The pages the stand-in connection freed go back to this database's file.
    dbf_temp_stack_release(set_.get(), test_temp_page_stack());
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    clean_close();
  });
  stop_cache();
}

// A source that fails part-way (as a damaged spill page does) ends the build with its
// failure: neither builder takes the rows before it for a whole index.
class FailingSource final : public IndexRowSource {
 public:
  FailingSource(IndexRowSource* inner, uint32_t rows) : inner_(inner), left_(rows) {}
  ExprNode* const* next(BtreeRowId* row) override {
    if (left_ == 0) {
      err_set(ERR_TEXT_GENERATION);
      return nullptr;
    }
    --left_;
    return inner_->next(row);
  }
  void close() override { inner_->close(); }
  uint32_t failure() const override { return left_ == 0 ? uint32_t(ERR_TEXT_GENERATION) : 0; }

 private:
  IndexRowSource* inner_;
  uint32_t left_;
};

TEST_F(IndexRowSourceTest, ASourceThatFailsEndsTheBuildWithItsFailure) {
  make_layout(3);
  start_cache(1024);
  in_task([&] {
    open_table(true);
    std::mt19937 rng(12);
    for (uint32_t i = 0; i < 3000; ++i) insert(spill_row(rng, i));
    StabRowSource source_rows(ts_, &layout_);
    BtreeIndex bulk, tdef;
    open_binary_column_index(&bulk, 4, 1, false, &source_rows);
    open_binary_column_index(&tdef, 5, 1, false, &source_rows);
    {
      TableIndexRowSource source(&bulk, ts_, &layout_, IndexSortLimits{16, 4});
      ASSERT_EQ(source.prepare(), uint32_t(ERR_SUCCESS));
      FailingSource failing(&source, 1000);
      EXPECT_EQ(btree_build_from_rows(&bulk, &failing), int(ERR_TEXT_GENERATION));
      err_clear();
    }
    {
      TableTrieRowKeys trie_keys(ts_, &layout_);
      TrieIndex trie;
      trie.def = &tdef;
      trie.rows = &trie_keys;
      ASSERT_EQ(trie_init_root(&trie), 1);
      TableIndexRowSource source(&tdef, ts_, &layout_, IndexSortLimits{16, 4});
      ASSERT_EQ(source.prepare(), uint32_t(ERR_SUCCESS));
      FailingSource failing(&source, 1000);
      EXPECT_EQ(trie_build_from_rows(&trie, &failing), int(ERR_TEXT_GENERATION));
      err_clear();
    }
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    clean_close();
  });
  stop_cache();
}

}  // namespace

}  // namespace index_row_source_test
