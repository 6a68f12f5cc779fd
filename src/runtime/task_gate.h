// Engine gates: the exclusive sections of a database and of the whole server, and the
// yield points through which every other task gives way to them.
//
// A task that works in a database holds its own run lock (one QueueLock per task number
// of the database) all the time and lets it go only at yield points and while it blocks
// for a gate. A task that enters the database's exclusive section takes the gate and then
// every run lock of the database, so it proceeds only once every other task of that
// database stands at a yield point or is blocked, and none of them goes on before it
// leaves. The server-wide section takes every database's gate and run locks and waits
// for shared users (sched_enter_shared) to leave.
//
// Thread-safety: the gate state (g_gate_cond, g_server_exclusive_task, g_tasks_in_gates,
// g_engine_shared_users, every gate's holder and argument) is guarded by the server mutex
// (sched_server_mutex). Lock order: a run lock is let go before the server mutex is taken
// and taken again after it is released, except by a task entering or leaving a section,
// which takes run locks after releasing the mutex and lets them go while holding it; the
// server mutex is never taken while a wait-state lock is held. A task's nesting counts
// and flags are its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_context.h"

struct Database;

// The exclusive-section gate embedded in each database (four words).
class ExclusiveGate {
 public:
  uintptr_t reserved_a = 0;   // not used by the task package
  // Given by the holder; written under the server mutex, read by blocked tasks without it.
  std::atomic<uintptr_t> argument{0};
  uintptr_t reserved_b = 0;   // not used by the task package
  // The holding task (none = free); written under the server mutex, read without it by
  // blocked tasks deciding whether to wait for the gate.
  std::atomic<TaskContext*> holder{nullptr};

  bool is_held() const { return holder.load(std::memory_order_acquire) != nullptr; }
};

// Bits of TaskContext::gate_flags.
enum TaskGateFlag : uint32_t {
  TASK_GATE_WAITS_DEFERRED = 2,  // yield points pass; gate waits answer TASK_GATE
  TASK_GATE_HOLDS_RUN_LOCK = 4,  // holds the run lock of its current database
  TASK_GATE_SECTION_TOOK_OWN = 8,  // its section took the run lock it had let go
  TASK_GATE_INHERITED_SECTION = 16,  // works inside the section of its connection's task
};
// Bit of TaskContext::request_flags: the storage provider asked to hear when the task
// leaves its exclusive section.
inline constexpr uint32_t TASK_PROVIDER_NOTIFIED = 0x1000;

// A yield point gives the processor away at most this often (any task's last yield).
inline constexpr uint32_t YIELD_INTERVAL_MS = 50;

// The gate of tasks without a database.
extern ExclusiveGate g_default_gate;
// Tasks waiting for gates; used only with the server mutex.
extern CondList g_gate_cond;
extern TaskContext* g_server_exclusive_task;  // server mutex
extern uint32_t g_tasks_in_gates;             // server mutex
extern uint32_t g_engine_shared_users;        // server mutex
extern std::atomic<uint32_t> g_last_yield_tick;

// The server mutex guarding the gate state. The server installs its own mutex (the first
// word of the server object, with its contention counter) before any task enters a
// database; until then the task package uses a lock of its own.
QueueLock* sched_server_mutex();
void sched_use_server_mutex(QueueLock* mutex, uint32_t* contention_counter);
void sched_server_mutex_acquire();
void sched_server_mutex_release();

// ---- Database slot ------------------------------------------------------------------

// Makes `db` the task's database: takes its run lock for the task number and depends on
// its gate. 0 (the task left without database) when the database admits no tasks or has
// no run lock for the task's number.
int sched_set_database(TaskContext* task, Database* db);
void sched_clear_database(TaskContext* task);
// Nested around long waits outside the engine: the first release lets the run lock go,
// the matching last reacquire takes it again. Ignored inside an exclusive section.
void sched_release_db_slot(TaskContext* task);
void sched_reacquire_db_slot(TaskContext* task);

// ---- Connection ------------------------------------------------------------------------

// Stores the connection (none allowed) and applies its options to the task; answers the
// previous connection.
Connection* sched_set_connection(TaskContext* task, Connection* connection);
// The task starts to serve `connection`: inside the section of the connection's current
// task when that one holds one (the task then neither takes its run lock nor waits for
// the gate), in the connection's database when it admits tasks, with its options.
void sched_attach_connection(TaskContext* task, Connection* connection);
// Undoes sched_attach_connection.
void sched_detach_connection(TaskContext* task);

// ---- Exclusive sections and yield points ----------------------------------------------

// Enters the exclusive section of the task's database (nested); answers the new nesting.
// `provider_argument` goes to the storage provider's enter notification, `gate_argument`
// to the gate (a nonzero one lets tasks that deferred gate waits see TASK_GATE).
uint32_t sched_enter_engine(TaskContext* task, uintptr_t provider_argument, uintptr_t gate_argument);
// Leaves one level; answers the nesting left.
uint32_t sched_leave_engine(TaskContext* task);
// The non-nested form: enters only when the task is not inside a section yet.
inline uint32_t sched_enter_engine_once(TaskContext* task) {
  return task->exclusive_nesting == 0 ? sched_enter_engine(task, 0, 0) : task->exclusive_nesting;
}
void sched_enter_server_exclusive(TaskContext* task);
void sched_leave_server_exclusive(TaskContext* task);
void sched_enter_shared(TaskContext* task);
void sched_leave_shared(TaskContext* task);
void sched_defer_gate_waits(TaskContext* task);
void sched_resume_gate_waits(TaskContext* task);
// A yield point of the current task: 1 when `report_cancel` is nonzero and a cancel is
// pending, else 0. (The libc sched_yield() without arguments is another function.)
int sched_yield(int report_cancel);
// Five yield points, each after one service step of the page cache.
void sched_yield_repeatedly();
// Tells the storage provider that the task left its section, when it asked to know.
void sched_notify_provider_leave(TaskContext* task);

// Releases one level of the task's exclusive sections on a fatal unwind (the last level
// frees the gate as sched_leave_engine does).
void sched_unwind_sections(TaskContext* task);

// ---- Used by the task waits (runtime/task_wait.cpp) -------------------------------------

// The gate wait of a blocked task: with its wait-state lock held on entry and on return,
// lets the wait-state lock and the run lock go, waits until the gate is free and takes
// both again.
void sched_wait_for_gate(TaskContext* task);
