// Timer service state, for the timer module and its tests.
//
// Thread-safety: every global here is guarded by g_timer_lock.
#pragma once

#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_wait.h"
#include "runtime/timer.h"

extern Timer* g_timer_list;              // armed timers, newest first
extern uint32_t g_timer_next_due;        // tick until which the timer task sleeps
extern CondList g_timer_thread_cond;     // the timer task sleeps here
extern CondList g_timer_stop_cond;       // the task in timer_service_stop waits here
extern TaskWaitQueue g_timer_close_waiters;  // tasks in timer_close
// Package threads without a TaskContext (service threads) that close a timer wait here.
extern CondList g_timer_close_threads;
extern uint32_t g_timer_stop_request;    // asks the timer task to end
extern uint32_t g_timer_stopped;         // set by the timer task when it ends
extern uint32_t g_timer_task_running;    // a timer task is in timer_thread_main

// Lets a new timer task start after timer_service_stop (tests start and stop the service
// more than once in one process). Only while no timer task runs.
void test_timer_service_reset();
