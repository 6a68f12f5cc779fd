// Reserved address space: mmap(PROT_NONE, MAP_NORESERVE) reserves, mprotect commits,
// madvise(MADV_DONTNEED) plus PROT_NONE decommits.
#include "platform/address_space.h"

#include <sys/mman.h>

#include <atomic>

namespace {
std::atomic<uint64_t> g_reserve_limit{0};
}  // namespace

void* plat_reserve(size_t bytes) {
  uint64_t limit = g_reserve_limit.load(std::memory_order_relaxed);
  if (bytes == 0 || (limit != 0 && bytes > limit)) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool plat_commit(void* p, size_t bytes) {
  return bytes == 0 || ::mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool plat_decommit(void* p, size_t bytes) {
  if (bytes == 0) return true;
  // Dropping the pages first: a private anonymous mapping reads back zeros afterwards.
  if (::madvise(p, bytes, MADV_DONTNEED) != 0) return false;
  return ::mprotect(p, bytes, PROT_NONE) == 0;
}

void plat_release(void* p, size_t bytes) {
  if (p != nullptr && bytes != 0) ::munmap(p, bytes);
}

void test_plat_reserve_limit(uint64_t bytes) { g_reserve_limit.store(bytes, std::memory_order_relaxed); }
