// Engine-heap allocate + free of 16, 64 and 256-byte blocks beside glibc malloc/free, one
// block at a time and in batches of 64 (allocated, then freed in allocation order). The
// engine heap is a task heap of the benchmark's task, as every engine task has; the same with
// the task passed in; and 1/2/4/8 tasks on heaps of their own beside as many threads on malloc.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_task.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/page_source_services.h"
#include "bench_heaps.h"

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
}  // namespace


namespace {

// A task heap of the running task, as the guarded run of a task creates it.
EngineHeap* bench_heap() {
  static bool global = bench_heaps_init(PAGE);
  (void)global;
  return heap_create_shared(HEAP_PAGE_CACHE, thr_current_task());
}

// Runs body on a fiber task (which has a TaskContext) and waits for it.
template <class Body>
void on_task(Body body) {
  bench::start_package(8);  // the task-group runs below need as many workers as tasks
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

// The same pair with the task passed in (looked up once by the caller).
void BM_EngineHeapAllocFreeTaskKnown(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  on_task([&] {
    EngineHeap* h = bench_heap();
    TaskContext* task = thr_current_task();
    uint64_t sum = 0;
    for (auto _ : state) {
      auto* b = static_cast<unsigned char*>(heap_alloc(task, h, 2, n));
      b[n - 1] = 1;
      sum += b[n - 1];
      heap_free(task, b);
    }
    if (sum != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong sum");
    heap_destroy(&h);
  });
}

// 1, 2, 4 or 8 tasks, each on a heap of its own, allocating and freeing batches of 64-byte
// blocks (task passed in); the reference is as many threads on malloc and free.
constexpr uint32_t GROUP_ROUNDS = 200000;

struct HeapGroupRun {
  std::atomic<uint64_t> wrong{0};
};

void heap_group_body(uint32_t, void* argument) {
  auto* run = static_cast<HeapGroupRun*>(argument);
  EngineHeap* h = bench_heap();
  TaskContext* task = thr_current_task();
  void* blocks[BATCH];
  uint64_t wrong = 0;
  for (uint32_t r = 0; r < GROUP_ROUNDS; ++r) {
    for (int i = 0; i < BATCH; ++i) {
      blocks[i] = heap_alloc(task, h, 2, 64);
      static_cast<unsigned char*>(blocks[i])[63] = static_cast<unsigned char>(i);
    }
    for (int i = 0; i < BATCH; ++i) {
      wrong += static_cast<unsigned char*>(blocks[i])[63] != static_cast<unsigned char>(i);
      heap_free(task, blocks[i]);
    }
  }
  heap_destroy(&h);
  run->wrong.fetch_add(wrong);
}

void BM_TaskHeapsGroup(benchmark::State& state) {
  const uint32_t tasks = static_cast<uint32_t>(state.range(0));
  bench::start_package(8);
  on_task([] { (void)bench_heap; });
  HeapGroupRun run;
  double seconds = 0;
  for (auto _ : state) {
    double s = bench::run_task_group(tasks, heap_group_body, &run);
    seconds += s;
    state.SetIterationTime(s);
  }
  const double ops = static_cast<double>(state.iterations()) * tasks * GROUP_ROUNDS * BATCH;
  state.counters["pairs_per_s"] = ops / seconds;
  bench::report_scaling(state, "task_heaps", tasks, ops / seconds);
  if (run.wrong.load() != 0) state.SkipWithError("a block was overwritten");
}

void BM_MallocGroup(benchmark::State& state) {
  const uint32_t threads = static_cast<uint32_t>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> group;
    for (uint32_t t = 0; t < threads; ++t) {
      group.emplace_back([] {
        void* blocks[BATCH];
        for (uint32_t r = 0; r < GROUP_ROUNDS; ++r) {
          for (auto& b : blocks) b = std::malloc(64);
          benchmark::DoNotOptimize(blocks);
          for (auto* b : blocks) std::free(b);
        }
      });
    }
    for (auto& th : group) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  const double ops = static_cast<double>(state.iterations()) * threads * GROUP_ROUNDS * BATCH;
  state.counters["pairs_per_s"] = ops / seconds;
  bench::report_scaling(state, "malloc", threads, ops / seconds);
}

}  // namespace

BENCHMARK(BM_EngineHeapAllocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_EngineHeapAllocFreeTaskKnown)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_TaskHeapsGroup)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocGroup)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_EngineHeapBatch)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_MallocBatch)->Arg(16)->Arg(64)->Arg(256);
