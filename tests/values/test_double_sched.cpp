// Test double of the yield point (runtime/task_wait.h) until the engine-gates module is
// merged: a test may ask it to report a cancel after a number of calls.
#include "runtime/task_wait.h"

int g_test_yield_calls = 0;
int g_test_yield_cancel_after = -1;  // -1: never report a cancel

int sched_yield(int report_cancel) {
  ++g_test_yield_calls;
  return report_cancel != 0 && g_test_yield_cancel_after >= 0 && g_test_yield_calls > g_test_yield_cancel_after
             ? 1
             : 0;
}
