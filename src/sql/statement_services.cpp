#include "sql/statement_services.h"

#include "runtime/service_unavailable.h"

namespace {
StatementServices g_unavailable;
StatementServices* g_services = nullptr;
}  // namespace

void stmt_set_services(StatementServices* services) { g_services = services; }
StatementServices* stmt_services() { return g_services != nullptr ? g_services : &g_unavailable; }

void StatementServices::no_op(void*) { service_unavailable("stmt_no_op"); }

void stmt_no_op(void* context) { stmt_services()->no_op(context); }
