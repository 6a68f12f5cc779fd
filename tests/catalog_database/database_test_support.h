// Helpers of the database-object tests: the catalog's own services installed for a test,
// and a running database without a file made the task's current one.
#pragma once

#include <gtest/gtest.h>

#include "../runtime/task_harness.h"
#include "catalog/catalog_services.h"
#include "catalog/database_object.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"

namespace dbtest {

// Installs the catalog's DatabaseServices and OptionServices for the test.
class CatalogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { cat_install_services(); }
  void TearDown() override {
    db_set_services(nullptr);
    dbopt_set_services(nullptr);
  }
};

// Start arguments of a database without a file (the built-in kind).
inline DatabaseStartArgs no_file_args(const char* name, const char* path = nullptr) {
  DatabaseStartArgs a;
  a.header.page_size = 4096;
  a.header.format_version = 41;
  a.page_shift = 12;
  a.no_file = true;
  a.name = name;
  a.file_path = path != nullptr ? path : name;
  return a;
}

// A started database: initialise makes it the task's current one and enters its section.
inline Database* start_database(const char* name) { return db_create_started(no_file_args(name)); }

// Leaves the section the initialisation entered, clears the task's database and drops
// the creator's reference.
inline void stop_database(Database* db) {
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->database == db) {
    while (task->exclusive_nesting != 0) sched_leave_engine(task);
    sched_clear_database(task);
  }
  db_release(db);
}

}  // namespace dbtest

namespace dbtest {

// An initialised database without a file that is not the task's current one (the
// initialisation's section left again); the caller holds the creator's reference.
inline Database* make_database(const char* name) {
  Database* db = start_database(name);
  TaskContext* task = thr_current_task();
  if (task != nullptr && task->database == db) {
    while (task->exclusive_nesting != 0) sched_leave_engine(task);
    sched_clear_database(task);
  }
  return db;
}

}  // namespace dbtest

namespace dbtest {

// Runs `body` in one fiber task registered with a task number (run locks are per number),
// which leaves any database and the registry at the end.
inline void in_task(const std::function<void()>& body) {
  run_in_one_task(TaskMode::Fiber, [&] {
    TaskContext* self = thr_current_task();
    sched_task_register();
    body();
    while (self->exclusive_nesting != 0) sched_leave_engine(self);
    sched_clear_database(self);
    sched_task_unregister();
  });
}

}  // namespace dbtest
