// TablePageCounts: per table, the number of its pages in the page cache, in buckets under
// their own lock words. Entries are made outside the bucket lock and linked under it only
// while the key is still absent, so each table id has one entry; they stay until the
// database closes.
#include "access/table_storage.h"

#include <new>

#include "cache/page_cache.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"

namespace {

// Keeps a running count of cached pages per table in a hash table whose bucket array fills one
// buffer borrowed from the page cache. Lookups, increments and decrements reduce the table id to a
// key, pick a bucket by remainder and search its list under that bucket's lock. Increments create
// a missing entry first, while decrements and reads leave the table as it is. Table ids below
// TABPAGES_FIRST_ID are not counted.
constexpr uint32_t KEY_MASK = 0x7FFF;

// The caller must hold the bucket's lock, since another thread may be linking an entry at the
// head.
TablePageCountEntry* find_locked(TablePageCountBucket* b, uint32_t key) {
  for (TablePageCountEntry* e = b->first; e != nullptr; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

TablePageCountBucket* bucket_of(TablePageCounts* counts, uint32_t key) {
  return &counts->buckets[key % counts->bucket_count];
}

}  // namespace

TablePageCounts* tabpages_create() {
  auto* counts = new TablePageCounts();
  PageCache* cache = page_cache();
  void* buffer = cache->take_buffer(&counts->buffer_index);
  // The buffer's size decides the number of buckets: with 4096-byte pages and 16-byte buckets it
  // would be 256.
  counts->bucket_count = cache->page_size() / static_cast<uint32_t>(sizeof(TablePageCountBucket));
  counts->buckets = static_cast<TablePageCountBucket*>(buffer);
  for (uint32_t i = 0; i < counts->bucket_count; ++i) new (&counts->buckets[i]) TablePageCountBucket();
  return counts;
}

void tabpages_free(TablePageCounts* counts) {
  if (counts == nullptr) return;
  // No bucket lock is taken here, so nothing else may use the counts by the time they are freed.
  for (uint32_t i = 0; i < counts->bucket_count; ++i) {
    TablePageCountEntry* e = counts->buckets[i].first;
    while (e != nullptr) {
      TablePageCountEntry* next = e->next;
      e->~TablePageCountEntry();
      heap_free(e);
      e = next;
    }
  }
  page_cache()->return_buffer(counts->buckets, counts->buffer_index);
  delete counts;
}

TablePageCountEntry* tabpages_entry(TablePageCounts* counts, uint32_t table_id) {
  if (counts == nullptr || table_id < TABPAGES_FIRST_ID) return nullptr;
  // The range test above sees the full id, but the key is its low 15 bits: 5 and 32773 both give
  // key 5.
  uint32_t key = table_id & KEY_MASK;
  TablePageCountBucket* b = bucket_of(counts, key);
  {
    QueueLockGuard g(&b->lock);
    if (TablePageCountEntry* e = find_locked(b, key)) return e;
  }
  void* block = heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(TablePageCountEntry));
  if (block == nullptr) return nullptr;
  auto* made = new (block) TablePageCountEntry{nullptr, key, {0}};
  QueueLockGuard g(&b->lock);
  // Another thread may have linked the same key while the lock was free for the allocation; its
  // entry wins and ours is discarded.
  if (TablePageCountEntry* e = find_locked(b, key)) {
    made->~TablePageCountEntry();
    heap_free(made);
    return e;
  }
  made->next = b->first;
  b->first = made;
  return made;
}

void tabpages_add_table(TablePageCounts* counts, uint32_t table_id) { tabpages_entry(counts, table_id); }
void tabpages_ensure(TablePageCounts* counts, uint32_t table_id) { tabpages_entry(counts, table_id); }

namespace {

void add(TablePageCounts* counts, uint32_t table_id, int32_t n, bool must_exist) {
  if (counts == nullptr || table_id < TABPAGES_FIRST_ID) return;
  uint32_t key = table_id & KEY_MASK;
  TablePageCountBucket* b = bucket_of(counts, key);
  // This must come before the guard below, because tabpages_entry takes the same bucket lock
  // itself.
  if (!must_exist) tabpages_entry(counts, table_id);
  QueueLockGuard g(&b->lock);
  TablePageCountEntry* e = find_locked(b, key);
  // The bucket lock keeps this separate load and store from losing an update. Without an entry,
  // the change is dropped.
  if (e != nullptr) e->count.store(e->count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void tabpages_increment(TablePageCounts* counts, uint32_t table_id) { add(counts, table_id, 1, false); }
void tabpages_decrement(TablePageCounts* counts, uint32_t table_id) { add(counts, table_id, -1, true); }
void tabpages_count_new_page(TablePageCounts* counts, uint32_t table_id) { add(counts, table_id, 1, false); }

int32_t tabpages_count(TablePageCounts* counts, uint32_t table_id) {
  if (counts == nullptr || table_id < TABPAGES_FIRST_ID) return 0;
  uint32_t key = table_id & KEY_MASK;
  TablePageCountBucket* b = bucket_of(counts, key);
  QueueLockGuard g(&b->lock);
  TablePageCountEntry* e = find_locked(b, key);
  // Zero can also mean that the table has no entry yet.
  return e != nullptr ? e->count.load(std::memory_order_relaxed) : 0;
}
