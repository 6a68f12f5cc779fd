/*
 * Wraps the C heap with a single retry: when a request fails and the low-memory hook answers 1,
 * the same request is made once more. If that fails too, mem_alloc ends the process, while the
 * other allocating wrappers return nullptr and leave the check to their callers. Requests pass
 * through plain_malloc or plain_realloc, where tests can inject failures.
 */
#include "runtime/memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "runtime/memory_internal.h"

namespace {

std::atomic<int> g_injected_failures{0};

// Takes one injected failure by compare-exchange, so two threads cannot use up the same one and
// the count stops at 0. A retry draws on the count too: with 1 only the first try fails, with 2
// the retry fails as well.
bool injected_failure() {
  int n = g_injected_failures.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_injected_failures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void* plain_malloc(size_t size) { return injected_failure() ? nullptr : std::malloc(size); }
void* plain_realloc(void* block, size_t size) {
  return injected_failure() ? nullptr : std::realloc(block, size);
}

constexpr const char* kOutOfMemoryText = "Rowan has run out of memory and must stop.";
constexpr const char* kOutOfMemoryCaption = "Rowan: out of memory";

}  // namespace

void test_mem_fail_allocations(int count) { g_injected_failures.store(count); }

void* mem_alloc(size_t size) {
  if (size == 0) return nullptr;
  void* p = plain_malloc(size);
  if (p == nullptr && mem_low_memory_hook() == 1) p = plain_malloc(size);
  if (p == nullptr) mem_fatal_out_of_memory(nullptr);
  return p;
}

void* mem_realloc(void* block, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  void* p = plain_realloc(block, size);
  if (p == nullptr && mem_low_memory_hook() == 1) p = plain_realloc(block, size);
  return p;
}

void* mem_free(void* block) {
  std::free(block);
  return nullptr;
}

void* mem_alloc_zeroed(size_t size) {
  if (size == 0) return nullptr;
  void* p = plain_malloc(size);
  if (p == nullptr && mem_low_memory_hook() == 1) p = plain_malloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* mem_dup(const void* source, size_t length) {
  if (source == nullptr || length == 0) return nullptr;
  void* p = plain_malloc(length);
  if (p == nullptr && mem_low_memory_hook() == 1) p = plain_malloc(length);
  // Copies exactly length bytes; no terminator is added.
  if (p != nullptr) std::memcpy(p, source, length);
  return p;
}

void mem_fatal_out_of_memory(const char* text) {
  if (text != nullptr) {
    std::fputs(text, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  plat_message_box(text != nullptr ? text : kOutOfMemoryText, kOutOfMemoryCaption);
  std::_Exit(1);
}
