#include "runtime/fatal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/console_services.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/server_settings.h"
#include "runtime/trace.h"

std::atomic<uint32_t> g_server_state{ERR_SUCCESS};

namespace {

std::atomic<FatalStopHook> g_stop_hook{nullptr};

void call_stop_hook(uint32_t number) {
  if (FatalStopHook hook = g_stop_hook.load(std::memory_order_acquire)) hook(number);
}

constexpr int kReportBytes = 200;  // the task's message text
constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 0;
constexpr int kBuildNumber = 2600;  // the component interface version
constexpr const char* kBuildPicture = " [Rowan %1!d!.%2!d!.%3!d! build %4!d!]";
constexpr const char* kNoCatalogCheckText = "*** Internal database server error: check %1!u! failed";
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

const char* event_source() {
  if (g_server_name != nullptr && g_server_name[0] != 0) {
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
[[noreturn]] void report_and_unwind(const char* report, uint32_t error_row, uint32_t number) {
  trc_write(TRC_ERROR, report);
  if (console_services_installed()) srv_print_line_and_blank(report);
  msg_report_fatal_event(report, event_source());
  err_set1(error_row, report);
  call_stop_hook(number);
  sched_unwind_current_task(-1);
  // No recovery frame (a thread outside the task package): nowhere safe to go on. The
  // report also goes to standard error, since the process ends before a console shows it.
  std::fprintf(stderr, "%s\n", report);
  std::_Exit(1);
}

// Claims the first fatal report: true for exactly one caller.
bool claim_first(uint32_t state) {
  uint32_t expected = ERR_SUCCESS;
  return g_server_state.compare_exchange_strong(expected, state);
}

[[noreturn]] void unwind_silently(uint32_t number) {
  call_stop_hook(number);
  sched_unwind_current_task(-1);
  std::_Exit(1);
}

}  // namespace

void fatal_set_stop_hook(FatalStopHook hook) { g_stop_hook.store(hook, std::memory_order_release); }

void fatal_internal_error(uint32_t check_number, const char* detail) {
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(ERR_FATAL)) unwind_silently(check_number);
  char report[kReportBytes] = {};
  msg_format(MSG_INTERNAL_ERROR, report, kReportBytes, check_number);
  if (report[0] == 0) {
    // No message catalog (a failure before start-up opened it): the check number must still
    // reach the report.
    msg_format_text(report, kReportBytes, kNoCatalogCheckText, check_number);
  }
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
  report_and_unwind(report, ERR_FATAL, check_number);
}

void fatal_component_assert(const char* a, const char* b, const char* c) {
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(ERR_FATAL)) unwind_silently(ERR_FATAL);
  char report[kReportBytes] = {};
  msg_format(MSG_COMPONENT_ASSERTION, report, kReportBytes, a, b, c);
  report_and_unwind(report, ERR_FATAL, ERR_FATAL);
}

namespace {

// The report of a fatal system failure; answers false (and builds nothing) when the server
// had already stopped, so that only the first failure reports.
bool system_error_report(const char* file_name, uint32_t error_number, int crt_errno, char* report,
                         uint32_t* state_out) {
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
  *state_out = state;
  if (g_server_state.load() != ERR_SUCCESS || !claim_first(state)) return false;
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
  return true;
}

}  // namespace

void fatal_system_error(const char* file_name, uint32_t error_number, int crt_errno) {
  char report[kReportBytes] = {};
  uint32_t state = ERR_FATAL;
  if (!system_error_report(file_name, error_number, crt_errno, report, &state)) unwind_silently(error_number);
  report_and_unwind(report, state, error_number);
}

void fatal_system_stop(const char* file_name, uint32_t error_number, int crt_errno) {
  char report[kReportBytes] = {};
  uint32_t state = ERR_FATAL;
  if (!system_error_report(file_name, error_number, crt_errno, report, &state)) return;
  trc_write(TRC_ERROR, report);
  if (console_services_installed()) srv_print_line_and_blank(report);
  msg_report_fatal_event(report, event_source());
}

