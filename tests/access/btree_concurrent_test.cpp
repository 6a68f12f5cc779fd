// Index scans under concurrent leaf changes: while writer tasks insert and remove entries
// of their own around the scans' positions (leaves gaining entries at their front, losing
// their last entries, keys moving inside the pages), every scan, forward or backward,
// returns each entry that stayed in the index exactly once, in key order, and never an
// entry twice. Fiber and thread mode.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

#include "../runtime/task_harness.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "runtime/task_gate.h"

namespace btree_concurrent_test {

namespace {

using namespace btree_test;

constexpr int EXACT = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL;

class BtreeScanConcurrentTest : public ::testing::TestWithParam<TaskMode> {};

struct Shared {
  BtreeIndex* index;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> inserted{0}, removed{0}, scans{0};
};

Key int_key(int64_t v) {
  Col c;
  c.i = v;
  return Key{c};
}

void writer(Shared* s, uint32_t id) {
  std::mt19937 rng(1234 + id);
  std::vector<Entry> mine;
  uint32_t counter = 0;
  // Writers go on past the scans' end until they did a minimum of work: on a loaded
  // machine the scans may finish before the writers got far.
  while (!s->stop.load(std::memory_order_relaxed) || s->inserted.load() <= 100 || s->removed.load() <= 50) {
    if (mine.size() < 60 && rng() % 3 != 0) {
      Entry e{int_key(int64_t(rng() % 8200) - 100), BtreeRowId{50000 + id * 10000 + counter / 200, uint8_t(counter % 200)}};
      ++counter;
      KeyNodes nodes;
      nodes.set(*s->index, e.key);
      IndexSearchKey key;
      ikey_init_from_values(&key, s->index, nodes.data(), nodes.size(), false);
      IndexSearchPos pos;
      pos.target = e.row;
      PageWriteGuard leaf;
      ASSERT_NE(btree_search_for_update(s->index, &key, &pos, &leaf), BTREE_CORRUPT);
      int r = btree_leaf_insert(s->index, &key, &pos, &leaf, false);
      ASSERT_NE(r, BTREE_CORRUPT);
      if (r == 1) {
        mine.push_back(e);
        s->inserted.fetch_add(1);
      }
    } else if (!mine.empty()) {
      size_t i = rng() % mine.size();
      KeyNodes nodes;
      nodes.set(*s->index, mine[i].key);
      IndexSearchKey key;
      ikey_init_from_values(&key, s->index, nodes.data(), nodes.size(), false);
      IndexSearchPos pos;
      pos.target = mine[i].row;
      PageWriteGuard leaf;
      ASSERT_EQ(btree_search_for_update(s->index, &key, &pos, &leaf), EXACT);
      ASSERT_EQ(btree_leaf_remove_entry(s->index, &leaf, pos.position), 1);
      mine[i] = mine.back();
      mine.pop_back();
      s->removed.fetch_add(1);
    }
    if (rng() % 4 == 0) sched_yield(0);
  }
}

// One full scan: the stable entries (row page below 50000) exactly once and in order,
// no entry twice, keys never going backward.
void scanner(Shared* s, uint32_t id, const std::vector<Entry>& stable, uint32_t rounds) {
  std::mt19937 rng(99 + id);
  for (uint32_t round = 0; round < rounds; ++round) {
    bool backward = (round + id) % 2 == 1;
    IndexScan scan(s->index);
    scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
    std::set<uint64_t> seen;
    std::vector<uint64_t> stable_seen;
    BtreeRowId row;
    int r = backward ? scan.last(&row) : scan.first(&row);
    while (r == ISCAN_ROW) {
      ASSERT_TRUE(seen.insert(row_key(row)).second) << "repeated " << row.page << ":" << int(row.slot);
      if (row.page < 50000) stable_seen.push_back(row_key(row));
      if (rng() % 8 == 0) sched_yield(0);
      r = backward ? scan.prior(&row) : scan.next(&row);
    }
    ASSERT_EQ(r, ISCAN_END);
    if (backward) std::reverse(stable_seen.begin(), stable_seen.end());
    ASSERT_EQ(stable_seen.size(), stable.size()) << (backward ? "backward" : "forward");
    for (size_t i = 0; i < stable.size(); ++i) ASSERT_EQ(stable_seen[i], row_key(stable[i].row)) << i;
    s->scans.fetch_add(1);
  }
}

TEST_P(BtreeScanConcurrentTest, ScansSeeEveryStableEntryOnce) {
  BtreeFile file(12, 64, 64);
  BtreeIndex index;
  describe_index(&index, KeyKind::Int, 4096);
  index.handles = btree_cache_handle_notifier();
  std::vector<Entry> stable;
  for (int i = 0; i < 800; ++i) stable.push_back(Entry{int_key(i * 10), BtreeRowId{uint32_t(100 + i), 1}});
  cache_test::in_task([&] {
    std::vector<uint32_t> leaves = build_tree(&index, &file, stable, 80);
    ASSERT_EQ(leaves.size(), 10u);
  });
  Shared s;
  s.index = &index;
  constexpr uint32_t WRITERS = 3, SCANNERS = 2;
  run_in_package(GetParam(), [&] {
    TaskGroup writers(WRITERS);
    for (uint32_t w = 0; w < WRITERS; ++w) writers.spawn([&s, w] { writer(&s, w); });
    TaskGroup scanners(SCANNERS);
    for (uint32_t i = 0; i < SCANNERS; ++i) scanners.spawn([&s, &stable, i] { scanner(&s, i, stable, 12); });
    scanners.wait();
    s.stop.store(true);
    writers.wait();
  });
  EXPECT_EQ(s.scans.load(), SCANNERS * 12);
  EXPECT_GT(s.inserted.load(), 100u);
  EXPECT_GT(s.removed.load(), 50u);
  cache_test::in_task([&] {
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index, 1u << 30, nullptr, &result), TCHK_OK);
    EXPECT_EQ(result.entries, 800 + s.inserted.load() - s.removed.load());
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, BtreeScanConcurrentTest, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

}  // namespace

}  // namespace btree_concurrent_test
