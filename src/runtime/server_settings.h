// Start-up values of the server process that the lower folders read: the server's name
// (the event source of fatal reports), the option flags of its command line and the
// dated-log-names switch. Defined here, with the values a process has before any option
// is read; the host sets them while it reads its command line, before tasks run.
//
// Thread-safety: written once at start-up, read-only afterwards.
#pragma once

#include <cstdint>

// The server name; null until the host has named the server.
extern const char* g_server_name;
// Command-line option flags. Bit 0x02: database files are opened buffered, without
// examining the device.
extern uint32_t g_server_option_flags;
constexpr uint32_t SERVER_OPTION_BUFFERED_FILES = 0x02;
// Bit 0x200: quiet, no informational lines (checkpoint messages, database notices).
constexpr uint32_t SERVER_OPTION_QUIET = 0x200;
// Bit 0x400: no advice lines (the catalog's advice on tables and indexes, cat_advise).
constexpr uint32_t SERVER_OPTION_NO_ADVICE = 0x400;
// Start-up switch: log files renamed out of the way get date-stamped names.
extern bool g_server_dated_log_names;
