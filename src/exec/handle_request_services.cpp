// Request-layer services of handles and named cursors: the "not available" defaults and
// the installation point (handle_request_services.h).
#include "exec/handle_request_services.h"

#include "exec/java_statement_services.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"

namespace {
// Holds the process-wide pointer through which statement handles and named cursors reach the
// request layer, and starts it on an object of the base class, whose members either report an
// unavailable service and return a failure value or quietly return a neutral one. Installing an
// implementation only swaps the pointer, and null swaps the defaults back, so the accessor never
// returns null. cur_capture_description works through that pointer, borrowing the connection's
// client channel for one description. The Java statement services follow the same pattern with a
// pointer of their own.
HandleRequestServices g_handle_request_defaults;
HandleRequestServices* g_handle_request_services = &g_handle_request_defaults;
}  // namespace

// The object is kept by address and nothing here frees it, so it must outlive its installation.
void cur_set_handle_services(HandleRequestServices* services) {
  g_handle_request_services = services != nullptr ? services : &g_handle_request_defaults;
}
HandleRequestServices* cur_handle_services() { return g_handle_request_services; }

void* HandleRequestServices::compile_statement(Connection*, const char*, uint32_t) {
  service_unavailable("statement records of a connection");
  return nullptr;
}
void HandleRequestServices::drop_statement(Connection*, void*) {}
StatementRecord* HandleRequestServices::statement_of(void*) { return nullptr; }
void HandleRequestServices::describe_statement(Connection*, void*) { service_unavailable("statement description"); }
// ERR_FATAL stands apart from the success value 473, so a caller that only compares the result
// still sees a failure.
uint32_t HandleRequestServices::execute_statement(Connection*, void*, uint32_t) {
  service_unavailable("statement execution");
  return ERR_FATAL;
}
ClientChannel* HandleRequestServices::exchange_channel(Connection*, ClientChannel*) { return nullptr; }
void* HandleRequestServices::find_cursor(Connection*, const char*) { return nullptr; }
void* HandleRequestServices::new_cursor(Connection*, const char*) {
  service_unavailable("cursor records of a connection");
  return nullptr;
}
uint16_t HandleRequestServices::nesting_level(Connection*) { return 0; }
void HandleRequestServices::set_nesting_level(Connection*, uint16_t) {}
bool HandleRequestServices::disconnecting(Connection*) { return false; }
bool HandleRequestServices::open_cursor(Connection*, void*, void*, uint16_t) {
  service_unavailable("cursor open");
  return false;
}
StatementContext* HandleRequestServices::enter_cursor(Connection*, void*) { return nullptr; }
void HandleRequestServices::leave_cursor(Connection*, void*) {}
void HandleRequestServices::keep_plan_private(Connection*, void*) {}
// 1 is the answer for a cursor that was not open, which fits defaults whose open_cursor always
// fails.
int HandleRequestServices::close_cursor(Connection*, void*) { return 1; }
void HandleRequestServices::drop_cursor(Connection*, void*) {}
void HandleRequestServices::describe_cursor(Connection*, void*) { service_unavailable("cursor description"); }
uint32_t HandleRequestServices::put_row(Connection*, StatementContext*, ExprNode* const*, uint32_t) {
  service_unavailable("changes through a cursor");
  return ERR_FATAL;
}
uint32_t HandleRequestServices::delete_row(Connection*, StatementContext*) {
  service_unavailable("changes through a cursor");
  return ERR_FATAL;
}
uint32_t HandleRequestServices::update_row(Connection*, StatementContext*, ExprNode* const*, uint32_t) {
  service_unavailable("changes through a cursor");
  return ERR_FATAL;
}
int64_t HandleRequestServices::undo_position(Connection*) { return 0; }
void HandleRequestServices::commit_single_change(Connection*, int64_t) {}

// A non-null cursor decides what is described, and record is then ignored. Errors are not looked
// at here, so the caller has to check for a pending one after the call.
void cur_capture_description(Connection* connection, DescriptionCapture* capture, void* record, void* cursor) {
  HandleRequestServices* services = cur_handle_services();
  // The replaced channel is kept only in this local, so an early return added between the two
  // exchanges would leave the connection pointing at the caller's capture.
  ClientChannel* own = services->exchange_channel(connection, capture);
  if (cursor != nullptr) {
    services->describe_cursor(connection, cursor);
  } else {
    services->describe_statement(connection, record);
  }
  services->exchange_channel(connection, own);
}

// ---- Java in the database --------------------------------------------------------------------

namespace {
JavaStatementServices g_java_statement_defaults;
JavaStatementServices* g_java_statement_services = &g_java_statement_defaults;
}  // namespace

// Independent of cur_set_handle_services: either set can be installed or reset without touching
// the other.
void cur_set_java_statement_services(JavaStatementServices* services) {
  g_java_statement_services = services != nullptr ? services : &g_java_statement_defaults;
}
JavaStatementServices* cur_java_statement_services() { return g_java_statement_services; }

bool JavaStatementServices::release_object(Connection*, void*) {
  service_unavailable("Java objects of statements");
  return false;
}
void* JavaStatementServices::statement_provider(Database*) {
  service_unavailable("Java statement provider");
  return nullptr;
}
