/*
 * Sends the checked-table calls through one process-wide pointer, read again on every call. While
 * that pointer is null, a static object of the base class answers instead, so the forwarding
 * routines need no null check of their own.
 */
#include "values/table_access_services.h"

#include "runtime/service_unavailable.h"

namespace {
TableAccessServices g_table_access_unavailable;
// Not owned: nothing here deletes the installed object, so it must outlive its last call. The
// plain pointer has no synchronization, so it has to be set before other threads read it.
TableAccessServices* g_table_access_services = nullptr;
}  // namespace

void auth_set_services(TableAccessServices* services) { g_table_access_services = services; }
TableAccessServices* auth_services() { return g_table_access_services != nullptr ? g_table_access_services : &g_table_access_unavailable; }

CheckedTable* TableAccessServices::open_table_checked(const TableNameRecord*, int) {
  service_unavailable("auth_open_table_checked");
  return nullptr;
}
uint64_t TableAccessServices::checked_table_id(const CheckedTable*) {
  service_unavailable("auth_checked_table_id");
  return 0;
}
uint32_t TableAccessServices::checked_table_flags(const CheckedTable*) {
  service_unavailable("auth_checked_table_flags");
  return 0;
}
void TableAccessServices::checked_table_release(CheckedTable*) { service_unavailable("auth_checked_table_release"); }

CheckedTable* auth_open_table_checked(const TableNameRecord* name, int flags) {
  return auth_services()->open_table_checked(name, flags);
}
uint64_t auth_checked_table_id(const CheckedTable* table) { return auth_services()->checked_table_id(table); }
uint32_t auth_checked_table_flags(const CheckedTable* table) { return auth_services()->checked_table_flags(table); }
void auth_checked_table_release(CheckedTable* table) { auth_services()->checked_table_release(table); }
