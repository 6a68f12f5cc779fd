// What pageable heaps need of the database and its page cache: pages of the database's file
// provider for heap pages, writing such a page out and reading it back, and the few
// database fields the heaps keep (the cannot-page flag, the tracked-reference list, two
// counters). The database layer installs one implementation with heap_set_page_services;
// until it does, pageable heaps live on cache pages and are never written out.
//
// The operations map to the database file object and the page cache as follows:
//   alloc_page       FileProvider::alloc_page: a free database page's frame for a heap page
//   free_page        FileProvider::free_page: gives such a page and its frame back
//   save_page        FileProvider::save_page: writes the whole frame to a database page and
//                    answers a nonzero page-out reference to read it back with
//   release_frame    PageCache::release_frame: gives the frame back after save_page
//   load_paged_page  PageCache::load_paged_page: reads a saved page into a frame (any frame:
//                    the heap relocates) and releases the saved copy; none when it cannot
//   can_page         Database flag 0x800 clear
//   tracked_list, tracked_lock   the database's list of tracked PageableHeapRefs and its lock
//   count_database   adds to a database counter (20 heap pages, 24 pages moved on reload)
//
// Frames are whole cache pages (g_heap_page_size bytes, aligned to it), so that a block's
// page is found by masking its address.
//
// Thread-safety: every operation may be called from any task; the implementation locks
// what it shares. save_page never fails: a failed database write stops the database inside
// the file layer (a database page is never dropped in silence).
#pragma once

#include <cstdint>

struct Database;
struct PageableHeapRef;
class QueueLock;

inline constexpr int DB_COUNTER_HEAP_PAGES = 20;
inline constexpr int DB_COUNTER_HEAP_PAGES_MOVED = 24;

class HeapPageServices {
 public:
  virtual ~HeapPageServices() = default;
  virtual void* alloc_page(Database* db, int32_t* source) = 0;
  virtual void free_page(Database* db, void* page, int32_t source) = 0;
  virtual uint32_t save_page(Database* db, void* page, int32_t source) = 0;
  virtual void release_frame(Database* db, void* page, int32_t source) = 0;
  virtual void* load_paged_page(Database* db, uint32_t reference, int32_t* source) = 0;
  virtual bool can_page(Database* db) = 0;
  virtual PageableHeapRef** tracked_list(Database* db) = 0;
  virtual QueueLock* tracked_lock(Database* db) = 0;
  virtual void count_database(Database* db, int counter, int32_t delta) = 0;
};

// Installs (or, with nullptr, removes) the services; set once at start-up.
void heap_set_page_services(HeapPageServices* services);
HeapPageServices* heap_page_services();
