// The first task: the host thread runs the engine's start-up routine as an operating-system
// task of the package, after starting the timer task. Kept apart from the rest of the
// package so that only start-up code links the timer module.
#include <new>

#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "runtime/timer.h"

namespace {

// Where the first task's routine and data are kept in its block (after its context).
size_t g_first_task_offset = 0;

}  // namespace

namespace {

struct FirstTaskCall {
  TaskRoutine routine;
  void* data;
};

void thr_first_task_entry(void* block) {
  auto* call = reinterpret_cast<FirstTaskCall*>(static_cast<char*>(block) + g_first_task_offset);
  const TaskRoutine routine = call->routine;
  void* data = call->data;
  call->routine = nullptr;
  call->data = nullptr;
  auto* timer_task = new (mem_alloc_zeroed(sizeof(TaskContext) + sizeof(void*))) TaskContext();
  timer_task->start_or_link = reinterpret_cast<void*>(&timer_thread_main);
  if (thr_create(thr_task_thread_entry, timer_task, 16384) == nullptr) mem_free(timer_task);
  routine(data);
}

}  // namespace

bool thr_run_as_first_task(TaskRoutine routine, void* data, size_t context_size) {
  if (context_size < sizeof(TaskContext)) context_size = sizeof(TaskContext);
  const size_t offset = (context_size + alignof(FirstTaskCall) - 1) / alignof(FirstTaskCall) * alignof(FirstTaskCall);
  void* block = mem_alloc_zeroed(offset + sizeof(FirstTaskCall));
  new (block) TaskContext();
  auto* call = reinterpret_cast<FirstTaskCall*>(static_cast<char*>(block) + offset);
  call->routine = routine;
  call->data = data;
  g_first_task_offset = offset;
  thr_select_mode();
  // The first task's block starts with its TaskContext.
  const bool ran = thr_start_scheduler(g_completion_workers, g_processors_used,
                                       [](void* b) {
                                         thr_current()->value_is_context = true;
                                         thr_first_task_entry(b);
                                       },
                                       block);
  mem_free(block);
  return ran;
}
