// Starting an operating-system thread and knowing it runs: plat_thread_start returns
// only after the new thread has begun, with its kernel thread id.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>

using PlatThreadRoutine = void (*)(void* argument);

// Starts a detached thread running routine(argument) on a stack of at least
// `stack_size` bytes (0: the default size). Returns the new thread's id (gettid), or -1.
int plat_thread_start(PlatThreadRoutine routine, size_t stack_size, void* argument);
// The calling thread's kernel id.
int plat_thread_id();
