// Task-level reasons, blocking, wait queues, semaphores, events and latches.
#include "runtime/task_wait.h"

std::atomic<int32_t> g_unblocked_counted_tasks{0};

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

uint16_t sched_block(TaskContext* task, uint16_t reasons) { return sched_block_core(task, reasons); }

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
    while (sched_sem_wait(&latch->sem) != 1) {
      // Interruptions are ignored, but a pending cancel would make every wait return at
      // once: yield so that the holder can run.
      thr_yield();
    }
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
