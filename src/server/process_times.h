// Processor times of the server process as text, for the server properties.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

// The kinds (SRV_TIMES_*) are declared with the lower folders' view of the server state.
#include "runtime/server_services.h"

// The processor time the process has used in user mode, in the kernel, or both, in seconds
// with six decimals ("12.345678"), cut to size - 1 bytes and terminated. Answers the
// length, or -1 for an unknown kind or when the system does not answer.
int srv_process_times_text(int kind, char* buffer, size_t size);
