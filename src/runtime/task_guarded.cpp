// The guarded run of a task's work: the task heap it needs, and the recovery frame that
// a fatal error unwinds to.
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task_registry.h"

int sched_run_guarded(TaskContext* task, TaskWork* work) {
  if (task->heap == nullptr) {
    task->heap = heap_create_shared(HEAP_PAGE_COUNTED, task);
    // A server that failed while the page was fetched runs no more work.
    if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS) return 0;
  }
  if (task->recovery_frame != nullptr) {
    // An outer frame catches the unwind.
    work->run();
    return 0;
  }
  int frame_marker = 0;
  task->recovery_frame = &frame_marker;
  const int code = fatal_run_in_recovery_frame([work] { work->run(); });
  if (task->recovery_frame == &frame_marker) task->recovery_frame = nullptr;
  return code;
}
