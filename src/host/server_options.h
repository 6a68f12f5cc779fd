// Start-up values of the server process read by the lower layers. Declared here for the
// storage code until the server-process module lands.
#pragma once

#include <cstdint>

// Bit 0x02: database files are opened buffered, without examining the device.
extern uint32_t g_server_option_flags;
constexpr uint32_t SERVER_OPTION_BUFFERED_FILES = 0x02;
// Start-up switch: log files renamed out of the way get date-stamped names.
extern bool g_server_dated_log_names;
