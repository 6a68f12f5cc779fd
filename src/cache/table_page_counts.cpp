// TablePageCounts: per table, the number of its pages in the page cache (see
// table_page_counts.h). Entries sit at fixed places, one per key, so they are made without
// allocating; the buckets' lock words order their making and their chains.
#include "cache/table_page_counts.h"

#include <new>

#include "cache/page_cache.h"
#include "platform/address_space.h"
#include "runtime/fatal_error.h"

namespace {

// Works as a mask because TABPAGES_KEYS is a power of two.
constexpr uint32_t TABPAGES_KEY_MASK = TABPAGES_KEYS - 1;
constexpr size_t TABPAGES_ENTRY_BYTES = sizeof(TablePageCountEntry) * TABPAGES_KEYS;
constexpr size_t TABPAGES_BIT_WORDS = TABPAGES_KEYS / 64;

// The acquire load pairs with the release in tabpages_entry: a caller that sees the bit also sees
// the entry's key and chain link. Key 130 is bit 2 of word 2.
bool tabpages_is_made(const TablePageCounts* counts, uint32_t key) {
  return (counts->made[key / 64].load(std::memory_order_acquire) >> (key % 64) & 1) != 0;
}

}  // namespace

TablePageCounts* tabpages_create() {
  auto* counts = new TablePageCounts();
  PageCache* cache = page_cache();
  void* buffer = cache->take_buffer(&counts->buffer_index);
  // As many buckets as fit in one page buffer, so the count follows the page size.
  counts->bucket_count = cache->page_size() / static_cast<uint32_t>(sizeof(TablePageCountBucket));
  counts->buckets = static_cast<TablePageCountBucket*>(buffer);
  for (uint32_t i = 0; i < counts->bucket_count; ++i) new (&counts->buckets[i]) TablePageCountBucket();
  // Zero pages until a key is used: a database touches the pages of its tables' keys only.
  const size_t bytes = TABPAGES_ENTRY_BYTES + TABPAGES_BIT_WORDS * sizeof(uint64_t);
  // Rounds up to a multiple of 4096; 5000 would become 8192.
  counts->region_bytes = (bytes + 4095) & ~size_t{4095};
  counts->region = plat_reserve(counts->region_bytes);
  if (counts->region == nullptr || !plat_commit(counts->region, counts->region_bytes)) {
    fatal_internal_error(101413, "table page counts refused by the system");
  }
  // No constructor runs for the entries or the made bits; both rely on the region starting as
  // zeros, which means count 0 and not made.
  counts->entries = static_cast<TablePageCountEntry*>(counts->region);
  counts->made = reinterpret_cast<std::atomic<uint64_t>*>(static_cast<uint8_t*>(counts->region) + TABPAGES_ENTRY_BYTES);
  return counts;
}

// Entry pointers handed out earlier point into the region and are invalid after this. The struct
// goes last because its fields name what is to be given back.
void tabpages_free(TablePageCounts* counts) {
  if (counts == nullptr) return;
  page_cache()->return_buffer(counts->buckets, counts->buffer_index);
  plat_release(counts->region, counts->region_bytes);
  delete counts;
}

TablePageCountEntry* tabpages_find(TablePageCounts* counts, uint32_t table_id) {
  if (counts == nullptr || table_id < TABPAGES_FIRST_ID) return nullptr;
  // Ids 100 and 32868 (0x8064) both give key 100. The lower limit applies to the whole id, so
  // 0x8005 is accepted and uses key 5.
  const uint32_t key = table_id & TABPAGES_KEY_MASK;
  return tabpages_is_made(counts, key) ? &counts->entries[key] : nullptr;
}

// Tests the made bit without the lock first, so the bucket lock is taken only while an entry still
// looks missing.
TablePageCountEntry* tabpages_entry(TablePageCounts* counts, uint32_t table_id) {
  if (counts == nullptr || table_id < TABPAGES_FIRST_ID) return nullptr;
  const uint32_t key = table_id & TABPAGES_KEY_MASK;
  TablePageCountEntry* e = &counts->entries[key];
  if (tabpages_is_made(counts, key)) return e;
  TablePageCountBucket* b = &counts->buckets[key % counts->bucket_count];
  QueueLockGuard g(&b->lock);
  // Another thread may have made the entry while this one waited for the lock. Chaining it a
  // second time could link it to itself.
  if (!tabpages_is_made(counts, key)) {
    e->key = key;
    e->next = b->first;
    b->first = e;
    // Set last, so lock-free readers find a complete entry. The atomic OR is needed because keys
    // of other buckets, under other locks, share this word.
    counts->made[key / 64].fetch_or(uint64_t{1} << (key % 64), std::memory_order_release);
  }
  return e;
}

void tabpages_add_table(TablePageCounts* counts, uint32_t table_id) { tabpages_entry(counts, table_id); }
void tabpages_ensure(TablePageCounts* counts, uint32_t table_id) { tabpages_entry(counts, table_id); }

void tabpages_increment(TablePageCounts* counts, uint32_t table_id) {
  if (TablePageCountEntry* e = tabpages_entry(counts, table_id)) e->count.fetch_add(1, std::memory_order_relaxed);
}
void tabpages_decrement(TablePageCounts* counts, uint32_t table_id) {
  // Uses find, so a missing entry is not made just to be decremented.
  if (TablePageCountEntry* e = tabpages_find(counts, table_id)) e->count.fetch_sub(1, std::memory_order_relaxed);
}
void tabpages_count_new_page(TablePageCounts* counts, uint32_t table_id) { tabpages_increment(counts, table_id); }

int32_t tabpages_count(TablePageCounts* counts, uint32_t table_id) {
  const TablePageCountEntry* e = tabpages_find(counts, table_id);
  return e != nullptr ? e->count.load(std::memory_order_relaxed) : 0;
}
