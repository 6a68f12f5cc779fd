// Starts and stops from several tasks at once: one name started by many tasks is started
// once (the others get 468 and leave nothing behind); databases started, queried and
// stopped over and over from several tasks; a close that waits for a running event handler
// it cancelled before freeing what the handler reaches; a stop refused while other clients
// are attached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_test_support.h"
#include "catalog/database_properties_access.h"
#include "common/scale_test_support.h"
#include "database_life_test_support.h"
#include "runtime/task_harness.h"
#include "runtime/task_wait.h"

namespace database_start_concurrent_test {

using namespace life_test;

class DatabaseStartConcurrent : public DatabaseLifeTest {
 protected:
  template <class Body>
  void in_tasks(int count, Body body) {
    cache_test::run_with_cache_io(TaskMode::Fiber, [&] {
      TaskGroup group(count);
      // Every task is numbered before any database starts: a database has run locks for
      // the task numbers given out before it, as the server's workers are.
      std::atomic<int> numbered{0};
      for (int t = 0; t < count; ++t) {
        group.spawn([&, t] {
          TaskContext* self = thr_current_task();
          sched_task_register();
          numbered.fetch_add(1);
          ASSERT_TRUE(wait_for("every task's number", [&] { return numbered.load() == count; }));
          body(t);
          while (self->exclusive_nesting != 0) sched_leave_engine(self);
          sched_clear_database(self);
          sched_task_unregister();
        });
      }
      EXPECT_TRUE(group.wait("the starting tasks"));
    });
  }
};

TEST_F(DatabaseStartConcurrent, OneNameStartedByEightTasksStartsOnce) {
  const std::string a = dir_.file("same.db");
  write_file(a);
  start_cache(256);
  // The catalog is made once, by a start of its own.
  in_life_task([&] {
    ASSERT_EQ(start(a, "same", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    EXPECT_EQ(db_stop("same", false, false), DBSTART_ROW_STARTED);
  });
  const int rounds = static_cast<int>(rowan_test::scaled(4, 2));
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    in_tasks(8, [&](int) {
      DatabaseStartEntry e = entry_for(a, "same", false);
      const uint32_t row = db_start_database(&e, nullptr);
      if (row == DBSTART_ROW_STARTED) started.fetch_add(1);
      else if (row == DBSTART_ROW_NAME_IN_USE) refused.fetch_add(1);
      else ADD_FAILURE() << "row " << row << " result " << e.result;
      err_clear();
      // Once every start was tried, the one that started stops it.
      ASSERT_TRUE(wait_for("every start", [&] { return started.load() + refused.load() == 8; }));
      if (row == DBSTART_ROW_STARTED) {
        EXPECT_EQ(test_list()->count, -254);
        EXPECT_EQ(db_stop("same", false, false), DBSTART_ROW_STARTED);
      }
    });
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(test_list()->count, -255);
  }
  stop_cache();
}

TEST_F(DatabaseStartConcurrent, StartsStopsAndPropertiesFromFourTasks) {
  constexpr int kTasks = 4;
  std::vector<std::string> files;
  for (int t = 0; t < kTasks; ++t) {
    files.push_back(dir_.file("db" + std::to_string(t) + ".db"));
    write_file(files.back());
  }
  start_cache(512);
  in_life_task([&] {
    for (int t = 0; t < kTasks; ++t) {
      const std::string name = "db" + std::to_string(t);
      ASSERT_EQ(start(files[t], name.c_str(), true), DBSTART_ROW_STARTED) << err_current_state()->args;
      ASSERT_EQ(db_stop(name.c_str(), false, false), DBSTART_ROW_STARTED);
    }
  });
  const int rounds = static_cast<int>(rowan_test::scaled(6, 2));
  in_tasks(kTasks, [&](int t) {
    const std::string name = "db" + std::to_string(t);
    const std::string other = "db" + std::to_string((t + 1) % kTasks);
    for (int r = 0; r < rounds; ++r) {
      // The name stays listed until another task's stop of it has ended: 468 meanwhile.
      uint32_t row = 0;
      ASSERT_TRUE(wait_for("the start of the task's own database", [&] {
        DatabaseStartEntry e = entry_for(files[t], name.c_str(), false);
        row = db_start_database(&e, nullptr);
        err_clear();
        return row != DBSTART_ROW_NAME_IN_USE;
      }));
      ASSERT_EQ(row, DBSTART_ROW_STARTED);
      // Another task's database, asked while it may be starting or stopping.
      char text[64];
      for (uint32_t n = 0; n < 8; ++n) {
        if (db_property_text_in_list(test_list(), static_cast<int>(n), 116, text, sizeof text)) {
          EXPECT_EQ(std::string(text).substr(0, 2), "db");
        }
      }
      const uint32_t stopped = db_stop(other.c_str(), false, false);
      EXPECT_TRUE(stopped == DBSTART_ROW_STARTED || stopped == DBSTART_ROW_CANNOT_OPEN) << stopped;
      const uint32_t own = db_stop(name.c_str(), false, false);
      EXPECT_TRUE(own == DBSTART_ROW_STARTED || own == DBSTART_ROW_CANNOT_OPEN) << own;
      err_clear();
    }
  });
  EXPECT_EQ(test_list()->count, -255);
  stop_cache();
}

// A handler cancelled by the close goes on for a while before it notices (as a handler
// inside a long statement would): here past the 5 s after which a close used to go on and
// free the catalog under a running handler. The close waits for its end, so its last reads
// of the database's tables are safe (ASan sees no use after free), and no handler begins
// once the close has started.
TEST_F(DatabaseStartConcurrent, CloseCancelsARunningEventHandlerAndWaitsForItsEnd) {
  const std::string a = dir_.file("events.db");
  write_file(a);
  start_cache(256);
  uint32_t table = 0;
  Rows committed;
  in_life_task([&] {
    ASSERT_EQ(start(a, "events", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("events");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      table = create_table(&c, "log");
      for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(insert_row(&c, table, k, "e"));
        committed[k] = "e";
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      current_conn() = nullptr;
    }
    leave(db);
    ASSERT_EQ(db_stop("events", false, false), DBSTART_ROW_STARTED);
  });
  std::atomic<bool> registered{false};
  std::atomic<bool> began{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> ended_before_close_returned{false};
  std::atomic<bool> late_begin_refused{false};
  // Both tasks register before the database starts, so both may enter it.
  in_tasks(2, [&](int t) {
    if (t == 0) {
      registered.store(true);
      ASSERT_TRUE(wait_for("the handler's start", [&] { return began.load(); }));
      Database* db = db_list_find_by_name(test_list(), "events");
      ASSERT_NE(db, nullptr);
      db_close(db, true, false);
      ended_before_close_returned.store(ended.load());
      late_begin_refused.store(!db_event_handler_begin(db, thr_current_task()));
      db_release(db);
      return;
    }
    ASSERT_TRUE(wait_for("the closer's registration", [&] { return registered.load(); }));
    ASSERT_EQ(start(a, "events", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("events");
    ASSERT_NE(db, nullptr);
    TaskContext* self = thr_current_task();
    ASSERT_TRUE(db_event_handler_begin(db, self));
    began.store(true);
    // Runs until cancelled, then reads the table a few more times before it ends.
    while (sched_yield(1) == 0) EXPECT_EQ(rows_of(db, table, false), committed);
    cancelled.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(rows_of(db, table, false), committed);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sched_yield(0);
    }
    ended.store(true);
    sched_clear_cancel(self);
    db_event_handler_end(db, self);
    leave(db);
  });
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(ended_before_close_returned.load());
  EXPECT_TRUE(late_begin_refused.load());
  EXPECT_EQ(test_list()->count, -255);
  stop_cache();
}

// The server's count of client connections, as the test sets it.
class CountingHooks final : public DatabaseLifeHooks {
 public:
  uint32_t client_connection_count(Database*) override { return clients.load(); }
  std::atomic<uint32_t> clients{0};
};

TEST_F(DatabaseStartConcurrent, StopWhileAnotherClientIsAttachedIsRefused) {
  const std::string a = dir_.file("busy.db");
  write_file(a);
  start_cache(64);
  CountingHooks hooks;
  db_set_life_hooks(&hooks);
  in_life_task([&] {
    ASSERT_EQ(start(a, "busy", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    hooks.clients.store(2);
    // The caller is one of the two clients: the other one keeps the database running.
    EXPECT_EQ(db_stop("busy", false, true), DBSTOP_ROW_IN_USE);
    Database* db = enter("busy");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->state.load(), uint32_t{DBSTATE_RUNNING});
    leave(db);
    hooks.clients.store(1);
    EXPECT_EQ(db_stop("busy", false, false), DBSTOP_ROW_IN_USE);
    EXPECT_EQ(db_stop("busy", false, true), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(a, "busy", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    hooks.clients.store(3);
    EXPECT_EQ(db_stop("busy", true, false), DBSTART_ROW_STARTED);
  });
  db_set_life_hooks(nullptr);
  stop_cache();
}

}  // namespace database_start_concurrent_test
