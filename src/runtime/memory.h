// C run-time heap wrappers used by the utility library, the communication layer and
// start-up code. One out-of-memory policy: ask the engine's low-memory hook to release
// memory, retry once, then fail softly (return nullptr) or, for mem_alloc, end the
// process through mem_fatal_out_of_memory.
//
// Thread-safety: no lock of their own; the C heap is thread-safe and the low-memory
// hook runs on the calling thread.
#pragma once

#include <cstddef>

// Never returns nullptr for a non-zero size; returns nullptr for size 0.
void* mem_alloc(size_t size);
// nullptr block allocates; size 0 frees the block and returns nullptr; on exhaustion
// returns nullptr and the old block stays valid.
void* mem_realloc(void* block, size_t size);
// Always returns nullptr so that callers can write p = mem_free(p).
void* mem_free(void* block);
void* mem_alloc_zeroed(size_t size);
void* mem_dup(const void* source, size_t length);
[[noreturn]] void mem_fatal_out_of_memory(const char* text);

// The engine's low-memory hook: returns 1 when memory was released and the failed
// request may be retried once.
int mem_low_memory_hook();

// A routine that gives back spare memory (the communication layer's buffer release);
// registered by its owner while it runs. Returns nonzero when it released memory.
using MemReleaseRoutine = int (*)(void* context);
void mem_set_release_routine(MemReleaseRoutine routine, void* context);
