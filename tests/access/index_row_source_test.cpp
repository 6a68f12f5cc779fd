// Indexes built bottom-up from their table: the row source reads every live row (rows
// marked deleted left out) and sorts them as the index orders its entries (NULL first,
// truncated equal prefixes decided by the values), and the built index equals the one the
// row-by-row build makes, passing the table check against the rows.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "access/btree_table_check.h"
#include "access/index_row_source.h"
#include "access/index_scan.h"
#include "access/table_check.h"
#include "access/trie_row_keys.h"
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

}  // namespace

}  // namespace index_row_source_test
