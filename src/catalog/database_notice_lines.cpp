// The database's notices printed as console lines (see database_notice_lines.h).
#include "catalog/database_notice_lines.h"

#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/server_settings.h"

// Turns a file-fragment notice into one console line and answers false for other kinds. In quiet
// mode the notice still counts as handled, so the answer is true although nothing is printed.
bool DatabaseNoticeLines::record_notice(uint8_t, uint32_t kind, const char* first, const char* second) {
  if (kind != DB_NOTICE_FILE_FRAGMENTS) return false;
  if (g_server_option_flags & SERVER_OPTION_QUIET) return true;
  char line[512];
  msg_format(MSG_FILE_FRAGMENTS, line, sizeof line, first != nullptr ? first : "", second != nullptr ? second : "");
  msg_print_line(line);
  return true;
}

// The shared instance is built on the first call; callers must not delete it.
DbNoticeService* db_notice_service() {
  static DatabaseNoticeLines service;
  return &service;
}
