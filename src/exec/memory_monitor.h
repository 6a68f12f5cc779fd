// The statement memory monitor: every StatementPlan owns one, made with the plan. Plan
// nodes that grow in memory (the hash operators) ask it, before they take more, whether
// the statement must stop taking memory; when it says so they spill to work tables or
// fall back to another method. The monitor compares the cache pages that the running task
// holds for its heaps (runtime/engine_heap.h, heap_task_cache_pages) with a per-statement
// threshold and with a fair share of the pages the page cache can still hand out
// (cache_usable_pages).
//
// must_stop:
//   u = cache_usable_pages(); u <= 101 -> 1
//   t = the task's heap pages; t < threshold -> 0
//   h = the heap pages of all tasks; w = engine worker tasks started;
//   fair share = (u + h - 100) / w (unsigned); t < fair share -> 0, else 1.
// Without a worker count (the server has not installed MemoryMonitorServices) the answer is
// 1 with internal error 291 recorded: a statement never grows on a guess.
//
// Thread-safety: a monitor belongs to its plan's task; the figures it reads are atomics.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

class StatementPlan;

// What the monitor needs of the server: the number of engine worker tasks it started.
class MemoryMonitorServices {
 public:
  virtual ~MemoryMonitorServices() = default;
  // Default: "not available" (291), 0.
  virtual uint32_t engine_worker_tasks();
};
// Installs (null: removes) the implementation; the server installs it at start-up.
void memmon_set_services(MemoryMonitorServices* services);
MemoryMonitorServices* memmon_services();

class MemoryMonitor : public PlanElement {
 public:
  // A monitor near the plan (heap tag 354), armed with the registry's defaults; null when
  // memory ran out.
  static MemoryMonitor* create(const void* near);
  MemoryMonitor();

  int kind() const override { return PLAN_KIND_MEMORY_MONITOR; }
  int is_kind(int k) const override {
    return k == PLAN_KIND_MEMORY_MONITOR || k == PLAN_KIND_MEMORY_BUDGET ? 1 : PlanElement::is_kind(k);
  }
  intptr_t accept(PlanVisitor* visitor) override;
  void destroy(uint32_t flags) override;

  // The monitor's own operations.
  virtual void configure(uint32_t threshold, uint32_t second, uint32_t third);
  // 1: stop taking memory; 0: go on.
  virtual int must_stop();
  // The test on given figures (what must_stop reads, passed in).
  static int decide(uint32_t usable, uint32_t task_pages, uint32_t threshold, uint64_t all_pages,
                    uint32_t workers);

  uint32_t threshold() const { return threshold_; }
  uint32_t second_setting() const { return second_; }
  uint32_t third_setting() const { return third_; }

 protected:
  ~MemoryMonitor() override = default;

 private:
  uint32_t threshold_;
  uint32_t second_;
  uint32_t third_;
};
