// The request log's settings: its level and the name of its file, as the option parser,
// the server-setting procedure and the server properties reach them. Writing the log's
// entries comes with the request dispatcher.
//
// Thread-safety: the level and the statement-capture switch are atomics read without a
// lock; the file name is read and written only under g_request_log_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Longest file name the log keeps.
constexpr size_t RLOG_NAME_MAX = 263;
// The levels (RLOG_LEVEL_*) are declared with the lower folders' view of the settings.
#include "runtime/request_log_services.h"

// The logging level: RLOG_LEVEL_OFF until an option or the server-setting procedure sets it.
extern std::atomic<int32_t> g_request_log_level;
// The log file's name; empty: no file (entries then go to the server console).
extern char g_request_log_name[RLOG_NAME_MAX + 1];  // guarded by g_request_log_lock
extern std::mutex g_request_log_lock;
// Set from the command line: statement texts are captured for the log.
extern std::atomic<bool> g_request_log_statement_capture;

// Stores a new file name (null: none); a name longer than RLOG_NAME_MAX is refused
// (false) and the old name kept, so that the log never writes to a cut-off path.
bool rlog_store_name(const char* name);
// The file name, cut to size - 1 bytes and terminated; answers its length.
size_t rlog_file_name(char* buffer, size_t size);

// Installs the request log's RequestLogSettingsServices (rlog_settings_set_services),
// answering from the settings above, and its RequestLogServices (rlog_set_services: the
// request type names of the dispatcher's table). At start-up, before tasks run.
void rlog_install_settings_services();
