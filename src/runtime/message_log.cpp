// The message printers and the message log's start and end.
#include "runtime/message_log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "runtime/console_services.h"
#include "runtime/message_format.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

// Not recursive: a thread that holds it must not call msg_log_lock again.
std::mutex g_msg_log_lock;  // guards the trace ring and the trace file
std::atomic<int32_t> g_msg_log_setting{0};
constexpr int kRingLines = 400;

}  // namespace

// The trace is written first and without a condition, so the text is traced even when no console
// services are installed; the other printers that do both keep this order.
void msg_show_error_box(const char* text, unsigned flags) {
  trc_write(TRC_ERROR, text);
  if (console_services_installed()) msg_error_box(text, flags);
}

void msg_print_line(const char* text) {
  trc_write(TRC_INFO, text);
  if (console_services_installed()) gui_console_write_line(text);
}

void msg_print_line_indirect(const char* text) {
  trc_write(TRC_INFO, text);
  if (console_services_installed()) gui_console_write(text, 1);
}

void msg_print_partial(const char* text) {
  trc_write_partial(TRC_INFO, text);
  if (console_services_installed()) gui_console_write(text, 0);
}

void msg_trace_only(const char* text) { trc_write(TRC_INFO, text); }

void msg_print_error_line(const char* text) {
  trc_write(TRC_ERROR, text);
  if (console_services_installed()) srv_print_line_and_blank(text);
}

// Goes to the console only: unlike msg_print_error_line it writes no trace entry, and without
// console services the text is dropped.
void msg_print_line_and_blank(const char* text) {
  if (console_services_installed()) srv_print_line_and_blank(text);
}

// Adapters for callers that pass a context pointer, which is ignored.
void msg_print_line_cb(void*, const char* text) { msg_print_line(text); }
void msg_print_error_line_cb(void*, const char* text) { msg_print_error_line(text); }

char* msg_format_result_code(int code, char* buffer, int size, const char* arg1, const char* arg2) {
  return msg_result_code_text(code, buffer, size, arg1, arg2);
}

// Nothing to do, as the mutex is constructed with the program's static objects.
void msg_log_lock_init() {}
void msg_log_lock() { g_msg_log_lock.lock(); }
void msg_log_unlock() { g_msg_log_lock.unlock(); }
int msg_log_ring_lines() { return kRingLines; }
int32_t msg_log_setting() { return g_msg_log_setting.load(); }
void msg_log_set_setting(int32_t value) { g_msg_log_setting.store(value); }

void msg_log_open(const char* trace_file_name) {
  char value[32];
  // A missing setting gives 0, and so does a value that does not start with a number; "12abc"
  // gives 12.
  g_msg_log_setting.store(cfg_get_env_or_ini(CFG_MESSAGE_LOG, value, sizeof value) != nullptr
                              ? static_cast<int32_t>(std::strtol(value, nullptr, 10))
                              : 0);
  msg_log_lock_init();
  // The trace gets the lock as two functions, so it shares one mutex with the callers of
  // msg_log_lock.
  trc_open(trace_file_name, kRingLines, msg_log_lock, msg_log_unlock);
}

void msg_log_close() { trc_close(); }
