// Several tasks storing, reading and removing rows of one table at once (the table lock
// is never held across a pin; pages emptied by one task are released while others place
// pieces through their hints), while an estimate reads the row count without the lock;
// and the table page counts' buckets.
#include <atomic>
#include <random>

#include "row_test_support.h"
#include "../runtime/task_harness.h"

namespace row_test {
namespace {

// Each writing task keeps a private list of the rows it stored, and the table is compared with
// these lists during the run and again once the writers are done. One task opens the table, the
// group works on it, and a last task checks and closes it before the cache stops. The page count
// tests below need only a cache and a counts object.
class RowConcurrentTest : public RowTableTest {};

TEST_F(RowConcurrentTest, StressTasksInsertReadAndRemoveRowsOfOneTable) {
  constexpr int TASKS = 4;
  constexpr uint32_t ROUNDS = 1500;
  make_layout(12);
  start_cache(512);
  std::atomic<uint32_t> bad{0};
  std::vector<std::vector<std::pair<RowLocator, RowValues>>> kept(TASKS);
  in_task([&] { open_table(true); });
  // Set to the full count before any task starts, so the reader cannot see zero early; each writer
  // takes one off after its last round, which ends the reader's loop.
  std::atomic<int> writing{TASKS};
  std::atomic<uint64_t> count_reads{0};
  std::atomic<uint64_t> most_counted{0};
  run_in_package(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
    TaskGroup group(TASKS + 1);
    // The row count as the optimizer's estimates and the table scan read it: bare, while
    // the writers change it under the table lock.
    group.spawn([&] {
      while (writing.load() > 0) {
        const uint64_t rows = ts_->live_rows;
        count_reads.fetch_add(1);
        if (rows > most_counted.load()) most_counted.store(rows);
        thr_yield();
      }
    });
    for (int t = 0; t < TASKS; ++t) {
      group.spawn([&, t] {
        // The seed is fixed per task, so the choice of rows repeats from run to run and only the
        // interleaving varies.
        std::mt19937 rng(100 + t);
        std::vector<std::pair<RowLocator, RowValues>> mine;
        for (uint32_t i = 0; i < ROUNDS; ++i) {
          RowValues v;
          v.present.assign(12, false);
          v.bytes.assign(12, std::string());
          uint32_t n = 1 + rng() % 12;
          // The same column may be drawn twice, the later value replacing the earlier, so n is an
          // upper limit on the columns present.
          for (uint32_t c = 0; c < n; ++c) {
            uint32_t col = rng() % 12;
            v.present[col] = true;
            v.bytes[col].assign(1 + rng() % (rng() % 4 == 0 ? 254 : 40), static_cast<char>('a' + t));
          }
          mine.emplace_back(insert(v), v);
          // The row just added keeps the list from being empty here. About one round in three
          // removes a row, so the table keeps growing.
          if (rng() % 3 == 0) {
            size_t at = rng() % mine.size();
            RowValues got = read(mine[at].first);
            if (got.present != mine[at].second.present || got.bytes != mine[at].second.bytes) ++bad;
            rowpg_remove_pieces(&mine[at].first, ts_, &layout_, true);
            // The last entry fills the gap, as the order of the list does not matter.
            mine[at] = mine.back();
            mine.pop_back();
          }
        }
        kept[t] = std::move(mine);
        writing.fetch_sub(1);
      });
    }
    group.wait();
  });
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(count_reads.load(), 0u);
  // At most 4 * 1500 = 6000 rows can exist; a count wrapped below zero would be far above that.
  EXPECT_LE(most_counted.load(), uint64_t{TASKS} * ROUNDS);
  in_task([&] {
    uint64_t total = 0;
    for (auto& mine : kept) {
      total += mine.size();
      for (auto& [loc, v] : mine) {
        RowValues got = read(loc);
        if (got.present != v.present || got.bytes != v.bytes) ++bad;
      }
    }
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(ts_->live_rows, total);
    // A page lost from the chain, or released without being counted off, would make the two
    // numbers differ.
    EXPECT_EQ(walk(ts_->primary).size(), static_cast<size_t>(ts_->primary.page_count));
    EXPECT_EQ(walk(ts_->overflow).size(), static_cast<size_t>(ts_->overflow.page_count));
    close_table();
  });
  stop_cache();
}

TEST(TablePageCounts, IdsBelow100AreNotCountedAndIdsShareTheirLow15Bits) {
  PageCache* cache = cache_test::start_test_cache(12, 64);
  in_task([&] {
    TablePageCounts* counts = tabpages_create();
    EXPECT_EQ(counts->bucket_count * sizeof(TablePageCountBucket), size_t{4096});
    tabpages_increment(counts, 99);
    EXPECT_EQ(tabpages_entry(counts, 99), nullptr);
    EXPECT_EQ(tabpages_count(counts, 99), 0);
    tabpages_count_new_page(counts, 105);
    // 105 + 32768 = 32873 has the low 15 bits 105, so this raises the same entry from 1 to 2.
    tabpages_increment(counts, 105 + 32768);
    EXPECT_EQ(tabpages_entry(counts, 105), tabpages_entry(counts, 105 + 32768));
    EXPECT_EQ(tabpages_count(counts, 105), 2);
    tabpages_decrement(counts, 105);
    EXPECT_EQ(tabpages_count(counts, 105 + 32768), 1);
    tabpages_add_table(counts, 200);
    EXPECT_EQ(tabpages_count(counts, 200), 0);
    tabpages_free(counts);
  });
  cache_test::stop_test_cache(&cache);
}

TEST(TablePageCounts, ConcurrentFirstCountsOfATableMakeOneEntry) {
  PageCache* cache = cache_test::start_test_cache(12, 64);
  TablePageCounts* counts = nullptr;
  in_task([&] { counts = tabpages_create(); });
  run_in_package(getenv("ROWAN_TEST_THREADS") ? TaskMode::Thread : TaskMode::Fiber, [&] {
    TaskGroup group(4);
    for (int t = 0; t < 4; ++t)
      group.spawn([&] {
        // All tasks take the ids in the same order to make their first counts of an id collide. A
        // second entry for an id would split its count and leave less than 4.
        for (uint32_t id = 100; id < 600; ++id) tabpages_increment(counts, id);
      });
    group.wait();
  });
  in_task([&] {
    for (uint32_t id = 100; id < 600; ++id) EXPECT_EQ(tabpages_count(counts, id), 4) << id;
    tabpages_free(counts);
  });
  cache_test::stop_test_cache(&cache);
}

}  // namespace
}  // namespace row_test
