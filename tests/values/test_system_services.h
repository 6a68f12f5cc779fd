// State of the service doubles behind the system functions (test_double_system_services.cpp):
// databases and their properties, users, tables, an event-handler run, plan and
// statistics calls. Tests set the state and read what the routines asked for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "values/date_time.h"

struct Connection;

struct EventRunRecord {
  uint32_t firing_connection = 0;
  const char* user = nullptr;
  const char* recorded = nullptr;
  const char* event_name = "nightly";
  const char* event_text = "event text";
  uint32_t run_count = 0;
  Timestamp64 previous{0, 0};
  Timestamp64 queued{0, 0};
  int32_t slots[22] = {};
  std::vector<std::pair<std::string, std::string>> pairs;
};

struct SysServices {
  int current_database = 0;
  std::map<int, std::string> databases;                 // open databases: number -> name
  std::map<int, std::map<int, std::string>> properties;  // number -> property -> text
  int uses_taken = 0, uses_released = 0;
  std::map<uint32_t, std::string> users;
  int users_released = 0, users_taken = 0;
  std::map<uint32_t, std::string> tables;               // table id -> name
  std::map<std::string, uint64_t> visible;              // "owner.table" / ".table" -> id
  std::vector<std::pair<std::string, std::string>> opened;  // (owner or "<none>", table)
  bool name_lookup_ok = true;
  Connection* run_connection = nullptr;
  EventRunRecord* run = nullptr;
  std::vector<int> plan_formats;  // formats of plan_explain_statement_text; -1, -2, -3 for the others
  // Statistics.
  bool estimate_ok = true;
  double fraction = 0.25;
  uint32_t sources = 1;
  int last_mask = -1;
  const char* source_text = "column statistics";
  bool excludes_locators = false;
  int proc_value_answer = 0;
  int base_stack_setups = 0;
  // Server and database texts of the server properties; "" stands for none.
  std::string charset_records[2];
  std::string charset_in_effect;
  std::string database_text;
};

SysServices& sys_services();
void sys_services_reset();
