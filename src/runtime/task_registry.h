// The task registry and the per-request reset of a task, the guarded run of a task's work
// with its recovery frame, the fatal unwind of a task, and running a routine on a fresh
// large stack ("the base stack").
//
// Thread-safety: g_task_list_lock guards g_task_list, the links of the registered tasks
// and g_task_counter; the page cache's marks of registered tasks are cleared under it.
// Every other operation works on the calling task's own context.
#pragma once

#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_context.h"

// Registered tasks, linked through their first word (start_or_link), newest first.
extern TaskContext* g_task_list;   // g_task_list_lock
extern QueueLock g_task_list_lock;
extern uint32_t g_task_counter;    // last task number given out; g_task_list_lock

// Work run by sched_run_guarded and sched_call_on_base_stack.
class TaskWork {
 public:
  virtual void run() = 0;

 protected:
  ~TaskWork() = default;
};

// Clears the task's registration state, gives it the next task number (never reused),
// links it into the registry, leaves it without heap and clears it for a request.
void sched_task_init(TaskContext* task);
// sched_task_init for the current task; sched_task_unregister takes it out of the registry
// again (before its context goes away) and drops its object name.
void sched_task_register();
void sched_task_unregister();
// Per-request reset: error state to success, no connection, database, gate, frames or
// reasons; nesting 0. A run lock the current task still holds is let go.
void sched_task_clear(TaskContext* task);
// sched_task_clear, and also drops the saved errors and the object name.
void sched_task_reset(TaskContext* task);
// Clears the page cache's mark of every registered task that points at `address` or above.
void sched_clear_marks_above(const void* address);

// Runs work->run() for the task. A task without a heap first gets one on a page of the
// page cache (0 without running when the server failed meanwhile). When the task has no
// recovery frame yet, this call sets one: a fatal error in the work comes back here and
// the unwind code is answered. Otherwise 0.
int sched_run_guarded(TaskContext* task, TaskWork* work);

// The fatal unwind of a task: leaves one level of its exclusive sections, then, when it
// has a recovery frame, clears it and unwinds there with `code` (FatalUnwind). Answers 0
// when there is no frame to go to.
int sched_unwind_task(TaskContext* task, int code);
// Installed by the gate module (which the registry does not link by itself): leaves one
// level of the task's exclusive sections.
using SchedSectionUnwinder = void (*)(TaskContext* task);
extern SchedSectionUnwinder g_sched_section_unwinder;

// Runs routine->run() with a whole task stack of room: when the task recorded a base
// frame (an earlier call is further up the stack), on a fresh context with a stack of its
// own; otherwise right here, recording this frame as the base for the calls it makes.
// A fatal unwind inside the routine continues on the caller's stack.
void sched_call_on_base_stack(TaskContext* task, TaskWork* routine);
