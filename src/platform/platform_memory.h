// Memory of the platform layer. The platform layer sits below the engine's allocator: it
// takes memory from the C heap, and running out of it here ends the process as the engine's
// allocator would.
//
// Thread-safety: as realloc.
#pragma once

#include <cstddef>

// realloc(block, size), or the process ends with a message when memory has run out.
void* plat_grow_or_die(void* block, size_t size);
