// Task-level waits: a task blocks on reason bits of its TaskContext rather than of its
// ThreadRecord, so that every wait can be cut short by a cancel (which stays pending until
// cleared, so each later wait returns at once) and so that counted waits can be refused to
// the last unblocked counted task. On top of that: FIFO wait queues, semaphores, events and
// recursive latches of tasks.
//
// Thread-safety: a task's two reason words and its condition list are guarded by its
// wait-state lock, which is taken alone or inside an object's QueueLock, never the other
// way round. A TaskWaitQueue is guarded by the lock its owner object names.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_context.h"

enum TaskReason : uint16_t {
  TASK_CANCEL = 1,         // always part of every wait; never consumed by one
  TASK_GATE = 2,           // the gate the task depends on changed hands
  TASK_COUNTED = 4,        // counted wait refused to the last unblocked counted task
  TASK_WAKE = 8,           // woken from a wait queue, semaphore or event
  TASK_LOCK_GRANTED = 16,  // a lock-manager wait ended
  TASK_CONNECTION = 32,    // the connection loop's wake
  TASK_TIMER = 64,         // a task wake timer expired
};

// Raised and lowered by the lock manager for tasks in counted waits; atomic adds only.
extern std::atomic<int32_t> g_unblocked_counted_tasks;

void sched_post_reason(TaskContext* task, uint16_t reasons);
void sched_cancel_task(TaskContext* task);
void sched_clear_cancel(TaskContext* task);
void sched_post_connection_wake(TaskContext* task);
// Blocks until one of `reasons` (always with TASK_CANCEL) is pending; answers those
// received and consumes them, except TASK_CANCEL.
uint16_t sched_block_core(TaskContext* task, uint16_t reasons);
uint16_t sched_block(TaskContext* task, uint16_t reasons);
// 1 when exactly TASK_CONNECTION arrived.
int sched_wait_connection_wake(TaskContext* task);

// FIFO list of waiting tasks: the newest, whose wait_queue_link names the oldest.
struct TaskWaitQueue {
  TaskContext* last = nullptr;
};

// The caller holds `lock` (the queue's guard) and holds it again on return. 1 when woken
// by sched_wake_first/all, 0 when interrupted (the task then took itself off the queue).
int sched_wait_in_queue(TaskWaitQueue* queue, QueueLock* lock);
// Both with the queue's lock held.
void sched_wake_first(TaskWaitQueue* queue);
void sched_wake_all(TaskWaitQueue* queue);
bool sched_queue_is_empty(const TaskWaitQueue* queue);

struct TaskSemaphore {
  QueueLock lock;
  TaskWaitQueue queue;  // guarded by lock
  uint32_t count = 0;   // guarded by lock
};
void sched_sem_post(TaskSemaphore* sem);
// 1 when a unit was taken, 0 when interrupted.
int sched_sem_wait(TaskSemaphore* sem);

struct TaskEvent {
  QueueLock lock;
  TaskWaitQueue queue;       // guarded by lock
  uint8_t signalled = 0;     // guarded by lock
  uint8_t automatic_reset = 0;
};
void sched_event_set(TaskEvent* event);
void sched_event_reset(TaskEvent* event);
int sched_event_wait(TaskEvent* event);

// A recursive latch: interruptions of its wait are ignored.
struct TaskLatch {
  TaskSemaphore sem;                          // count 1 while free
  std::atomic<ThreadRecord*> owner{nullptr};  // written by the holder only
  uint32_t recursion = 0;                     // the holder's
  TaskLatch() { sem.count = 1; }
};
void sched_latch_acquire(TaskLatch* latch);
void sched_latch_release(TaskLatch* latch);

// Yield point (engine gates): gives way to a task that wants the database for itself and
// yields the processor now and then. With `report_cancel` set, answers 1 when a cancel of
// the current request is pending (the caller stops its work), else 0.
int sched_yield(int report_cancel);
