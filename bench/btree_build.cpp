// Building an index on 1,000,000 rows of random integer keys: Rowan bottom-up (the rows
// sorted by key and row id, then btree_build_from_rows appending every entry at the right
// edge; the sort is part of the time), Rowan one by one (btree_insert_row_key per row, as
// an index created empty and filled by inserts), Rowan's bit-trie form built bottom-up, and
// SQLite's CREATE INDEX over a table already holding the rows (in memory, one
// transaction), in the same run. Every side checks that its index holds every entry in
// key order. Each runs 5 times; compare the medians.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "sqlite_readback.h"

#include "../tests/access/btree_test_support.h"
#include "../tests/cache/store_db_fixture.h"
#include "../tests/runtime/engine_heap_harness.h"
#include "access/btree_build.h"
#include "access/btree_entry.h"
#include "access/index_scan.h"
#include "access/trie_index.h"

namespace {

using namespace btree_test;

constexpr uint32_t KEYS = 1000000;

struct Item {
  uint32_t key;
  uint64_t row;  // page << 8 | slot
};

const std::vector<Item>& items() {
  static const std::vector<Item> v = [] {
    std::mt19937 rng(11);
    std::vector<Item> out(KEYS);
    for (uint32_t i = 0; i < KEYS; ++i) out[i] = Item{uint32_t(rng() & 0x7fffffff), (uint64_t(1000 + i / 200) << 8) | (i % 200)};
    return out;
  }();
  return v;
}

bool item_less(const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; }

std::vector<uint64_t> expected_rows() {
  std::vector<Item> sorted = items();
  std::sort(sorted.begin(), sorted.end(), item_less);
  std::vector<uint64_t> rows;
  rows.reserve(sorted.size());
  for (const Item& it : sorted) rows.push_back(it.row);
  return rows;
}

BtreeRowId row_of(uint64_t r) { return BtreeRowId{uint32_t(r >> 8), uint8_t(r)}; }

class BuildDb : public store_test::StoreDbTest {
 public:
  void TestBody() override {}
  void open(uint32_t budget) {
    SetUp();
    start_cache(budget);
  }
  int32_t create() { return open_db(0, true); }
  void pregrow(uint32_t pages) { dbf_grow(file_, (pages + DBF_GROUP_PAGES - 1) / DBF_GROUP_PAGES); }
  void close() { clean_close(); }
  void stop() {
    stop_cache();
    TearDown();
  }
};

// Sorted items as the builder's row source: two nodes in turn, so the row before keeps
// its values.
class ItemSource final : public IndexRowSource {
 public:
  ItemSource(const BtreeIndex& index, const std::vector<Item>* rows) : rows_(rows) {
    for (ExprNode& n : nodes_) {
      std::memset(&n, 0, sizeof n);
      n.type.descriptor = index.columns[0].type;
      n.flags = EXPR_EVALUATED;
    }
  }
  ExprNode* const* next(BtreeRowId* row) override {
    if (at_ >= rows_->size()) return nullptr;
    const Item& it = (*rows_)[at_++];
    turn_ ^= 1;
    nodes_[turn_].type.descriptor->set_int(&nodes_[turn_], int32_t(it.key));
    values_[turn_] = &nodes_[turn_];
    *row = row_of(it.row);
    return &values_[turn_];
  }
  void close() override {}

 private:
  const std::vector<Item>* rows_;
  size_t at_ = 0;
  ExprNode nodes_[2];
  ExprNode* values_[2] = {};
  uint32_t turn_ = 0;
};

void describe(BtreeIndex* index) {
  describe_index(index, KeyKind::Int, store_test::PAGE);
  index->database = store_test::DB;
  index->index_flags = IDX_DUPLICATES;
  index->handles = btree_cache_handle_notifier();
  index->root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
}

uint64_t check_btree(BtreeIndex* index, const std::vector<uint64_t>& want) {
  uint64_t bad = 0;
  IndexScan scan(index);
  scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
  BtreeRowId row;
  size_t n = 0;
  for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row), ++n)
    if (n >= want.size() || ((uint64_t(row.page) << 8) | row.slot) != want[n]) ++bad;
  scan.close();
  return bad + (n != want.size());
}

// Per iteration: a fresh index over a fresh database, filled by `fill` (which counts
// refused entries in *bad and returns its timed seconds), then checked against the rows.
template <class Fill>
void run_btree_fill(benchmark::State& state, Fill&& fill) {
  register_types_once();
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  for (auto _ : state) {
    BuildDb db;
    db.open(24000);
    double seconds = 0;
    cache_test::in_task([&] {
      if (db.create() != 0) {
        ++bad;
        return;
      }
      db.pregrow(9000);
      BtreeIndex index;
      describe(&index);
      seconds = fill(&index, &bad);
      bad += check_btree(&index, want);
      db.close();
    });
    db.stop();
    state.SetIterationTime(seconds);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
}

void BM_RowanBtreeBuildBottomUp(benchmark::State& state) {
  run_btree_fill(state, [](BtreeIndex* index, uint64_t* bad) {
    std::vector<Item> rows = items();
    auto t0 = std::chrono::steady_clock::now();
    std::sort(rows.begin(), rows.end(), item_less);
    ItemSource source(*index, &rows);
    if (btree_build_from_rows(index, &source) != ERR_SUCCESS) ++*bad;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
}

void BM_RowanBtreeOneByOne(benchmark::State& state) {
  run_btree_fill(state, [](BtreeIndex* index, uint64_t* bad) {
    ExprNode node;
    std::memset(&node, 0, sizeof node);
    node.type.descriptor = index->columns[0].type;
    node.flags = EXPR_EVALUATED;
    ExprNode* values[1] = {&node};
    auto t0 = std::chrono::steady_clock::now();
    for (const Item& it : items()) {
      node.type.descriptor->set_int(&node, int32_t(it.key));
      if (btree_insert_row_key(index, values, 1, row_of(it.row)) != ERR_SUCCESS) ++*bad;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
}

// The rows' trie keys, answered from the items (row ids number them).
class ItemTrieRows final : public TrieRowKeys {
 public:
  int row_key(const TrieIndex* index, BtreeRowId row, uint8_t* buffer, uint32_t capacity, uint32_t* part) override {
    const uint64_t i = uint64_t(row.page - 1000) * 200 + row.slot;
    if (i >= items().size()) return -1;
    ExprNode node;
    std::memset(&node, 0, sizeof node);
    node.type.descriptor = index->def->columns[0].type;
    node.flags = EXPR_EVALUATED;
    node.type.descriptor->set_int(&node, int32_t(items()[i].key));
    ExprNode* values[1] = {&node};
    TrieSearchKey k;
    trie_key_build(&k, index->def, values, 1, &row, 0);
    *part = k.key_part;
    const uint32_t n = std::min<uint32_t>(capacity, k.length);
    std::memcpy(buffer, k.bytes, n);
    return int(n);
  }
};

void BM_RowanTrieBuildBottomUp(benchmark::State& state) {
  register_types_once();
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  ItemTrieRows keys;
  for (auto _ : state) {
    BuildDb db;
    db.open(24000);
    double seconds = 0;
    cache_test::in_task([&] {
      if (db.create() != 0) {
        ++bad;
        return;
      }
      db.pregrow(3000);
      BtreeIndex def;
      describe(&def);
      TrieIndex trie;
      trie.def = &def;
      trie.rows = &keys;
      if (trie_init_root(&trie) != 1) ++bad;
      std::vector<Item> rows = items();
      auto t0 = std::chrono::steady_clock::now();
      // Integer keys and big-endian row ids: the trie's key order is (key, row id) too.
      std::sort(rows.begin(), rows.end(), item_less);
      ItemSource source(def, &rows);
      if (trie_build_from_rows(&trie, &source) != ERR_SUCCESS) ++bad;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      TrieCursor c(&trie);
      c.set_bounds(nullptr, nullptr);
      BtreeRowId row;
      size_t n = 0;
      for (int r = c.first(&row); r == 1; r = c.next(&row), ++n)
        if (n >= want.size() || ((uint64_t(row.page) << 8) | row.slot) != want[n]) ++bad;
      if (n != want.size()) ++bad;
      db.close();
    });
    db.stop();
    state.SetIterationTime(seconds);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  const std::vector<uint64_t> want = expected_rows();
  uint64_t bad = 0;
  for (auto _ : state) {
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "PRAGMA cache_size=-400000", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t(k INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, k) VALUES(?, ?)", -1, &ins, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Item& it : items()) {
      sqlite3_bind_int64(ins, 1, int64_t(it.row));
      sqlite3_bind_int64(ins, 2, it.key);
      if (sqlite3_step(ins) != SQLITE_DONE) ++bad;
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(ins);
    // The index entries are (k, rowid): the same entries in the same order as Rowan's.
    auto t0 = std::chrono::steady_clock::now();
    if (sqlite3_exec(db, "CREATE INDEX i ON t(k)", nullptr, nullptr, nullptr) != SQLITE_OK) ++bad;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    bad += sqlite_readback_mismatches(db, "SELECT rowid FROM t INDEXED BY i ORDER BY k, rowid", want);
    sqlite3_close(db);
  }
  if (bad != 0) state.SkipWithError("wrong index content");
  state.SetItemsProcessed(int64_t(state.iterations()) * KEYS);
}

}  // namespace

BENCHMARK(BM_RowanBtreeBuildBottomUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RowanBtreeOneByOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RowanTrieBuildBottomUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The index layer allocates from the real engine heaps: they are set up before the first task.
int main(int argc, char** argv) {
  test_heaps_init(4096);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
