// Exclusive sections of a database and of the server, the database slot of a task and
// the yield points.
#include "runtime/task_gate.h"

#include "runtime/database_services.h"
#include "runtime/server_services.h"
#include "runtime/task.h"
#include "runtime/task_registry.h"
#include "runtime/task_wait.h"

namespace {

// The registry reaches the section release of a fatal unwind through this pointer, so
// that code which never enters a section does not link the database services.
[[maybe_unused]] const bool g_unwinder_installed = (g_sched_section_unwinder = &sched_unwind_sections, true);

constexpr uint32_t MAX_DATABASES = 255;

// The databases whose gates the server-wide section holds, each with a use; only its
// holder touches them.
Database* g_server_section_dbs[MAX_DATABASES];
uint32_t g_server_section_db_count = 0;
bool g_server_section_held_own = false;

bool holds_run_lock(const TaskContext* task) {
  return (task->gate_flags & TASK_GATE_HOLDS_RUN_LOCK) != 0 && task->run_lock != nullptr;
}

void release_own_run_lock(TaskContext* task) {
  if (!holds_run_lock(task)) return;
  task->gate_flags &= ~TASK_GATE_HOLDS_RUN_LOCK;
  lock_release(task->run_lock);
}

void take_own_run_lock(TaskContext* task) {
  if (task->run_lock == nullptr || (task->gate_flags & TASK_GATE_HOLDS_RUN_LOCK) != 0) return;
  lock_acquire(task->run_lock);
  task->gate_flags |= TASK_GATE_HOLDS_RUN_LOCK;
}

// The gate of the section a task enters: its database's, else the default gate.
ExclusiveGate* section_gate(TaskContext* task) {
  return task->database != nullptr ? db_exclusive_gate(task->database) : &g_default_gate;
}

// Under the server mutex: waits until `gate` is free (a yield point's wait).
void wait_gate_free(ExclusiveGate* gate) {
  while (gate->is_held()) cond_wait(&g_gate_cond, sched_server_mutex());
}

// Every other registered task that is blocked for TASK_GATE and depends on a held gate
// (`gate`, or any held gate when none is named) re-examines its gate and so lets its run
// lock go.
void signal_gate_waiters(TaskContext* self, ExclusiveGate* gate) {
  lock_acquire(&g_task_list_lock);
  for (TaskContext* t = g_task_list; t != nullptr; t = static_cast<TaskContext*>(t->start_or_link)) {
    if (t == self) continue;
    lock_acquire(&t->wait_state_lock);
    ExclusiveGate* g = t->gate.load(std::memory_order_relaxed);
    const bool depends = gate != nullptr ? g == gate : g != nullptr && g->is_held();
    if (depends && (t->awaited_task_reasons & TASK_GATE) != 0) {
      if ((t->awaited_task_reasons & TASK_COUNTED) != 0) g_unblocked_counted_tasks.fetch_add(1);
      t->awaited_task_reasons = 0;
      cond_signal(&t->wait_cond);
    }
    lock_release(&t->wait_state_lock);
  }
  lock_release(&g_task_list_lock);
}

void take_all_run_locks(Database* db) {
  const uint32_t n = db_run_lock_count(db);
  for (uint32_t i = 1; i <= n; ++i) lock_acquire(db_run_lock(db, i));
}

// Under the server mutex: lets every run lock of db go but `keep`'s, highest first.
void release_other_run_locks(Database* db, uint32_t keep) {
  for (uint32_t i = db_run_lock_count(db); i >= 1; --i) {
    if (i != keep) lock_release(db_run_lock(db, i));
  }
}

// The last level of a database section.
void release_section(TaskContext* task, bool held_own_before) {
  Database* db = task->database;
  ExclusiveGate* gate = section_gate(task);
  sched_server_mutex_acquire();
  // A task that works inside another task's section (it inherited the nesting) holds
  // neither the gate nor the run locks.
  if (gate->holder.load(std::memory_order_relaxed) == task) {
    if (db != nullptr) release_other_run_locks(db, task->task_number);
    gate->argument.store(0, std::memory_order_relaxed);
    gate->holder.store(nullptr, std::memory_order_release);
    --g_tasks_in_gates;
    cond_broadcast_if_waiting(&g_gate_cond);
  }
  sched_server_mutex_release();
  if (!held_own_before) release_own_run_lock(task);
  sched_notify_provider_leave(task);
}

}  // namespace

// ---- Database slot ------------------------------------------------------------------

int sched_set_database(TaskContext* task, Database* db) {
  if (task->database != nullptr) sched_clear_database(task);
  QueueLock* run_lock = db_run_lock(db, task->task_number);
  // A task number beyond the run locks would escape every exclusive section: refused.
  if (run_lock == nullptr) return 0;
  task->database = db;
  lock_acquire(run_lock);
  task->run_lock = run_lock;
  task->gate = db_exclusive_gate(db);
  task->gate_flags |= TASK_GATE_HOLDS_RUN_LOCK;
  if (db_state(db) <= 2) return 1;
  task->gate_flags &= ~TASK_GATE_HOLDS_RUN_LOCK;
  lock_release(run_lock);
  task->run_lock = nullptr;
  task->gate = nullptr;
  task->database = nullptr;
  return 0;
}

void sched_clear_database(TaskContext* task) {
  if (task->database == nullptr) return;
  release_own_run_lock(task);
  task->run_lock = nullptr;
  task->gate = nullptr;
  task->database = nullptr;
}

void sched_release_db_slot(TaskContext* task) {
  if (task->exclusive_nesting != 0) return;
  if (task->run_lock_release_nesting++ == 0) release_own_run_lock(task);
}

void sched_reacquire_db_slot(TaskContext* task) {
  if (task->exclusive_nesting != 0 || task->run_lock_release_nesting == 0) return;
  if (--task->run_lock_release_nesting == 0) take_own_run_lock(task);
}

// ---- Exclusive sections ------------------------------------------------------------------

uint32_t sched_enter_engine(TaskContext* task, uintptr_t provider_argument, uintptr_t gate_argument) {
  Database* db = task->database;
  if (db != nullptr && db_has_storage_provider(db) && (task->request_flags & TASK_PROVIDER_NOTIFIED) == 0) {
    if ((db_provider_enter_exclusive(db, task->connection, provider_argument) & 1) != 0) {
      task->request_flags |= TASK_PROVIDER_NOTIFIED;
    } else {
      task->request_flags &= ~TASK_PROVIDER_NOTIFIED;
    }
  }
  if (task->exclusive_nesting != 0) return ++task->exclusive_nesting;

  ExclusiveGate* gate = section_gate(task);
  // Whether the task held its own run lock; it gets it back with all the others.
  const bool held_own = holds_run_lock(task);
  release_own_run_lock(task);
  sched_server_mutex_acquire();
  while (gate->is_held() || g_server_exclusive_task != nullptr) cond_wait(&g_gate_cond, sched_server_mutex());
  gate->argument.store(gate_argument, std::memory_order_relaxed);
  gate->holder.store(task, std::memory_order_release);
  ++g_tasks_in_gates;
  sched_server_mutex_release();
  signal_gate_waiters(task, gate);
  if (db != nullptr) {
    take_all_run_locks(db);
    if (task->run_lock != nullptr) task->gate_flags |= TASK_GATE_HOLDS_RUN_LOCK;
  }
  task->exclusive_nesting = 1;
  // A task that had let its slot go lets its own run lock go again when it leaves.
  if (!held_own) task->gate_flags |= TASK_GATE_SECTION_TOOK_OWN;
  return 1;
}

uint32_t sched_leave_engine(TaskContext* task) {
  if (task->exclusive_nesting == 0) return 0;
  if (--task->exclusive_nesting != 0) return task->exclusive_nesting;
  const bool held_own_before = (task->gate_flags & TASK_GATE_SECTION_TOOK_OWN) == 0;
  task->gate_flags &= ~TASK_GATE_SECTION_TOOK_OWN;
  release_section(task, held_own_before);
  return 0;
}

void sched_notify_provider_leave(TaskContext* task) {
  if ((task->request_flags & TASK_PROVIDER_NOTIFIED) == 0) return;
  task->request_flags &= ~TASK_PROVIDER_NOTIFIED;
  if (task->database != nullptr) db_provider_leave_exclusive(task->database, task->connection);
}

void sched_enter_server_exclusive(TaskContext* task) {
  if (task->server_exclusive_nesting++ != 0) return;
  // The databases are listed before the mutex is taken: the list has locks of its own.
  DatabaseList* list = srv_database_list();
  Database* dbs[MAX_DATABASES];
  uint32_t count = 0;
  for (uint32_t n = 0; n < MAX_DATABASES && list != nullptr; ++n) {
    if (Database* db = db_list_get(list, n, 1)) dbs[count++] = db;
  }
  const bool held_own = holds_run_lock(task);
  release_own_run_lock(task);
  sched_server_mutex_acquire();
  // The task's own shared use does not keep it out.
  const uint32_t own_shared = task->shared_nesting != 0 ? 1 : 0;
  while (g_tasks_in_gates != 0 || g_engine_shared_users != own_shared) cond_wait(&g_gate_cond, sched_server_mutex());
  g_server_exclusive_task = task;
  for (uint32_t i = 0; i < count; ++i) {
    ExclusiveGate* gate = db_exclusive_gate(dbs[i]);
    gate->argument.store(0, std::memory_order_relaxed);
    gate->holder.store(task, std::memory_order_release);
    g_server_section_dbs[i] = dbs[i];
  }
  g_server_section_db_count = count;
  g_server_section_held_own = held_own;
  ++g_tasks_in_gates;
  sched_server_mutex_release();
  signal_gate_waiters(task, nullptr);
  for (uint32_t i = 0; i < count; ++i) take_all_run_locks(dbs[i]);
  if (task->run_lock != nullptr) {
    bool own_taken = false;
    for (uint32_t i = 0; i < count; ++i) own_taken |= dbs[i] == task->database;
    if (own_taken) {
      task->gate_flags |= TASK_GATE_HOLDS_RUN_LOCK;
    } else {
      take_own_run_lock(task);
    }
  }
  ++task->exclusive_nesting;
}

void sched_leave_server_exclusive(TaskContext* task) {
  if (task->server_exclusive_nesting == 0 || --task->server_exclusive_nesting != 0) return;
  const uint32_t count = g_server_section_db_count;
  Database* dbs[MAX_DATABASES];
  sched_server_mutex_acquire();
  for (uint32_t i = 0; i < count; ++i) {
    Database* db = g_server_section_dbs[i];
    dbs[i] = db;
    release_other_run_locks(db, db == task->database ? task->task_number : 0);
    ExclusiveGate* gate = db_exclusive_gate(db);
    gate->argument.store(0, std::memory_order_relaxed);
    gate->holder.store(nullptr, std::memory_order_release);
  }
  g_server_section_db_count = 0;
  const bool held_own = g_server_section_held_own;
  g_server_exclusive_task = nullptr;
  --g_tasks_in_gates;
  cond_broadcast_if_waiting(&g_gate_cond);
  sched_server_mutex_release();
  for (uint32_t i = 0; i < count; ++i) db_release_use(dbs[i]);
  if (!held_own) release_own_run_lock(task);
  if (task->exclusive_nesting != 0) --task->exclusive_nesting;
}

void sched_enter_shared(TaskContext* task) {
  if (task->shared_nesting++ != 0) return;
  // The server-wide section takes every run lock: never wait for it holding one.
  const bool held_own = holds_run_lock(task);
  release_own_run_lock(task);
  sched_server_mutex_acquire();
  while (g_server_exclusive_task != nullptr && g_server_exclusive_task != task) {
    cond_wait(&g_gate_cond, sched_server_mutex());
  }
  ++g_engine_shared_users;
  sched_server_mutex_release();
  if (held_own) take_own_run_lock(task);
}

void sched_leave_shared(TaskContext* task) {
  if (task->shared_nesting == 0 || --task->shared_nesting != 0) return;
  sched_server_mutex_acquire();
  --g_engine_shared_users;
  cond_broadcast_if_waiting(&g_gate_cond);
  sched_server_mutex_release();
}

void sched_unwind_sections(TaskContext* task) {
  if (task->exclusive_nesting == 0) return;
  if (task->exclusive_nesting == 1 && task->server_exclusive_nesting != 0) {
    // The last level is the server-wide section's.
    task->server_exclusive_nesting = 1;
    sched_leave_server_exclusive(task);
    return;
  }
  sched_leave_engine(task);
}

// ---- Yield points --------------------------------------------------------------------------

namespace {

// Gives the processor away when YIELD_INTERVAL_MS passed since any task last did.
void yield_throttled() {
  const uint32_t now = thr_tick();
  uint32_t last = g_last_yield_tick.load(std::memory_order_relaxed);
  if (now - last < YIELD_INTERVAL_MS) return;
  if (!g_last_yield_tick.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  thr_yield();
}

// Step 2 of a yield point: lets the run lock go (a task entering the section takes it
// over here) and waits while the gate is held.
void give_way_to_gate(TaskContext* task) {
  ExclusiveGate* gate = task->gate;
  const bool held = holds_run_lock(task);
  if (held) lock_release(task->run_lock);
  if (gate != nullptr && gate->is_held()) {
    sched_server_mutex_acquire();
    wait_gate_free(gate);
    sched_server_mutex_release();
  }
  if (held) lock_acquire(task->run_lock);
}

bool passes_gates(const TaskContext* task) {
  return task->database == nullptr || (task->gate_flags & TASK_GATE_WAITS_DEFERRED) != 0 ||
         task->exclusive_nesting != 0;
}

}  // namespace

int sched_yield(int report_cancel) {
  // Code that yields may run outside any task (a LIKE match in a tool, a test, a thread
  // of a library): without a thread record there is nobody to yield for, and the record's
  // yield would be called through null.
  if (thr_current() == nullptr) return 0;
  yield_throttled();
  TaskContext* task = thr_current_task();
  if (task == nullptr) return 0;
  if (!passes_gates(task)) give_way_to_gate(task);
  if (report_cancel == 0) return 0;
  lock_acquire(&task->wait_state_lock);
  const bool cancelled = (task->pending_task_reasons & TASK_CANCEL) != 0;
  lock_release(&task->wait_state_lock);
  return cancelled ? 1 : 0;
}

void sched_defer_gate_waits(TaskContext* task) {
  if (task->exclusive_nesting == 0) task->gate_flags |= TASK_GATE_WAITS_DEFERRED;
}

void sched_resume_gate_waits(TaskContext* task) {
  task->gate_flags &= ~TASK_GATE_WAITS_DEFERRED;
  ExclusiveGate* gate = task->gate;
  if (gate != nullptr && gate->is_held() && task->exclusive_nesting == 0) give_way_to_gate(task);
}
