// Shared pieces of the task-package benchmarks: running a body on a fiber task of the
// package.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/queue_lock.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "runtime/fatal_error.h"

namespace bench {

// Starts the package once in fiber mode with `workers` workers of each kind.
inline void start_package(uint32_t workers) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  test_thr_force_mode(true);
  // Adopts this thread, starts the workers and returns at once; the workers stay.
  thr_start_scheduler(workers, workers, [](void*) {}, nullptr);
}

// Runs `body` on the calling thread as an operating-system task of the package.
template <class Body>
void on_os_task(uint32_t workers, Body body) {
  start_package(workers);
  thr_start_scheduler(workers, workers, [](void* b) { (*static_cast<Body*>(b))(); }, &body);
}

// The benchmark thread waits here (spinning: it is not a task) for a fiber's work.
struct FiberRun {
  void (*body)(void*);
  void* argument;
  std::atomic<bool> done{false};
  TaskContext context{};
};

inline void run_on_fiber(void (*body)(void*), void* argument) {
  auto* run = new FiberRun{body, argument};
  thr_create(
      [](void* value) {
        auto* r = reinterpret_cast<FiberRun*>(static_cast<char*>(value) - offsetof(FiberRun, context));
        r->body(r->argument);
        r->done.store(true, std::memory_order_release);
      },
      &run->context, 0);
  while (!run->done.load(std::memory_order_acquire)) {
  }
  // The fiber parks for ever after its body; its run block is kept with it.
}

}  // namespace bench
