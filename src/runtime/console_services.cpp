/*
 * Routes each console routine through one atomic pointer to the installed implementation, or to a
 * static base-class object when the pointer is null. The pointer is read anew on every call, so
 * installing or removing a service affects the next call.
 */
#include "runtime/console_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
ConsoleServices g_console_unavailable;
std::atomic<ConsoleServices*> g_console_services{nullptr};
}  // namespace

// Release order pairs with the acquire loads below, so a thread that sees the pointer sees the
// object's earlier initialization. Ownership stays with the caller.
void console_set_services(ConsoleServices* services) { g_console_services.store(services, std::memory_order_release); }
ConsoleServices* console_services() {
  // One load serves both test and result, so a concurrent removal cannot yield null.
  ConsoleServices* s = g_console_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_console_unavailable;
}
bool console_services_installed() { return g_console_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

void ConsoleServices::write(const char*, int) {
  // Also reached when an installed implementation doesn't override this member; the text is
  // dropped.
  service_unavailable("gui_console_write");
}
void ConsoleServices::write_line(const char*) {
  service_unavailable("gui_console_write_line");
}
void ConsoleServices::print_line_and_blank(const char*) {
  service_unavailable("srv_print_line_and_blank");
}
void ConsoleServices::error_box(const char*, unsigned) {
  service_unavailable("msg_error_box");
}

// ---- The routines the callers call -------------------------------------------------------

void gui_console_write(const char* text, int line_end) { console_services()->write(text, line_end); }
void gui_console_write_line(const char* text) { console_services()->write_line(text); }
void srv_print_line_and_blank(const char* text) { console_services()->print_line_and_blank(text); }
void msg_error_box(const char* text, unsigned flags) { console_services()->error_box(text, flags); }
