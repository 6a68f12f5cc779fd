// User-mode execution contexts (fibers) for the task package: stacks with a guard page,
// context creation and the switch itself, with the switch announced to AddressSanitizer
// and ThreadSanitizer in sanitizer builds (ROWAN_ASAN / ROWAN_TSAN).
//
// Thread-safety: a context may be resumed on any thread, but by one thread at a time; the
// caller (the scheduler) guarantees that a context is never entered twice at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Where a switch goes, as the sanitizers need to know it: the stack of the target and
// ThreadSanitizer's fiber handle of the target.
struct PlatFiberTarget {
  const void* stack_bottom = nullptr;  // lowest usable address of the target's stack
  size_t stack_size = 0;
  void* tsan_fiber = nullptr;
};

// A fiber stack: `size` usable bytes above one inaccessible guard page.
struct PlatFiberStack {
  void* mapping = nullptr;   // start of the mapping (the guard page)
  size_t mapping_size = 0;
  void* bottom = nullptr;    // lowest usable byte
  size_t size = 0;           // usable bytes
};

// Maps a stack of `size` usable bytes (rounded up to whole pages) with a guard page below
// it. Memory is committed by the kernel as the stack grows. Returns false when the
// mapping is refused.
bool plat_fiber_stack_alloc(PlatFiberStack* stack, size_t size);
void plat_fiber_stack_free(PlatFiberStack* stack);

// An opaque suspended context; nullptr = none.
using PlatFiberContext = void*;

// What a switch hands to the context that is resumed: the context that switched (now
// suspended, to be resumed later through this value) and the caller's datum.
struct PlatFiberTransfer {
  PlatFiberContext from;
  void* data;
};

// Entry routine of a new context. It must never return (the thread would end).
using PlatFiberEntry = void (*)(PlatFiberTransfer);

// Prepares a context that starts `entry` on `stack` at its first resumption.
PlatFiberContext plat_fiber_make(const PlatFiberStack& stack, PlatFiberEntry entry);

// Suspends the running context and resumes `to`, passing `data`. Returns when something
// resumes the caller again, with what that switch handed over.
PlatFiberTransfer plat_fiber_switch(PlatFiberContext to, void* data, const PlatFiberTarget& target);

// Must be the first call of a new context's entry routine (before anything that the
// sanitizers watch); completes the switch that started it.
void plat_fiber_entered();

// The calling thread's own stack and ThreadSanitizer fiber, as a switch target for
// contexts that return to this thread.
PlatFiberTarget plat_fiber_thread_target();

// ThreadSanitizer fiber handle for a new context (nullptr outside TSan builds).
void* plat_fiber_tsan_create();
