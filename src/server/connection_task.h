// What the task package reads of a connection when a task starts to serve it
// (runtime/task_gate.h: sched_attach_connection). Declared here for the connection module.
//
// Thread-safety: the caller holds the connection (it is attaching it).
#pragma once

class Connection;
struct Database;
struct TaskContext;
struct ErrorState;

// The connection's database, nullptr when it has none.
Database* conn_database(const Connection* connection);
// The context of the task that serves the connection now, nullptr when none does.
TaskContext* conn_serving_task(const Connection* connection);
// The connection's last error (its row and recorded arguments); null when it has none.
const ErrorState* conn_last_error(const Connection* connection);
