// Doubles for tests that run two or more tasks against the real lock manager: one lock
// state for every database asked about, and the cache tests' connection double with the
// server connection's own lock bookkeeping. Shared by the concurrent access tests and the
// table-instance tests in tests/txn_storage. One instance of each per test; the lock state
// is guarded by the lock manager itself.
#pragma once

#include <atomic>

#include "../cache/cache_test_services.h"
#include "runtime/connection_services.h"
#include "runtime/task.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"

namespace lock_test {

// Every database the lock manager is asked about has the test's lock state.
struct OneLockDatabase final : public LockDatabaseServices {
  DatabaseLocks locks;
  DatabaseLocks* database_locks(Database*) override { return &locks; }
};

// The cache tests' connection double (counters and the rest) with the server
// connection's lock bookkeeping. The lock manager asks for the blocker's shown id once for
// every wait it registers (and for nothing else): `waits_registered` counts the waits, so a
// test tells a second wait from the first one still registered.
struct LockingConnections final : public CacheTestConnection {
  std::atomic<uint32_t> waits_registered{0};
  LockOwner* lock_holder(Connection* c) override { return &c->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* c) override { return &c->lock_records; }
  Connection* connection_by_slot_number(uint32_t n) override { return conn_by_slot_number(n); }
  uint32_t slot_number(const Connection* c) override { return c->number; }
  uint32_t shown_id(const Connection* c) override {
    waits_registered.fetch_add(1);
    return conn_slot_hash(c);
  }
  InternedName* login_user_record(const Connection* c) override { return c->login_user_name; }
  uint32_t flags_word(const Connection*) override { return 0; }
};

// The current task serves `c`; with `may_wait` its lock requests wait (no time limit)
// rather than fail at once.
inline void serve(Connection* c, bool may_wait = true) {
  TaskContext* task = thr_current_task();
  task->connection = c;
  if (may_wait) task->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
  else task->flags &= ~TASK_FLAG_MAY_WAIT_FOR_LOCKS;
  task->lock_timeout_ms = 0;
}

// True while `c` has a registered lock wait.
inline bool blocked(Connection* c) {
  DatabaseLocks* db = c->lock_holder.database_locks;
  QueueLockGuard g(&db->wait_lock);
  return c->lock_records.blocked != nullptr;
}

}  // namespace lock_test
