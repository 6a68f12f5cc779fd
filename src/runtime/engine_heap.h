// Engine heaps: tagged blocks of the heap of the current task, of a named heap or of the heap
// that owns a given block. Declared here for the storage code until the engine-heap module
// lands with its full interface.
#pragma once

#include <cstddef>
#include <cstdint>

// heap_or_block: a heap, any block of the wanted heap, or nullptr for the current task's
// heap. Size 0 gives nullptr.
void* heap_alloc(void* heap_or_block, uint32_t tag, size_t size);
// nullptr is ignored.
void heap_free(void* block);
