// Physical pages for the page cache's large-memory mode: memory that belongs to the process
// without being mapped anywhere, and page-sized windows of reserved address space mapped
// onto it on demand. On Linux the pages are those of an anonymous memory file (no privilege
// is needed); mapping a window replaces whatever the window showed before, and the content
// of a page stays in the file whichever window shows it, or none.
//
// Thread-safety: any thread may call; a caller maps only a window it alone uses.
#pragma once

#include <cstddef>
#include <cstdint>

// A set of `bytes` of physical pages (a multiple of the system page size): its handle, or
// -1 when the system refuses.
int plat_physical_create(uint64_t bytes);
// Maps [offset, offset + bytes) of the set into the window at `window` (read-write, in
// place of what it showed). False when the system refuses.
bool plat_physical_map(int set, void* window, size_t bytes, uint64_t offset);
// Releases the set (windows still mapped keep their pages until they are unmapped).
void plat_physical_free(int set);
