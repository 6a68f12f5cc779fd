// Where the engine heaps and page arenas get their page buffers: whole pages of
// g_heap_page_size bytes, aligned to that size (a block's page is found by masking its
// address), taken from the page cache's victim search and given back to it. The page cache
// installs itself with page_source_set_services when it is created; the routines below
// forward to the installed source.
//
// Until a source is installed, page_source_take_buffer records "service not available"
// (service_unavailable, internal error row 291) and answers null (the heaps then stop with
// their "no page" internal check, as for an exhausted cache); page_source_return_buffer and
// cache_service_step record the same and do nothing.
//
// Thread-safety: every operation may be called from any task at once; the source locks
// what it shares. The installed pointer is read with acquire order.
#pragma once

#include <cstdint>

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer.
class PageSourceServices {
 public:
  virtual ~PageSourceServices() = default;
  // A whole page buffer for private use; `physical_index` is set to -1 (no large-memory
  // mode) or the buffer's physical index, to be passed back with it.
  virtual void* take_buffer(int32_t* physical_index);                  // page_source_take_buffer
  virtual void return_buffer(void* buffer, int32_t physical_index);    // page_source_return_buffer
  // One service step of the source (writing back changed pages, freeing frames), for tasks
  // that give way repeatedly; the argument is 0.
  virtual void service_step(int argument);                              // cache_service_step
};

// Installs (or, with nullptr, removes) the source; set at start-up before tasks run.
void page_source_set_services(PageSourceServices* services);
// The installed source, or the "not available" one; never null.
PageSourceServices* page_source_services();
bool page_source_services_installed();

// Failure value: null (and the "not available" error).
void* page_source_take_buffer(int32_t* physical_index);
void page_source_return_buffer(void* buffer, int32_t physical_index);
// One service step of the page cache (sched_yield_repeatedly).
void cache_service_step(int argument);
