// Test double for the engine heaps' owner forms and block limit, beside the cache tests'
// plain heap double (blocks from the C heap): the number sets and value buffers allocate
// near an owner. Delete with the other heap doubles when the access tests run on the real
// heaps.
#include "runtime/engine_heap.h"
#include "runtime/memory.h"

uint32_t g_heap_oversize_limit = 4096 - 52;

void* heap_realloc(void* block, size_t size) { return mem_realloc(block, size); }
void* heap_alloc_with_owner(const void*, uint32_t tag, size_t size) { return heap_alloc(nullptr, tag, size); }
void heap_free_with_owner(void* block) { heap_free(block); }
void* heap_realloc_with_owner(void* block, size_t size) { return heap_realloc(block, size); }
bool heap_owner_is_task_private(const void*) { return false; }
