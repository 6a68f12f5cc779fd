// Per-table cached-page counts of one database: for each table (keyed by its id's low 15
// bits), how many of its pages the page cache holds now. The cache keeps them: a page read
// into a frame is counted for the table its bytes name (the provider's page-owner slot), a
// frame whose write pin ends is counted again for what its bytes name now (new pages, pages
// taken over by another table or freed into another use), and a page that leaves the cache
// (victim, invalidation, shrink, drop) is taken off its count. Each frame remembers the
// entry it is counted in (CacheFrame::counted), so a count always equals the frames that
// name it. Table definitions read their own entry (catalog's cat_table_cached_pages).
//
// Entries live at fixed places, one per key, in address space reserved when the counts are
// made (zero pages, committed as keys are first used), so finding or making an entry never
// allocates: the cache makes them under its bucket locks and in page I/O completions.
// Table ids below 100 are never counted; ids that agree in their low 15 bits share an entry.
// Entries stay until the counts are freed.
//
// Thread-safety: counts change by atomic additions and are read bare. An entry is made (put
// in its bucket's chain and marked made) under its bucket's QueueLock, a leaf; it is found
// without the lock through its made bit.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"

struct TablePageCountEntry {
  TablePageCountEntry* next;     // the bucket's chain; guarded by the bucket lock
  uint32_t key;                  // table id & 0x7FFF
  std::atomic<int32_t> count;    // the table's pages in the cache; atomic adds, read bare
};
struct TablePageCountBucket {
  QueueLock lock;
  TablePageCountEntry* first = nullptr;
};

constexpr uint32_t TABPAGES_FIRST_ID = 100;
constexpr uint32_t TABPAGES_KEYS = 0x8000;  // keys are the low 15 bits of a table id

struct TablePageCounts {
  TablePageCountBucket* buckets = nullptr;  // in a page buffer taken from the cache
  uint32_t bucket_count = 0;
  int32_t buffer_index = -1;
  TablePageCountEntry* entries = nullptr;   // TABPAGES_KEYS entries, entry k for key k
  std::atomic<uint64_t>* made = nullptr;    // one bit per key: its entry is in its chain
  void* region = nullptr;                   // the reservation holding entries and bits
  size_t region_bytes = 0;
};

// Made when the database opens (one page buffer of the cache and the entries' reservation);
// freed when it closes, after the cache took the counts back (PageCache::set_table_page_counts
// with none). Made in a task (the buffer comes from the victim search).
TablePageCounts* tabpages_create();
void tabpages_free(TablePageCounts* counts);
// The entry of a table, made (count 0) when missing; none for ids below 100 or no counts.
TablePageCountEntry* tabpages_entry(TablePageCounts* counts, uint32_t table_id);
// The entry of a table when it was made, else none (never makes one).
TablePageCountEntry* tabpages_find(TablePageCounts* counts, uint32_t table_id);
void tabpages_add_table(TablePageCounts* counts, uint32_t table_id);
// The same for a table about to get its first page: the entry exists afterwards.
void tabpages_ensure(TablePageCounts* counts, uint32_t table_id);
// Direct changes of a count (the cache moves counts through the frames' entries instead).
void tabpages_increment(TablePageCounts* counts, uint32_t table_id);
// Subtracts 1 when the entry exists; nothing otherwise.
void tabpages_decrement(TablePageCounts* counts, uint32_t table_id);
void tabpages_count_new_page(TablePageCounts* counts, uint32_t table_id);
// The count of a table's pages in the cache (0 when it has no entry).
int32_t tabpages_count(TablePageCounts* counts, uint32_t table_id);
// Whether `entry` is one of these counts' entries.
inline bool tabpages_owns(const TablePageCounts* counts, const TablePageCountEntry* entry) {
  return counts != nullptr && entry >= counts->entries && entry < counts->entries + TABPAGES_KEYS;
}
