// Runs a test executable over the real engine heaps: a main() body that sets up the global
// heap on a page of its own, gives the heaps further pages from the C heap (whole pages
// aligned to their size, as the page cache hands them out) and runs every test on the
// calling thread as an operating-system task of the task package in thread mode, since the
// heaps' locks need the caller's thread record. Tests that start the package themselves
// (task_harness.h) nest inside it.
//
// Also the leak check of suites that used to count their double's blocks: the used blocks
// of the global heap (blocks the tests allocate without a task heap land there).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "runtime/engine_heap.h"
#include "runtime/page_source_services.h"
#include "runtime/task.h"
#include "runtime/task_internal.h"

// Heap pages from the C heap; every page given back must be one that was taken.
class TestHeapPages final : public PageSourceServices {
 public:
  void* take_buffer(int32_t* physical_index) override {
    void* page = std::aligned_alloc(g_heap_page_size, g_heap_page_size);
    if (page == nullptr) std::abort();
    std::lock_guard<std::mutex> g(mutex_);
    pages_.insert(page);
    *physical_index = -1;
    return page;
  }
  void return_buffer(void* page, int32_t) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (pages_.erase(page) != 1) std::abort();
    std::free(page);
  }
  // A task's repeated yield lets the page source take a service step; these pages have no
  // cache to serve (the cache under test writes its own pages).
  void service_step(int) override {}

 private:
  std::mutex mutex_;
  std::set<const void*> pages_;
};

// The one page source of the test heaps: a test that creates a page cache (which installs
// itself as the page source) installs this one again, so that heap pages never come from,
// nor outlive, the cache under test.
inline TestHeapPages* test_heap_pages() {
  static TestHeapPages pages;
  return &pages;
}

// Used blocks of the global heap.
inline long test_heap_used_blocks() {
  long count = 0;
  heap_walk(g_global_heap, [](void*, void* n) { return ++*static_cast<long*>(n) > 0 ? 1 : 0; }, &count);
  return count;
}

// Sets up the engine heaps of `page_size` bytes over the test page source, once per process
// before any task runs.
inline void test_heaps_init(uint32_t page_size) {
  page_source_set_services(test_heap_pages());
  heap_init_shared(std::aligned_alloc(page_size, page_size), -1, page_size);
}

// The whole main() of a test executable over the engine heaps of `page_size` bytes.
inline int run_all_tests_over_engine_heaps(int argc, char** argv, uint32_t page_size) {
  testing::InitGoogleTest(&argc, argv);
  test_heaps_init(page_size);
  int result = 1;
  test_thr_force_mode(false);
  // Concurrency 64 keeps every processor: the concurrency tests still run in parallel.
  thr_start_scheduler(1, 64, [](void* r) { *static_cast<int*>(r) = RUN_ALL_TESTS(); }, &result);
  return result;
}
