// A task taking up and putting down a connection.
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/task_gate.h"

Connection* sched_set_connection(TaskContext* task, Connection* connection) {
  Connection* previous = task->connection;
  task->connection = connection;
  if (connection != nullptr) dbopt_apply_to_task(connection, task);
  return previous;
}

void sched_attach_connection(TaskContext* task, Connection* connection) {
  TaskContext* server = conn_serving_task(connection);
  Database* db = conn_database(connection);
  if (server != nullptr && server != task && server->exclusive_nesting != 0) {
    // Works inside that section: every run lock of the database is its holder's already,
    // so taking one here would wait for ever.
    ++task->exclusive_nesting;
    task->gate_flags |= TASK_GATE_INHERITED_SECTION;
    if (db != nullptr && db_state(db) <= 2) {
      task->database = db;
      task->gate = db_exclusive_gate(db);
      task->run_lock = db_run_lock(db, task->task_number);
    }
  } else if (db != nullptr) {
    sched_set_database(task, db);
  }
  sched_set_connection(task, connection);
}

void sched_detach_connection(TaskContext* task) {
  sched_set_connection(task, nullptr);
  sched_clear_database(task);
  if ((task->gate_flags & TASK_GATE_INHERITED_SECTION) != 0) {
    task->gate_flags &= ~TASK_GATE_INHERITED_SECTION;
    if (task->exclusive_nesting != 0) --task->exclusive_nesting;
  }
}
