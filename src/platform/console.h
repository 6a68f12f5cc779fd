// Console, standard handles and message boxes on Linux. A "message box" is a text
// written to standard error and to syslog, since the server has no desktop.
// Thread-safety: every routine may be called from any thread.
#pragma once

// Shows `text` with `caption`: one line on stderr and one syslog record (LOG_ERR).
void plat_message_box(const char* text, const char* caption);
