// Posting work, the work lists and waiter frames, the work loop and the request pool.
#include "runtime/work.h"

#include <cstring>

#include "platform/wait_event.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"

std::mutex g_work_cs;

namespace {

// Circular lists through the items' link words: the global names the last item, whose
// link names the first. Guarded by g_work_cs.
struct WorkList {
  WorkItem* last = nullptr;

  bool empty() const { return last == nullptr; }
  void append(WorkItem* item) {
    if (last == nullptr) {
      item->owner = item;
    } else {
      item->owner = last->owner;
      last->owner = item;
    }
    last = item;
  }
  WorkItem* take_first() {
    if (last == nullptr) return nullptr;
    WorkItem* first = last->work_link();
    if (first == last) {
      last = nullptr;
    } else {
      last->owner = first->owner;
    }
    first->owner = nullptr;
    return first;
  }
};

WorkList g_work_list;                           // guarded by g_work_cs
WorkList g_priority_work_list;                  // guarded by g_work_cs
WorkWaiterFrame* g_work_waiters = nullptr;      // guarded by g_work_cs
WorkWaiterFrame* g_priority_work_waiters = nullptr;  // guarded by g_work_cs
RequestRecord* g_request_pool = nullptr;        // guarded by g_work_cs
uint32_t g_requests_in_use = 0;                 // guarded by g_work_cs
uint32_t g_work_list_count = 0;                 // guarded by g_work_cs (test hook only)
// Counts list-queued items in thread mode. A 32-bit count: no post is ever lost.
PlatSemaphore g_work_semaphore;

RequestRecord* pool_next(RequestRecord* record) {
  RequestRecord* next;
  std::memcpy(&next, static_cast<void*>(record), sizeof(next));
  return next;
}

void pool_set_next(RequestRecord* record, RequestRecord* next) {
  std::memcpy(static_cast<void*>(record), &next, sizeof(next));
}

WorkWaiterFrame* pop_frame(WorkWaiterFrame** stack) {
  WorkWaiterFrame* frame = *stack;
  if (frame != nullptr) *stack = frame->next;
  return frame;
}

void append_locked(WorkItem* item) {
  (item->is_priority() != 0 ? g_priority_work_list : g_work_list).append(item);
  ++g_work_list_count;
}

WorkItem* take_locked() {
  WorkItem* item = g_work_list.take_first();
  if (item == nullptr) item = g_priority_work_list.take_first();
  if (item != nullptr) --g_work_list_count;
  return item;
}

// Waits on the caller's record until its frame holds something.
WorkItem* wait_for_frame(WorkWaiterFrame* frame) {
  WorkItem* item;
  while ((item = frame->item.load(std::memory_order_acquire)) == nullptr) frame->record->wait(WAKE_WORK);
  return item;
}

}  // namespace

void WorkItem::on_completion() {
  std::unique_lock<std::mutex> guard(g_work_cs);
  if (ThreadRecord* bound = bound_record()) {
    guard.unlock();
    bound->wake(WAKE_RUN);
    return;
  }
  WorkWaiterFrame* frame = nullptr;
  if (is_priority() != 0 && g_priority_work_waiters != nullptr) {
    frame = pop_frame(&g_priority_work_waiters);
  } else {
    frame = pop_frame(&g_work_waiters);
  }
  if (frame != nullptr) {
    ThreadRecord* record = frame->record;
    bind(record);
    frame->item.store(this, std::memory_order_release);
    guard.unlock();
    record->wake_here(WAKE_WORK);  // the task runs at once on this worker
    return;
  }
  append_locked(this);
}

void thr_post_work(WorkItem* item) {
  if (thr_fibers_enabled()) {
    g_completion_port.post(item, 1, 0);
    return;
  }
  std::unique_lock<std::mutex> guard(g_work_cs);
  if (ThreadRecord* bound = item->bound_record()) {
    guard.unlock();
    bound->wake(WAKE_RUN);
    return;
  }
  if (item->is_priority() != 0 && g_priority_work_waiters != nullptr) {
    WorkWaiterFrame* frame = pop_frame(&g_priority_work_waiters);
    ThreadRecord* record = frame->record;
    item->bind(record);
    frame->item.store(item, std::memory_order_release);
    guard.unlock();
    record->wake(WAKE_WORK);
    return;
  }
  append_locked(item);
  guard.unlock();
  g_work_semaphore.post(1);
}

void thr_work_loop() {
  ThreadRecord* self = thr_current();
  TaskContext* task = self->task();
  for (;;) {
    WorkItem* item;
    if (!thr_fibers_enabled()) {
      g_work_semaphore.wait();
      {
        std::lock_guard<std::mutex> guard(g_work_cs);
        item = take_locked();
        if (item != nullptr) item->bind(self);
      }
      if (item == nullptr) continue;  // taken meanwhile by a request-record waiter
    } else {
      WorkWaiterFrame frame{nullptr, {nullptr}, self};
      {
        std::lock_guard<std::mutex> guard(g_work_cs);
        item = take_locked();
        if (item != nullptr) {
          item->bind(self);
        } else {
          frame.next = g_work_waiters;
          g_work_waiters = &frame;
        }
      }
      if (item == nullptr) item = wait_for_frame(&frame);
    }
    if (item->run(task) == 0) return;
  }
}

namespace {

// A task of a server in a fatal state goes no further: it is unwound to its recovery
// frame (when it has none, the caller gets the result and must stop by itself).
int unless_fatal(int result) {
  if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS) sched_unwind_current_task(-1);
  return result;
}

}  // namespace

int thr_wait_request_or_work() {
  ThreadRecord* self = thr_current();
  std::unique_lock<std::mutex> guard(g_work_cs);
  WorkItem* item = g_priority_work_list.take_first();
  if (item != nullptr) {
    --g_work_list_count;
    item->bind(self);
    guard.unlock();
    item->run(self->task());
  } else if (g_requests_in_use > 0) {
    WorkWaiterFrame frame{g_priority_work_waiters, {nullptr}, self};
    g_priority_work_waiters = &frame;
    guard.unlock();
    item = wait_for_frame(&frame);
    if (item != WORK_REQUEST_RETURNED) item->run(self->task());
  } else {
    guard.unlock();
    return unless_fatal(0);
  }
  return unless_fatal(1);
}

RequestRecord* thr_request_pool_take() {
  std::lock_guard<std::mutex> guard(g_work_cs);
  RequestRecord* record = g_request_pool;
  if (record != nullptr) {
    g_request_pool = pool_next(record);
    ++g_requests_in_use;
  }
  return record;
}

RequestRecord* thr_request_pool_remove() {
  std::lock_guard<std::mutex> guard(g_work_cs);
  RequestRecord* record = g_request_pool;
  if (record != nullptr) g_request_pool = pool_next(record);
  return record;
}

void thr_request_pool_add(RequestRecord* record) {
  std::lock_guard<std::mutex> guard(g_work_cs);
  pool_set_next(record, g_request_pool);
  g_request_pool = record;
}

void thr_request_pool_return(RequestRecord* record) {
  WorkWaiterFrame* frames;
  {
    std::lock_guard<std::mutex> guard(g_work_cs);
    pool_set_next(record, g_request_pool);
    g_request_pool = record;
    --g_requests_in_use;
    frames = g_priority_work_waiters;
    g_priority_work_waiters = nullptr;
  }
  while (frames != nullptr) {
    WorkWaiterFrame* next = frames->next;  // read before the owner may leave the frame
    ThreadRecord* record_to_wake = frames->record;
    frames->item.store(WORK_REQUEST_RETURNED, std::memory_order_release);
    record_to_wake->wake(WAKE_WORK);
    frames = next;
  }
}

uint32_t thr_requests_in_use() {
  std::lock_guard<std::mutex> guard(g_work_cs);
  return g_requests_in_use;
}

uint32_t test_thr_work_queued() {
  std::lock_guard<std::mutex> guard(g_work_cs);
  return g_work_list_count;
}

void test_thr_request_pool_reset() {
  std::lock_guard<std::mutex> guard(g_work_cs);
  g_request_pool = nullptr;
  g_requests_in_use = 0;
}
