// The server console of the host process (console window or console log), as the
// runtime's message printers reach it.
//
// The host module defines these. They are declared weak so that the runtime's printers
// link (and simply skip the console) in programs that do not contain the host, such as
// the unit tests of the lower layers; callers test the function's address first.
//
// Thread-safety: callable from any thread; writes from other threads are queued to the
// console's own thread.
#pragma once

// Writes text to the console, with a line end when line_end is nonzero.
[[gnu::weak]] void gui_console_write(const char* text, int line_end);
[[gnu::weak]] void gui_console_write_line(const char* text);
// Prints a line on the console followed by a fixed second line.
[[gnu::weak]] void srv_print_line_and_blank(const char* text);
// Shows text as a message box (stderr and syslog) unless a start-up handshake text is set.
[[gnu::weak]] void msg_error_box(const char* text, unsigned flags);
