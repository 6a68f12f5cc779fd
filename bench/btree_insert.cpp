// 1,000,000 inserts of random keys into an empty index: Rowan's B-tree through the entry
// operation the access methods call (btree_insert_row_key: leaf insertion, top-down splits,
// 4 KB pages in a database file grown beforehand, every page cached), beside LMDB (mdb_put in one write
// transaction, no sync) and SQLite (a WITHOUT ROWID table keyed by (key, row id), which is
// a bare index B-tree, in one transaction, in memory), in the same run. Every side checks
// afterwards that it holds all the entries in key order. Each side runs 5 times; compare
// the medians. Rowan's CPU figure is the whole process's (the inserting task may move
// between worker threads, so a thread's clock would miss part of its work; idle workers'
// spinning is included).
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sqlite_readback.h"

#include "../tests/access/btree_test_support.h"
#include "../tests/cache/store_db_fixture.h"
#include "../tests/runtime/engine_heap_harness.h"
#include "access/btree_entry.h"
#include "access/index_scan.h"

namespace {

using namespace btree_test;

constexpr uint32_t KEYS = 1000000;

struct Item {
  uint32_t key;
  uint64_t row;  // page << 8 | slot
};

// Random keys (duplicates possible, as in an ordinary index), each with its own row.
const std::vector<Item>& items() {
  static const std::vector<Item> v = [] {
    std::mt19937 rng(11);
    std::vector<Item> out(KEYS);
    for (uint32_t i = 0; i < KEYS; ++i) out[i] = Item{uint32_t(rng() & 0x7fffffff), (uint64_t(1000 + i / 200) << 8) | (i % 200)};
    return out;
  }();
  return v;
}

std::vector<uint64_t> expected_rows() {
  std::vector<Item> sorted = items();
  std::sort(sorted.begin(), sorted.end(),
            [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });
  std::vector<uint64_t> rows;
  rows.reserve(sorted.size());
  for (const Item& it : sorted) rows.push_back(it.row);
  return rows;
}

// The access tests' database file fixture, driven outside a test.
class InsertDb : public store_test::StoreDbTest {
 public:
  void TestBody() override {}
  void open(uint32_t budget) {
    SetUp();
    start_cache(budget);
  }
  int32_t create() { return open_db(0, true); }
  // The file grows before the run by enough pages for the index, as LMDB's map is sized
  // before its run: growth writes and syncs the file's header each time.
  void pregrow(uint32_t pages) { dbf_grow(file_, (pages + DBF_GROUP_PAGES - 1) / DBF_GROUP_PAGES); }
  void close() { clean_close(); }
  void stop() {
    stop_cache();
    TearDown();
  }
};

double process_cpu() {
  timespec c;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c);
  return double(c.tv_sec) + double(c.tv_nsec) * 1e-9;
}

void BM_RowanBtreeInsert(benchmark::State& state) {
  register_types_once();
  const std::vector<Item>& in = items();
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  double cpu = 0;
  for (auto _ : state) {
    InsertDb db;
    db.open(24000);
    double seconds = 0;
    cache_test::in_task([&] {
      if (db.create() != 0) {
        ++bad;
        return;
      }
      db.pregrow(9000);
      BtreeIndex index;
      describe_index(&index, KeyKind::Int, store_test::PAGE);
      index.database = store_test::DB;
      index.index_flags = IDX_DUPLICATES;
      index.handles = btree_cache_handle_notifier();
      index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
      ExprNode node;
      std::memset(&node, 0, sizeof node);
      node.type.descriptor = index.columns[0].type;
      node.flags = EXPR_EVALUATED;
      ExprNode* values[1] = {&node};
      const double c0 = process_cpu();
      auto t0 = std::chrono::steady_clock::now();
      for (const Item& it : in) {
        node.type.descriptor->set_int(&node, int32_t(it.key));
        if (btree_insert_row_key(&index, values, 1, BtreeRowId{uint32_t(it.row >> 8), uint8_t(it.row)}) !=
            ERR_SUCCESS)
          ++bad;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += process_cpu() - c0;
      // The answer: every entry, in key order.
      IndexScan scan(&index);
      scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
      BtreeRowId row;
      size_t n = 0;
      for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row), ++n)
        if (n >= want.size() || ((uint64_t(row.page) << 8) | row.slot) != want[n]) ++bad;
      if (n != want.size()) ++bad;
      scan.close();
      db.close();
    });
    db.stop();
    state.SetIterationTime(seconds);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
  state.counters["process_cpu_ns_per_insert"] = cpu * 1e9 / double(state.iterations() * KEYS);
}

void BM_LmdbInsert(benchmark::State& state) {
  const std::vector<Item>& in = items();
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  for (auto _ : state) {
    char dir[] = "/tmp/rowan-lmdb-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("mkdtemp");
      return;
    }
    MDB_env* env;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (mdb_env_open(env, dir, MDB_NOSYNC, 0644) != 0) {
      state.SkipWithError("mdb_env_open");
      return;
    }
    MDB_dbi dbi;
    MDB_txn* txn;
    auto t0 = std::chrono::steady_clock::now();
    mdb_txn_begin(env, nullptr, 0, &txn);
    // Duplicate keys sorted by their row, as an index keeps them.
    mdb_dbi_open(txn, nullptr, MDB_DUPSORT, &dbi);
    for (const Item& it : in) {
      uint32_t k = __builtin_bswap32(it.key);  // big-endian: byte order is key order
      uint64_t v = __builtin_bswap64(it.row);
      MDB_val key{4, &k}, val{8, &v};
      if (mdb_put(txn, dbi, &key, &val, 0) != 0) ++bad;
    }
    mdb_txn_commit(txn);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    MDB_txn* rtxn;
    MDB_cursor* cur;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn);
    mdb_cursor_open(rtxn, dbi, &cur);
    MDB_val key, val;
    size_t n = 0;
    for (int r = mdb_cursor_get(cur, &key, &val, MDB_FIRST); r == 0; r = mdb_cursor_get(cur, &key, &val, MDB_NEXT), ++n) {
      uint64_t v;
      std::memcpy(&v, val.mv_data, 8);
      if (n >= want.size() || __builtin_bswap64(v) != want[n]) ++bad;
    }
    if (n != want.size()) ++bad;
    mdb_cursor_close(cur);
    mdb_txn_abort(rtxn);
    mdb_env_close(env);
    std::string d(dir);
    unlink((d + "/data.mdb").c_str());
    unlink((d + "/lock.mdb").c_str());
    rmdir(dir);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
}

void BM_SqliteIndexInsert(benchmark::State& state) {
  const std::vector<Item>& in = items();
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  for (auto _ : state) {
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "PRAGMA cache_size=-400000", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t(k INTEGER, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Item& it : in) {
      sqlite3_bind_int64(ins, 1, it.key);
      sqlite3_bind_int64(ins, 2, int64_t(it.row));
      if (sqlite3_step(ins) != SQLITE_DONE) ++bad;
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    sqlite3_finalize(ins);
    bad += sqlite_readback_mismatches(db, "SELECT r FROM t ORDER BY k, r", want);
    sqlite3_close(db);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
}

}  // namespace

// Interleaved rounds would be fairer on a loaded machine, but Google Benchmark runs each
// benchmark's repetitions together; run the binary twice at different moments instead.
BENCHMARK(BM_RowanBtreeInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LmdbInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteIndexInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The index layer allocates from the real engine heaps: they are set up before the first task.
int main(int argc, char** argv) {
  test_heaps_init(4096);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
