// Tasks using one paged hash table at once (lookups beside inserts and deletes that split
// and merge pages and double and halve the directory), and tasks noting and reading
// estimates while the cache prunes: every entry read is whole and right, the table passes
// its check afterwards. Fiber and thread mode.
#include <atomic>
#include <cmath>
#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "../common/scale_test_support.h"
#include "../runtime/task_harness.h"
#include "access/estimate_cache.h"
#include "access/paged_hash_table.h"
#include "runtime/task.h"

namespace paged_hash_table_concurrent_test {

using store_test::DB;
using store_test::in_task;

int search_hash(const PagedHashTable* t, const uint8_t* page, uint32_t hash, const void*, uint32_t* position) {
  uint32_t lo = 0, hi = page_count(page);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (pht_entry_hash(pht_entry(t, page, mid)) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *position = lo;
  return lo < page_count(page) && pht_entry_hash(pht_entry(t, page, lo)) == hash ? 1 : 0;
}

// The payload every entry of a hash carries: derived from the hash, so a reader can tell a
// whole entry from a torn or misplaced one.
uint32_t value_of(uint32_t hash) { return hash * 2654435761u ^ 0x5bd1e995u; }

class PagedHashTableConcurrent : public store_test::StoreDbTest, public ::testing::WithParamInterface<TaskMode> {
 protected:
  void TearDown() override {
    stop_cache();
    StoreDbTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PagedHashTableConcurrent, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(PagedHashTableConcurrent, ReadersSeeWholeEntriesWhileWritersSplitAndMerge) {
  constexpr int WRITERS = 2, READERS = 3;
  const uint32_t steps = uint32_t(rowan_test::scaled(6000, 1500));
  start_cache(1024);
  PagedHashTable* t = nullptr;
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    t = pht_create(DB, 0, 4, nullptr, search_hash, nullptr, nullptr);
  });
  ASSERT_NE(t, nullptr);
  std::atomic<uint32_t> bad{0}, found{0}, writers_done{0};
  cache_test::run_with_cache_io(GetParam(), [&] {
    TaskGroup group(WRITERS + READERS);
    for (int w = 0; w < WRITERS; ++w) {
      group.spawn([&, w] {
        // Writer w owns the hashes with low bit w; it grows the table, then empties it.
        std::mt19937 rng(3 + uint32_t(w));
        std::vector<uint32_t> mine;
        for (uint32_t i = 0; i < steps; ++i) {
          uint32_t h = (rng() & ~1u) | uint32_t(w);
          uint8_t payload[4];
          le32_put(payload, value_of(h));
          PhtCursor c;
          c.table = t;
          uint32_t st = pht_insert(&c, h, payload);
          pht_close(&c);
          if (st == ERR_SUCCESS) {
            mine.push_back(h);
          } else if (st != ERR_DUPLICATE_KEY) {
            ++bad;
          }
          if (i % 3 == 2 && !mine.empty()) {
            size_t j = rng() % mine.size();
            PhtCursor d;
            pht_lookup(t, mine[j], &d);  // a change from a shared hold, as users do
            if (pht_delete(&d, mine[j], nullptr) != ERR_SUCCESS) ++bad;
            pht_close(&d);
            mine[j] = mine.back();
            mine.pop_back();
          }
          if (i % 64 == 0) thr_yield();
        }
        for (uint32_t h : mine) {
          PhtCursor d;
          d.table = t;
          if (pht_delete(&d, h, nullptr) != ERR_SUCCESS) ++bad;
          pht_close(&d);
        }
        ++writers_done;
      });
    }
    for (int r = 0; r < READERS; ++r) {
      group.spawn([&, r] {
        std::mt19937 rng(50 + uint32_t(r));
        while (writers_done.load() < WRITERS) {
          // Probe the writers' hash streams and random hashes alike.
          uint32_t h = rng();
          PhtCursor c;
          int res = pht_lookup(t, h, &c);
          if (res == 1) {
            ++found;
            if (le32_get(c.payload) != value_of(h)) ++bad;
            if (pht_next(&c) != 0) ++bad;  // one entry per hash
          } else if (res != 0) {
            ++bad;
          }
          pht_close(&c);
          thr_yield();
        }
      });
    }
    group.wait();
  });
  EXPECT_EQ(bad.load(), 0u);
  in_task([&] {
    EXPECT_EQ(pht_check(t), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pht_count(t), 0u);
    EXPECT_EQ(t->global_depth, 0u);
    pht_destroy(t, true);
    clean_close();
  });
}

TEST_P(PagedHashTableConcurrent, EstimatesAreNotedAndReadWhileTheCachePrunes) {
  constexpr int TASKS = 4;
  const uint32_t notes = uint32_t(rowan_test::scaled(9000, 5000));
  start_cache(1024);
  EstimateCache est;
  est.database = DB;
  in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    ASSERT_EQ(est_open(&est), uint32_t(ERR_SUCCESS));
  });
  // Keys are their hashes: the few (column, value) pairs that share one are not checked.
  std::map<uint32_t, int> uses;
  for (int k = 0; k < TASKS; ++k) {
    for (uint32_t i = 0; i < notes; ++i) {
      EstValue v;
      v.hash = i;
      ++uses[est_key_hash(1000, uint32_t(k), &v)];
    }
  }
  std::atomic<uint32_t> bad{0};
  cache_test::run_with_cache_io(GetParam(), [&] {
    TaskGroup group(TASKS);
    for (int k = 0; k < TASKS; ++k) {
      group.spawn([&, k] {
        for (uint32_t i = 0; i < notes; ++i) {
          EstValue v;
          v.hash = i;
          v.flags = EST_VALUE_KEYED;
          // Each task its own column; the fraction tells the column and the value apart.
          const double f = 0.01 * (1 + (i + uint32_t(k)) % 50);
          const uint32_t before = est.sequence.load();
          est_note_value(&est, 1000, uint32_t(k), 0, &v, EST_OP_EQUAL, f, false, nullptr);
          const double got = est_get(&est, 1000, uint32_t(k), EST_OP_EQUAL, &v);
          // Just noted: present and equal. A prune keeps the entries of the last 15,000
          // insertions, so only a task held up while the others inserted that many (a slow
          // run on two cores does) may find its entry pruned.
          const bool kept = est.sequence.load() - before < uint32_t(EST_KEEP_INSERTIONS);
          if (kept && std::abs(got - f) > 1.0 / EST_SCALE && uses.at(est_key_hash(1000, uint32_t(k), &v)) == 1) ++bad;
          if (i % 32 == 0) thr_yield();
        }
      });
    }
    group.wait();
  });
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(est.prunes.load(), 0u);
  in_task([&] {
    EXPECT_LE(est_count(&est), EST_PRUNE_ABOVE + 1);
    EXPECT_EQ(pht_check(est.table), uint32_t(ERR_SUCCESS));
    est_close(&est);
    clean_close();
  });
}

}  // namespace paged_hash_table_concurrent_test
