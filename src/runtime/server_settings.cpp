/*
 * Defines the start-up values with their defaults before any option is read.
 */
#include "runtime/server_settings.h"

const char* g_server_name = nullptr;
uint32_t g_server_option_flags = 0;
bool g_server_dated_log_names = false;
