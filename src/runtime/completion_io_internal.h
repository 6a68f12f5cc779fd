// Internals shared by the completion-port transfers and the asynchronous requests: the
// I/O thread pool's queue and the test write observer.
#pragma once

#include <cstdint>

#include "runtime/completion_io.h"

// Queues a transfer for the pool; starts the pool on first use.
void io_pool_push(IoPoolEntry* entry);
// Tells the installed test observer (if any) of a write about to be issued.
void io_observe_write(int fd, uint64_t offset, uint32_t length);
