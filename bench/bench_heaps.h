// The benchmarks' global engine heap: pages from the C heap, laid out once.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "runtime/task.h"

#include <benchmark/benchmark.h>

class BenchHeapPages final : public PageSourceServices {
 public:
  void* take_buffer(int32_t* source) override {
    *source = 0;
    return std::aligned_alloc(g_heap_page_size, g_heap_page_size);
  }
  void return_buffer(void* page, int32_t) override { std::free(page); }
};

// Makes the global heap with pages of page_size bytes; later calls do nothing.
inline bool bench_heaps_init(uint32_t page_size) {
  static bool done = [page_size] {
    static BenchHeapPages pages;
    page_source_set_services(&pages);
    heap_init_shared(std::aligned_alloc(page_size, page_size), 0, page_size);
    return true;
  }();
  return done;
}

// A main for benchmarks whose code allocates from the engine heaps: they run in a task of
// the scheduler, over the global heap made here.
inline int bench_main_in_task(int argc, char** argv, uint32_t page_size) {
  bench_heaps_init(page_size);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  thr_start_scheduler(1, 1, [](void*) { benchmark::RunSpecifiedBenchmarks(); }, nullptr);
  benchmark::Shutdown();
  return 0;
}
