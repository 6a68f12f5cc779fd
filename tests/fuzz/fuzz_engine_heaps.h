// Runs a fuzz input over the real engine heaps, error state and message formatting, as the
// SQL tests do (runtime/engine_heap_harness.h): the heaps are set up once, and each input
// runs as one operating-system task of the task package, since the heaps' locks need the
// caller's thread record. The task's record is made once and worn by every input: a record
// per input is never given back, so after the thread table's 65536 entries the scheduler ran
// inputs without one (a null record in the heap lock) and the process grew by gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/engine_heap_harness.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"

inline void fuzz_run_over_engine_heaps(void (*body)(const uint8_t*, size_t), const uint8_t* data,
                                       size_t size) {
  static ThreadRecord* task = [] {
    static TestHeapPages pages;
    page_source_set_services(&pages);
    constexpr uint32_t kPageSize = 65536;
    heap_init_shared(std::aligned_alloc(kPageSize, kPageSize), -1, kPageSize);
    test_thr_force_mode(false);
    static ThreadRecord* made = nullptr;
    thr_start_scheduler(1, 1, [](void*) { made = thr_current(); }, nullptr);
    if (made == nullptr) {
      std::fprintf(stderr, "fuzz harness: no task record\n");
      std::abort();
    }
    return made;
  }();
  ThreadRecord* previous = thr_current();
  task->stack_top = __builtin_frame_address(0);
  thr_set_current(task);
  body(data, size);
  thr_set_current(previous);
}

// Starts the task package with one task wearing `context` as its task value (the context
// keeps the task's record) and returns that record, made once and worn by every input as
// above; no record stops the process.
inline ThreadRecord* fuzz_start_context_task(TaskContext* context) {
  static ThreadRecord* made = nullptr;
  made = nullptr;
  thr_start_scheduler(1, 1,
                      [](void* c) {
                        ThreadRecord* r = thr_current();
                        r->value_is_context = true;
                        r->task_value = c;
                        static_cast<TaskContext*>(c)->record = r;
                        made = r;
                      },
                      context);
  if (made == nullptr) {
    std::fprintf(stderr, "fuzz harness: no task record\n");
    std::abort();
  }
  return made;
}
