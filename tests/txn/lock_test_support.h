// Shared pieces of the lock manager tests: the real database object holding the lock
// state (reached through the catalog's lock view of it), connections of the server's
// real connection record, and test tasks that serve one connection each.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/task_wait.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"
#include "runtime/task_harness.h"
#include "server/connection.h"
#include "txn/lock_test_database.h"
#include "txn/lock_manager.h"
#include "txn/lock_manager_internal.h"
#include "txn/lock_services.h"

namespace locktest {

// A database with its lock tables and a set of connections numbered from 1.
class LockWorld {
 public:
  explicit LockWorld(int connections, bool wide_ids = false) {
    install_services();
    EXPECT_EQ(lk_tables_create(&db, wide_ids), ERR_SUCCESS);
    for (int i = 0; i < connections; ++i) conns.push_back(std::make_unique<Connection>(static_cast<uint16_t>(i + 1), &db));
  }
  ~LockWorld() {
    for (auto& c : conns) conn_release_lock_holder(c.get());
    // Nothing may be left in the tables, and every request is back in a pool.
    const LockTableCounts counts = lk_table_counts(&db);
    int64_t pooled = 0;
    for (auto& c : conns) pooled += c->lock_records.pooled_requests;
    EXPECT_EQ(counts.requests_allocated, pooled);
    EXPECT_EQ(counts.heads_in_use, 0);
    EXPECT_EQ(counts.heads_free, counts.heads_allocated);
    EXPECT_EQ(counts.row_keys, 0);
    EXPECT_EQ(counts.row_locks_attached, 0);
    EXPECT_EQ(counts.latches_held, 0);
    conns.clear();
    EXPECT_EQ(lk_table_counts(&db).requests_allocated, 0);
    lk_tables_free(&db);
    db_release(&db);
  }
  Connection* conn(int i) { return conns[static_cast<size_t>(i)].get(); }
  LockOwner* owner(int i) { return &conn(i)->lock_holder; }

  // Whether the connection's task is registered in a lock wait.
  bool blocked(int i) {
    QueueLockGuard g(&locks.wait_lock);
    return conn(i)->lock_records.blocked != nullptr;
  }

  Database& db = new_lock_database();
  DatabaseLocks& locks = locks_of(db);
  std::vector<std::unique_ptr<Connection>> conns;
};

// Makes the current task serve `connection` and lets it wait for locks.
inline void serve(Connection* connection, uint32_t timeout_ms = 0) {
  TaskContext* task = thr_current_task();
  task->connection = connection;
  task->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
  task->lock_timeout_ms = timeout_ms;
}

// Runs `body` on one test task of the package (the package's first task has no context).
inline void run_as_task(TaskMode mode, const std::function<void()>& body) { run_in_one_task(mode, body); }

// Runs `body` inside the task package with the timer task started (lock-wait time-outs).
inline void with_timer_task(TaskMode mode, const std::function<void()>& body) {
  run_in_package(mode, [&] {
    test_timer_service_reset();
    ASSERT_NE(thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext)), nullptr);
    yield_until([] {
      QueueLockGuard g(&g_timer_lock);
      return g_timer_task_running == 1;
    });
    body();
    timer_service_stop();
  });
}

// The scale of the long-running tests: ROWAN_TEST_SCALE when set, else 1 (a tenth under
// the sanitizers).
inline double test_scale() {
  if (const char* text = std::getenv("ROWAN_TEST_SCALE")) {
    const double scale = std::atof(text);
    if (scale > 0) return scale;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0.1;
#else
  return 1.0;
#endif
}

}  // namespace locktest
