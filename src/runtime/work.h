// Work items and the work loop: everything the engine does after start-up is posted as a
// WorkItem and run by the engine worker tasks, one item at a time each. Normal items are
// always taken before priority items. The page-I/O service also waits here for a free
// request record or for priority work.
//
// Fiber mode: posts go through the completion port; a worker that takes an item hands it
// straight to a waiting worker task, which runs at once on that worker. Thread mode:
// items wait on two lists counted by a semaphore (no small cap on the count).
//
// Thread-safety: g_work_cs guards both work lists, both waiter stacks, the request pool
// and its count; it is never held while an item runs or a record is woken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/task.h"

struct RequestRecord;  // the page-I/O service's request record; linked through its first word

class WorkItem : public CompletionPacket {
 public:
  // Completion-port run (fiber mode): hands the item to its bound record, to a waiting
  // worker task, or queues it.
  void run() override { on_completion(); }
  const char* describe() const override { return "work item"; }

  // Nonzero for priority work.
  virtual int is_priority() const { return 0; }
  // The record that alone may run this item, or none.
  virtual ThreadRecord* bound_record() const { return nullptr; }
  // Remembers the record that will run it.
  virtual void bind(ThreadRecord* record) { runner = record; }
  // Runs the item on `task`: nonzero to go on taking work, 0 to end the calling loop.
  virtual int run(TaskContext* task) = 0;

  void on_completion();

  WorkItem* work_link() const { return static_cast<WorkItem*>(owner); }

  ThreadRecord* runner = nullptr;  // the record that runs it
};

// A frame on a waiting task's stack: the item handed over (none until then; the request
// pool's return marker when a request record came back) and the task's record.
struct WorkWaiterFrame {
  WorkWaiterFrame* next;
  std::atomic<WorkItem*> item;
  ThreadRecord* record;
};

// Marker stored in a waiter frame when a request record was returned.
WorkItem* const WORK_REQUEST_RETURNED = reinterpret_cast<WorkItem*>(~uintptr_t{0});

extern std::mutex g_work_cs;

void thr_post_work(WorkItem* item);
inline void req_post_work(WorkItem* item) { thr_post_work(item); }

// The loop of an engine worker task: takes items and runs them until one returns 0.
void thr_work_loop();

// Used by the page-I/O service when it needs a request record and none is free: 1 when
// it ran a priority item or a request record came back, 0 when none was outstanding.
// A task of a server in a fatal state is unwound instead.
int thr_wait_request_or_work();

RequestRecord* thr_request_pool_take();
void thr_request_pool_add(RequestRecord* record);
// Takes a free record out of the pool for good (its owner frees it): the pool shrinks and
// the record is not counted as in use. None when no record is free.
RequestRecord* thr_request_pool_remove();
void thr_request_pool_return(RequestRecord* record);
uint32_t thr_requests_in_use();

// Test hooks: items queued on the work lists; emptying the request pool.
uint32_t test_thr_work_queued();
void test_thr_request_pool_reset();
