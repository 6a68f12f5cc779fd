// The statement memory monitor.
#include "exec/memory_monitor.h"

#include <atomic>
#include <new>

#include "cache/cache_sizing.h"
#include "exec/exec_registry.h"
#include "runtime/engine_heap.h"
#include "runtime/service_unavailable.h"

namespace {
// Used as long as nothing is installed, so memmon_services never returns null and its callers need
// no test; the worker count then comes from the base method below.
MemoryMonitorServices g_default_monitor_services;
std::atomic<MemoryMonitorServices*> g_memory_monitor_services{nullptr};
}  // namespace

uint32_t MemoryMonitorServices::engine_worker_tasks() {
  service_unavailable("engine_worker_tasks");
  return 0;
}

// The release store pairs with the acquire load in memmon_services: a task that sees the pointer
// also sees the object fully built.
void memmon_set_services(MemoryMonitorServices* services) { g_memory_monitor_services.store(services, std::memory_order_release); }

MemoryMonitorServices* memmon_services() {
  MemoryMonitorServices* s = g_memory_monitor_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_default_monitor_services;
}

MemoryMonitor* MemoryMonitor::create(const void* near) {
  void* block = plan_alloc(sizeof(MemoryMonitor), near, HEAP_TAG_PLAN_MEMORY_MONITOR);
  if (block == nullptr) return nullptr;
  return new (block) MemoryMonitor();
}

MemoryMonitor::MemoryMonitor()
    : threshold_(MEMMON_DEFAULT_PAGE_THRESHOLD),
      second_(MEMMON_DEFAULT_SECOND_SETTING),
      third_(MEMMON_DEFAULT_THIRD_SETTING) {}

// The block's address is taken before the destructor ends the object. Only bit 0 of flags gives
// the storage back to the plan heap.
void MemoryMonitor::destroy(uint32_t flags) {
  void* block = static_cast<PlanElement*>(this);
  this->~MemoryMonitor();
  if ((flags & 1) != 0) plan_free(block);
}

intptr_t MemoryMonitor::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, kind()); }

void MemoryMonitor::configure(uint32_t threshold, uint32_t second, uint32_t third) {
  threshold_ = threshold;
  second_ = second;
  third_ = third;
}

int MemoryMonitor::decide(uint32_t usable, uint32_t task_pages, uint32_t threshold, uint64_t all_pages,
                          uint32_t workers) {
  if (usable <= MEMMON_MIN_USABLE_PAGES) return 1;
  if (task_pages < threshold) return 0;
  // Tested before the division below, which a count of 0 would break.
  if (workers == 0) return 1;
  // Unsigned arithmetic: u > 101, so u + h - 100 never goes below 1.
  const uint64_t share = (uint64_t{usable} + all_pages - MEMMON_RESERVED_PAGES) / workers;
  // With 601 usable pages, 499 heap pages and 10 workers the share is (601 + 499 - 100) / 10 =
  // 100: a task holding 99 pages goes on, one holding 100 stops.
  return uint64_t{task_pages} < share ? 0 : 1;
}

int MemoryMonitor::must_stop() {
  const uint32_t usable = cache_usable_pages();
  // These two tests repeat those of decide so that a small task never asks for the worker count,
  // which can record an error.
  if (usable <= MEMMON_MIN_USABLE_PAGES) return 1;
  const uint32_t task_pages = heap_task_cache_pages();
  if (task_pages < threshold_) return 0;
  const int64_t all = g_heap_task_pages.load(std::memory_order_relaxed);
  return decide(usable, task_pages, threshold_, all < 0 ? 0 : static_cast<uint64_t>(all),
                memmon_services()->engine_worker_tasks());
}
