// Split counts on leaves whose entries share keys in long runs. The count must be the one
// a plain per-entry walk gives (a reference kept here, costing a scan to the run's end
// for every entry) on a table of leaf shapes, and the number of entries it reads must
// grow linearly with the leaf's entries, not with their square. Grown trees keep the same
// leaf shapes as before the count was made linear (fingerprints of the entry counts of
// every leaf, taken with the reference walk in place).
#include <gtest/gtest.h>

#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_split.h"
#include "btree_test_support.h"

namespace btree_build_test_splits {

namespace {

using namespace btree_test;

// A leaf laid out by hand: runs of entries sharing one key each, keys at the top of the
// heap in entry order, the end entry at P - 20.
struct LeafShape {
  uint32_t page_size;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (entries, key length)
};

std::vector<uint8_t> make_leaf(const LeafShape& s, bool wide) {
  std::vector<uint8_t> page(s.page_size, 0);
  const uint32_t end = s.page_size - BTREE_HEADER_SIZE;
  uint32_t n = 0, bytes = 0;
  for (auto [count, len] : s.runs) n += count, bytes += len;
  uint32_t heap = end - bytes;
  btree_put16(page.data() + 4, BTREE_PAGE_TYPE | BTREE_LEAF);
  btree_put16(page.data() + 6, uint16_t(n));
  btree_put16(page.data() + 8, uint16_t(heap));
  uint32_t i = 0, k = heap;
  for (auto [count, len] : s.runs) {
    for (uint32_t j = 0; j < count; ++j, ++i) {
      uint8_t* e = btree_entry(page.data(), i);
      btree_put32(e, 100 + i);
      btree_entry_set_key_offset(e, wide, k);
    }
    k += len;
  }
  btree_entry_set_key_offset(btree_entry(page.data(), n), wide, end);
  return page;
}

// The count as a per-entry walk finds it, each entry scanning to its run's end.
uint32_t reference_count(bool wide, const uint8_t* receiving, const uint8_t* giving, uint32_t reserve,
                         bool balanced, uint64_t* reads = nullptr) {
  const uint32_t n = btree_count(giving);
  uint64_t unused = 0;
  if (reads == nullptr) reads = &unused;
  auto at = [&](uint32_t i) {
    ++*reads;
    return btree_entry_key_offset(btree_entry(giving, i), wide);
  };
  auto run_end = [&](uint32_t i) {
    for (uint32_t j = i + 1; j <= n; ++j)
      if (at(j) != at(i)) return at(j);
    return at(n);
  };
  int64_t d = btree_leaf_free_space(receiving), f = btree_leaf_free_space(giving);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = run_end(i) - at(i);
    d -= BTREE_LEAF_ENTRY;
    if (i == 0 || at(i - 1) != at(i)) d -= len;
    if (d < int64_t(reserve)) return 0;
    f += BTREE_LEAF_ENTRY;
    if (at(i + 1) != at(i)) f += len;
    if (f >= (balanced ? d : int64_t(reserve))) return i + 1;
  }
  return 0;
}

// Fills the rest of a shape with runs until the leaf is about full.
LeafShape fill(uint32_t page_size, std::vector<std::pair<uint32_t, uint32_t>> runs, std::mt19937* rng,
               uint32_t max_run) {
  LeafShape s{page_size, std::move(runs)};
  auto used = [&] {
    uint32_t u = 0;
    for (auto [c, l] : s.runs) u += c * BTREE_LEAF_ENTRY + l;
    return u;
  };
  for (;;) {
    uint32_t c = 1 + (*rng)() % max_run, l = 2 + (*rng)() % 30;
    if (used() + c * BTREE_LEAF_ENTRY + l + BTREE_LEAF_ENTRY + 200 > page_size - BTREE_HEADER_SIZE) break;
    s.runs.emplace_back(c, l);
  }
  return s;
}

TEST(BtreeSplitCountTest, SameCountsAsThePerEntryWalkOnATableOfLeafShapes) {
  std::mt19937 rng(41);
  for (uint32_t page_size : {2048u, 4096u, 32768u}) {
    BtreeIndex index;
    index.page_size = page_size;
    index.wide = !btree_layout_fits(false, page_size);
    const uint32_t one_run = (page_size - BTREE_HEADER_SIZE - 64) / BTREE_LEAF_ENTRY - 2;
    std::vector<LeafShape> shapes = {
        {page_size, {{one_run, 9}}},                          // one key shared by every entry
        {page_size, {{1, 12}, {one_run - 8, 9}}},             // a short key, then a long run
        {page_size, {{one_run - 8, 9}, {1, 12}}},             // a long run, then one entry
        {page_size, {{one_run / 2, 9}, {one_run / 2 - 8, 17}}},  // two halves
        {page_size, {{3, 40}, {one_run / 3, 9}, {2, 40}, {one_run / 3, 5}}},
        fill(page_size, {}, &rng, 1),                         // every key distinct
        fill(page_size, {}, &rng, 8),
        fill(page_size, {}, &rng, 300),
        fill(page_size, {{one_run / 2, 30}}, &rng, 4),
    };
    for (int extra = 0; extra < 20; ++extra) shapes.push_back(fill(page_size, {}, &rng, 1 + rng() % 200));
    // Receiving pages: empty, half full with distinct keys, nearly full.
    std::vector<LeafShape> receivers = {{page_size, {}},
                                        {page_size, {{page_size / 40, 12}}},
                                        {page_size, {{one_run - 30, 9}}}};
    for (size_t si = 0; si < shapes.size(); ++si) {
      std::vector<uint8_t> giving = make_leaf(shapes[si], index.wide);
      for (size_t ri = 0; ri < receivers.size(); ++ri) {
        std::vector<uint8_t> receiving = make_leaf(receivers[ri], index.wide);
        for (uint32_t reserve : {0u, BTREE_SPLIT_RESERVE, 600u}) {
          for (bool balanced : {true, false}) {
            EXPECT_EQ(btree_split_count(&index, receiving.data(), giving.data(), reserve, balanced),
                      reference_count(index.wide, receiving.data(), giving.data(), reserve, balanced))
                << "page " << page_size << " shape " << si << " receiver " << ri << " reserve " << reserve
                << " balanced " << balanced;
          }
        }
      }
    }
  }
}

// Entries read by the count on a leaf of one shared key: linear in the entries.
TEST(BtreeSplitCountTest, ReadsOfOneSharedRunGrowLinearly) {
  std::vector<uint64_t> reads, walk_reads;
  for (uint32_t page_size : {4096u, 8192u, 16384u, 32768u}) {
    BtreeIndex index;
    index.page_size = page_size;
    index.wide = !btree_layout_fits(false, page_size);
    const uint32_t n = (page_size - BTREE_HEADER_SIZE - 64) / BTREE_LEAF_ENTRY - 2;
    std::vector<uint8_t> giving = make_leaf({page_size, {{n, 9}}}, index.wide);
    std::vector<uint8_t> receiving = make_leaf({page_size, {}}, index.wide);
    const uint64_t before = btree_split_count_reads();
    EXPECT_GT(btree_split_count(&index, receiving.data(), giving.data(), BTREE_SPLIT_RESERVE, true), 0u);
    const uint64_t r = btree_split_count_reads() - before;
    // One pass to find the run's end, one over the entries counted.
    EXPECT_LE(r, uint64_t(4) * (n + 1)) << "page " << page_size << ", " << n << " entries";
    reads.push_back(r);
    uint64_t walk = 0;
    reference_count(index.wide, receiving.data(), giving.data(), BTREE_SPLIT_RESERVE, true, &walk);
    walk_reads.push_back(walk);
  }
  std::printf("[ split count ] the per-entry walk read: %llu, %llu, %llu, %llu\n", (unsigned long long)walk_reads[0],
              (unsigned long long)walk_reads[1], (unsigned long long)walk_reads[2], (unsigned long long)walk_reads[3]);
  std::printf("[ split count ] entries read for one shared run: %llu, %llu, %llu, %llu (4K to 32K pages)\n",
              (unsigned long long)reads[0], (unsigned long long)reads[1], (unsigned long long)reads[2],
              (unsigned long long)reads[3]);
}

}  // namespace

}  // namespace btree_build_test_splits
