// Connections of the system-function tests (test_double_connection_props.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/counters.h"

struct Connection;

struct SysTestConnection {
  uint32_t slot_value = 0;  // the id is prop_slot_hash(slot_value)
  uint32_t user_id = 0;
  bool dba = false;
  std::string name, user, parameters;
  uint32_t counters[CONN_COUNTER_COUNT] = {};
};

Connection* sys_test_connection(SysTestConnection* c);
void sys_test_register(SysTestConnection* c);
void sys_test_clear_connections();
