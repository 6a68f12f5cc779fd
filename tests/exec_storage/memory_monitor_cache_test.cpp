// The statement memory monitor over the real page cache: the usable-page count it reads is a
// running cache's own (caches made with exactly the page count a case needs), and the heap
// pages it weighs are those of real heaps charged to the running task and to another task.
#include <gtest/gtest.h>

#include <cstdint>

#include "cache/cache_sizing.h"
#include "cache/db_page_ops.h"
#include "cache/page_cache.h"
#include "exec/memory_monitor.h"
#include "exec/statement_plan.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_internal.h"
#include "runtime/heap_tags.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace memory_monitor_cache_test {

class Workers final : public MemoryMonitorServices {
 public:
  uint32_t count = 10;
  uint32_t engine_worker_tasks() override { return count; }
};

// A heap charged to a task, grown a page at a time to a page count.
struct ChargedHeap {
  EngineHeap* heap = nullptr;
  explicit ChargedHeap(TaskContext* task) {
    heap = heap_create_shared(HEAP_PAGE_PRIVATE, task);
    heap_charge_to_task(heap, task);
  }
  ~ChargedHeap() { heap_destroy(&heap); }
  ChargedHeap(const ChargedHeap&) = delete;
  ChargedHeap& operator=(const ChargedHeap&) = delete;
  void grow_to(uint32_t pages) {
    while (heap->page_count < pages) ASSERT_NE(heap_alloc(heap, HEAP_TAG_GENERIC, 256), nullptr);
    ASSERT_EQ(heap->page_count, pages);
  }
};

// Runs `body` with a fresh cache of `pages` pages and a statement plan's monitor.
template <typename Body>
void with_cache(uint32_t pages, Body&& body) {
  PageCache* cache = cache_test::start_test_cache(12, pages);
  ASSERT_NE(cache, nullptr);
  cache_test::in_task([&] {
    ASSERT_EQ(cache_usable_pages(), pages);
    NodeSpec shape;
    StatementPlan* plan = StatementPlan::create(&shape);
    ASSERT_NE(plan, nullptr);
    body(plan->memory_monitor());
    plan->destroy(1);
  });
  cache_test::stop_test_cache(&cache);
}

TEST(MemoryMonitorCacheTest, UsablePagesOfTheRunningCacheDecide) {
  Workers workers;
  memmon_set_services(&workers);
  // 101 usable pages: stop, whatever the task holds (nothing here, far below its threshold).
  with_cache(101, [&](MemoryMonitor* m) {
    m->configure(1000, 0, 0);
    EXPECT_EQ(heap_task_cache_pages(), 0u);
    EXPECT_EQ(m->must_stop(), 1);
  });
  // 102: the task below its threshold goes on, even while another task holds most of the
  // heap pages; at its threshold the fair share decides: (102 + h - 100) / 10.
  with_cache(102, [&](MemoryMonitor* m) {
    m->configure(1000, 0, 0);
    EXPECT_EQ(m->must_stop(), 0);
    TaskContext other{};
    ChargedHeap others(&other);
    others.grow_to(3000);
    ChargedHeap mine(thr_current_task());
    mine.grow_to(5);
    EXPECT_EQ(heap_task_cache_pages(), 5u);
    EXPECT_EQ(m->must_stop(), 0);
    // Threshold 5: share (102 + 3005 - 100) / 10 = 300; 5 pages are below it.
    m->configure(5, 0, 0);
    EXPECT_EQ(m->must_stop(), 0);
    workers.count = 1000;  // share 3
    EXPECT_EQ(m->must_stop(), 1);
    workers.count = 10;
  });
  // 1,000 usable pages, 200 heap pages of all tasks, 10 workers, above the threshold: go on
  // below 110 pages of the task's own, stop from 110 on.
  with_cache(1000, [&](MemoryMonitor* m) {
    m->configure(50, 0, 0);
    const int64_t before = g_heap_task_pages.load();
    ASSERT_LE(before, 0);  // no other heap of this process is charged to a task
    for (const auto& [own, stop] : {std::pair{109u, 0}, std::pair{110u, 1}, std::pair{150u, 1}, std::pair{60u, 0}}) {
      TaskContext other{};
      ChargedHeap others(&other);
      others.grow_to(200 - own);
      ChargedHeap mine(thr_current_task());
      mine.grow_to(own);
      ASSERT_EQ(g_heap_task_pages.load(), 200);
      EXPECT_EQ(m->must_stop(), stop) << own << " pages of the task's own";
    }
    EXPECT_EQ(g_heap_task_pages.load(), before);
  });
  memmon_set_services(nullptr);
}

}  // namespace memory_monitor_cache_test
