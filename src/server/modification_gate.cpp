// The modification gate of a database (see modification_gate.h).
#include "server/modification_gate.h"

#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "server/connection.h"

namespace {

uint32_t own_entries(const Connection* connection) { return connection != nullptr ? connection->gate_entries : 0; }

}  // namespace

void gate_enter(ModificationGate* gate, Connection* connection) {
  TaskContext* task = thr_current_task();
  lock_acquire(&gate->lock);
  while (gate->closed > 0) {
    // The run slot goes while the task waits, so that an exclusive section (the closer's)
    // is not held back by it; it is taken again with the gate's lock released.
    lock_release(&gate->lock);
    if (task != nullptr) sched_release_db_slot(task);
    lock_acquire(&gate->lock);
    if (gate->closed > 0) cond_wait(&gate->reopen, &gate->lock);
    lock_release(&gate->lock);
    if (task != nullptr) sched_reacquire_db_slot(task);
    lock_acquire(&gate->lock);
  }
  ++gate->active;
  if (connection != nullptr) ++connection->gate_entries;
  lock_release(&gate->lock);
}

void gate_leave(ModificationGate* gate, Connection* connection) {
  lock_acquire(&gate->lock);
  if (gate->active > 0) --gate->active;
  if (connection != nullptr && connection->gate_entries > 0) --connection->gate_entries;
  // The closer checks its own condition again (it waits until the entries are its own).
  if (!sched_queue_is_empty(&gate->leave_waiters)) sched_wake_all(&gate->leave_waiters);
  lock_release(&gate->lock);
}

void gate_leave_all(ModificationGate* gate, Connection* connection) {
  if (connection == nullptr) return;
  lock_acquire(&gate->lock);
  const uint32_t n = connection->gate_entries;
  gate->active = gate->active > n ? gate->active - n : 0;
  connection->gate_entries = 0;
  if (n > 0 && !sched_queue_is_empty(&gate->leave_waiters)) sched_wake_all(&gate->leave_waiters);
  lock_release(&gate->lock);
}

int gate_close(ModificationGate* gate, Connection* connection) {
  lock_acquire(&gate->lock);
  for (;;) {
    if (gate->closed > 0) {
      // Another closer holds the gate: wait for its reopen, as entering requests do.
      cond_wait(&gate->reopen, &gate->lock);
      continue;
    }
    if (gate->active <= own_entries(connection)) break;
    if (sched_wait_in_queue(&gate->leave_waiters, &gate->lock) == 0) {
      lock_release(&gate->lock);
      return 0;
    }
  }
  ++gate->closed;
  lock_release(&gate->lock);
  return 1;
}

void gate_reopen(ModificationGate* gate, Connection* connection, int rejoin) {
  lock_acquire(&gate->lock);
  if (gate->closed > 0) --gate->closed;
  if (rejoin != 0) {
    ++gate->active;
    if (connection != nullptr) ++connection->gate_entries;
  }
  cond_broadcast_if_waiting(&gate->reopen);
  lock_release(&gate->lock);
}

bool gate_is_clear(ModificationGate* gate, TaskContext* task, Connection* connection) {
  if (task == nullptr || task->exclusive_nesting == 0) return true;
  lock_acquire(&gate->lock);
  const bool clear = gate->closed == 0 && own_entries(connection) >= gate->active;
  lock_release(&gate->lock);
  return clear;
}
