// Hash grouping and the hash join over a database file's temporary storage, beside
// std::unordered_map grouping and SQLite's GROUP BY and join over the same rows, in the
// same run: 1,000,000 rows grouped into 1,000 and into 100,000 groups (COUNT, SUM), and an
// inner and a left outer join of 1,000,000 x 100,000 rows (the outer join's probe keys
// match half the time, the others are null-extended); each Rowan case also with a page limit that makes
// it spill one level of partitions. Every case checks its answer (group count, count and
// sum totals; join row count and payload sum). Times are the median of 3 runs (wall, and the
// process's processor time in brackets: the steadier figure on a loaded machine), printed as
// one table. Rowan's time starts once its inputs are made (they hand out rows from vectors in
// memory, as SQLite's cases read tables loaded before they are timed) and ends when its
// answer is read and its own work is freed. Run: build/release/bench/bench_hash_operators
// (ROWAN_BENCH_ROWS to scale, ROWAN_BENCH_SQLITE=0 for Rowan alone, ROWAN_BENCH_SPILL=0 for
// the in-memory runs alone).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bench_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <time.h>
#include <unordered_map>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "exec/exec_registry.h"
#include "exec/grouping_iterators.h"
#include "exec/hash_join.h"
#include "exec/table_instance.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/task_context.h"

namespace hash_bench {

using namespace catalog_open_support;
using hash_nodes_test::Row;
using hash_nodes_test::Val;
using hash_nodes_test::VecInput;
using Clock = std::chrono::steady_clock;

uint64_t rows_wanted() {
  const char* s = std::getenv("ROWAN_BENCH_ROWS");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 1000000;
}

// ROWAN_BENCH_SPILL=0: the in-memory runs alone (for profiles).
bool with_spill() {
  const char* s = std::getenv("ROWAN_BENCH_SPILL");
  return s == nullptr || std::strtoull(s, nullptr, 10) != 0;
}

bool with_sqlite() {
  const char* s = std::getenv("ROWAN_BENCH_SQLITE");
  return s == nullptr || std::strtoull(s, nullptr, 10) != 0;
}

using bench::cpu_now_ms;
using bench::Stopwatch;
using bench::Times;

// Medians of 3 runs; `run` times itself into the Times it is given.
template <class F>
Times median_times(F run) {
  return bench::median_times(3, run);
}

// The whole call timed.
template <class F>
Times median_ms(F run) {
  return bench::median_ms(3, run);
}

struct Totals {
  uint64_t groups = 0;
  int64_t count = 0;
  int64_t sum = 0;
  bool operator==(const Totals&) const = default;
};

std::vector<Row> grouping_rows(uint64_t n, uint64_t groups) {
  std::mt19937_64 rng(4242);
  std::vector<Row> rows(n);
  for (uint64_t i = 0; i < n; ++i) rows[i] = {Val(int64_t(rng() % groups)), Val(int64_t(rng() % 1000))};
  return rows;
}

// Partitions made and rows written to them (counters 62 and 63) by one run.
struct Spilled {
  uint32_t partitions = 0;
  uint32_t rows = 0;
};

Spilled spill_counts() {
  TaskContext* task = thr_current_task();
  Spilled s;
  ctr_get_database(task->database, CTR_HASH_PARTITIONS, &s.partitions);
  ctr_get_database(task->database, CTR_HASH_PARTITION_ROWS, &s.rows);
  return s;
}

Spilled spilled_since(const Spilled& before) {
  const Spilled now = spill_counts();
  return Spilled{now.partitions - before.partitions, now.rows - before.rows};
}

Totals rowan_grouping(const std::vector<Row>& rows, uint32_t page_limit, Spilled* spilled, Times* times) {
  VecInput* in = VecInput::make(rows, 2);
  Stopwatch watch;
  watch.start();
  ExprNode* count = hash_nodes_test::aggregate(bif_count_step, TYPE_INT, in->node(1));
  ExprNode* sum = hash_nodes_test::aggregate(bif_sum_int32_step, TYPE_BIGINT, in->node(1));
  NodeVector* row = rows_test::vector_of({in->node(0), count, sum});
  GroupingShape shape;
  shape.input = in;
  shape.group_keys = 1;
  shape.hash.page_limit = page_limit;
  // A spilling run takes the smallest bucket array, so that the page limit goes to rows.
  shape.hash.row_estimate = page_limit == HASH_PAGE_LIMIT_DEFAULT ? double(rows.size()) : 0;
  HashGroupIterator* node = it_new_hash_group(&shape);
  int flag = 0;
  NodeVector* out = node->bind_output(row, &flag);
  Totals t;
  const Spilled before = spill_counts();
  if (out != nullptr && it_open(node, IT_FORWARD) == IT_OK) {
    while (it_fetch(node, IT_FORWARD) == IT_OK) {
      ++t.groups;
      t.count += *hash_nodes_test::value_of(*expr_vector_at(out, 1));
      t.sum += *hash_nodes_test::value_of(*expr_vector_at(out, 2));
    }
  }
  *spilled = spilled_since(before);
  it_close(node);
  node->destroy(1);
  watch.stop(times);
  expr_vector_free(row);
  expr_free(count);
  expr_free(sum);
  return t;
}

Totals map_grouping(const std::vector<Row>& rows) {
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> m;
  for (const Row& r : rows) {
    auto& g = m[*r[0]];
    ++g.first;
    g.second += *r[1];
  }
  Totals t;
  t.groups = m.size();
  for (const auto& [k, g] : m) {
    t.count += g.first;
    t.sum += g.second;
  }
  return t;
}

sqlite3* sqlite_with(const std::vector<Row>& a, const std::vector<Row>* b) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "PRAGMA cache_size = -262144", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE a(k INTEGER, v INTEGER); CREATE TABLE b(k INTEGER, v INTEGER)", nullptr, nullptr,
               nullptr);
  auto load = [&](const char* sql, const std::vector<Row>& rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    for (const Row& r : rows) {
      sqlite3_bind_int64(st, 1, *r[0]);
      sqlite3_bind_int64(st, 2, *r[1]);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  load("INSERT INTO a VALUES(?, ?)", a);
  if (b != nullptr) load("INSERT INTO b VALUES(?, ?)", *b);
  return db;
}

Totals sqlite_grouping(sqlite3* db) {
  Totals t;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, COUNT(v), SUM(v) FROM a GROUP BY k", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    ++t.groups;
    t.count += sqlite3_column_int64(q, 1);
    t.sum += sqlite3_column_int64(q, 2);
  }
  sqlite3_finalize(q);
  return t;
}

// The join: probe side a (n rows), build side b (m rows, unique keys), an a row matching one
// b row or none (a left outer join keeps it, null-extended). Totals: rows and the sum of
// both payloads (a NULL counts 0).
Totals rowan_join(const std::vector<Row>& a, const std::vector<Row>& b, bool outer, uint32_t page_limit,
                  Spilled* spilled, Times* times) {
  VecInput* ia = VecInput::make(a, 2);
  VecInput* ib = VecInput::make(b, 2);
  Stopwatch watch;
  watch.start();
  NodeVector* templ = rows_test::vector_of({ia->node(0), ia->node(1), ib->node(1)});
  WorkTable table;
  wt_create(&table, &table);
  wt_add_columns(&table, templ);
  TableInstance* inst = wt_new_instance(&table, nullptr);
  NodeVector* columns = wt_column_nodes(&table, inst, 0);
  HashJoinOutput out{&table, inst, templ};
  HashParams params;
  params.page_limit = page_limit;
  params.row_estimate = page_limit == HASH_PAGE_LIMIT_DEFAULT ? double(b.size()) : 0;
  Totals t;
  const Spilled before = spill_counts();
  it_open(ia, IT_FORWARD);
  it_open(ib, IT_FORWARD);
  {
    HashJoin join(nullptr, &params, ia, ib, ia->row(), ib->row(), false, outer, 1, &out);
    if (join.run() != IT_ERROR) {
      for (uint32_t r = wt_fetch(inst, true); r == 1; r = wt_fetch(inst, false)) {
        ++t.groups;
        t.sum += hash_nodes_test::value_of(*expr_vector_at(columns, 1)).value_or(0) +
                 hash_nodes_test::value_of(*expr_vector_at(columns, 2)).value_or(0);
      }
    }
  }
  *spilled = spilled_since(before);
  it_close(ia);
  it_close(ib);
  expr_vector_free(inst->current_values);
  inst->current_values = nullptr;
  wt_free_column_nodes(columns);
  tinst_destroy(inst);
  wt_destroy(&table);
  watch.stop(times);
  ia->destroy(1);
  ib->destroy(1);
  expr_vector_free(templ);
  return t;
}

Totals map_join(const std::vector<Row>& a, const std::vector<Row>& b, bool outer) {
  std::unordered_map<int64_t, int64_t> build;
  for (const Row& r : b) build.emplace(*r[0], *r[1]);
  Totals t;
  for (const Row& r : a) {
    auto it = build.find(*r[0]);
    if (it == build.end()) {
      if (outer) {
        ++t.groups;
        t.sum += *r[1];
      }
      continue;
    }
    ++t.groups;
    t.sum += *r[1] + it->second;
  }
  return t;
}

Totals sqlite_join(sqlite3* db, bool outer) {
  Totals t;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, outer ? "SELECT a.k, a.v, b.v FROM a LEFT JOIN b ON a.k = b.k" : "SELECT a.k, a.v, b.v FROM a JOIN b ON a.k = b.k",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    ++t.groups;
    t.sum += sqlite3_column_int64(q, 1) + sqlite3_column_int64(q, 2);
  }
  sqlite3_finalize(q);
  return t;
}

void print_line(const char* name, Times rowan, Times map, Times sqlite, Spilled spilled) {
  std::printf("%-40s %8.1f (%7.1f) %8.1f (%7.1f) %8.1f (%7.1f) %6u %9u\n", name, rowan.wall_ms, rowan.cpu_ms, map.wall_ms,
              map.cpu_ms, sqlite.wall_ms, sqlite.cpu_ms, spilled.partitions, spilled.rows);
  std::fflush(stdout);
}

void run_group_case(uint64_t groups) {
  const uint64_t n = rows_wanted();
  const std::vector<Row> rows = grouping_rows(n, groups);
  const Totals want = map_grouping(rows);
  Totals got_map, got_sqlite = want;
  const Times map_ms = median_ms([&] { got_map = map_grouping(rows); });
  Times sqlite_ms;
  if (with_sqlite()) {
    sqlite3* db = sqlite_with(rows, nullptr);
    sqlite_ms = median_ms([&] { got_sqlite = sqlite_grouping(db); });
    sqlite3_close(db);
  }
  EXPECT_EQ(got_map, want);
  EXPECT_EQ(got_sqlite, want);
  // In memory; then a page limit about half of what the groups take: one level of spill.
  for (uint32_t limit : {HASH_PAGE_LIMIT_DEFAULT, uint32_t(groups >= 100000 ? 600 : 12)}) {
    if (limit != HASH_PAGE_LIMIT_DEFAULT && !with_spill()) continue;
    Totals got;
    Spilled parts;
    const Times ms = median_times([&](Times* t) { got = rowan_grouping(rows, limit, &parts, t); });
    EXPECT_EQ(got, want) << groups << " groups, limit " << limit;
    char name[80];
    std::snprintf(name, sizeof name, "group %llu rows into %llu%s", (unsigned long long)n, (unsigned long long)groups,
                  limit == HASH_PAGE_LIMIT_DEFAULT ? "" : " (spill)");
    print_line(name, ms, map_ms, sqlite_ms, parts);
  }
}

void run_join_case(bool outer) {
  const uint64_t n = rows_wanted();
  const uint64_t m = n / 10;
  std::mt19937_64 rng(99);
  std::vector<Row> b(m), a(n);
  for (uint64_t i = 0; i < m; ++i) b[i] = {Val(int64_t(i)), Val(int64_t(rng() % 1000))};
  // The outer join's probe keys miss the build side half the time.
  for (uint64_t i = 0; i < n; ++i) a[i] = {Val(int64_t(rng() % (outer ? 2 * m : m))), Val(int64_t(rng() % 1000))};
  const Totals want = map_join(a, b, outer);
  Totals got_map, got_sqlite = want;
  const Times map_ms = median_ms([&] { got_map = map_join(a, b, outer); });
  Times sqlite_ms;
  if (with_sqlite()) {
    sqlite3* db = sqlite_with(a, &b);
    sqlite_ms = median_ms([&] { got_sqlite = sqlite_join(db, outer); });
    sqlite3_close(db);
  }
  EXPECT_EQ(got_map, want);
  EXPECT_EQ(got_sqlite, want);
  for (uint32_t limit : {HASH_PAGE_LIMIT_DEFAULT, uint32_t(600)}) {
    if (limit != HASH_PAGE_LIMIT_DEFAULT && !with_spill()) continue;
    Totals got;
    Spilled parts;
    const Times ms = median_times([&](Times* t) { got = rowan_join(a, b, outer, limit, &parts, t); });
    EXPECT_EQ(got, want) << "join, limit " << limit;
    char name[80];
    std::snprintf(name, sizeof name, "%s join %llu x %llu%s", outer ? "left outer" : "inner", (unsigned long long)n,
                  (unsigned long long)m, limit == HASH_PAGE_LIMIT_DEFAULT ? "" : " (spill)");
    print_line(name, ms, map_ms, sqlite_ms, parts);
  }
}

// The stored-catalog fixture's new database with a cache of 65,536 pages (256 MB), so that
// the result tables stay in memory as SQLite's in-memory tables do.
class HashOperatorsBench : public CatalogFileTest {
 protected:
  template <class Body>
  void in_new_catalog_large_cache(Body&& body) {
    write_new_file(0);
    start_cache(65536);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      body(o.get());
      if (HasFatalFailure()) return;
      close(std::move(o));
    });
    stop_cache();
  }
};

// The task harness gives a test task 240 s: each case runs in a task of its own.
void print_header() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  std::printf("heap page %u bytes; wall ms, with processor ms in brackets; partitions and the rows written to them\n"
              "%-40s %18s %18s %18s %6s %9s\n",
              g_heap_page_size, "case", "rowan", "unordered_map", "sqlite", "parts", "rows");
}

// The test database counts for the running task and its work tables are scanned as a
// database file's.
struct BenchDatabase {
  Database* db;
  uint32_t saved_flags;
  TaskContext* task;
  Database* saved_db;
  explicit BenchDatabase(Database* d)
      : db(d), saved_flags(d->run_flags.load()), task(thr_current_task()), saved_db(task->database) {
    db->run_flags.fetch_and(~DBRUN_NO_FILE);
    task->database = db;
  }
  ~BenchDatabase() {
    task->database = saved_db;
    db->run_flags.store(saved_flags);
  }
};

TEST_F(HashOperatorsBench, GroupInto1000) {
  in_new_catalog_large_cache([&](OpenDb* o) {
    BenchDatabase bdb(o->db);
    print_header();
    run_group_case(1000);
  });
}

TEST_F(HashOperatorsBench, GroupInto100000) {
  in_new_catalog_large_cache([&](OpenDb* o) {
    BenchDatabase bdb(o->db);
    print_header();
    run_group_case(100000);
  });
}

TEST_F(HashOperatorsBench, InnerJoin) {
  in_new_catalog_large_cache([&](OpenDb* o) {
    BenchDatabase bdb(o->db);
    print_header();
    run_join_case(false);
  });
}

TEST_F(HashOperatorsBench, LeftOuterJoin) {
  in_new_catalog_large_cache([&](OpenDb* o) {
    BenchDatabase bdb(o->db);
    print_header();
    run_join_case(true);
  });
}

}  // namespace hash_bench

int main(int argc, char** argv) { return run_cache_tests(argc, argv); }
