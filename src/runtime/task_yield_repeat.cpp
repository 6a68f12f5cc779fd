// The repeated yield point of a task that waits for other tasks to make progress: each
// round first lets the page cache do one service step.
#include "runtime/page_source_services.h"
#include "runtime/task_gate.h"

void sched_yield_repeatedly() {
  for (int i = 0; i < 5; ++i) {
    cache_service_step(0);
    sched_yield(0);
  }
}
