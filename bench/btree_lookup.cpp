// Point lookups of random keys in a 1,000,000-key index held in the cache: Rowan's B-tree
// (integer keys, 4 KB pages, three levels, every page cached) beside LMDB's B+tree
// (mdb_get in one read transaction) and SQLite's covering-index lookup through a prepared
// statement, in the same run. Every side checks the row id it finds for each key.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/access/btree_test_support.h"
#include "../tests/runtime/engine_heap_harness.h"
#include "access/index_scan.h"

namespace {

using namespace btree_test;

constexpr uint32_t KEYS = 1000000;
constexpr uint32_t LOOKUPS = 100000;

// Keys rise with i and leave gaps: 0, 1, 2 give 1, 4, 7. The rise makes order of i the key order,
// which the leaf-by-leaf build and LMDB's append load depend on. The largest, 2,999,998, fits the
// int32_t passed to set_int.
uint32_t key_of(uint32_t i) { return i * 3 + 1; }
// 200 rows to a page keeps the slot within uint8_t: i = 250 gives page 1001, slot 50.
BtreeRowId row_of(uint32_t i) { return BtreeRowId{1000 + i / 200, uint8_t(i % 200)}; }

// The fixed seed gives all three sides the same probes in the same order. An index may come up
// more than once.
std::vector<uint32_t> probe_order() {
  std::mt19937 rng(7);
  std::vector<uint32_t> v(LOOKUPS);
  for (auto& x : v) x = rng() % KEYS;
  return v;
}

// The Rowan side: a bare file with the tree laid out level by level.
struct RowanSide {
  std::unique_ptr<BtreeFile> file;
  BtreeIndex index;

  // With 1,000,000 keys this makes 3,334 leaves, the last holding 100 entries, then 23 internal
  // pages, the last with 34 children, then the root over those 23.
  void build() {
    file = std::make_unique<BtreeFile>(12, 4000, 4200);
    describe_index(&index, KeyKind::Int, 4096);
    cache_test::in_task([&] {
      // Leaves of 300 entries, linked both ways.
      std::vector<uint32_t> level;
      std::vector<Entry> last;  // each page's last entry
      // Allocated first but written last, once its children are known.
      uint32_t root = file->new_page();
      uint32_t i = 0;
      while (i < KEYS) {
        uint32_t leaf = file->new_page();
        format_page(index, leaf, BTREE_LEAF);
        // Offset 10 of the new leaf takes the previous leaf's number and offset 14 of the previous
        // one takes the new leaf's. Both guards end with this block, before entries are appended.
        if (!level.empty()) {
          PageWriteGuard g = page_cache()->fix_update(DB, leaf);
          btree_put32(g.data() + 10, level.back());
          PageWriteGuard p = page_cache()->fix_update(DB, level.back());
          btree_put32(p.data() + 14, leaf);
        }
        // Declared outside the loop so that the leaf's final entry outlives it; the outer
        // condition guarantees at least one.
        Entry e;
        for (uint32_t n = 0; n < 300 && i < KEYS; ++n, ++i) {
          e = Entry{Key{Col{false, int64_t(key_of(i)), {}}}, row_of(i)};
          append_to_leaf(&index, leaf, e);
        }
        level.push_back(leaf);
        last.push_back(e);
      }
      // Internal levels of up to 150 children until one page is left: the root.
      while (level.size() > 150) {
        std::vector<uint32_t> up;
        std::vector<Entry> up_last;
        for (size_t j = 0; j < level.size(); j += 150) {
          size_t end = std::min(level.size(), j + 150);
          // One separator fewer than children: each child but the last gives its last entry. For a
          // full page that is 149 separators for 150 children. The last child's entry moves up
          // through up_last, to separate this page from its right neighbour.
          std::vector<Entry> seps(last.begin() + j, last.begin() + end - 1);
          std::vector<uint32_t> kids(level.begin() + j, level.begin() + end);
          uint32_t page = file->new_page();
          write_internal(index, page, false, seps, kids);
          up.push_back(page);
          up_last.push_back(last[end - 1]);
        }
        level = up;
        last = up_last;
      }
      write_internal(index, root, true, std::vector<Entry>(last.begin(), last.end() - 1), level);
      index.root = root;
    });
  }
};

void BM_RowanBtreeLookup(benchmark::State& state) {
  RowanSide side;
  side.build();
  std::vector<uint32_t> probes = probe_order();
  uint64_t bad = 0;
  double cpu = 0;
  for (auto _ : state) {
    double seconds = 0;
    // The clock is read inside the task, so handing the work to a worker and waiting for it stay
    // out of the reported time.
    cache_test::in_task([&] {
      ExprNode node;
      std::memset(&node, 0, sizeof node);
      node.type.descriptor = side.index.columns[0].type;
      node.flags = EXPR_EVALUATED;
      ExprNode* values[1] = {&node};
      timespec c0, c1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto t0 = std::chrono::steady_clock::now();
      for (uint32_t i : probes) {
        // The node is rewritten in place; values keeps pointing at it, so nothing is rebuilt per
        // probe.
        node.type.descriptor->set_int(&node, int32_t(key_of(i)));
        BtreeRowId row;
        if (istore_lookup_row(&side.index, values, 1, &row) != 1 || !(row == row_of(i))) ++bad;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      // The nanosecond difference may be negative: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2.
      cpu += double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    });
    state.SetIterationTime(seconds);
  }
  if (bad != 0) state.SkipWithError("wrong row");
  state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
  // The lookups run on a task's worker thread: its CPU time, per lookup.
  state.counters["cpu_ns_per_lookup"] = cpu * 1e9 / double(state.iterations() * LOOKUPS);
  // Released within a task; side's own destructor, which runs outside one, then finds the pointer
  // empty.
  cache_test::in_task([&] { side.file.reset(); });
}

void BM_LmdbLookup(benchmark::State& state) {
  char dir[] = "/tmp/rowan-lmdb-XXXXXX";
  // mkdtemp replaces the X's in place, so dir must be a writable array; the cleanup below uses the
  // resulting name.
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
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (uint32_t i = 0; i < KEYS; ++i) {
    uint32_t k = __builtin_bswap32(key_of(i));  // big-endian: byte order is key order
    uint64_t v = (uint64_t(row_of(i).page) << 8) | row_of(i).slot;
    MDB_val key{4, &k}, val{8, &v};
    // MDB_APPEND accepts keys only in ascending byte order. Keys 253 and 256 are stored as 00 00
    // 00 FD and 00 00 01 00, which ascend; in little-endian form 256 would sort first.
    mdb_put(txn, dbi, &key, &val, MDB_APPEND);
  }
  mdb_txn_commit(txn);
  std::vector<uint32_t> probes = probe_order();
  uint64_t bad = 0;
  for (auto _ : state) {
    MDB_txn* rtxn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn);
    for (uint32_t i : probes) {
      uint32_t k = __builtin_bswap32(key_of(i));
      MDB_val key{4, &k}, val;
      uint64_t want = (uint64_t(row_of(i).page) << 8) | row_of(i).slot;
      uint64_t got = 0;
      // The size is checked before eight bytes are copied out, and a failed lookup skips the
      // comparison so that it counts once.
      if (mdb_get(rtxn, dbi, &key, &val) != 0 || val.mv_size != 8) {
        ++bad;
        continue;
      }
      std::memcpy(&got, val.mv_data, 8);
      if (got != want) ++bad;
    }
    // Ends the read transaction; it has no changes to lose.
    mdb_txn_abort(rtxn);
  }
  if (bad != 0) state.SkipWithError("wrong row");
  state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
  // The environment is closed before its files are removed, and rmdir needs the directory empty.
  mdb_env_close(env);
  std::string d(dir);
  unlink((d + "/data.mdb").c_str());
  unlink((d + "/lock.mdb").c_str());
  rmdir(dir);
}

void BM_SqliteIndexLookup(benchmark::State& state) {
  sqlite3* db;
  sqlite3_open(":memory:", &db);
  // A negative cache_size is in KiB, not pages.
  sqlite3_exec(db, "PRAGMA cache_size=-200000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(k INTEGER, r INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  for (uint32_t i = 0; i < KEYS; ++i) {
    sqlite3_bind_int64(ins, 1, key_of(i));
    sqlite3_bind_int64(ins, 2, (int64_t(row_of(i).page) << 8) | row_of(i).slot);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // The index holds the row id beside the key: the lookup reads the index only.
  sqlite3_exec(db, "CREATE INDEX ik ON t(k, r)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* q;
  // INDEXED BY makes the prepare fail if ik cannot serve the query, instead of falling back to a
  // table scan.
  sqlite3_prepare_v2(db, "SELECT r FROM t INDEXED BY ik WHERE k = ?", -1, &q, nullptr);
  std::vector<uint32_t> probes = probe_order();
  uint64_t bad = 0;
  for (auto _ : state) {
    for (uint32_t i : probes) {
      sqlite3_bind_int64(q, 1, key_of(i));
      int64_t want = (int64_t(row_of(i).page) << 8) | row_of(i).slot;
      // Keys are unique, so a single step reaches the only matching row.
      if (sqlite3_step(q) != SQLITE_ROW || sqlite3_column_int64(q, 0) != want) ++bad;
      sqlite3_reset(q);
    }
  }
  if (bad != 0) state.SkipWithError("wrong row");
  state.SetItemsProcessed(int64_t(state.iterations()) * LOOKUPS);
  // sqlite3_close refuses a connection that still has unfinalized statements.
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace

// Only this side reports its own time through SetIterationTime; the other two run on the benchmark
// thread under the library's clock. Five iterations make 500,000 lookups over one build.
BENCHMARK(BM_RowanBtreeLookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_LmdbLookup)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteIndexLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

// The index layer allocates from the real engine heaps: they are set up before the first task.
int main(int argc, char** argv) {
  test_heaps_init(4096);
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows; whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
