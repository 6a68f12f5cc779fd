// Insertions with top-down splits in a real database file: ascending, descending and
// random keys grow the tree from a root leaf; after each phase every page check holds,
// the leaves in order equal a std::multimap model, and the root keeps its page number.
// Edge splits leave the page behind the insertion point nearly full.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_split.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"

namespace btree_split_test {

namespace {

using namespace btree_test;

// Keys per run (a third per insertion phase): 100,000, or ROWAN_BTREE_KEYS when set (the
// full run takes 1,000,000; about 6 s in the release tree).
uint32_t run_keys() {
  if (const char* text = std::getenv("ROWAN_BTREE_KEYS")) {
    long v = std::strtol(text, nullptr, 10);
    if (v >= 3000) return uint32_t(v);
  }
  return 100000;
}
const uint32_t KEYS = run_keys();

class BtreeSplitTest : public store_test::StoreDbTest {
 protected:
  void open_index(KeyKind kind) {
    describe_index(&index_, kind, store_test::PAGE);
    index_.database = store_test::DB;
    index_.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index_.root, 0u);
    rows_ = std::make_unique<ModelRows>(kind);
    index_.rows = rows_.get();
    index_.handles = btree_cache_handle_notifier();
  }

  void insert(const Key& k, BtreeRowId row) {
    insert_tree(k, row);
    model_.emplace(row_key(row) | (uint64_t(k[0].i + (1ll << 30)) << 24), row);
  }

  // The leaf insertion first; a full leaf goes through the split path.
  void insert_tree(const Key& k, BtreeRowId row) {
    rows_->put(row, k);
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    ASSERT_NE(btree_search_for_update(&index_, &key, &pos, &leaf), BTREE_CORRUPT);
    int r = btree_leaf_insert(&index_, &key, &pos, &leaf, false);
    leaf.release();
    if (r == 0) {
      ++splits_path_;
      r = btree_insert_split(&index_, &key, row, false);
    }
    ASSERT_EQ(r, 1);
  }

  void remove(std::multimap<uint64_t, BtreeRowId>::iterator it) {
    remove_tree(int_key_of(int64_t(it->first >> 24) - (1ll << 30)), it->second);
    model_.erase(it);
  }

  // A leaf's last entry with a next leaf, or its only entry, takes the structural path.
  void remove_tree(const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    ASSERT_EQ(btree_search_for_update(&index_, &key, &pos, &leaf), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    uint32_t n = btree_count(leaf.data());
    bool structural = pos.position + 1 == n && (btree_next_leaf(leaf.data()) != 0 || n == 1);
    if (!structural) {
      ASSERT_EQ(btree_leaf_remove_entry(&index_, &leaf, pos.position), 1);
    } else {
      leaf.release();
      ++structural_;
      ASSERT_EQ(btree_remove_last_entry(&index_, &key, row), 1);
    }
  }
  static Key int_key_of(int64_t v) { return Key{Col{false, v, {}}}; }

  uint32_t height() {
    uint32_t h = 1;
    uint32_t page = index_.root;
    for (;;) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      if (btree_is_leaf(g.data())) return h;
      page = btree_child_at(g.data(), 0);
      ++h;
    }
  }

  // Walks a subtree: every separator is a copy of the last entry (row id, key bytes) of
  // the subtree on its left, and every leaf lies at the same depth. Answers the last
  // entry's row id (page 0 for an empty leaf) and the depth.
  std::pair<BtreeRowId, uint32_t> walk(uint32_t page, bool is_root) {
    PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
    const uint8_t* d = g.data();
    EXPECT_EQ(bool(btree_flags(d) & BTREE_ROOT), is_root) << "page " << page;
    uint32_t n = btree_count(d);
    if (btree_is_leaf(d)) {
      if (n == 0) return {BtreeRowId{}, 1};
      return {btree_entry_row(btree_entry(d, n - 1)), 1};
    }
    std::vector<uint8_t> copy(d, d + index_.page_size);
    g.release();
    uint32_t depth = 0;
    BtreeRowId last;
    for (uint32_t i = 0; i <= n; ++i) {
      auto [row, h] = walk(btree_child_at(copy.data(), i), false);
      if (i == 0) depth = h;
      EXPECT_EQ(h, depth) << "page " << page;
      EXPECT_NE(row.page, 0u) << "empty leaf under page " << page;
      if (i < n) {
        EXPECT_EQ(btree_entry_row(btree_entry(copy.data(), i)), row) << "separator " << i << " of page " << page;
      }
      last = row;
    }
    return {last, depth + 1};
  }

  // Every page check holds and a forward scan gives the model's order.
  void check(const char* phase) {
    std::vector<BtreeRowId> rows;
    for (auto& [k, row] : model_) rows.push_back(row);
    check_rows(phase, rows);
  }
  void check_rows(const char* phase, const std::vector<BtreeRowId>& expected) {
    // (No SCOPED_TRACE: the task may resume on another thread.)
    walk(index_.root, true);
    BtreeCheckResult result;
    ASSERT_EQ(tchk_check_index(&index_, expected.size(), nullptr, &result), TCHK_OK) << phase << " page " << result.page;
    EXPECT_EQ(result.entries, expected.size()) << phase;
    IndexScan scan(&index_);
    scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    size_t seen = 0;
    for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row), ++seen) {
      ASSERT_LT(seen, expected.size());
      ASSERT_EQ(row, expected[seen]) << phase << " entry " << seen;
    }
    EXPECT_EQ(seen, expected.size());
    PageReadGuard g = page_cache()->fix_read(store_test::DB, index_.root);
    EXPECT_TRUE(btree_flags(g.data()) & BTREE_ROOT);
  }

  BtreeIndex index_;
  std::unique_ptr<ModelRows> rows_;
  // Ordered by key, then row id: the order of the index's entries.
  std::multimap<uint64_t, BtreeRowId> model_;
  std::atomic<uint32_t> splits_path_{0};
  std::atomic<uint32_t> structural_{0};
};

Key int_key(int64_t v) { return Key{Col{false, v, {}}}; }

TEST_F(BtreeSplitTest, AscendingDescendingAndRandomKeysKeepTheTreeValid) {
  // The cache holds the whole tree (about one 4 KB page per 100 keys): a smaller one
  // spends the run writing and reading back evicted pages.
  start_cache(std::max<uint32_t>(4096, KEYS / 60));
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    open_index(KeyKind::Int);
    const uint32_t root = index_.root;
    uint32_t row = 0;
    auto next_row = [&] {
      ++row;
      return BtreeRowId{5000 + row / 200, uint8_t(row % 200)};
    };
    // Ascending at the right edge.
    for (uint32_t i = 0; i < KEYS / 3 && !HasFailure(); ++i) insert(int_key(1000000 + i), next_row());
    check("ascending");
    uint32_t h1 = height();
    EXPECT_GE(h1, 2u);
    // Descending at the left edge.
    for (uint32_t i = 0; i < KEYS / 3 && !HasFailure(); ++i) insert(int_key(999999 - int64_t(i)), next_row());
    check("descending");
    // Random keys, with duplicates.
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < KEYS / 3 && !HasFailure(); ++i) insert(int_key(int64_t(rng() % 3000000)), next_row());
    check("random");
    uint32_t tallest = height();
    EXPECT_GE(tallest, h1);
    EXPECT_EQ(index_.root, root);
    EXPECT_GT(splits_path_, 100u);
    // Mixed: random removals and insertions.
    for (uint32_t i = 0; i < KEYS / 3 && !HasFailure(); ++i) {
      if (rng() % 3 != 0) {
        auto it = model_.lower_bound((uint64_t(rng() % 3000000 + (1ull << 30))) << 24);
        if (it == model_.end()) it = model_.begin();
        remove(it);
      } else {
        insert(int_key(int64_t(rng() % 3000000)), next_row());
      }
    }
    check("mixed");
    // Everything goes, from the front, the back and the middle in turn; the tree shrinks
    // back to an empty root leaf.
    for (uint32_t i = 0; !model_.empty() && !HasFailure(); ++i) {
      auto it = model_.begin();
      if (i % 3 == 1) it = std::prev(model_.end());
      else if (i % 3 == 2) it = model_.lower_bound((uint64_t(rng() % 3000000 + (1ull << 30))) << 24);
      if (it == model_.end()) it = model_.begin();
      remove(it);
      if (i % (KEYS / 5) == 0) check("draining");
    }
    check("empty");
    EXPECT_EQ(height(), 1u);
    EXPECT_GT(structural_, 100u);
    {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, index_.root);
      EXPECT_EQ(btree_count(g.data()), 0u);
      EXPECT_EQ(btree_flags(g.data()) & (BTREE_ROOT | BTREE_LEAF), BTREE_ROOT | BTREE_LEAF);
    }
    EXPECT_EQ(index_.root, root);
    // The tree grows again from the emptied root.
    for (uint32_t i = 0; i < 5000 && !HasFailure(); ++i) insert(int_key(int64_t(rng() % 1000)), next_row());
    check("regrown");
    EXPECT_GE(height(), 2u);
    clean_close();
  });
  stop_cache();
}

// A full root leaf splits in place: the root keeps its number and becomes an internal
// page over two leaves (a balanced split: the path is at both edges). The next split of
// an ascending insertion is at the right edge only: its left page keeps the reserve and
// little more, its right page is nearly empty.
TEST_F(BtreeSplitTest, RootLeafSplitsInPlaceAndEdgeSplitsFillTheLeftPage) {
  start_cache(1024);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    open_index(KeyKind::Int);
    auto root_count = [&] {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, index_.root);
      return btree_is_leaf(g.data()) ? 0u : btree_count(g.data()) + 1;
    };
    uint32_t i = 0;
    while (root_count() == 0 && !HasFailure()) insert(int_key(i), BtreeRowId{7000, uint8_t(i % 200)}), ++i;
    check("root split");
    EXPECT_EQ(root_count(), 2u);
    while (root_count() == 2 && !HasFailure()) insert(int_key(i), BtreeRowId{7000, uint8_t(i % 200)}), ++i;
    check("edge split");
    PageReadGuard root = page_cache()->fix_read(store_test::DB, index_.root);
    ASSERT_EQ(btree_count(root.data()), 2u);
    EXPECT_TRUE(btree_flags(root.data()) & BTREE_ROOT);
    PageReadGuard middle = page_cache()->fix_read(store_test::DB, btree_child_at(root.data(), 1));
    PageReadGuard right = page_cache()->fix_read(store_test::DB, btree_child_at(root.data(), 2));
    EXPECT_GE(btree_leaf_free_space(middle.data()), int32_t(BTREE_SPLIT_RESERVE));
    EXPECT_LT(btree_leaf_free_space(middle.data()), int32_t(BTREE_SPLIT_RESERVE + 64));
    EXPECT_GT(btree_leaf_free_space(right.data()), int32_t(store_test::PAGE - 200));
    EXPECT_EQ(btree_next_leaf(middle.data()), right.page());
    EXPECT_EQ(btree_prev_leaf(right.data()), middle.page());
    root.release();
    middle.release();
    right.release();
    clean_close();
  });
  stop_cache();
}

// Truncated string keys with many duplicates, with and without the key-sharing feature:
// equal keys form runs that splits cut and that continue across leaves; equal prefixes
// are decided by the rows. Grown, half removed at random, then drained.
TEST_F(BtreeSplitTest, DuplicateTruncatedStringKeysSplitAndDrain) {
  start_cache(2048);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    for (bool sharing : {false, true}) {
      open_index(KeyKind::Str);
      index_.key_sharing = sharing;
      std::mt19937 rng(11 + sharing);
      static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab", "bbbbbbbb", "bbbbbbbc"};
      // Model: (value, row order) -> row.
      std::map<std::pair<std::string, uint64_t>, BtreeRowId> model;
      uint32_t row = 0;
      for (uint32_t i = 0; i < 20000 && !HasFailure(); ++i) {
        std::string v = std::string(prefixes[rng() % 5]) + char('a' + rng() % 3) + char('a' + rng() % 2);
        ++row;
        BtreeRowId id{9000 + row / 200, uint8_t(row % 200)};
        insert_tree(Key{Col{false, 0, v}}, id);
        model.emplace(std::make_pair(v, row_key(id)), id);
      }
      auto rows_of = [&] {
        std::vector<BtreeRowId> out;
        for (auto& [k, r] : model) out.push_back(r);
        return out;
      };
      check_rows(sharing ? "grown, sharing" : "grown", rows_of());
      EXPECT_GE(height(), 2u);
      EXPECT_GT(rows_->reads.load(), 0u);
      for (uint32_t i = 0; !model.empty() && !HasFailure(); ++i) {
        auto it = model.begin();
        if (i % 2 == 0) std::advance(it, rng() % model.size());
        remove_tree(Key{Col{false, 0, it->first.first}}, it->second);
        model.erase(it);
        if (i == 10000) check_rows("half", rows_of());
      }
      check_rows("empty", rows_of());
      EXPECT_EQ(height(), 1u);
    }
    clean_close();
  });
  stop_cache();
}

// Key-sharing databases: a full leaf whose left neighbour can take entries and keep the
// reserve gives them to it instead of splitting. Random keys with many duplicates (shared
// key runs across the moves) keep the tree equal to the model.
TEST_F(BtreeSplitTest, KeySharingLeavesRedistributeIntoTheLeftNeighbour) {
  start_cache(4096);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    open_index(KeyKind::Int);
    index_.key_sharing = true;
    std::mt19937 rng(21);
    uint32_t row = 0;
    for (uint32_t i = 0; i < 30000 && !HasFailure(); ++i, ++row)
      insert(int_key(int64_t(rng() % 4000)), BtreeRowId{7000 + row / 200, uint8_t(row % 200)});
    check("random with duplicates");
    EXPECT_GT(index_.redistributions.load(), 10u);
    // Removals empty some leaves; insertions fill the others again.
    for (uint32_t i = 0; i < 20000 && !HasFailure(); ++i, ++row) {
      if (rng() % 2 == 0 && !model_.empty()) {
        auto it = model_.lower_bound((uint64_t(rng() % 4000 + (1ull << 30))) << 24);
        if (it == model_.end()) it = model_.begin();
        remove(it);
      } else {
        insert(int_key(int64_t(rng() % 4000)), BtreeRowId{7000 + row / 200, uint8_t(row % 200)});
      }
    }
    check("mixed");
    clean_close();
  });
  stop_cache();
}

// Tasks insert and remove their own keys at once, through leaf changes, splits and
// structural removals; afterwards the tree holds exactly the entries that stayed, in
// order, and every page and separator is valid (fiber and thread mode).
TEST_F(BtreeSplitTest, ConcurrentInsertsAndRemovalsReshapeTheTree) {
  for (TaskMode mode : {TaskMode::Fiber, TaskMode::Thread}) {
    splits_path_ = 0;
    structural_ = 0;
    start_cache(4096);
    store_test::in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      open_index(KeyKind::Int);
    });
    constexpr uint32_t TASKS = 4, OPS = 6000;
    std::vector<std::vector<std::pair<int64_t, BtreeRowId>>> kept(TASKS);
    run_in_package(mode, [&] {
      TaskGroup group(TASKS);
      for (uint32_t t = 0; t < TASKS; ++t)
        group.spawn([&, t] {
          std::mt19937 rng(500 + t);
          auto& mine = kept[t];
          for (uint32_t i = 0; i < OPS && !HasFailure(); ++i) {
            if (mine.empty() || rng() % 3 != 0) {
              int64_t v = int64_t(rng() % 20000);
              BtreeRowId row{20000 + t * 1000 + i / 200, uint8_t(i % 200)};
              insert_tree(int_key(v), row);
              mine.emplace_back(v, row);
            } else {
              size_t at = rng() % mine.size();
              remove_tree(int_key(mine[at].first), mine[at].second);
              mine[at] = mine.back();
              mine.pop_back();
            }
          }
        });
      group.wait();
    });
    std::vector<std::pair<int64_t, uint64_t>> all;
    std::map<uint64_t, BtreeRowId> by_key;
    for (auto& mine : kept)
      for (auto& [v, row] : mine) all.emplace_back(v, row_key(row)), by_key[row_key(row)] = row;
    std::sort(all.begin(), all.end());
    std::vector<BtreeRowId> expected;
    for (auto& [v, rk] : all) expected.push_back(by_key[rk]);
    store_test::in_task([&] {
      check_rows(mode == TaskMode::Fiber ? "fiber" : "thread", expected);
      EXPECT_GE(height(), 2u);
      clean_close();
    });
    stop_cache();
    EXPECT_GT(splits_path_.load(), 20u);
    EXPECT_GT(structural_.load(), 5u);
  }
}

}  // namespace

}  // namespace btree_split_test
