// The one page cache of the server (created at start-up). In a file of its own so that
// programs that only lend heap pages can supply their own.
#include "cache/page_cache.h"

PageCacheBase* g_page_cache = nullptr;
