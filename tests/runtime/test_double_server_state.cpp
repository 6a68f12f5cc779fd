// Test double for the server state until the fatal-error module is linked in.
#include "runtime/fatal_error.h"

std::atomic<uint32_t> g_server_state{473};
