// Test doubles of the connection, database, option and communication-link services that the
// counters and properties use. The records below stand in for the real objects; tests
// register them and pass them through reinterpret_cast. The connection, link and
// request-log doubles are installed through their service seams for the whole executable
// (test_double_connection.cpp); the database counter and option doubles still define
// db_counter_array, db_flags_word and dbopt_* by name until the catalog's DatabaseServices
// and OptionServices are merged, and then install through db_set_services and
// dbopt_set_services in the same way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/counters.h"

struct TaskContext;

struct TestLink {
  std::string text128 = "TCPIP", text194 = "TCPIP link", address = "127.0.0.1:2638";
  int16_t value156 = 60, value220 = 120;
  uint16_t port = 2638;
  bool test = true;
};

struct TestDatabase {
  uint32_t counters[DB_COUNTER_COUNT] = {};
  uint32_t flags = 0;
};

struct TestConnection {
  uint32_t id = 0;
  uint32_t counters[CONN_COUNTER_COUNT] = {};
  std::string name, user, language, parameters, held_text, object;
  int database_number = 0;
  int last_request = 0;
  TestLink* link = nullptr;
  uint32_t slot_value = 0, stat0 = 0, stat1 = 0, related = 0, flags = 0;
  uint64_t task_value = 0, undo_size = 0;
  bool test = false;
  int option176 = -1;  // -1: no value
  std::mutex slot_lock;
  bool locked = false;
  // Taken up by tasks (sched_attach_connection).
  Database* db = nullptr;
  TaskContext* serving = nullptr;
  int options_applied = 0;
};

// Registers a connection for conn_find_locked (nullptr clears the registry).
void test_register_connection(TestConnection* connection);
Database* test_database(TestDatabase* db);
Connection* test_connection(TestConnection* c);
