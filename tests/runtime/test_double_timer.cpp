// Test double for the timer task's body until the timer module is linked in: the timer
// task simply parks.
#include "runtime/task.h"
#include "runtime/timer.h"

void timer_thread_main() {}
