// Engine-heap allocate + free of 16, 64 and 256-byte blocks beside glibc malloc/free, one
// block at a time and in batches of 64 (allocated, then freed in allocation order). The
// engine heap is a task heap of the benchmark's task, as every engine task has.
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "runtime/engine_heap.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/page_source_services.h"

// Stand-ins for modules the heaps reach through the counters and containers.
namespace {
// The benchmark's task belongs to no database and serves no connection.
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
}  // namespace

namespace {

constexpr uint32_t PAGE = 8192;

class BenchPageCache : public PageSourceServices {
 public:
  void* take_buffer(int32_t* source) override {
    *source = 0;
    return std::aligned_alloc(PAGE, PAGE);
  }
  void return_buffer(void* page, int32_t) override { std::free(page); }
};
BenchPageCache g_bench_cache;

}  // namespace


namespace {

// A task heap of the running task, as the guarded run of a task creates it.
EngineHeap* bench_heap() {
  static bool global = [] {
    page_source_set_services(&g_bench_cache);
    heap_init_shared(std::aligned_alloc(PAGE, PAGE), 0, PAGE);  // the global heap
    return true;
  }();
  (void)global;
  return heap_create_shared(HEAP_PAGE_CACHE, thr_current_task());
}

// Runs body on a fiber task (which has a TaskContext) and waits for it.
template <class Body>
void on_task(Body body) {
  bench::start_package(2);
  bench::run_on_fiber([](void* b) { (*static_cast<Body*>(b))(); }, &body);
}

constexpr int BATCH = 64;

void BM_EngineHeapAllocFree(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  on_task([&] {
    EngineHeap* h = bench_heap();
    uint64_t sum = 0;
    for (auto _ : state) {
      auto* b = static_cast<unsigned char*>(heap_alloc(h, 2, n));
      b[n - 1] = 1;
      sum += b[n - 1];
      heap_free(b);
    }
    if (sum != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong sum");
    heap_destroy(&h);
  });
}

void BM_MallocFree(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  uint64_t sum = 0;
  for (auto _ : state) {
    auto* b = static_cast<unsigned char*>(std::malloc(n));
    b[n - 1] = 1;
    benchmark::DoNotOptimize(b);
    sum += b[n - 1];
    std::free(b);
  }
  if (sum != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong sum");
}

void BM_EngineHeapBatch(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  on_task([&] {
    EngineHeap* h = bench_heap();
    void* blocks[BATCH];
    uint64_t sum = 0;
    for (auto _ : state) {
      for (auto& b : blocks) {
        b = heap_alloc(h, 2, n);
        static_cast<unsigned char*>(b)[0] = 1;
      }
      for (auto* b : blocks) {
        sum += static_cast<unsigned char*>(b)[0];
        heap_free(b);
      }
    }
    if (sum != static_cast<uint64_t>(state.iterations()) * BATCH) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(state.iterations() * BATCH);
    heap_destroy(&h);
  });
}

void BM_MallocBatch(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  void* blocks[BATCH];
  uint64_t sum = 0;
  for (auto _ : state) {
    for (auto& b : blocks) {
      b = std::malloc(n);
      static_cast<unsigned char*>(b)[0] = 1;
    }
    benchmark::DoNotOptimize(blocks);
    for (auto* b : blocks) {
      sum += static_cast<unsigned char*>(b)[0];
      std::free(b);
    }
  }
  if (sum != static_cast<uint64_t>(state.iterations()) * BATCH) state.SkipWithError("wrong sum");
  state.SetItemsProcessed(state.iterations() * BATCH);
}

}  // namespace

BENCHMARK(BM_EngineHeapAllocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_EngineHeapBatch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MallocBatch)->Arg(16)->Arg(64)->Arg(256);
