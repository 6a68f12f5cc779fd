// The modification gate and the checkpoint scheduler of a database: the request service's
// barrier for whole-database operations (a checkpoint closes the gate until the requests
// working in the database have left) and the timer that decides when a checkpoint is due.
// The gate's operations are implemented in modification_gate.cpp; the checkpoint
// scheduler's are declared for the request service, which implements them.
//
// A database has no storage extension yet, so closing the gate asks nobody's consent.
//
// Thread-safety: the gate's counts change under its lock; a closer waits on the leave
// waiters and entering requests on the reopen condition, both releasing the lock. The
// scheduler's fields are written by its timer's work item and read without a lock.
#pragma once

#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/task_wait.h"

class Connection;
struct Database;
struct TaskContext;

struct ModificationGate {
  QueueLock lock;
  TaskWaitQueue leave_waiters;  // the closer waiting for the requests to leave; guarded by lock
  CondList reopen;              // entering requests while the gate is closed; guarded by lock
  uint32_t active = 0;          // entries inside the gate; guarded by lock
  int32_t closed = 0;           // nesting of closers; guarded by lock
};

// Waits while the gate is closed, then counts one entry for the database and one for the
// connection.
void gate_enter(ModificationGate* gate, Connection* connection);
// Gives back one entry; the last one wakes a waiting closer.
void gate_leave(ModificationGate* gate, Connection* connection);
// Gives back all of the connection's entries.
void gate_leave_all(ModificationGate* gate, Connection* connection);
// 1 when closed; 0 when the wait was interrupted or the storage extension refused.
int gate_close(ModificationGate* gate, Connection* connection);
void gate_reopen(ModificationGate* gate, Connection* connection, int rejoin);
// False only when the task is inside the exclusive section and other connections hold
// entries or the gate is closed.
bool gate_is_clear(ModificationGate* gate, TaskContext* task, Connection* connection);

// The checkpoint scheduler of a database: a 2000 ms timer that runs a checkpoint when the
// time or the work budget since the last one is used up.
class CheckpointScheduler;
void ckptsched_begin(CheckpointScheduler* scheduler);
// Clears the urgent flag, books the checkpoint's duration and re-arms the timer.
void ckptsched_end(CheckpointScheduler* scheduler);
bool ckptsched_is_urgent(const CheckpointScheduler* scheduler);
