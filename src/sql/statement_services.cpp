/*
 * Routes each statement-execution request to the installed StatementServices object, or to a
 * static base-class object whose members report the call and give back false, 0 or null. The
 * pointer is a plain global with no lock or atomic, so installing it while other tasks call
 * stmt_services would be a data race.
 */
#include "sql/statement_services.h"

#include "runtime/service_unavailable.h"

namespace {
StatementServices g_statement_unavailable;
StatementServices* g_statement_services = nullptr;
}  // namespace

void stmt_set_services(StatementServices* services) { g_statement_services = services; }
// The choice is made anew at each call, so passing nullptr to stmt_set_services brings the
// fallback object back.
StatementServices* stmt_services() { return g_statement_services != nullptr ? g_statement_services : &g_statement_unavailable; }

void StatementServices::no_op(void*) { service_unavailable("stmt_no_op"); }

void stmt_no_op(void* context) { stmt_services()->no_op(context); }

bool StatementServices::bind_site(StatementRecord*, StatementRecord*, SqlBindSite*) {
  service_unavailable("stmt_bind_site");
  return false;
}
void StatementServices::release_bind_site(SqlBindSite*) { service_unavailable("stmt_release_bind_site"); }
bool StatementServices::has_statement_heap() {
  service_unavailable("stmt_has_statement_heap");
  return false;
}
void StatementServices::lock_statement_heap() { service_unavailable("stmt_lock_statement_heap"); }
void StatementServices::unlock_statement_heap() { service_unavailable("stmt_unlock_statement_heap"); }
uint32_t StatementServices::statement_heap_pages() {
  service_unavailable("stmt_statement_heap_pages");
  return 0;
}
int32_t StatementServices::statement_heap_owner() {
  service_unavailable("stmt_statement_heap_owner");
  return 0;
}
// The fallback gives no word to count in, so the result needs a null test before use.
uint32_t* StatementServices::bind_nesting() {
  service_unavailable("stmt_bind_nesting");
  return nullptr;
}
void StatementServices::add_bind_pages(int64_t, bool) { service_unavailable("stmt_add_bind_pages"); }
