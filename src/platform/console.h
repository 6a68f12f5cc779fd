// Console, standard handles and message boxes on Linux. A "message box" is a text
// written to standard error and to syslog, since the server has no desktop; console
// lines go to standard output; a dialog that asks for a text becomes a prompt on the
// controlling terminal.
// Thread-safety: every routine may be called from any thread; lines written through
// plat_console_write_line are never interleaved with each other.
#pragma once

#include <cstddef>

// Shows `text` with `caption`: one line on stderr and one syslog record (LOG_ERR).
void plat_message_box(const char* text, const char* caption);

enum PlatStdHandle : int { PLAT_STDIN = 0, PLAT_STDOUT = 1, PLAT_STDERR = 2 };
// The descriptor of a standard handle, -1 when it is closed.
int plat_std_handle(int which);
// True when the descriptor is a terminal.
bool plat_is_terminal(int fd);
// Writes `text` and a line end to standard output in one write.
void plat_console_write_line(const char* text);
// Shows `prompt` on the controlling terminal and reads one line into `buffer` (without
// its line end), with echo off unless `echo`. False when there is no terminal or the
// input ends first.
bool plat_console_prompt(const char* prompt, bool echo, char* buffer, size_t size);
