// The sort node over a database file's temporary storage, beside SQLite's ORDER BY of the
// same rows in the same run: 1,000,000 rows (a random INT key and an INT payload) sorted on
// the key and read back in order, in memory and with a page budget that makes the sort
// spill runs and merge them (SQLite with a cache small enough that its sorter spills too).
// Every case checks its answer: row count, order, and the payload's sum. Times are the
// median of 3 runs (wall and processor time), printed as one table, with std::sort of the
// same pairs for scale.
// Run: build/release/bench/bench_sort_rows (ROWAN_BENCH_ROWS to scale, ROWAN_SORT_BUDGET
// for the spilled case's page budget, ROWAN_BENCH_SQLITE=0 for Rowan alone).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bench_timing.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <time.h>
#include <unistd.h>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "exec/exec_registry.h"
#include "exec/iter_test_support.h"
#include "exec/sort_iterator.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/task_context.h"

namespace sort_bench {

using namespace catalog_open_support;
using iter_test::Row;
using iter_test::Rows;
using iter_test::VecIterator;
using Clock = std::chrono::steady_clock;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s != nullptr ? std::strtoull(s, nullptr, 10) : fallback;
}

// Medians of 3 runs of each (bench_timing.h).
using bench::Times;

template <class F>
Times median_ms(F run) {
  return bench::median_ms(3, run);
}

// What a reader of the sorted rows saw: rows, whether the keys never fell, payload sum.
struct Result {
  uint64_t rows = 0;
  bool ordered = true;
  int64_t sum = 0;
  bool operator==(const Result&) const = default;
};

struct Spill {
  uint32_t batches = 0;
  uint32_t passes = 0;
  uint32_t written = 0;
};

Result rowan_sort(const Rows& input, uint32_t budget, Spill* spill) {
  VecIterator* in = VecIterator::make(&input, 2);
  NodeVector* keys = expr_vector_new(nullptr, 1);
  *expr_vector_at(keys, 0) = in->node(0);
  SortShape shape;
  shape.keys = keys;
  shape.page_budget = budget;
  NodeSpec ns = iter_test::shape_over(in, &shape);
  SortIterator* sort = it_new_sort(&ns);
  Result got;
  if (sort == nullptr) return got;
  int flag = 0;
  NodeVector* out = sort->bind_output(in->nodes(), &flag);
  uint32_t b0 = 0, p0 = 0, w0 = 0;
  ctr_get_database(db_current(), CTR_SORT_BATCHES, &b0);
  ctr_get_database(db_current(), CTR_SORT_PASSES, &p0);
  ctr_get_database(db_current(), CTR_SORT_ROWS_WRITTEN, &w0);
  if (out != nullptr && it_open(sort, IT_FORWARD) == IT_OK) {
    ExprNode* k = *expr_vector_at(out, 0);
    ExprNode* v = *expr_vector_at(out, 1);
    int64_t last = INT64_MIN;
    while (it_fetch(sort, IT_FORWARD) == IT_OK) {
      const int64_t key = *iter_test::get(k);
      got.ordered = got.ordered && key >= last;
      last = key;
      got.sum += *iter_test::get(v);
      ++got.rows;
    }
    it_close(sort);
  }
  ctr_get_database(db_current(), CTR_SORT_BATCHES, &spill->batches);
  ctr_get_database(db_current(), CTR_SORT_PASSES, &spill->passes);
  ctr_get_database(db_current(), CTR_SORT_ROWS_WRITTEN, &spill->written);
  spill->batches -= b0;
  spill->passes -= p0;
  spill->written -= w0;
  sort->destroy(1);
  expr_vector_free(keys);
  return got;
}

Result std_sort(const Rows& input) {
  std::vector<std::pair<int32_t, int32_t>> plain;
  plain.reserve(input.size());
  for (const Row& r : input) plain.emplace_back(*r[0], *r[1]);
  std::sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Result got;
  int64_t last = INT64_MIN;
  for (const auto& [k, v] : plain) {
    got.ordered = got.ordered && k >= last;
    last = k;
    got.sum += v;
    ++got.rows;
  }
  return got;
}

// SQLite with the rows in table t; `cache_kib` its page cache (the sorter spills to a
// temporary file once it holds more than the cache).
sqlite3* sqlite_with(const Rows& input, const std::string& path, int cache_kib) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string pragmas = "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = FILE; "
                              "PRAGMA cache_size = -" + std::to_string(cache_kib);
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(k INTEGER, v INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
  for (const Row& r : input) {
    sqlite3_bind_int64(st, 1, *r[0]);
    sqlite3_bind_int64(st, 2, *r[1]);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

Result sqlite_sort(sqlite3* db) {
  Result got;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &q, nullptr);
  int64_t last = INT64_MIN;
  while (sqlite3_step(q) == SQLITE_ROW) {
    const int64_t k = sqlite3_column_int64(q, 0);
    got.ordered = got.ordered && k >= last;
    last = k;
    got.sum += sqlite3_column_int64(q, 1);
    ++got.rows;
  }
  sqlite3_finalize(q);
  return got;
}

// The stored-catalog fixture's new database with a cache of 65,536 pages, so that the
// output table stays in memory as SQLite's sorter output does.
class SortBench : public CatalogFileTest {
 protected:
  template <class Body>
  void in_new_catalog_large_cache(Body&& body) {
    write_new_file(0);
    start_cache(65536);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      Database* db = o->db;
      TaskContext* task = thr_current_task();
      Database* saved_db = task->database;
      const uint32_t saved_flags = db->run_flags.load();
      // Work tables of this database are read as a database file's.
      db->run_flags.fetch_and(~DBRUN_NO_FILE);
      task->database = db;
      body(o.get());
      task->database = saved_db;
      db->run_flags.store(saved_flags);
      if (HasFatalFailure()) return;
      close(std::move(o));
    });
    stop_cache();
  }
};

TEST_F(SortBench, MillionRows) {
  in_new_catalog_large_cache([&](OpenDb*) {
    const uint64_t n = env_or("ROWAN_BENCH_ROWS", 1000000);
    const uint32_t budget = static_cast<uint32_t>(env_or("ROWAN_SORT_BUDGET", 256));
    // ROWAN_BENCH_SQLITE=0 leaves SQLite out (for profiling the sort alone).
    const bool with_sqlite = env_or("ROWAN_BENCH_SQLITE", 1) != 0;
    std::mt19937 rng(1121);
    Rows input;
    input.reserve(n);
    for (uint64_t i = 0; i < n; ++i) input.push_back(Row{static_cast<int32_t>(rng()), static_cast<int32_t>(rng() % 1000)});
    const Result want = std_sort(input);
    ASSERT_TRUE(want.ordered);
    const Times std_ms = median_ms([&] { std_sort(input); });

    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/sort_bench_" + std::to_string(getpid()) + ".db";
    std::printf("heap page %u bytes; wall ms, with processor ms in brackets\n%-32s %18s %18s %18s %s\n",
                g_heap_page_size, "case", "rowan", "sqlite", "std::sort", "rowan batches/passes/rows written");
    struct Case {
      const char* name;
      uint32_t budget;
      int sqlite_cache_kib;
    };
    const Case cases[] = {{"in memory", 0xFFFFFFFFu, 1 << 20}, {"spilled", budget, 2048}};
    for (const Case& c : cases) {
      Times sqlite_ms;
      if (with_sqlite) {
        std::remove(path.c_str());
        sqlite3* db = sqlite_with(input, path, c.sqlite_cache_kib);
        Result got_sqlite;
        sqlite_ms = median_ms([&] { got_sqlite = sqlite_sort(db); });
        sqlite3_close(db);
        std::remove(path.c_str());
        EXPECT_EQ(got_sqlite, want) << c.name;
      }
      Result got;
      Spill spill;
      const Times ms = median_ms([&] { got = rowan_sort(input, c.budget, &spill); });
      EXPECT_EQ(got, want) << c.name;
      char name[80];
      std::snprintf(name, sizeof name, "sort %llu rows, %s", static_cast<unsigned long long>(n), c.name);
      std::printf("%-32s %8.1f (%7.1f) %8.1f (%7.1f) %8.1f (%7.1f) %u/%u/%u\n", name, ms.wall_ms, ms.cpu_ms,
                  sqlite_ms.wall_ms, sqlite_ms.cpu_ms, std_ms.wall_ms, std_ms.cpu_ms, spill.batches, spill.passes,
                  spill.written);
      std::fflush(stdout);
    }
  });
}

}  // namespace sort_bench

int main(int argc, char** argv) { return run_cache_tests(argc, argv); }
