// The server console of the host process (console lines, console log, message boxes), as
// the runtime's message printers reach it. The host installs one implementation with
// console_set_services at start-up.
//
// Programs without the host (the unit tests of the lower layers, tools) have no console:
// the printers test console_services_installed() and skip it. A routine called anyway
// records "service not available" (service_unavailable, internal error row 291); none of
// them answers anything.
//
// Thread-safety: callable from any thread; writes from other threads are queued to the
// console's own thread by the implementation.
#pragma once


// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class ConsoleServices {
 public:
  virtual ~ConsoleServices() = default;
  virtual void write(const char* text, int line_end);  // gui_console_write
  virtual void write_line(const char* text);  // gui_console_write_line
  virtual void print_line_and_blank(const char* text);  // srv_print_line_and_blank
  virtual void error_box(const char* text, unsigned flags);  // msg_error_box
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void console_set_services(ConsoleServices* services);
// The installed implementation, or the "not available" one; never null.
ConsoleServices* console_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool console_services_installed();

// Writes text to the console, with a line end when line_end is nonzero.
void gui_console_write(const char* text, int line_end);
void gui_console_write_line(const char* text);
// Prints a line on the console followed by a fixed second line.
void srv_print_line_and_blank(const char* text);
// Shows text as a message box (stderr and syslog) unless a start-up handshake text is set.
void msg_error_box(const char* text, unsigned flags);
