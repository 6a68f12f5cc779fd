// The row hash table: 1,000,000 packed rows of two INT columns (both forming the key)
// inserted into a table of 2^17, 2^18 or 131,071 buckets and then each looked up once, beside
// std::unordered_map<uint64_t, uint32_t> doing the same with the two values packed into one
// key, in the same run. Rows come from a private heap that is destroyed after each round,
// as the hash operators do. Every round checks its answer (all keys found, payload sum).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "exec/row_hash_table.h"
#include "exec/row_store.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_descriptor.h"

namespace {

class BenchDatabase final : public DatabaseServices {
 public:
  Database* current() override { return nullptr; }
};
class BenchConnection final : public ConnectionServices {
 public:
  uint32_t* counter_array(Connection*) override { return nullptr; }
};
struct BenchServicesInstaller {
  BenchDatabase database;
  BenchConnection connection;
  BenchServicesInstaller() {
    db_set_services(&database);
    conn_set_services(&connection);
  }
} g_bench_services;

// Pages come from one region advised to be backed by large pages, as the page cache's
// buffers are (cache/page_cache.cpp), and the pool keeps the pages given back, as the cache
// keeps its buffers: a round pays neither for fresh memory the operating system has to fault
// in nor for an address translation miss per page that the server does not have.
constexpr uint32_t PAGE = 8192;
constexpr size_t REGION_BYTES = size_t{512} << 20;
class BenchPages : public PageSourceServices {
 public:
  void* take_buffer(int32_t* source) override {
    *source = 0;
    if (!free_.empty()) {
      void* page = free_.back();
      free_.pop_back();
      return page;
    }
    if (region_ == nullptr) {
      void* r = ::mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (r == MAP_FAILED) std::abort();
#ifdef MADV_HUGEPAGE
      (void)::madvise(r, REGION_BYTES, MADV_HUGEPAGE);
#endif
      region_ = static_cast<char*>(r);
    }
    if (used_ + PAGE > REGION_BYTES) std::abort();
    void* page = region_ + used_;
    used_ += PAGE;
    return page;
  }
  void return_buffer(void* page, int32_t) override { free_.push_back(page); }

 private:
  char* region_ = nullptr;
  size_t used_ = 0;
  std::vector<void*> free_;  // one task uses the heaps here
};
BenchPages g_bench_pages;

void setup_once() {
  static bool done = [] {
    page_source_set_services(&g_bench_pages);
    heap_init_shared(std::aligned_alloc(PAGE, PAGE), 0, PAGE);
    type_register_builtins();
    return true;
  }();
  (void)done;
}

constexpr uint32_t kRows = 1000000;

struct Keys {
  std::vector<int32_t> a, b;
  Keys() {
    std::mt19937 rng(42);
    for (uint32_t i = 0; i < kRows; ++i) {
      // Distinct pairs: the row number spread over both columns, shuffled by a bijection.
      const uint32_t k = i * 2654435761u;
      a.push_back(int32_t(k >> 12));
      b.push_back(int32_t(k & 0xFFF));
    }
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

ExprNode* int_node() {
  ExprNode* n = expr_new_null_detached(nullptr, TYPE_INT);
  n->flags = EXPR_EVALUATED;
  return n;
}

// The two phases' mean times per round, as counters beside the whole round's time.
using Clock = std::chrono::steady_clock;
void set_phase_counters(benchmark::State& state, Clock::duration insert_time, Clock::duration lookup_time) {
  const double rounds = state.iterations() > 0 ? double(state.iterations()) : 1.0;
  state.counters["insert_ms"] = std::chrono::duration<double, std::milli>(insert_time).count() / rounds;
  state.counters["lookup_ms"] = std::chrono::duration<double, std::milli>(lookup_time).count() / rounds;
}

void BM_RowHashTableInsertThenLookup(benchmark::State& state) {
  Clock::duration insert_time{}, lookup_time{};
  bench::on_os_task(1, [&] {
    setup_once();
    const Keys& k = keys();
    ExprNode* a = int_node();
    ExprNode* b = int_node();
    ExprNode* payload = int_node();
    NodeVector* row = expr_vector_new(nullptr, 3);
    *expr_vector_at(row, 0) = a;
    *expr_vector_at(row, 1) = b;
    *expr_vector_at(row, 2) = payload;
    for (auto _ : state) {
      EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
      RowHashTable table;
      rht_clear(&table);
      if (!rht_init(&table, heap, uint32_t(state.range(0)), 2)) std::abort();
      rowstore_init(table.row_store, heap, row);
      if (!rowstore_build_reference_map(table.row_store)) std::abort();
      HashProbe p;
      hprobe_init(&p);
      auto t0 = Clock::now();
      for (uint32_t i = 0; i < kRows; ++i) {
        a->value.i32 = k.a[i];
        b->value.i32 = k.b[i];
        a->flags = b->flags = EXPR_EVALUATED;
        if (rht_find(&table, row, &p) != nullptr) std::abort();
        payload->value.i32 = int32_t(i);
        payload->flags = EXPR_EVALUATED;
        char* r = rowstore_new_row(table.row_store, false, false, false);
        rowstore_pack(table.row_store, r, row, -1);
        if (!rht_insert(&table, r, &p)) std::abort();
      }
      auto t1 = Clock::now();
      uint64_t found = 0, sum = 0;
      for (uint32_t i = 0; i < kRows; ++i) {
        a->value.i32 = k.a[i];
        b->value.i32 = k.b[i];
        a->flags = b->flags = EXPR_EVALUATED;
        char* r = rht_find(&table, row, &p);
        if (r == nullptr) continue;
        ++found;
        // The payload is the third slot of the record.
        sum += uint32_t(*reinterpret_cast<int32_t*>(r + 8 + 16));
      }
      auto t2 = Clock::now();
      insert_time += t1 - t0;
      lookup_time += t2 - t1;
      if (found != kRows || sum != uint64_t(kRows) * (kRows - 1) / 2) std::abort();
      rht_free(&table);
      heap_destroy(&heap);
      benchmark::DoNotOptimize(sum);
    }
    expr_vector_free_with_nodes(row);
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * 2);
  set_phase_counters(state, insert_time, lookup_time);
}
// The argument is the bucket count: 2^18 is about four rows per bucket, a block each;
// 131,071 is what the hash operators choose for an estimate of 1,000,000 rows with 8 KB
// pages (the bucket table of exec/exec_registry.h under chunkbuf_max_count), a prime.
BENCHMARK(BM_RowHashTableInsertThenLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Arg(1 << 17)->Arg(1 << 18)->Arg(131071);

void BM_StdUnorderedMapInsertThenLookup(benchmark::State& state) {
  Clock::duration insert_time{}, lookup_time{};
  const Keys& k = keys();
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint32_t> map;
    map.reserve(kRows);
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < kRows; ++i) {
      const uint64_t key = (uint64_t(uint32_t(k.a[i])) << 32) | uint32_t(k.b[i]);
      if (!map.emplace(key, i).second) std::abort();
    }
    auto t1 = Clock::now();
    uint64_t found = 0, sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) {
      const uint64_t key = (uint64_t(uint32_t(k.a[i])) << 32) | uint32_t(k.b[i]);
      auto it = map.find(key);
      if (it == map.end()) continue;
      ++found;
      sum += it->second;
    }
    auto t2 = Clock::now();
    insert_time += t1 - t0;
    lookup_time += t2 - t1;
    if (found != kRows || sum != uint64_t(kRows) * (kRows - 1) / 2) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * 2);
  set_phase_counters(state, insert_time, lookup_time);
}
BENCHMARK(BM_StdUnorderedMapInsertThenLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
