// The socket library of the communication layer: the process-wide epoll reactor every
// link's sockets run on, counted by the links (and their connections) that use it.
//
// There is no library to load on Linux: sock_api_bind answers ready and the library names
// a link may be given are accepted and ignored. The reactor runs on one operating-system
// thread of the task package (it has a ThreadRecord, so completions may take CommLocks);
// readiness performs the pending non-blocking transfer on that thread and runs the
// transfer's completion there.
//
// Thread-safety: acquire and release may be called from any thread but not from the
// reactor's own thread for the last release (it would wait for itself; such a release only
// asks the loop to end).
#pragma once

#include <cstdint>

#include "platform/socket_io.h"

// True when the reactor runs (the first acquire starts it).
bool sock_library_acquire(const char* name);
// The last release stops the reactor and waits for its thread to end.
void sock_library_release();
// Nothing is left to unload (kept for the links' destruction order).
void sock_library_cleanup();
bool sock_api_bind(const char* name);
// The running reactor (null when no link holds the library).
PlatReactor* sock_reactor();
// The machine's IPv4 addresses, then the loopback address when they lack it (at most
// `capacity`, port 0); answers how many were written (the loopback address alone when the
// system cannot list its interfaces).
int32_t sock_local_addresses(sockaddr_storage* out, int32_t capacity);
// True for the errors an accept loop retries.
bool sock_error_is_transient(int32_t code);
