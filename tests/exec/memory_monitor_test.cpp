// The statement memory monitor: the decision's edge cases, its inputs (the task's and all
// tasks' heap pages, the usable cache pages, the worker count through its service) and its
// life with a statement plan.
#include <gtest/gtest.h>

#include <vector>

#include "exec/exec_registry.h"
#include "exec/memory_monitor.h"
#include "exec/statement_plan.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_internal.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace memory_monitor_test {

class Workers final : public MemoryMonitorServices {
 public:
  uint32_t count = 10;
  uint32_t engine_worker_tasks() override { return count; }
};

TEST(MemoryMonitorTest, TheDecisionFollowsUsablePagesThresholdAndFairShare) {
  struct Case {
    uint32_t usable, task, threshold;
    uint64_t all;
    uint32_t workers;
    int stop;
  };
  const Case cases[] = {
      {101, 0, 0, 0, 10, 1},           // 101 usable: stop whatever the task holds
      {101, 0, 1000, 0, 10, 1},
      {102, 0, 1000, 0, 10, 0},        // 102: the task below its threshold goes on
      {102, 5, 1000, 100000, 10, 0},   // even when others hold most heap pages
      {1000, 109, 50, 200, 10, 0},     // fair share (1000 + 200 - 100) / 10 = 110
      {1000, 110, 50, 200, 10, 1},
      {1000, 500, 50, 200, 10, 1},
      {1000, 109, 0, 200, 10, 0},
      {1000, 10, 0, 200, 0, 1},        // no worker count: stop
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryMonitor::decide(c.usable, c.task, c.threshold, c.all, c.workers), c.stop)
        << c.usable << " " << c.task << " " << c.threshold << " " << c.all << " " << c.workers;
  }
}

TEST(MemoryMonitorTest, HeapPagesCountForTheTaskTheHeapIsChargedTo) {
  // The task a heap is charged to (the harness's task has no context of its own).
  TaskContext task{};
  const int64_t all_before = g_heap_task_pages.load();
  EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
  heap_charge_to_task(heap, &task);
  EXPECT_EQ(task.heap_cache_pages.load(), 1);
  // Blocks that fill whole pages add pages.
  for (int i = 0; i < 20; ++i) ASSERT_NE(heap_alloc(heap, HEAP_TAG_GENERIC, heap_oversize_limit() - 64), nullptr);
  EXPECT_GE(heap->page_count, 20u);
  EXPECT_EQ(task.heap_cache_pages.load(), int32_t(heap->page_count));
  EXPECT_EQ(g_heap_task_pages.load(), all_before + heap->page_count);
  // Charged to nobody: the pages leave the task's count.
  heap_charge_to_task(heap, nullptr);
  EXPECT_EQ(task.heap_cache_pages.load(), 0);
  EXPECT_EQ(g_heap_task_pages.load(), all_before);
  heap_charge_to_task(heap, &task);
  heap_destroy(&heap);
  EXPECT_EQ(task.heap_cache_pages.load(), 0);
  EXPECT_EQ(g_heap_task_pages.load(), all_before);
}

TEST(MemoryMonitorTest, EveryPlanHasAMonitorArmedAtOpen) {
  Workers workers;
  NodeSpec shape;
  StatementPlan* plan = StatementPlan::create(&shape);
  ASSERT_NE(plan, nullptr);
  MemoryMonitor* m = plan->memory_monitor();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind(), 66);
  EXPECT_EQ(m->is_kind(64), 1);
  EXPECT_EQ(m->is_kind(3), 0);
  EXPECT_STREQ(m->name_text(), "memory monitor");
  EXPECT_EQ(m->threshold(), MEMMON_DEFAULT_PAGE_THRESHOLD);
  m->configure(7, 8, 9);
  EXPECT_EQ(m->second_setting(), 8u);
  EXPECT_EQ(it_open(plan, IT_FORWARD), IT_OK);
  EXPECT_EQ(m->threshold(), MEMMON_DEFAULT_PAGE_THRESHOLD);
  EXPECT_EQ(m->third_setting(), MEMMON_DEFAULT_THIRD_SETTING);
  it_close(plan);
  // Without a page cache nothing can be handed out: stop.
  memmon_set_services(&workers);
  EXPECT_EQ(m->must_stop(), 1);
  memmon_set_services(nullptr);
  plan->destroy(1);
}

TEST(MemoryMonitorTest, AMissingWorkerCountIsReportedNotGuessed) {
  EXPECT_EQ(memmon_services()->engine_worker_tasks(), 0u);
  EXPECT_EQ(err_current_number(), 291u);
  err_clear();
}

}  // namespace memory_monitor_test
