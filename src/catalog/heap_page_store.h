// Where pageable heaps (runtime/pageable_heap.h) go when they are written out: the
// database's implementation of HeapPageServices (runtime/pageable_heap_pages.h).
//
// A heap page is a whole buffer of the page cache (g_heap_page_size bytes, aligned), lent
// by the page source while the heap is resident. Written out, its bytes go to a chain of
// pages of the database's temporary file, laid out as the paged value buffers lay theirs
// (cache/paged_value_buffer.h): the file provider's header stays as written, bytes 12-15
// hold the next page of the chain (0 on the last), the heap page's bytes follow from byte
// 16. The page-out reference is the chain's first page. Reading the heap page back takes a
// fresh buffer (any buffer: the heap relocates), copies the chain into it and frees every
// page of the chain. A chain that does not hold exactly one heap page, or that leaves the
// temporary file, stops the server with an internal check rather than reading past it.
//
// A database without a file, or whose temporary file is not open, cannot page: its heaps
// stay on cache buffers.
//
// Thread-safety: the operations run on the task that owns the heap; the page cache and the
// file's free-page store lock what they share. The tracked-reference list is guarded by
// Database::tracked_heaps_lock.
#pragma once

#include <cstdint>

// Installs the services (once, at start-up; tests install them in their fixture).
void db_install_heap_page_services();
// Removes them (tests).
void db_remove_heap_page_services();

// Temporary-file pages one heap page takes when written out in a database of that page
// size (0 when such a database cannot hold heap pages).
uint32_t db_heap_page_chain_length(uint32_t database_page_size);
