// The "not available" answers of DatabaseTxnServices and the database's log paths (see
// database_log.h).
#include "txn/database_log.h"

#include <cstdio>

#include "runtime/service_unavailable.h"

// Gives the base-class answer for a database whose services are not installed. Each method reports
// through service_unavailable() which service was asked for, and those with a result then return 0
// or false, so a caller sees a gate that did not close, a section that was not entered, or an
// empty connection list. The path helper at the end does not use the services; it works only on
// the directory held in DatabaseLog.
int DatabaseTxnServices::gate_close(Connection*) {
  service_unavailable("modification gate close");
  return 0;
}
void DatabaseTxnServices::gate_reopen(Connection*, int) { service_unavailable("modification gate reopen"); }
uint32_t DatabaseTxnServices::enter_exclusive() {
  service_unavailable("exclusive section of the database");
  return 0;
}
void DatabaseTxnServices::leave_exclusive() { service_unavailable("exclusive section of the database"); }
void DatabaseTxnServices::scheduler_begin() { service_unavailable("checkpoint scheduler begin"); }
void DatabaseTxnServices::scheduler_end() { service_unavailable("checkpoint scheduler end"); }
bool DatabaseTxnServices::scheduler_urgent() {
  service_unavailable("checkpoint scheduler urgency");
  return false;
}
bool DatabaseTxnServices::has_storage_extension() {
  service_unavailable("storage extension");
  return false;
}
uint64_t DatabaseTxnServices::extension_checkpoint_begin() {
  service_unavailable("storage extension checkpoint begin");
  return 0;
}
void DatabaseTxnServices::extension_checkpoint_end() { service_unavailable("storage extension checkpoint end"); }
void DatabaseTxnServices::java_checkpoint() { service_unavailable("Java checkpoint hook"); }
void DatabaseTxnServices::save_table_counters(bool) { service_unavailable("table counters of the catalog"); }
void DatabaseTxnServices::statistics_checkpoint() { service_unavailable("statistics checkpoint"); }
uint32_t DatabaseTxnServices::connections(TxnClient*, uint32_t) {
  service_unavailable("connections of the database");
  return 0;
}
void DatabaseTxnServices::release_memory() { service_unavailable("memory release of the database"); }
void DatabaseTxnServices::print_line(const char*) { service_unavailable("console line"); }

// With directory "/data", the name "a.log" becomes "/data/a.log": 11 characters, so `size` must be
// at least 12. With an empty directory a relative name is used unchanged. A null or empty name
// answers false and leaves `out` untouched.
bool dblog_path(const DatabaseLog* db, const char* name, char* out, uint32_t size) {
  if (name == nullptr || name[0] == 0) return false;
  int n;
  if (name[0] == '/' || db->directory[0] == 0) {
    n = std::snprintf(out, size, "%s", name);
  } else {
    n = std::snprintf(out, size, "%s/%s", db->directory, name);
  }
  // snprintf returns the length the whole text needs, so a result of `size` or more means the path
  // was cut.
  return n > 0 && static_cast<uint32_t>(n) < size;
}
