// The per-task block through which every subsystem finds the current connection,
// database, heap and error state of the running task (thr_current_task()).
//
// Thread-safety: a TaskContext belongs to its task; other tasks read or write its fields
// only under the locks that the owning modules name next to those fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/error_state.h"
#include "runtime/queue_lock.h"

class ThreadRecord;
class EngineHeap;
class Connection;
class Database;
class ConnectionSlot;
class ExclusiveGate;
struct InternedName;

// Bits of TaskContext::flags.
// The task may wait for locks (a lock conflict of a task without it ends with row 350).
inline constexpr uint32_t TASK_FLAG_MAY_WAIT_FOR_LOCKS = 0x400;
// The task is privileged: exempt from auditing, and may act as another user without that
// user's own consent (server/connection.h, conn_set_user).
inline constexpr uint32_t TASK_FLAG_PRIVILEGED = 0x80;

// Creators allocate the block zeroed (or value-initialise it): a zeroed TaskContext is a
// valid one, with a clear error state.
struct TaskContext {
  // The routine until the task starts (then cleared); afterwards the next task of the
  // task list (task registry).
  void* start_or_link;
  uint32_t register_words[2];  // cleared when the task registers
  // The page cache's mark: an address into memory the cache may free; cleared by
  // sched_clear_marks_above (a pointer-sized word where the older layout had a 32-bit one).
  std::atomic<void*> cache_mark;  // the page cache's, cleared under g_task_list_lock
  ThreadRecord* record;
  uint32_t task_number;
  uint8_t request_setting_a;   // reset to 15 for every request
  uint8_t request_setting_b;   // reset to 2 for every request
  char message_text[200];      // last formatted message of the task
  ErrorState error_state;      // the task's error state (its link word heads the saved stack)
  uint32_t flags;              // low three bits cleared when the task registers; TASK_FLAG_*
  uint32_t java_words[6];      // cleared when the task registers
  uint32_t page_mode;          // reset for every request
  void* small_list_head;
  uintptr_t small_list_element[2];
  uint32_t request_flags;      // 0x1000 = provider told of an exclusive section; bits 0-3 per request
  uint32_t lock_timeout_ms;
  EngineHeap* heap;
  uintptr_t embedded_object[3];  // reset when the task registers
  Connection* connection;
  Database* database;
  ConnectionSlot* connection_slot;
  void* recovery_frame;        // non-null while a recovery frame can catch a fatal unwind
  void* base_stack_frame;
  uint32_t request_words[2];   // cleared per request
  const InternedName* object_name;  // current object for error texts
  uint32_t wait_result;        // result of the last lock-manager wait (473 when reset)
  // Blocking fields (task waits and engine gates, runtime/task_wait.h, task_gate.h).
  // The gate the task depends on; written by the task itself, read by a task entering a
  // section while it signals blocked tasks.
  std::atomic<ExclusiveGate*> gate;
  TaskContext* wait_queue_link;  // guarded by the lock of the queue the task waits in
  uint16_t awaited_task_reasons;  // guarded by wait_state_lock
  uint16_t pending_task_reasons;  // guarded by wait_state_lock
  uint32_t exclusive_nesting;  // the task's own
  uint32_t server_exclusive_nesting;  // the task's own
  uint32_t shared_nesting;     // the task's own
  uint32_t run_lock_release_nesting;  // the task's own (sched_release_db_slot)
  uint32_t gate_flags;         // TASK_GATE_* flags; the task's own
  QueueLock* run_lock;         // the current database's run lock of this task number, or none
  void* cache_spare_frame;     // the task's spare CacheFrame (page cache; only the task)
  // The long-value readers of the task that hold a chain piece fixed (access; only the
  // task): two at most are known, so that each finds the other and fixes pages in
  // descending order.
  void* long_value_readers[2];
  CondList wait_cond;          // the task's own condition list; guarded by wait_state_lock
  QueueLock wait_state_lock;   // guards the two reason words and wait_cond
  // Held by the task for the whole of a page-handle move (PageCache::move_page_handles);
  // the handles it carries between two pages name this lock meanwhile, so that their
  // owners wait for the move to end. Taken by other tasks only through such a handle.
  QueueLock handle_move_lock;
  // Cache pages of the heaps charged to this task (engine_heap.h, heap_charge_to_task);
  // changed by whichever task adds or frees such a page, read by the memory monitor.
  std::atomic<int32_t> heap_cache_pages;
  // The row drivers' flags word (exec/trigger_context.h, DML_TASK_*): kept apart from
  // `flags`, whose 0x80 is TASK_FLAG_PRIVILEGED. The task's own.
  uint32_t dml_flags;
};
