// The timer service: one timer task sleeps until the earliest due time of the armed
// timers and calls the expiry of every timer that is due, counting expiries that come
// while a handler still runs.
#include "runtime/timer.h"

#include "runtime/task.h"
#include "runtime/task_registry.h"
#include "runtime/task_wait.h"
#include "runtime/timer_internal.h"

QueueLock g_timer_lock;
Timer* g_timer_list = nullptr;
uint32_t g_timer_next_due = 0;
CondList g_timer_thread_cond;
CondList g_timer_stop_cond;
TaskWaitQueue g_timer_close_waiters;
CondList g_timer_close_threads;
uint32_t g_timer_stop_request = 0;
uint32_t g_timer_stopped = 0;
uint32_t g_timer_task_running = 0;

namespace {

inline int32_t tick_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Under g_timer_lock.
void unlink_armed(Timer* timer) {
  if (timer->armed == 0) return;
  for (Timer** link = &g_timer_list; *link != nullptr; link = &(*link)->next) {
    if (*link == timer) {
      *link = timer->next;
      break;
    }
  }
  timer->next = nullptr;
  timer->armed = 0;
}

}  // namespace

Timer::~Timer() { timer_close(this); }

void timer_arm(Timer* timer, int32_t ms) {
  const uint32_t span = ms < 0 ? TIMER_MAX_MS : static_cast<uint32_t>(ms);
  lock_acquire(&g_timer_lock);
  if (timer->closed == 0) {
    const uint32_t now = thr_tick();
    const uint32_t due = now + span;
    timer->due = due;
    if (timer->armed == 0) {
      timer->next = g_timer_list;
      g_timer_list = timer;
      timer->armed = 1;
    }
    // Wake the timer task only when the new expiry comes before the time it sleeps until;
    // while it is awake it scans the list again anyway.
    if (tick_diff(due, g_timer_next_due) < 0 && tick_diff(g_timer_next_due, now) > 0) {
      g_timer_next_due = now;
      cond_signal_if_waiting(&g_timer_thread_cond);
    }
  }
  lock_release(&g_timer_lock);
}

void timer_cancel(Timer* timer) {
  lock_acquire(&g_timer_lock);
  unlink_armed(timer);
  lock_release(&g_timer_lock);
}

void timer_close(Timer* timer) {
  lock_acquire(&g_timer_lock);
  if (timer->closed == 0) {
    timer->closed = 1;
    unlink_armed(timer);
  }
  TaskContext* task = thr_current_task();
  while (timer->running != 0) {
    if (task == nullptr) {
      cond_wait(&g_timer_close_threads, &g_timer_lock);
      continue;
    }
    // A task-level wait, so that the closer gives way to exclusive sections while the
    // handler finishes. A cancelled closer still waits: it yields between its attempts.
    sched_wait_in_queue(&g_timer_close_waiters, &g_timer_lock);
    lock_release(&g_timer_lock);
    thr_yield();
    lock_acquire(&g_timer_lock);
  }
  lock_release(&g_timer_lock);
}

int32_t timer_callback_done(Timer* timer) {
  lock_acquire(&g_timer_lock);
  --timer->running;
  if (timer->closed != 0) {
    // The closer may destroy the timer once it runs again: nothing touches it after the
    // lock is released.
    timer->running = 0;
    sched_wake_all(&g_timer_close_waiters);
    cond_broadcast_if_waiting(&g_timer_close_threads);
    lock_release(&g_timer_lock);
    return 0;
  }
  const int32_t left = timer->running;
  lock_release(&g_timer_lock);
  return left;
}

void timer_callback_end(Timer* timer) {
  timer->handle();
  timer_callback_done(timer);
}

void timer_thread_main() {
  lock_acquire(&g_timer_lock);
  g_timer_task_running = 1;
  uint32_t now = thr_tick();
  uint32_t wait = 0;
  while (g_timer_stop_request == 0) {
    if (wait > 0) {
      g_timer_next_due = now + wait;
      cond_timed_wait(&g_timer_thread_cond, &g_timer_lock, now + wait);
      if (g_timer_stop_request != 0) break;
      now = thr_tick();
    }
    wait = TIMER_MAX_MS;
    Timer** link = &g_timer_list;
    Timer* expired = nullptr;
    for (; *link != nullptr; link = &(*link)->next) {
      const int32_t d = tick_diff((*link)->due, now);
      if (d < 1) {
        expired = *link;
        break;
      }
      if (static_cast<uint32_t>(d) < wait) wait = static_cast<uint32_t>(d);
    }
    if (expired == nullptr) continue;
    *link = expired->next;
    expired->next = nullptr;
    expired->armed = 0;
    // While a handler is at work a further expiry is only counted: the handler sees it
    // through timer_callback_done and repeats, so expiries never overlap.
    if (expired->running++ == 0) {
      lock_release(&g_timer_lock);
      expired->expire();
      lock_acquire(&g_timer_lock);
    }
    now = thr_tick();
    wait = 0;
  }
  g_timer_stopped = 1;
  g_timer_task_running = 0;
  cond_broadcast_if_waiting(&g_timer_stop_cond);
  lock_release(&g_timer_lock);
  if (TaskContext* task = thr_current_task()) sched_task_reset(task);
}

void timer_service_stop() {
  lock_acquire(&g_timer_lock);
  if (g_timer_stopped == 0) {
    g_timer_stop_request = 1;
    // A timer task that has not started yet ends as soon as it does; nobody waits for it.
    if (g_timer_task_running != 0) {
      g_timer_next_due = thr_tick();
      cond_signal_if_waiting(&g_timer_thread_cond);
      while (g_timer_stopped == 0) cond_wait(&g_timer_stop_cond, &g_timer_lock);
    }
  }
  lock_release(&g_timer_lock);
}

void test_timer_service_reset() {
  lock_acquire(&g_timer_lock);
  if (g_timer_task_running == 0) {
    g_timer_stop_request = 0;
    g_timer_stopped = 0;
  }
  lock_release(&g_timer_lock);
}
