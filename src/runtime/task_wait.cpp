// Task-level reasons, blocking, wait queues, semaphores, events and latches, and the gate
// state that blocked tasks consult (the sections themselves are in task_gate.cpp).
#include "runtime/task_wait.h"

#include "runtime/task_gate.h"

std::atomic<int32_t> g_unblocked_counted_tasks{0};

ExclusiveGate g_default_gate;
CondList g_gate_cond;
TaskContext* g_server_exclusive_task = nullptr;
uint32_t g_tasks_in_gates = 0;
uint32_t g_engine_shared_users = 0;
std::atomic<uint32_t> g_last_yield_tick{0};

namespace {

QueueLock g_own_server_mutex;
std::atomic<QueueLock*> g_server_mutex{&g_own_server_mutex};
std::atomic<uint32_t*> g_server_mutex_counter{nullptr};

}  // namespace

QueueLock* sched_server_mutex() { return g_server_mutex.load(std::memory_order_acquire); }

void sched_use_server_mutex(QueueLock* mutex, uint32_t* contention_counter) {
  g_server_mutex_counter.store(contention_counter, std::memory_order_relaxed);
  g_server_mutex.store(mutex != nullptr ? mutex : &g_own_server_mutex, std::memory_order_release);
}

void sched_server_mutex_acquire() {
  lock_acquire(sched_server_mutex(), g_server_mutex_counter.load(std::memory_order_relaxed));
}

void sched_server_mutex_release() { lock_release(sched_server_mutex()); }

void sched_wait_for_gate(TaskContext* task) {
  ExclusiveGate* gate = task->gate;
  lock_release(&task->wait_state_lock);
  QueueLock* run_lock = (task->gate_flags & TASK_GATE_HOLDS_RUN_LOCK) != 0 ? task->run_lock : nullptr;
  if (run_lock != nullptr) lock_release(run_lock);
  sched_server_mutex_acquire();
  while (gate->is_held()) cond_wait(&g_gate_cond, sched_server_mutex());
  sched_server_mutex_release();
  if (run_lock != nullptr) lock_acquire(run_lock);
  lock_acquire(&task->wait_state_lock);
}

void sched_post_reason(TaskContext* task, uint16_t reasons) {
  lock_acquire(&task->wait_state_lock);
  task->pending_task_reasons |= reasons;
  if ((task->awaited_task_reasons & reasons) != 0) {
    if ((task->awaited_task_reasons & TASK_COUNTED) != 0) g_unblocked_counted_tasks.fetch_add(1);
    task->awaited_task_reasons = 0;
    cond_signal(&task->wait_cond);
  }
  lock_release(&task->wait_state_lock);
}

void sched_cancel_task(TaskContext* task) { sched_post_reason(task, TASK_CANCEL); }
void sched_post_connection_wake(TaskContext* task) { sched_post_reason(task, TASK_CONNECTION); }

void sched_clear_cancel(TaskContext* task) {
  lock_acquire(&task->wait_state_lock);
  task->pending_task_reasons &= static_cast<uint16_t>(~TASK_CANCEL);
  lock_release(&task->wait_state_lock);
}

uint16_t sched_block_core(TaskContext* task, uint16_t reasons) {
  reasons |= TASK_CANCEL;
  lock_acquire(&task->wait_state_lock);
  uint16_t got = task->pending_task_reasons & reasons;
  while (got == 0) {
    ExclusiveGate* gate = task->gate;
    if ((reasons & TASK_GATE) != 0 && gate != nullptr && task->exclusive_nesting == 0 && gate->is_held()) {
      // Another task's exclusive section: give up the run lock until it ends, unless the
      // task deferred gate waits and the holder asked such tasks to hear of it.
      if ((task->gate_flags & TASK_GATE_WAITS_DEFERRED) != 0 &&
          gate->argument.load(std::memory_order_relaxed) != 0) {
        got = TASK_GATE;
        break;
      }
      sched_wait_for_gate(task);
      got = task->pending_task_reasons & reasons;
      continue;
    }
    if ((reasons & TASK_COUNTED) != 0 && g_unblocked_counted_tasks.fetch_sub(1) == 1) {
      // The last unblocked counted task never blocks.
      g_unblocked_counted_tasks.fetch_add(1);
      got = TASK_COUNTED;
      break;
    }
    task->awaited_task_reasons = reasons;
    while (task->awaited_task_reasons != 0) cond_wait(&task->wait_cond, &task->wait_state_lock);
    got = task->pending_task_reasons & reasons;
  }
  task->pending_task_reasons &= static_cast<uint16_t>(~(got & ~TASK_CANCEL));
  lock_release(&task->wait_state_lock);
  return got;
}

uint16_t sched_block(TaskContext* task, uint16_t reasons) {
  if (task->gate != nullptr) return sched_block_core(task, reasons);
  // A task without a database still gives way to the sections of the default gate.
  task->gate = &g_default_gate;
  const uint16_t got = sched_block_core(task, reasons);
  task->gate = nullptr;
  return got;
}

int sched_wait_connection_wake(TaskContext* task) {
  return sched_block(task, TASK_CONNECTION) == TASK_CONNECTION ? 1 : 0;
}

namespace {

void queue_append(TaskWaitQueue* q, TaskContext* t) {
  if (q->last == nullptr) {
    t->wait_queue_link = t;
  } else {
    t->wait_queue_link = q->last->wait_queue_link;
    q->last->wait_queue_link = t;
  }
  q->last = t;
}

TaskContext* queue_take_first(TaskWaitQueue* q) {
  TaskContext* last = q->last;
  if (last == nullptr) return nullptr;
  TaskContext* first = last->wait_queue_link;
  if (first == last) {
    q->last = nullptr;
  } else {
    last->wait_queue_link = first->wait_queue_link;
  }
  first->wait_queue_link = nullptr;
  return first;
}

void queue_remove(TaskWaitQueue* q, TaskContext* t) {
  TaskContext* last = q->last;
  if (last == nullptr) return;
  TaskContext* prev = last;
  do {
    TaskContext* cur = prev->wait_queue_link;
    if (cur == t) {
      if (cur == prev) {
        q->last = nullptr;
      } else {
        prev->wait_queue_link = cur->wait_queue_link;
        if (q->last == cur) q->last = prev;
      }
      cur->wait_queue_link = nullptr;
      return;
    }
    prev = cur;
  } while (prev != last);
}

}  // namespace

bool sched_queue_is_empty(const TaskWaitQueue* queue) { return queue->last == nullptr; }

int sched_wait_in_queue(TaskWaitQueue* queue, QueueLock* lock) {
  TaskContext* task = thr_current_task();
  queue_append(queue, task);
  uint16_t got = 0;
  for (;;) {
    lock_release(lock);
    got |= sched_block(task, TASK_GATE | TASK_COUNTED | TASK_WAKE);
    lock_acquire(lock);
    if (task->wait_queue_link == nullptr) return got == TASK_WAKE ? 1 : 0;
    if (got == TASK_WAKE) continue;  // a stale wake: still queued
    queue_remove(queue, task);
    // The next block returns at once, as an interrupted wait leaves no wake owed.
    sched_post_reason(task, TASK_WAKE);
    return 0;
  }
}

void TaskWakeTimer::expire() {
  // Post before ending the expiry: once timer_callback_done has run, a closer may let the
  // timer and its target go.
  sched_post_reason(target, reasons);
  timer_callback_done(this);
}

int sched_wait_in_queue_timed(TaskWaitQueue* queue, QueueLock* lock, uint32_t ms) {
  TaskContext* task = thr_current_task();
  TaskWakeTimer timer(task, TASK_TIMER);
  const int32_t span = ms > TIMER_MAX_MS ? -1 : static_cast<int32_t>(ms);
  queue_append(queue, task);
  uint16_t got = 0;
  int result;
  for (;;) {
    timer_arm(&timer, span);
    lock_release(lock);
    got |= sched_block(task, TASK_GATE | TASK_COUNTED | TASK_WAKE | TASK_TIMER);
    lock_acquire(lock);
    if (task->wait_queue_link == nullptr) {
      // Taken off by a waker: a time-out that came at the same moment does not count.
      result = (got & ~TASK_TIMER) == TASK_WAKE ? 1 : 0;
      break;
    }
    if (got == TASK_WAKE) continue;
    queue_remove(queue, task);
    sched_post_reason(task, TASK_WAKE);
    result = 0;
    break;
  }
  // Closing may wait for an expiry in progress (and for a gate): never with the object's
  // lock held. The task is off the queue already.
  lock_release(lock);
  timer_close(&timer);
  lock_acquire(&task->wait_state_lock);
  task->pending_task_reasons &= static_cast<uint16_t>(~TASK_TIMER);  // an expiry after the wake
  lock_release(&task->wait_state_lock);
  lock_acquire(lock);
  return result;
}

void sched_wake_first(TaskWaitQueue* queue) {
  if (TaskContext* t = queue_take_first(queue)) sched_post_reason(t, TASK_WAKE);
}

void sched_wake_all(TaskWaitQueue* queue) {
  while (TaskContext* t = queue_take_first(queue)) sched_post_reason(t, TASK_WAKE);
}

void sched_sem_post(TaskSemaphore* sem) {
  lock_acquire(&sem->lock);
  ++sem->count;
  sched_wake_first(&sem->queue);
  lock_release(&sem->lock);
}

int sched_sem_wait(TaskSemaphore* sem) {
  lock_acquire(&sem->lock);
  while (sem->count == 0) {
    if (sched_wait_in_queue(&sem->queue, &sem->lock) == 0) {
      // A post may have picked this task just as it was interrupted: pass the unit on so
      // that no other waiter stays blocked beside a nonzero count.
      if (sem->count != 0) sched_wake_first(&sem->queue);
      lock_release(&sem->lock);
      return 0;
    }
  }
  --sem->count;
  lock_release(&sem->lock);
  return 1;
}

int sched_sem_wait_timed(TaskSemaphore* sem, uint32_t ms) {
  lock_acquire(&sem->lock);
  while (sem->count == 0) {
    if (sched_wait_in_queue_timed(&sem->queue, &sem->lock, ms) == 0) {
      if (sem->count != 0) sched_wake_first(&sem->queue);
      lock_release(&sem->lock);
      return 0;
    }
  }
  --sem->count;
  lock_release(&sem->lock);
  return 1;
}

int sched_sem_wait_granted(TaskSemaphore* sem) {
  while (sched_sem_wait(sem) != 1) {
    // A pending cancel makes every wait return at once: let the poster run.
    thr_yield();
  }
  return 1;
}

void sched_event_set(TaskEvent* event) {
  lock_acquire(&event->lock);
  if (!event->signalled) {
    event->signalled = 1;
    if (event->automatic_reset) {
      sched_wake_first(&event->queue);
    } else {
      sched_wake_all(&event->queue);
    }
  }
  lock_release(&event->lock);
}

void sched_event_reset(TaskEvent* event) {
  lock_acquire(&event->lock);
  event->signalled = 0;
  lock_release(&event->lock);
}

int sched_event_wait(TaskEvent* event) {
  lock_acquire(&event->lock);
  while (!event->signalled) {
    if (sched_wait_in_queue(&event->queue, &event->lock) == 0) {
      // As for semaphores: a wake meant for this task goes to the next waiter.
      if (event->signalled && event->automatic_reset) sched_wake_first(&event->queue);
      lock_release(&event->lock);
      return 0;
    }
  }
  if (event->automatic_reset) event->signalled = 0;
  lock_release(&event->lock);
  return 1;
}

void sched_latch_acquire(TaskLatch* latch) {
  ThreadRecord* self = thr_current();
  if (latch->owner.load(std::memory_order_relaxed) != self) {
    sched_sem_wait_granted(&latch->sem);
    latch->owner.store(self, std::memory_order_relaxed);
  }
  ++latch->recursion;
}

void sched_latch_release(TaskLatch* latch) {
  if (--latch->recursion == 0) {
    latch->owner.store(nullptr, std::memory_order_relaxed);
    sched_sem_post(&latch->sem);
  }
}
