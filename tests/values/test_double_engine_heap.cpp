// Test double for the engine heaps until the heap module is merged: blocks come from the
// C heap with a small header recording the tag, and live blocks are counted so that the
// node and buffer tests can check that nothing is left behind.
#include <atomic>
#include <cstdlib>

#include "runtime/engine_heap.h"
#include "runtime/memory.h"

uint32_t g_heap_page_size = 4096;
uintptr_t g_heap_page_mask = ~uintptr_t{4095};
uint32_t g_heap_oversize_limit = 4096 - 52;

namespace {
struct Header {
  size_t size;
  uint32_t tag;
  uint32_t pad;
};
std::atomic<long> g_live{0};
Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }
}  // namespace

long test_heap_live_blocks() { return g_live.load(); }
uint32_t test_heap_tag(void* block) { return header_of(block)->tag; }

void* heap_alloc(void*, uint32_t tag, size_t size) {
  if (size == 0) return nullptr;
  auto* h = static_cast<Header*>(mem_alloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->tag = tag;
  ++g_live;
  return h + 1;
}

void heap_free(void* block) {
  if (block == nullptr) return;
  --g_live;
  mem_free(header_of(block));
}

void* heap_realloc(void* block, size_t size) {
  if (block == nullptr) return heap_alloc(nullptr, 0, size);
  auto* h = static_cast<Header*>(mem_realloc(header_of(block), sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  return h + 1;
}

uint32_t heap_oversize_limit() { return g_heap_oversize_limit; }
void* heap_alloc_with_owner(const void*, uint32_t tag, size_t size) {
  return heap_alloc(nullptr, tag, size);
}
void heap_free_with_owner(void* block) { heap_free(block); }
void* heap_realloc_with_owner(void* block, size_t size) { return heap_realloc(block, size); }
bool heap_owner_is_task_private(const void*) { return false; }
