// The row hash table: 1,000,000 packed rows of two INT columns (both forming the key)
// inserted into a table of 2^17, 2^18 or 2^20 buckets and then each looked up once, beside
// std::unordered_map<uint64_t, uint32_t> doing the same with the two values packed into one
// key, in the same run. Rows come from a private heap that is destroyed after each round,
// as the hash operators do. Every round checks its answer (all keys found, payload sum).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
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

// Pages come from a pool that keeps the pages given back, as the page cache keeps its
// buffers: a round does not pay for fresh memory the operating system has to fault in.
constexpr uint32_t PAGE = 8192;
class BenchPages : public PageSourceServices {
 public:
  void* take_buffer(int32_t* source) override {
    *source = 0;
    if (!free_.empty()) {
      void* page = free_.back();
      free_.pop_back();
      return page;
    }
    return std::aligned_alloc(PAGE, PAGE);
  }
  void return_buffer(void* page, int32_t) override { free_.push_back(page); }

 private:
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

void BM_RowHashTableInsertThenLookup(benchmark::State& state) {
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
      if (found != kRows || sum != uint64_t(kRows) * (kRows - 1) / 2) std::abort();
      rht_free(&table);
      heap_destroy(&heap);
      benchmark::DoNotOptimize(sum);
    }
    expr_vector_free_with_nodes(row);
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * 2);
}
// The argument is the bucket count: 2^18 is about four rows per bucket, a block each.
BENCHMARK(BM_RowHashTableInsertThenLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Arg(1 << 17)->Arg(1 << 18)->Arg(1 << 20);

void BM_StdUnorderedMapInsertThenLookup(benchmark::State& state) {
  const Keys& k = keys();
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint32_t> map;
    map.reserve(kRows);
    for (uint32_t i = 0; i < kRows; ++i) {
      const uint64_t key = (uint64_t(uint32_t(k.a[i])) << 32) | uint32_t(k.b[i]);
      if (!map.emplace(key, i).second) std::abort();
    }
    uint64_t found = 0, sum = 0;
    for (uint32_t i = 0; i < kRows; ++i) {
      const uint64_t key = (uint64_t(uint32_t(k.a[i])) << 32) | uint32_t(k.b[i]);
      auto it = map.find(key);
      if (it == map.end()) continue;
      ++found;
      sum += it->second;
    }
    if (found != kRows || sum != uint64_t(kRows) * (kRows - 1) / 2) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows * 2);
}
BENCHMARK(BM_StdUnorderedMapInsertThenLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
