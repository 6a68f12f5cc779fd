// The page size of the server's page cache, published by the cache when it is created, so
// that the layers below the cache (the server properties) can report it without linking
// the cache itself.
//
// Thread-safety: an atomic; written by the cache's creation, read by anyone.
#pragma once

#include <atomic>
#include <cstdint>

// Bytes per cache page; 0 while no cache has been created.
extern std::atomic<uint32_t> g_cache_page_size;
