// Trees grown one insertion at a time keep their leaf shapes: the entry count of every
// leaf, left to right, hashed per key kind and insertion order, equals the figure taken
// with the split counts of an earlier (quadratic) walk. The orders reach every split
// choice: ascending keys split at the right edge, descending ones at the left edge,
// random ones in the middle, and truncated string keys share one stored key in long runs.
#include <gtest/gtest.h>

#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_split.h"
#include "access/btree_table_check.h"
#include "btree_test_support.h"

namespace btree_build_test_shapes {

namespace {

using namespace btree_test;

enum class Order { Ascending, Descending, Random };

struct ShapeCase {
  KeyKind kind;
  Order order;
  uint64_t fingerprint;
};

class LeafShapeTest : public store_test::StoreDbTest, public ::testing::WithParamInterface<ShapeCase> {};

uint64_t fingerprint_of(const std::vector<uint32_t>& counts) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t c : counts) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST_P(LeafShapeTest, LeafEntryCountsAsBefore) {
  const ShapeCase c = GetParam();
  const uint32_t keys = 30000;
  start_cache(4096);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    BtreeIndex index;
    describe_index(&index, c.kind, store_test::PAGE);
    index.database = store_test::DB;
    index.index_flags = IDX_DUPLICATES;
    index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index.root, 0u);
    ModelRows rows(c.kind);
    index.rows = &rows;
    index.handles = btree_cache_handle_notifier();
    // String keys share their stored bytes: long runs of entries with one key offset,
    // and full leaves first give entries to their left neighbours.
    index.key_sharing = c.kind == KeyKind::Str;
    std::vector<uint32_t> order(keys);
    for (uint32_t i = 0; i < keys; ++i) order[i] = i;
    if (c.order == Order::Descending) std::reverse(order.begin(), order.end());
    if (c.order == Order::Random) std::shuffle(order.begin(), order.end(), std::mt19937(9));
    for (uint32_t i : order) {
      Key k;
      if (c.kind == KeyKind::Int) {
        k.push_back(Col{false, int64_t(i), {}});
      } else {
        // Eight shared bytes (the stored part) per block of 5000 keys, then the decider.
        char tail[16];
        std::snprintf(tail, sizeof tail, "%06u", i);
        k.push_back(Col{false, 0, std::string("prefix") + char('a' + i / 5000) + "x" + tail});
      }
      BtreeRowId row{5000 + i / 200, uint8_t(i % 200)};
      rows.put(row, k);
      KeyNodes nodes;
      nodes.set(index, k);
      IndexSearchKey key;
      ikey_init_from_values(&key, &index, nodes.data(), nodes.size(), false);
      IndexSearchPos pos;
      pos.target = row;
      PageWriteGuard leaf;
      ASSERT_NE(btree_search_for_update(&index, &key, &pos, &leaf), BTREE_CORRUPT);
      int r = btree_leaf_insert(&index, &key, &pos, &leaf, false);
      leaf.release();
      if (r == 0) r = btree_insert_split(&index, &key, row, false);
      ASSERT_EQ(r, 1);
    }
    BtreeCheckResult result;
    ASSERT_EQ(tchk_check_index(&index, keys, nullptr, &result), TCHK_OK) << "page " << result.page;
    uint32_t page = index.root;
    for (;;) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      if (btree_is_leaf(g.data())) break;
      page = btree_child_at(g.data(), 0);
    }
    std::vector<uint32_t> counts;
    while (page != 0) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      counts.push_back(btree_count(g.data()));
      page = btree_next_leaf(g.data());
    }
    const uint64_t f = fingerprint_of(counts);
    std::printf("[ shape ] kind %d order %d: %zu leaves, fingerprint 0x%llxull\n", int(c.kind), int(c.order),
                counts.size(), (unsigned long long)f);
    EXPECT_EQ(f, c.fingerprint);
    clean_close();
  });
  stop_cache();
}

INSTANTIATE_TEST_SUITE_P(Orders, LeafShapeTest,
                         ::testing::Values(ShapeCase{KeyKind::Int, Order::Ascending, 0xd2bb9e7918e3c0e9ull},
                                           ShapeCase{KeyKind::Int, Order::Descending, 0xd9a24605976e669ull},
                                           ShapeCase{KeyKind::Int, Order::Random, 0x5e753bd4facbfaf9ull},
                                           ShapeCase{KeyKind::Str, Order::Ascending, 0xca0935e1ae09490bull},
                                           ShapeCase{KeyKind::Str, Order::Descending, 0xa20f92cf62f069afull},
                                           ShapeCase{KeyKind::Str, Order::Random, 0x5844d8146104cb25ull}));

}  // namespace

}  // namespace btree_build_test_shapes
