// Index estimates against exact counts: the fraction of entries before a key on uniform
// and skewed integer keys, in a tree built bottom-up and in one grown by splits (whose
// leaves are unevenly filled); the sampled shape and the leaf walk against the tree's own
// figures; the levels estimate against built trees; and the layout choice table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "../cache/store_db_fixture.h"
#include "access/btree_build.h"
#include "access/btree_estimate.h"
#include "access/btree_split.h"
#include "access/index_flags.h"
#include "access/index_layout.h"
#include "btree_test_support.h"

namespace btree_estimate_test {

namespace {

using namespace btree_test;

// Sorted integer keys as the builder's source.
class IntSource final : public IndexRowSource {
 public:
  IntSource(const BtreeIndex* index, const std::vector<std::pair<int64_t, BtreeRowId>>* rows)
      : index_(index), rows_(rows) {}
  ExprNode* const* next(BtreeRowId* row) override {
    if (at_ >= rows_->size()) return nullptr;
    const auto& r = (*rows_)[at_++];
    KeyNodes& n = nodes_[turn_ ^= 1];
    n.set(*index_, Key{Col{false, r.first, {}}});
    *row = r.second;
    return n.data();
  }
  void close() override {}

 private:
  const BtreeIndex* index_;
  const std::vector<std::pair<int64_t, BtreeRowId>>* rows_;
  size_t at_ = 0;
  KeyNodes nodes_[2];
  uint32_t turn_ = 0;
};

class BtreeEstimateTest : public store_test::StoreDbTest {
 protected:
  void open_index(BtreeIndex* index) {
    describe_index(index, KeyKind::Int, store_test::PAGE);
    index->database = store_test::DB;
    index->index_flags = IDX_DUPLICATES;
    index->root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index->root, 0u);
  }
  void insert_split(BtreeIndex* index, int64_t v, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(*index, Key{Col{false, v, {}}});
    IndexSearchKey key;
    ikey_init_from_values(&key, index, nodes.data(), nodes.size(), false);
    ASSERT_EQ(btree_insert_split(index, &key, row, false), 1);
  }
  double estimate(const BtreeIndex* index, int64_t v, bool upper, uint64_t rows) {
    KeyNodes nodes;
    nodes.set(*index, Key{Col{false, v, {}}});
    double num = 0, den = 0;
    double f = btree_estimate_position(index, nodes.data(), 1, upper, rows, &num, &den);
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
    if (den > 0) {
      EXPECT_NEAR(f, std::clamp(num / den, 0.0, 1.0), 1e-12);
    }
    return f;
  }
};

// Uniform keys, and skewed keys (a Zipf-like law: a few values hold most rows).
std::vector<int64_t> make_keys(bool skewed, uint32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int64_t> keys(count);
  for (auto& k : keys) {
    if (!skewed) {
      k = int64_t(rng() % 1000000);
    } else {
      double u = (rng() + 1.0) / 4294967297.0;
      k = int64_t(std::floor(std::pow(u, 4.0) * 100000));
    }
  }
  return keys;
}

TEST_F(BtreeEstimateTest, PositionEstimatesAreWithinTheirBoundsOfTheExactFraction) {
  start_cache(8192);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    const uint32_t count = 200000;
    for (bool skewed : {false, true}) {
      std::vector<int64_t> keys = make_keys(skewed, count, skewed ? 2 : 1);
      BtreeIndex built, grown;
      open_index(&built);
      open_index(&grown);
      std::vector<std::pair<int64_t, BtreeRowId>> rows;
      for (uint32_t i = 0; i < count; ++i) {
        BtreeRowId id{3000 + i / 200, uint8_t(i % 200)};
        rows.emplace_back(keys[i], id);
        insert_split(&grown, keys[i], id);
      }
      std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : row_key(a.second) < row_key(b.second);
      });
      IntSource source(&built, &rows);
      ASSERT_EQ(btree_build_from_rows(&built, &source), ERR_SUCCESS);
      std::vector<int64_t> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      std::mt19937 rng(9);
      double worst_built = 0, worst_grown = 0;
      for (int i = 0; i < 400; ++i) {
        // Probe keys: present ones, and values anywhere in the range.
        int64_t v = i % 2 == 0 ? sorted[rng() % count] : int64_t(rng() % (skewed ? 100001 : 1000001));
        double below = double(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) / count;
        double through = double(std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) / count;
        worst_built = std::max({worst_built, std::abs(estimate(&built, v, false, count) - below),
                                std::abs(estimate(&built, v, true, count) - through)});
        worst_grown = std::max({worst_grown, std::abs(estimate(&grown, v, false, count) - below),
                                std::abs(estimate(&grown, v, true, count) - through)});
      }
      // Bounds: the estimate takes every subtree but a page's rightmost to hold the same
      // number of entries. A built tree of distinct-ish keys is that tree (off by about a
      // leaf's share); long runs of one key fill leaves unevenly (shared key bytes), and
      // split-grown pages are half to fully full, so whole subtrees differ.
      EXPECT_LT(worst_built, skewed ? 0.1 : 0.01) << (skewed ? "skewed" : "uniform");
      EXPECT_LT(worst_grown, 0.25) << (skewed ? "skewed" : "uniform");
      // Keys before and after every entry.
      EXPECT_EQ(estimate(&built, -1, false, count), 0.0);
      EXPECT_EQ(estimate(&built, 2000000, true, count), 1.0);
      std::printf("[ estimate ] %s: worst error built %.5f, grown %.5f\n", skewed ? "skewed" : "uniform", worst_built,
                  worst_grown);

      // The sampled shape and the leaf walk.
      BtreeShape shape;
      ASSERT_EQ(btree_sample_shape(&built, count, 42, &shape), 1);
      uint32_t depth = 1;
      {
        uint32_t page = built.root;
        for (;;) {
          PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
          if (btree_is_leaf(g.data())) break;
          page = btree_child_at(g.data(), 0);
          ++depth;
        }
      }
      EXPECT_EQ(shape.depth, depth);
      EXPECT_EQ(shape.entries, double(count));
      EXPECT_LE(shape.pages_visited, 100u);
      double fill = 0;
      uint32_t leaves = 0;
      ASSERT_EQ(btree_leaf_fill(&built, count, &fill, &leaves), 1);
      // Leaves of sorted 4-byte keys hold (P - 20) / 13 entries: the growth times the
      // average leaf fan-out comes near the entry count.
      EXPECT_GT(fill, 0.95);
      EXPECT_NEAR(shape.growth * (double(count) / leaves), double(count), count * 0.2);
      double grown_fill = 0;
      uint32_t grown_leaves = 0;
      ASSERT_EQ(btree_leaf_fill(&grown, count, &grown_fill, &grown_leaves), 1);
      EXPECT_GT(grown_leaves, leaves);
      EXPECT_LT(grown_fill, fill);
      uint32_t levels = 0;
      uint64_t leaf_pages = 0;
      btree_estimate_levels(store_test::PAGE, count, 5, &levels, &leaf_pages);
      EXPECT_EQ(levels, depth);
      EXPECT_GE(leaf_pages, leaves);
      EXPECT_LE(leaf_pages, grown_leaves * 2);
    }
    clean_close();
  });
  stop_cache();
}

TEST_F(BtreeEstimateTest, EmptyTablesAndRootLeavesAnswerTheirFixedFigures) {
  start_cache(1024);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    BtreeIndex index;
    open_index(&index);
    EXPECT_EQ(estimate(&index, 5, false, 0), BTREE_ESTIMATE_EMPTY);
    BtreeShape shape;
    ASSERT_EQ(btree_sample_shape(&index, 0, 1, &shape), 1);
    EXPECT_EQ(shape.depth, 1u);
    EXPECT_EQ(shape.entries, 0.0);
    EXPECT_EQ(shape.growth, 1.0);
    for (int i = 0; i < 40; ++i) insert_split(&index, i, BtreeRowId{100, uint8_t(i)});
    ASSERT_EQ(btree_sample_shape(&index, 40, 1, &shape), 1);
    EXPECT_EQ(shape.depth, 1u);
    EXPECT_EQ(shape.entries, 40.0);
    double fill = 0;
    uint32_t leaves = 0;
    ASSERT_EQ(btree_leaf_fill(&index, 40, &fill, &leaves), 1);
    EXPECT_EQ(leaves, 1u);
    PageReadGuard g = page_cache()->fix_read(store_test::DB, index.root);
    EXPECT_DOUBLE_EQ(fill, double(store_test::PAGE - btree_leaf_free_space(g.data())) / store_test::PAGE);
    g.release();
    EXPECT_DOUBLE_EQ(estimate(&index, 10, false, 40), 10.0 / 40);
    EXPECT_DOUBLE_EQ(estimate(&index, 10, true, 40), 11.0 / 40);
    uint32_t levels = 0;
    uint64_t leaf_pages = 0;
    btree_estimate_levels(4096, 10, 5, &levels, &leaf_pages);
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(leaf_pages, 1u);
    // A damaged root answers the failure value with the error set, not a stop.
    BtreeIndex broken;
    open_index(&broken);
    broken.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE + 1);
    EXPECT_EQ(btree_sample_shape(&broken, 40, 1, &shape), BTREE_CORRUPT);
    clean_close();
  });
  stop_cache();
}

// The layout choice: columns taken until the prefix limit, the last one's share, the
// whole-key flag and the form of the pages.
TEST(IndexLayoutTest, ChoiceTable) {
  struct Case {
    uint32_t table_id;
    uint32_t format;
    uint16_t option;
    std::vector<uint32_t> lengths;
    bool whole;
    uint32_t width, last, k1;
    IndexForm form;
  };
  const Case cases[] = {
      // System table: limit 10; 4 + 4 bytes reach it exactly as the last column.
      {10, 0, 0x40, {4, 4}, true, 10, 4, 2, IndexForm::BTREE},
      // A third column after the limit is reached: not whole.
      {10, 0, 0x40, {4, 4, 4}, false, 10, 4, 2, IndexForm::BTREE},
      // One column at least as long as the limit: share L - 1, not whole.
      {10, 0, 0, {10}, false, 10, 9, 1, IndexForm::BTREE},
      {10, 0, 0, {254}, false, 10, 9, 1, IndexForm::BTREE},
      // User table: the option word's low byte is the limit.
      {100, 0, 40, {4, 8, 2}, true, 17, 2, 3, IndexForm::BTREE},
      {100, 0, 12, {4, 8, 2}, false, 12, 6, 2, IndexForm::BTREE},
      // Bit-trie form: format option and storage kind 1 both needed.
      {100, IDX_FORMAT_TRIE_AVAILABLE, 0x2000 | 40, {4}, true, 5, 4, 1, IndexForm::TRIE},
      {100, 0, 0x2000 | 40, {4}, true, 5, 4, 1, IndexForm::BTREE},
      {100, IDX_FORMAT_TRIE_AVAILABLE, 0x4000 | 40, {4}, true, 5, 4, 1, IndexForm::BTREE},
      {100, IDX_FORMAT_TRIE_AVAILABLE, 40, {4}, true, 5, 4, 1, IndexForm::BTREE},
  };
  for (const Case& c : cases) {
    IndexLayout l = idx_layout_compute(c.table_id, c.format, c.option, c.lengths.data(), uint32_t(c.lengths.size()));
    EXPECT_EQ(l.whole_key, c.whole) << c.table_id << "/" << c.option;
    EXPECT_EQ(l.key_width, c.width) << c.table_id << "/" << c.option;
    EXPECT_EQ(l.last_column_bytes, c.last) << c.table_id << "/" << c.option;
    EXPECT_EQ(l.prefix_columns, c.k1) << c.table_id << "/" << c.option;
    EXPECT_EQ(l.form, c.form) << c.table_id << "/" << c.option;
  }
  // Applied to an index: a share of no byte leaves the column out of the prefix.
  BtreeIndex index;
  index.table_id = 100;
  index.key_columns = 2;
  index.columns[0].max_key_length = 10;
  index.columns[1].max_key_length = 4;
  EXPECT_EQ(idx_layout_apply(&index, 0, 12), IndexForm::BTREE);
  EXPECT_EQ(index.prefix_columns, 1u);
  EXPECT_EQ(index.last_column_bytes, 10u);
  EXPECT_EQ(index.key_width, 11u);
  EXPECT_FALSE(index.whole_key);
}

}  // namespace

}  // namespace btree_estimate_test
