// Timers: all periodic and delayed work of the engine (cache resizing, statistics flushes,
// checkpoint scheduling, event schedules, activity sampling, lock-wait time-outs,
// communication deadlines) is driven by Timer objects served by one timer task. The timer
// task calls a timer's expire() when it is due; expire() as a rule posts a work item, so
// that the real work runs on an engine worker task, or re-arms the timer.
//
// Expiries that arrive while an expiry is still being handled are counted, not run twice
// in parallel: the handler repeats its work while timer_callback_done() answers non-zero.
// timer_close() waits until no handler runs any more, so that the owner can then be
// destroyed safely; a closed timer is never armed or run again.
//
// Thread-safety: g_timer_lock guards every Timer's fields and the timer list and service
// state; any task may arm, cancel or close timers. expire() runs on the timer task without
// the lock. timer_close() and the destructor wait, so they must run on a task of the
// package, and never from the timer's own expire().
#pragma once

#include <cstdint>

#include "runtime/queue_lock.h"

// The longest time a timer can be armed for (negative arms use it: in effect never).
inline constexpr uint32_t TIMER_MAX_MS = 2147483647;

// Base class of every timer; owners derive from it and supply the expiry.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Closes the timer (timer_close): an owner destroyed here never sees another expiry.
  virtual ~Timer();

  // Called by the timer task for one expiry, without g_timer_lock. Must end the expiry
  // (now or later, e.g. from a posted work item) with timer_callback_done or
  // timer_callback_end.
  virtual void expire() = 0;
  // The owner's work for one expiry, run by timer_callback_end.
  virtual void handle() {}

  int32_t running = 0;     // expiries being handled or still to be handled; g_timer_lock
  uint32_t closed = 0;     // never armed again once set; g_timer_lock
  uint32_t armed = 0;      // the timer is in g_timer_list; g_timer_lock
  Timer* next = nullptr;   // link in g_timer_list; g_timer_lock
  uint32_t due = 0;        // expiry tick (thr_tick milliseconds); g_timer_lock
};

// Arms or re-arms the timer to expire `ms` milliseconds from now (negative: TIMER_MAX_MS).
// Arming a closed timer does nothing.
void timer_arm(Timer* timer, int32_t ms);
// Disarms; the running count is not touched.
void timer_cancel(Timer* timer);
// Marks closed, disarms and waits until the running count is 0. Called by a task.
void timer_close(Timer* timer);
// Ends one pass of the handler's work; answers the running count left (0 for a closed
// timer). A handler repeats its work while the answer is not 0.
int32_t timer_callback_done(Timer* timer);
// Runs handle(), then ends the expiry as timer_callback_done does.
void timer_callback_end(Timer* timer);

// Body of the timer task, started by the first task before the first task's routine.
void timer_thread_main();
// Asks the timer task to end and waits until it has (once, at shutdown). Returns at once
// when the task has already stopped; when it has not started yet, it will end as soon as
// it starts.
void timer_service_stop();

extern QueueLock g_timer_lock;
