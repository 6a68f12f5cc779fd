#include "runtime/fatal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/console.h"
#include "host/server_globals.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

std::atomic<uint32_t> g_server_state{ERR_SUCCESS};

namespace {

constexpr int kReportBytes = 200;  // the task's message text
constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 0;
constexpr int kBuildNumber = 2600;  // the component interface version
constexpr const char* kBuildPicture = " [Rowan %1!d!.%2!d!.%3!d! build %4!d!]";
constexpr const char* kDetailSeparator = ": ";
constexpr const char* kDefaultEventSource = "rowan";

struct DetailRow {
  uint32_t check;
  const char* format;  // %1 is the caller's detail argument
};

// Checks whose report carries a detail text; ended by a row without a format.
constexpr DetailRow kDetailTable[] = {
    {105601, "no memory could be released (%1)"},
    {0, nullptr},
};
constexpr const char* k105601Detail = "low-memory hook";

const char* event_source() {
  if (&g_server_name != nullptr && g_server_name != nullptr && g_server_name[0] != 0) {
    return g_server_name;
  }
  return kDefaultEventSource;
}

// Appends text so that the whole, with its terminator, fits the report.
void append(char* report, const char* text) {
  size_t used = std::strlen(report);
  if (used + 1 >= static_cast<size_t>(kReportBytes)) return;
  std::snprintf(report + used, kReportBytes - used, "%s", text);
}

// Reports on every channel, records the error and unwinds; the state is already set.
[[noreturn]] void report_and_unwind(const char* report, uint32_t error_row) {
  trc_write(TRC_ERROR, report);
  if (srv_print_line_and_blank != nullptr) srv_print_line_and_blank(report);
  msg_report_fatal_event(report, event_source());
  err_set1(error_row, report);
  sched_unwind_current_task(-1);
  // No recovery frame (a thread outside the task package): nowhere safe to go on.
  std::_Exit(1);
}

// Claims the first fatal report: true for exactly one caller.
bool claim_first(uint32_t state) {
  uint32_t expected = ERR_SUCCESS;
  return g_server_state.compare_exchange_strong(expected, state);
}

[[noreturn]] void unwind_silently() {
  sched_unwind_current_task(-1);
  std::_Exit(1);
}

// ---- the low-memory hook's release registration --------------------------------------------

struct ReleaseRegistration {
  MemReleaseRoutine routine = nullptr;
  void* context = nullptr;
};
std::atomic<ReleaseRegistration*> g_release{nullptr};
ReleaseRegistration g_release_slots[2];
std::atomic<int> g_release_slot{0};

// ---- the message log ----------------------------------------------------------------------

std::mutex g_msg_log_lock;
std::atomic<int32_t> g_msg_log_setting{0};
constexpr int kRingLines = 400;

}  // namespace

void fatal_internal_error(uint32_t check_number, const char* detail) {
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(ERR_FATAL)) unwind_silently();
  char report[kReportBytes] = {};
  msg_format(MSG_INTERNAL_ERROR, report, kReportBytes, check_number);
  char piece[kReportBytes];
  msg_format_text(piece, sizeof piece, kBuildPicture, kVersionMajor, kVersionMinor, kVersionPatch,
                  kBuildNumber);
  append(report, piece);
  const char* format = nullptr;
  for (const DetailRow* r = kDetailTable; r->format != nullptr; ++r) {
    if (r->check == check_number) format = r->format;
  }
  if (format != nullptr || detail != nullptr) {
    if (format != nullptr) {
      msg_format_text(piece, sizeof piece, format, detail != nullptr ? detail : "");
    } else {
      std::snprintf(piece, sizeof piece, "%s", detail);
    }
    append(report, kDetailSeparator);
    append(report, piece);
  }
  report_and_unwind(report, ERR_FATAL);
}

void fatal_component_assert(const char* a, const char* b, const char* c) {
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(ERR_FATAL)) unwind_silently();
  char report[kReportBytes] = {};
  msg_format(MSG_COMPONENT_ASSERTION, report, kReportBytes, a, b, c);
  report_and_unwind(report, ERR_FATAL);
}

void fatal_system_error(const char* file_name, uint32_t error_number, int crt_errno) {
  struct SystemErrorRow {
    uint32_t number;
    uint32_t message;  // 0: none
  };
  static constexpr SystemErrorRow kRows[] = {
      {ERR_FATAL_OUT_OF_MEMORY, MSG_FATAL_OUT_OF_MEMORY},
      {ERR_FATAL_PAGE_READ, MSG_FATAL_PAGE_READ},
      {ERR_FATAL_PAGE_WRITE, MSG_FATAL_PAGE_WRITE},
      {ERR_FILE_OPEN_FAILED, MSG_FATAL_FILE_OPEN},
      {ERR_FATAL_LOG_WRITE, MSG_FATAL_LOG_WRITE},
      {ERR_FATAL_CHECKPOINT, MSG_FATAL_CHECKPOINT},
      {ERR_FATAL_OS_ERROR, 0},
      {ERR_FATAL_IO_ERROR, MSG_FATAL_IO_ERROR_ON_FILE},
      {ERR_FATAL_DISK_FULL, MSG_FATAL_DISK_FULL_ON_FILE},
      {ERR_FATAL, MSG_FATAL_INTERNAL},
      {ERR_FATAL_FILE_SYNC, MSG_FATAL_FILE_SYNC},
      {ERR_FATAL_CACHE_EXHAUSTED, MSG_FATAL_CACHE_EXHAUSTED},
  };
  uint32_t state = ERR_FATAL;
  uint32_t message = MSG_FATAL_UNKNOWN;
  for (const SystemErrorRow& r : kRows) {
    if (r.number == error_number) {
      state = error_number;
      message = r.message;
    }
  }
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(state)) unwind_silently();
  char report[kReportBytes] = {};
  int used = msg_format(MSG_FATAL_SYSTEM_ERROR, report, kReportBytes);
  bool appended = false;
  if (message != 0) {
    const char* argument = "";
    const ErrorState* s = err_current_state();
    if (state == ERR_FILE_OPEN_FAILED && s != nullptr && s->arg_used > 0) argument = s->args;
    appended = msg_format(message, report + used, kReportBytes - used, argument) > 0;
  }
  char further[kReportBytes] = {};
  if (state == ERR_FATAL_OS_ERROR) {
    if (crt_errno == 0) {
      msg_format(MSG_CRT_CODE_ZERO, further, sizeof further);
    } else {
      msg_error_code_text(crt_errno, further, sizeof further);
    }
  } else if ((state == ERR_FATAL_IO_ERROR || state == ERR_FATAL_DISK_FULL) && file_name != nullptr) {
    std::snprintf(further, sizeof further, "%s", file_name);
  }
  if (further[0] != 0) {
    size_t len = std::strlen(report);
    size_t need = std::strlen(further) + (appended ? 1 : 0) + 1;
    if (len + need <= static_cast<size_t>(kReportBytes)) {
      if (appended) append(report, " ");
      append(report, further);
    }
  }
  report_and_unwind(report, state);
}

void mem_set_release_routine(MemReleaseRoutine routine, void* context) {
  if (routine == nullptr) {
    g_release.store(nullptr);
    return;
  }
  int slot = g_release_slot.fetch_xor(1);
  g_release_slots[slot] = {routine, context};
  g_release.store(&g_release_slots[slot]);
}

int mem_low_memory_hook() {
  ReleaseRegistration* r = g_release.load();
  if (r == nullptr) return 0;  // nothing running that holds spare buffers
  if (r->routine(r->context) != 0) return 1;
  fatal_internal_error(105601, k105601Detail);
}

// ---- message reporting ----------------------------------------------------------------------

void msg_show_error_box(const char* text, unsigned flags) {
  trc_write(TRC_ERROR, text);
  if (msg_error_box != nullptr) msg_error_box(text, flags);
}

void msg_print_line(const char* text) {
  trc_write(TRC_INFO, text);
  if (gui_console_write_line != nullptr) gui_console_write_line(text);
}

void msg_print_line_indirect(const char* text) {
  trc_write(TRC_INFO, text);
  if (gui_console_write != nullptr) gui_console_write(text, 1);
}

void msg_print_partial(const char* text) {
  trc_write_partial(TRC_INFO, text);
  if (gui_console_write != nullptr) gui_console_write(text, 0);
}

void msg_trace_only(const char* text) { trc_write(TRC_INFO, text); }

void msg_print_error_line(const char* text) {
  trc_write(TRC_ERROR, text);
  if (srv_print_line_and_blank != nullptr) srv_print_line_and_blank(text);
}

void msg_print_line_and_blank(const char* text) {
  if (srv_print_line_and_blank != nullptr) srv_print_line_and_blank(text);
}

void msg_print_line_cb(void*, const char* text) { msg_print_line(text); }
void msg_print_error_line_cb(void*, const char* text) { msg_print_error_line(text); }

char* msg_format_result_code(int code, char* buffer, int size, const char* arg1, const char* arg2) {
  return msg_result_code_text(code, buffer, size, arg1, arg2);
}

void msg_log_lock_init() {}
void msg_log_lock() { g_msg_log_lock.lock(); }
void msg_log_unlock() { g_msg_log_lock.unlock(); }
int msg_log_ring_lines() { return kRingLines; }
int32_t msg_log_setting() { return g_msg_log_setting.load(); }
void msg_log_set_setting(int32_t value) { g_msg_log_setting.store(value); }

void msg_log_open(const char* trace_file_name) {
  char value[32];
  g_msg_log_setting.store(cfg_get_env_or_ini(CFG_MESSAGE_LOG, value, sizeof value) != nullptr
                              ? static_cast<int32_t>(std::strtol(value, nullptr, 10))
                              : 0);
  msg_log_lock_init();
  trc_open(trace_file_name, kRingLines, msg_log_lock, msg_log_unlock);
}

void msg_log_close() { trc_close(); }
