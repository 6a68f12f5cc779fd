// Test double for the server state of the fatal-error module until it is merged.
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"

std::atomic<uint32_t> g_server_state{ERR_SUCCESS};
