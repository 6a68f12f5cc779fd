// The message log: the small message-reporting entry points that every part of the engine
// (and the fatal-error path) prints through, and the start and end of the message log
// (the trace file and its ring, runtime/trace.h).
//
// Thread-safety: the printers may be called from any thread; the trace serialises lines
// with the message-log lock. msg_log_open and msg_log_close run at start-up and shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

void msg_show_error_box(const char* text, unsigned flags);  // trace (error), message box
void msg_print_line(const char* text);           // trace, console line
void msg_print_line_indirect(const char* text);  // trace, console line writer
void msg_print_partial(const char* text);        // trace partial line, console without end
void msg_trace_only(const char* text);           // trace only
void msg_print_error_line(const char* text);     // trace (error), console line and blank
void msg_print_line_and_blank(const char* text); // console line and blank only
void msg_print_line_cb(void* ignored, const char* text);
void msg_print_error_line_cb(void* ignored, const char* text);
// The text of an engine result code (runtime/message_format.h).
char* msg_format_result_code(int code, char* buffer, int size, const char* arg1, const char* arg2);


// Opens the trace file (nullptr = none) with a ring of msg_log_ring_lines() lines guarded
// by the message-log lock, and reads the ROWAN_MESSAGE_LOG setting. The request log is
// opened by its owner.
void msg_log_open(const char* trace_file_name);
void msg_log_close();
int msg_log_ring_lines();  // 400
void msg_log_lock_init();
void msg_log_lock();
void msg_log_unlock();
int32_t msg_log_setting();
// The page layer overwrites the setting when it registers its relocation offsets.
void msg_log_set_setting(int32_t value);
