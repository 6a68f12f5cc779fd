/*
 * Holds two independent service slots, one for procedures and one for the built-in function table,
 * each an atomic pointer backed by a static fallback object. The forwarding routines fetch the
 * current object on each call and run its member; the fallback's members record the failure and
 * return a failure value where there is one.
 */
#include "values/procedure_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
ProcedureServices g_procedure_unavailable;
std::atomic<ProcedureServices*> g_procedure_services{nullptr};
}  // namespace

// The release store pairs with the acquire load in proc_services(), so a task that sees the
// pointer also sees the object as it was built before installation.
void proc_set_services(ProcedureServices* services) { g_procedure_services.store(services, std::memory_order_release); }
ProcedureServices* proc_services() {
  // Loaded once into a local, so that the test and the returned pointer agree even if the slot
  // changes in between.
  ProcedureServices* s = g_procedure_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_procedure_unavailable;
}
bool proc_services_installed() { return g_procedure_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

int ProcedureServices::value_for_node(Connection*, ExprNode*) {
  service_unavailable("proc_value_for_node");
  return 0;
}
void ProcedureServices::call_setup(ExprNode*) {
  service_unavailable("proc_call_setup");
}

// ---- The routines the callers call -------------------------------------------------------

int proc_value_for_node(Connection* connection, ExprNode* node) { return proc_services()->value_for_node(connection, node); }
void proc_call_setup(ExprNode* node) { proc_services()->call_setup(node); }

// ---- The built-in function table ---------------------------------------------------------

namespace {
BuiltinFunctionServices g_builtin_unavailable;
std::atomic<BuiltinFunctionServices*> g_builtin_services{nullptr};
}  // namespace

void builtin_set_services(BuiltinFunctionServices* services) {
  g_builtin_services.store(services, std::memory_order_release);
}
BuiltinFunctionServices* builtin_services() {
  BuiltinFunctionServices* s = g_builtin_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_builtin_unavailable;
}
bool builtin_services_installed() { return g_builtin_services.load(std::memory_order_acquire) != nullptr; }

int BuiltinFunctionServices::aggregate_function_names(char*, size_t) {
  service_unavailable("builtin_aggregate_function_names");
  // The text buffer is left unwritten; -1 keeps this answer apart from 0, an empty list.
  return -1;
}

int builtin_aggregate_function_names(char* text, size_t size) {
  return builtin_services()->aggregate_function_names(text, size);
}
