// Paged hash tables: extendible hashing of fixed-size entries keyed by a 32-bit hash, kept in
// bucket pages (page type 6) of a database file so that a table of any size lives in the
// page cache. A page directory (cache/page_directory.h) maps the top `global depth` bits of
// a hash to the bucket page covering them; a full page splits (the directory doubles when
// the page's local depth equals the global depth), and after deletes sparse sibling pages
// merge (the directory halves when no page has the global depth any more).
//
// Bucket page (P bytes, little-endian):
//   +0  u32 page number          +4  u16 type word (type 6, bit 0 clear)
//   +6  u16 entry count          +8  u16 standard header field (untouched here)
//   +10 u32 previous bucket page +14 u32 next bucket page (the chain of the table)
//   +18 u16 owning table id      +20 u32 prefix (the local-depth top bits of every hash)
//   +24 u16 local depth          +26 u16 merge credit
//   +28 entries of `entry size` bytes (u32 hash, then the payload), ascending by hash as
//       unsigned numbers; equal hashes are adjacent and never span pages.
// The chain keeps the two halves of a split next to each other (the odd prefix follows).
//
// The directory is also kept in memory (`slots`, 2^global depth page numbers) so that a
// lookup fixes one page; the directory pages are written in step with it and read back by
// pht_open. Every count, depth, prefix and link read from a page is checked before use: a
// damaged page gives PHT_DAMAGED with error 292 ("hash:<page>") recorded, never an access
// outside the page.
//
// Thread-safety: the table's SharedMutexWord orders everything. Lookups, counts and
// pht_visit hold it shared (a lookup until its cursor is closed); insert, update, delete
// and pht_visit_pages hold it exclusively. A change made through a shared cursor turns the
// hold exclusive without waiting when it can, else lets the page and the hold go, takes the
// lock exclusively and fixes the page again. Bucket pages are fixed one at a time, except
// the neighbour whose link a split or merge updates.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/page_guard.h"
#include "runtime/shared_mutex.h"

struct PagedHashTable;

// Results besides the error-table rows (473 done, 350 full, 367 present, 371 absent).
inline constexpr int PHT_DAMAGED = -1;  // a damaged page; error 292 recorded
inline constexpr uint32_t PHT_STATUS_DAMAGED = 292;

inline constexpr uint16_t PHT_HEAP_TAG = 40;
inline constexpr uint32_t PHT_OFF_PREFIX = 20;
inline constexpr uint32_t PHT_OFF_DEPTH = 24;
inline constexpr uint32_t PHT_OFF_CREDIT = 26;
inline constexpr uint32_t PHT_OFF_ENTRIES = 28;
// A split stops at this local depth: pages whose hashes agree in their top 16 bits stay full.
inline constexpr uint32_t PHT_MAX_DEPTH = 16;

// Internal checks.
inline constexpr uint32_t CHECK_PHT_ENTRY_SIZE = 200201;    // a payload that leaves fewer than two entries a page
inline constexpr uint32_t CHECK_PHT_DEPTH_ORDER = 200202;   // global depth below a page's depth
inline constexpr uint32_t CHECK_PHT_HALVE_PAIR = 200203;    // a slot pair differs at halving
inline constexpr uint32_t CHECK_PHT_VISITOR_GREW = 200204;  // a page visitor added entries

// search(table, page, hash, key, out position): 1 when the page holds an entry equal to the
// key (position = its index), else 0 (position = where it would be inserted). The key is
// the user's: the payload bytes given to insert, update and delete.
using PhtSearch = int (*)(const PagedHashTable* table, const uint8_t* page, uint32_t hash, const void* key,
                          uint32_t* position);
// The second callback: a check of one bucket page's entries beyond the table's own (order of
// the user's keys); 0 when sound. Run by pht_check on every page.
using PhtPageCheck = int (*)(const PagedHashTable* table, const uint8_t* page);
// visitor(table, page, context, argument): may rewrite and drop entries of the page it is
// given (fixed for update), keeping them sorted; the table corrects its counts afterwards.
using PhtPageVisitor = void (*)(PagedHashTable* table, uint8_t* page, void* context, void* argument);

// What the last fix of a slot's bucket page found: the cache frame, its bytes, and the page's
// number, count and depth then (`shape`: page | count << 32 | depth << 48, read and written
// as one word). Only a hint: the next lookup of the slot starts loading those memory lines
// before it fixes the page through the cache as always (and checks what it gets), so a
// stale hint costs a wasted load, never a wrong answer. Written under either hold.
struct PhtFrameHint {
  std::atomic<const CacheFrame*> frame{nullptr};
  std::atomic<const uint8_t*> data{nullptr};
  std::atomic<uint64_t> shape{0};
};

struct PagedHashTable {
  uint8_t database = 0;          // the cache's database number
  uint32_t root = 0;             // directory root page (top 4 bits: the file)
  SharedMutexWord lock;
  uint16_t entry_size = 0;       // payload + 4
  uint16_t capacity = 0;         // (page size - 28) / entry size
  uint16_t credit_cap = 0;       // 45 x capacity / 100
  uint16_t low_mark = 0;         // 10 x capacity / 100
  uint32_t page_size = 0;
  // Guarded by `lock` (written exclusively, read shared):
  uint32_t global_depth = 0;
  uint32_t full_depth_count = 0; // bucket pages whose local depth equals the global depth
  uint32_t entry_count = 0;
  uint32_t page_count = 0;       // bucket pages in the chain
  uint32_t* slots = nullptr;     // 2^global depth bucket page numbers (C heap)
  uint32_t slot_capacity = 0;
  PhtFrameHint* hints = nullptr; // slot_capacity of them, beside `slots` (C heap)
  uint32_t user_words[7] = {};   // the user's; the table never reads them
  PhtSearch search = nullptr;
  PhtPageCheck page_check = nullptr;
  PhtPageVisitor visitor = nullptr;
  void* heap = nullptr;
  // The user's count of this table's bucket pages (none: not counted), raised for every page
  // allocated and lowered for every page freed: the database's count of temporary-file
  // bucket pages of row-lock tables. Changed under the exclusive lock.
  std::atomic<int32_t>* page_counter = nullptr;
};

// A user's position in one bucket page. Closed by pht_close in every case.
struct PhtCursor {
  PagedHashTable* table = nullptr;
  PageReadGuard read;            // the page under a shared hold
  PageWriteGuard write;          // the page under an exclusive hold
  uint32_t position = 0;
  uint32_t hash = 0;
  uint8_t* payload = nullptr;    // the current entry's payload (read-only under a shared hold)
  uint8_t hold = 0;              // 0 none, 1 shared, 2 exclusive

  const uint8_t* page() const { return hold == 2 ? write.data() : read.data(); }
};

// ---- Page fields ----
inline uint32_t pht_page_prefix(const uint8_t* page);
inline uint16_t pht_page_depth(const uint8_t* page);
inline uint16_t pht_page_credit(const uint8_t* page);
inline const uint8_t* pht_entry(const PagedHashTable* t, const uint8_t* page, uint32_t i) {
  return page + PHT_OFF_ENTRIES + static_cast<uint32_t>(t->entry_size) * i;
}
inline uint8_t* pht_entry(const PagedHashTable* t, uint8_t* page, uint32_t i) {
  return page + PHT_OFF_ENTRIES + static_cast<uint32_t>(t->entry_size) * i;
}
inline uint32_t pht_entry_hash(const uint8_t* entry) {
  return static_cast<uint32_t>(entry[0]) | static_cast<uint32_t>(entry[1]) << 8 | static_cast<uint32_t>(entry[2]) << 16 |
         static_cast<uint32_t>(entry[3]) << 24;
}
// Capacity of a bucket page of `page_size` for entries of `payload` bytes.
inline uint16_t pht_capacity(uint32_t page_size, uint32_t payload) {
  return static_cast<uint16_t>((page_size - PHT_OFF_ENTRIES) / (payload + 4));
}

// ---- Life ----

// A new empty table (one bucket page, a one-level directory naming it) in the file of
// `file_page`; nullptr when memory runs out (417 recorded).
PagedHashTable* pht_create(uint8_t database, uint32_t file_page, uint32_t payload, void* heap, PhtSearch search,
                           PhtPageCheck check, PhtPageVisitor visitor);
// A table over an existing directory: every bucket page is read and checked (chain links,
// depths, prefixes, order, counts) and the directory's slots are read into memory. nullptr
// with error 292 recorded for a damaged table, 417 when memory runs out.
PagedHashTable* pht_open(uint8_t database, uint32_t root, uint32_t payload, void* heap, PhtSearch search,
                         PhtPageCheck check, PhtPageVisitor visitor);
// Frees the directory and every bucket page (with `free_pages`), then the object. A chain
// found damaged stops the freeing there (its pages stay allocated).
void pht_destroy(PagedHashTable* table, bool free_pages);

uint32_t pht_root(const PagedHashTable* table);
uint32_t pht_count(PagedHashTable* table);

// ---- Cursors ----

// Takes the lock shared (held until pht_close), fixes the hash's bucket page and finds the
// first entry whose hash is not below `hash`: 1 and the payload when its hash is equal, 0
// otherwise (the position is then the insertion point), PHT_DAMAGED for a damaged page.
int pht_lookup(PagedHashTable* table, uint32_t hash, PhtCursor* cursor);
// pht_lookup under the exclusive hold with the page fixed for update: a change made through
// this cursor needs no second look (a read-decide-write sequence no other change can enter).
int pht_lookup_for_update(PagedHashTable* table, uint32_t hash, PhtCursor* cursor);
// The next entry of the same page with the same hash: 1 and its payload, else 0.
int pht_next(PhtCursor* cursor);
void pht_close(PhtCursor* cursor);

// Changes through a cursor (from pht_lookup, pht_lookup_for_update, or a cursor with only
// `table` set): the hold is made exclusive and the page covering `hash` fixed for update;
// the entry equal to the key is found with the search callback. Results: 473 done; 367 an
// equal entry exists (insert); 350 the bucket page is full and cannot split; 371 no equal
// entry (update, delete); 292 a damaged page; 417 no memory. The cursor's position and
// payload are not valid afterwards; close it in every case.
uint32_t pht_insert(PhtCursor* cursor, uint32_t hash, const void* payload);
uint32_t pht_update(PhtCursor* cursor, uint32_t hash, const void* payload);
uint32_t pht_delete(PhtCursor* cursor, uint32_t hash, const void* key);

// ---- Walks ----

// Under the shared lock: callback(hash, payload, user) for every entry along the chain.
// 473, or 292 for a damaged chain.
uint32_t pht_visit(PagedHashTable* table, void (*callback)(uint32_t hash, const uint8_t* payload, void* user),
                   void* user);
// Under the exclusive lock: the table's page visitor on every bucket page (fixed for
// update) along the chain, then the merge check of that page; a page that absorbed an
// unvisited sibling is visited again. 473 or 292.
uint32_t pht_visit_pages(PagedHashTable* table, void* argument);
// A full check of the table against its pages and directory (under the shared lock): 473,
// or 292 with the first damaged page named.
uint32_t pht_check(PagedHashTable* table);

// ---- Inline definitions ----
inline uint32_t pht_page_prefix(const uint8_t* page) {
  return static_cast<uint32_t>(page[PHT_OFF_PREFIX]) | static_cast<uint32_t>(page[PHT_OFF_PREFIX + 1]) << 8 |
         static_cast<uint32_t>(page[PHT_OFF_PREFIX + 2]) << 16 | static_cast<uint32_t>(page[PHT_OFF_PREFIX + 3]) << 24;
}
inline uint16_t pht_page_depth(const uint8_t* page) {
  return static_cast<uint16_t>(page[PHT_OFF_DEPTH] | page[PHT_OFF_DEPTH + 1] << 8);
}
inline uint16_t pht_page_credit(const uint8_t* page) {
  return static_cast<uint16_t>(page[PHT_OFF_CREDIT] | page[PHT_OFF_CREDIT + 1] << 8);
}
