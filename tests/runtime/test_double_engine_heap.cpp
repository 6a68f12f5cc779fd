// Test double for the engine heaps until the heap module is merged: blocks come from the
// C heap with a small header recording size and tag; arena pages of the page-cache double
// route owner-aware allocations to their PageArena.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/engine_heap.h"
#include "runtime/page_arena.h"
#include "test_doubles.h"

// Serves the heap calls from malloc, with a header hidden in front of the pointer each plain block
// hands out. The owner variants first mask the pointer down to its page and ask the page cache
// double whether it gave that page out; if so, the PageArena there does the work, otherwise the
// plain heap does. Page size, mask and oversize limit are shared state that has to change
// together.
uint32_t g_heap_page_size = 4096;
uintptr_t g_heap_page_mask = ~uintptr_t{4095};
uint32_t g_heap_oversize_limit = 4096 - 52;

namespace {

struct Header {
  size_t size;
  uint16_t tag;
  uint16_t magic;
  uint32_t pad;
};
constexpr uint16_t kMagic = 0xB10C;
std::atomic<long> g_live{0};
std::atomic<bool> g_all_private{false};

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(Header));
}

PageArena* arena_of(const void* owner) {
  if (owner == nullptr) return nullptr;
  const void* page = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(owner) & g_heap_page_mask);
  // Ownership is asked before the page is looked at, because masking a plain malloc pointer yields
  // an address where no arena need exist.
  return test_page_cache_owns(page) ? page_arena_on_page(page) : nullptr;
}

}  // namespace

void test_heap_set_page_size(uint32_t page_size) {
  g_heap_page_size = page_size;
  // Works for powers of two only: 8192 clears the low 13 bits, so 0x12345 becomes 0x12000.
  g_heap_page_mask = ~uintptr_t{page_size - 1};
  g_heap_oversize_limit = page_size - 52;
}

long test_heap_live_blocks() { return g_live.load(); }
uint16_t test_heap_tag(const void* block) { return header_of(block)->tag; }
size_t test_heap_size(const void* block) { return header_of(block)->size; }
void test_heap_set_task_private(bool all_private) { g_all_private = all_private; }

void* heap_alloc(void*, uint32_t tag, size_t size) {
  if (size == 0) return nullptr;
  Header* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) std::abort();
  h->size = size;
  h->tag = static_cast<uint16_t>(tag);
  h->magic = kMagic;
  ++g_live;
  return h + 1;
}

void heap_free(void* block) {
  if (block == nullptr) return;
  Header* h = header_of(block);
  if (h->magic != kMagic) std::abort();
  h->magic = 0;
  --g_live;
  std::free(h);
}

void* heap_realloc(void* block, size_t size) {
  if (block == nullptr) return heap_alloc(nullptr, 1, size);
  Header* h = header_of(block);
  if (h->magic != kMagic) std::abort();
  // realloc carries the header along, so tag and magic survive and the live count stays right;
  // only the size is rewritten. Size 0 keeps a header-only block instead of freeing it.
  Header* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  if (n == nullptr) std::abort();
  n->size = size;
  return n + 1;
}

uint32_t heap_oversize_limit() { return g_heap_oversize_limit; }

void* heap_alloc_with_owner(const void* owner, uint32_t tag, size_t size) {
  if (PageArena* a = arena_of(owner)) return a->alloc(1, size);
  return heap_alloc(nullptr, tag, size);
}

void heap_free_with_owner(void* block) {
  if (PageArena* a = arena_of(block)) {
    a->release(block);
    return;
  }
  heap_free(block);
}

void* heap_realloc_with_owner(void* block, size_t size) {
  if (PageArena* a = arena_of(block)) return a->realloc(block, size);
  return heap_realloc(block, size);
}

bool heap_owner_is_task_private(const void* owner) {
  return g_all_private.load() || arena_of(owner) != nullptr;
}
