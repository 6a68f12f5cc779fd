// The published page size of the page cache: see cache_page_size.h.
#include "runtime/cache_page_size.h"

std::atomic<uint32_t> g_cache_page_size{0};
