/*
 * Wraps realloc so that callers never see null: failure prints a message and aborts.
 */
#include "platform/platform_memory.h"

#include <cstdio>
#include <cstdlib>

void* plat_grow_or_die(void* block, size_t size) {
  void* p = std::realloc(block, size);
  if (p == nullptr) {
    std::fputs("rowan: out of memory in the platform layer\n", stderr);
    std::abort();
  }
  return p;
}
