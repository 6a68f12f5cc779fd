// Shared pieces of the task-package benchmarks: running a body on a fiber task of the
// package.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "runtime/queue_lock.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "runtime/fatal_error.h"

namespace bench {

// Starts the package once in fiber mode with `workers` workers of each kind.
inline void start_package(uint32_t workers) {
  // The package starts once per process, with the first call's worker count: a later
  // benchmark that needs more workers would measure fewer processors than it names.
  static std::atomic<uint32_t> started{0};
  uint32_t had = 0;
  if (!started.compare_exchange_strong(had, workers)) {
    if (workers > had) {
      std::fprintf(stderr, "benchmark package started with %u workers; a later benchmark asks for %u\n", had, workers);
      std::abort();
    }
    return;
  }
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

// A group of fiber tasks started together: each runs `body(index, argument)`; the answer is
// the wall time in seconds from the common start until the last one ended. The benchmark
// thread is not a task, so it sleeps instead of taking a processor from them.
struct GroupTask {
  TaskContext context{};
  uint32_t index = 0;
  void (*body)(uint32_t, void*) = nullptr;
  void* argument = nullptr;
  std::atomic<bool>* start = nullptr;
  std::atomic<uint32_t>* done = nullptr;
};

inline double run_task_group(uint32_t tasks, void (*body)(uint32_t, void*), void* argument) {
  std::atomic<bool> start{false};
  std::atomic<uint32_t> done{0};
  for (uint32_t i = 0; i < tasks; ++i) {
    // The fibers park for ever after their body; their records are kept with them.
    auto* t = new GroupTask();
    t->index = i;
    t->body = body;
    t->argument = argument;
    t->start = &start;
    t->done = &done;
    thr_create(
        [](void* value) {
          auto* g = reinterpret_cast<GroupTask*>(static_cast<char*>(value) - offsetof(GroupTask, context));
          while (!g->start->load(std::memory_order_acquire)) thr_yield();
          g->body(g->index, g->argument);
          g->done->fetch_add(1, std::memory_order_acq_rel);
        },
        &t->context, 0);
  }
  const auto begin = std::chrono::steady_clock::now();
  start.store(true, std::memory_order_release);
  while (done.load(std::memory_order_acquire) != tasks) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Sets the "scaling" counter of a run with `tasks` tasks: its rate over the rate the same
// benchmark measured with one task earlier in this process (the 1-task argument runs first).
inline void report_scaling(benchmark::State& state, const std::string& name, uint32_t tasks, double rate) {
  static std::map<std::string, double> single;
  if (tasks == 1) single[name] = rate;
  auto it = single.find(name);
  if (it != single.end() && it->second > 0) state.counters["scaling"] = rate / it->second;
}

}  // namespace bench
