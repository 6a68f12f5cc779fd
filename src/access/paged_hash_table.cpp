// Paged hash tables: creation and opening (with the full check of the chain and the
// directory), cursors, insert with splits and directory doubling, delete with merges and
// directory halving, and the walks.
#include "access/paged_hash_table.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "cache/page_header.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t kMaxSlots = 1u << PHT_MAX_DEPTH;
// A directory deeper than this many levels is damaged: three levels already cover 2^32
// keys for every page size.
constexpr uint32_t kMaxDirectoryLevels = 4;

uint32_t report_damage(uint32_t page) {
  char text[48];
  std::snprintf(text, sizeof text, "hash:%u", unsigned(page));
  err_raise1(PHT_STATUS_DAMAGED, text);
  return PHT_STATUS_DAMAGED;
}

void put16(uint8_t* p, uint32_t v) { le16_put(p, static_cast<uint16_t>(v)); }

uint32_t slot_of(const PagedHashTable* t, uint32_t hash) {
  return t->global_depth == 0 ? 0 : hash >> (32 - t->global_depth);
}

// The first hash a page of depth d and prefix x may hold, and the last.
uint64_t range_low(uint32_t depth, uint32_t prefix) {
  return depth == 0 ? 0 : static_cast<uint64_t>(prefix) << (32 - depth);
}
uint64_t range_high(uint32_t depth, uint32_t prefix) {
  return depth == 0 ? 0xFFFFFFFFull : ((static_cast<uint64_t>(prefix) + 1) << (32 - depth)) - 1;
}

// The O(1) checks of a bucket page fixed through the directory for `slot`: type, count,
// depth and prefix (the slot must lie in the page's range).
bool hash_header_sound(const PagedHashTable* t, const uint8_t* p, uint32_t page) {
  if (page_number(p) != page || page_type(p) != PAGE_TYPE_HASH_BUCKET) return false;
  if (page_count(p) > t->capacity) return false;
  const uint32_t d = pht_page_depth(p);
  if (d > PHT_MAX_DEPTH || d > t->global_depth) return false;
  if (d < 32 && d > 0 && (pht_page_prefix(p) >> d) != 0) return false;
  if (d == 0 && pht_page_prefix(p) != 0) return false;
  return true;
}

bool covers_slot(const PagedHashTable* t, const uint8_t* p, uint32_t slot) {
  const uint32_t d = pht_page_depth(p);
  return d == 0 || (slot >> (t->global_depth - d)) == pht_page_prefix(p);
}

// First entry index whose hash is not below `hash`. The hashes of a page spread evenly over
// its range, so the search starts where the hash would lie: the answer is then usually a few
// entries away (a line or two of the page), found by a short walk whose branches predict
// well. A walk that goes on longer (a page of skewed hashes) gallops from where it stopped
// and ends with a binary search, so no page costs more than a logarithmic number of probes
// beyond the walk.
uint32_t lower_bound(const PagedHashTable* t, const uint8_t* p, uint32_t hash) {
  constexpr uint32_t kWalk = 16;
  const uint32_t n = page_count(p);
  if (n == 0) return 0;
  auto at = [&](uint32_t i) { return pht_entry_hash(pht_entry(t, p, i)); };
  const uint32_t d = pht_page_depth(p);
  const uint32_t base = static_cast<uint32_t>(range_low(d, pht_page_prefix(p)));
  uint64_t guess = (static_cast<uint64_t>(hash - base) * n) >> (32 - d);
  if (guess >= n) guess = n - 1;
  const uint32_t g = static_cast<uint32_t>(guess);
  uint32_t lo, hi;
  if (at(g) < hash) {
    // The answer lies in (g, n]. Walk up: at(i - 1) < hash holds throughout.
    uint32_t i = g + 1;
    const uint32_t stop = n - i > kWalk ? i + kWalk : n;
    while (i < stop && at(i) < hash) ++i;
    if (i < stop || i == n) return i;
    lo = i;
    uint32_t step = 1, probe = i;
    while (probe < n && at(probe) < hash) {
      lo = probe + 1;
      probe = i + step;
      step *= 2;
    }
    hi = probe < n ? probe : n;
  } else {
    // The answer lies in [0, g]. Walk down: at(i) >= hash holds throughout.
    uint32_t i = g;
    const uint32_t stop = i > kWalk ? i - kWalk : 0;
    while (i > stop && at(i - 1) >= hash) --i;
    if (i > stop || i == 0) return i;
    hi = i;
    uint32_t step = 1;
    int64_t probe = int64_t(i) - 1;
    while (probe >= 0 && at(static_cast<uint32_t>(probe)) >= hash) {
      hi = static_cast<uint32_t>(probe);
      step *= 2;
      probe = int64_t(i) - step;
    }
    lo = probe < 0 ? 0 : static_cast<uint32_t>(probe) + 1;
  }
  // The answer lies in [lo, hi].
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (at(mid) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Fixes a bucket page named by the table (directory slot or chain link) for reading; empty
// with the damage reported when the cache refuses the link or the header is unsound.
PageReadGuard fix_bucket_read(const PagedHashTable* t, uint32_t page, const CacheFrame* hint = nullptr) {
  PageReadGuard g = page_cache()->fix_read_linked_hinted(t->database, page, hint);
  if (!g) {
    report_damage(page);
    return g;
  }
  if (!hash_header_sound(t, g.data(), page)) {
    g.release();
    report_damage(page);
  }
  return g;
}

PageWriteGuard fix_bucket_update(const PagedHashTable* t, uint32_t page, const CacheFrame* hint = nullptr) {
  PageReadGuard r = fix_bucket_read(t, page, hint);
  if (!r) return {};
  PageWriteGuard w = r.upgrade();
  // Nobody else changes the table's pages while its lock is held exclusively, but the bytes
  // may have been read again: check them again.
  if (!hash_header_sound(t, w.data(), page)) {
    w.release();
    report_damage(page);
  }
  return w;
}

// The page number under `key` in a directory, reading its pages with every field checked.
// 473, or 292 with the damage reported.
uint32_t dir_read(uint8_t database, uint32_t root, uint32_t page_size, uint32_t key, uint32_t* out) {
  const uint32_t e = dir_entries_per_page(page_size);
  uint32_t page = root;
  *out = 0;
  for (uint32_t level = 0; level < kMaxDirectoryLevels; ++level) {
    PageReadGuard g = page_cache()->fix_read_linked(database, page);
    if (!g || page_type(g.data()) != PAGE_TYPE_DIRECTORY) return report_damage(page);
    const uint8_t* p = g.data();
    const uint32_t low = le32_get(p + DIR_OFF_LOW_KEY);
    const uint32_t span = le32_get(p + DIR_OFF_SPAN);
    const uint32_t per = le32_get(p + DIR_OFF_KEYS_PER_ENTRY);
    if (per == 0) return report_damage(page);
    if (key < low) return ERR_SUCCESS;
    key -= low;
    if (key > span) return ERR_SUCCESS;
    const uint32_t index = per == 1 ? key : key / per;
    if (index >= e) return report_damage(page);
    const uint32_t entry = le32_get(p + DIR_OFF_ENTRIES + 4 * index);
    if (per == 1) {
      *out = entry;
      return ERR_SUCCESS;
    }
    if (entry == 0) return ERR_SUCCESS;
    page = entry;
  }
  return report_damage(page);
}

// The in-memory directory lives on the C heap: at depth 16 it takes 256 KB, beyond an
// engine heap block. Its frame hints start empty whenever it grows (they are only hints).
bool ensure_slot_capacity(PagedHashTable* t, uint32_t slots) {
  if (slots <= t->slot_capacity) return true;
  uint32_t cap = t->slot_capacity == 0 ? 1 : t->slot_capacity;
  while (cap < slots) cap *= 2;
  void* hint_memory = mem_alloc_zeroed(sizeof(PhtFrameHint) * cap);
  if (hint_memory == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  auto* n = static_cast<uint32_t*>(mem_realloc(t->slots, sizeof(uint32_t) * cap));
  if (n == nullptr) {
    mem_free(hint_memory);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  auto* hints = new (hint_memory) PhtFrameHint[cap];
  if (t->hints != nullptr) {
    std::destroy_n(t->hints, t->slot_capacity);
    mem_free(t->hints);
  }
  t->slots = n;
  t->hints = hints;
  t->slot_capacity = cap;
  return true;
}

constexpr uint64_t hint_shape(uint32_t page, uint32_t count, uint32_t depth) {
  return static_cast<uint64_t>(page) | static_cast<uint64_t>(count & 0xFFFF) << 32 |
         static_cast<uint64_t>(depth & 0xFFFF) << 48;
}

// Lines of entries loaded ahead on each side of the one holding the entry the search probes
// first. The entries of a page of n uniform hashes lie within about sqrt(n)/2 places of where
// their hash puts them (eight or so at a few hundred entries a page): the window holds the
// walk of most searches, so the search meets no line that is not already on its way.
constexpr uint32_t kPrefetchSideLines = 2;

// Starts loading, without waiting for them, the memory lines the fix of `slot`'s bucket page
// and the search for `hash` in it will read, as the slot's hint last saw them: the frame's
// two lines, the page header and the entries around the one the search probes first, and
// answers the frame for the fix to try first (null without a hint for the page). The
// prefetches read nothing: one of a stale address only loads a line for nothing, and the
// cache checks the frame it is offered before it pins it (fix_read_linked_hinted).
inline const CacheFrame* prefetch_bucket(const PagedHashTable* t, uint32_t slot, uint32_t page, uint32_t hash) {
  const PhtFrameHint& h = t->hints[slot];
  const uint64_t shape = h.shape.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(shape) != page) return nullptr;
  const CacheFrame* frame = h.frame.load(std::memory_order_relaxed);
  const auto* f = reinterpret_cast<const uint8_t*>(frame);
  const uint8_t* data = h.data.load(std::memory_order_relaxed);
  if (f == nullptr || data == nullptr) return nullptr;
  __builtin_prefetch(f);
  __builtin_prefetch(f + 64, 1);  // the pin word, written by the pin
  __builtin_prefetch(data);
  const uint32_t n = static_cast<uint32_t>(shape >> 32) & 0xFFFF;
  const uint32_t d = static_cast<uint32_t>(shape >> 48);
  if (n == 0 || d > PHT_MAX_DEPTH) return frame;
  const uint32_t base = d == 0 ? 0 : (hash >> (32 - d)) << (32 - d);
  uint64_t guess = (static_cast<uint64_t>(hash - base) * n) >> (32 - d);
  if (guess >= n) guess = n - 1;
  // The lines around the guess, within the page (the header's line is loaded already).
  const uint64_t at = (PHT_OFF_ENTRIES + static_cast<uint64_t>(t->entry_size) * guess) & ~uint64_t{63};
  const uint64_t side = 64 * kPrefetchSideLines;
  const uint64_t first = at > side ? at - side : 64;
  const uint64_t last = at + side < t->page_size ? at + side : t->page_size - 64;
  for (uint64_t line = first; line <= last; line += 64) __builtin_prefetch(data + line);
  return frame;
}

// Records what the fix of `slot`'s bucket page found, for the next prefetch_bucket. Stores
// only what changed, so readers of a steady table do not pass the hint's line around.
inline void note_bucket(PagedHashTable* t, uint32_t slot, uint32_t page, const CacheFrame* frame,
                        const uint8_t* data) {
  PhtFrameHint& h = t->hints[slot];
  const uint64_t shape = hint_shape(page, page_count(data), pht_page_depth(data));
  if (h.shape.load(std::memory_order_relaxed) != shape) h.shape.store(shape, std::memory_order_relaxed);
  if (h.frame.load(std::memory_order_relaxed) != frame) h.frame.store(frame, std::memory_order_relaxed);
  if (h.data.load(std::memory_order_relaxed) != data) h.data.store(data, std::memory_order_relaxed);
}

void count_pages(PagedHashTable* t, int32_t delta) {
  if (t->page_counter != nullptr) t->page_counter->fetch_add(delta, std::memory_order_relaxed);
}

void set_slot(PagedHashTable* t, uint32_t slot, uint32_t page) {
  t->slots[slot] = page;
  dbf_dir_set(t->database, t->root, slot, page);
}

PagedHashTable* new_table(uint8_t database, uint32_t payload, void* heap, PhtSearch search, PhtPageCheck check,
                          PhtPageVisitor visitor) {
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_READ);
  if (payload == 0 || payload + 4 > (s->page_size - PHT_OFF_ENTRIES) / 2) fatal_internal_error(CHECK_PHT_ENTRY_SIZE);
  void* mem = heap_alloc(heap, PHT_HEAP_TAG, sizeof(PagedHashTable));
  if (mem == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* t = new (mem) PagedHashTable();
  t->database = database;
  t->page_size = s->page_size;
  t->entry_size = static_cast<uint16_t>(payload + 4);
  t->capacity = pht_capacity(s->page_size, payload);
  t->credit_cap = static_cast<uint16_t>(45u * t->capacity / 100);
  t->low_mark = static_cast<uint16_t>(10u * t->capacity / 100);
  t->search = search;
  t->page_check = check;
  t->visitor = visitor;
  t->heap = heap;
  return t;
}

void delete_table(PagedHashTable* t) {
  mem_free(t->slots);
  if (t->hints != nullptr) {
    std::destroy_n(t->hints, t->slot_capacity);
    mem_free(t->hints);
  }
  t->~PagedHashTable();
  heap_free(t);
}

void set_credit_from_count(const PagedHashTable* t, uint8_t* p) {
  int32_t c = static_cast<int32_t>(page_count(p)) - t->low_mark;
  if (c < 0) c = 0;
  if (c > t->credit_cap) c = t->credit_cap;
  put16(p + PHT_OFF_CREDIT, static_cast<uint32_t>(c));
}

void init_bucket(uint8_t* p, uint16_t owner) {
  page_set_type_word(p, static_cast<uint16_t>((page_type_word(p) & PAGE_FLAG_ALT) | PAGE_TYPE_HASH_BUCKET));
  page_set_count(p, 0);
  page_set_back(p, 0);
  page_set_next(p, 0);
  le16_put(p + PAGE_OFF_OWNER, owner);
  le32_put(p + PHT_OFF_PREFIX, 0);
  put16(p + PHT_OFF_DEPTH, 0);
  put16(p + PHT_OFF_CREDIT, 0);
}

// ---- The walk over the chain that opening and the check share ----

struct ChainScan {
  uint32_t max_depth = 0;
  uint32_t full = 0;
  uint32_t entries = 0;
  uint32_t pages = 0;
  uint32_t first = 0;
};

// Walks the chain from `first` and checks every page: header, back link, the entries'
// order and prefix, and that the pages' hash ranges tile the 32-bit space in chain order.
// With `slots` (2^depth of them) each slot must name the page whose range holds it.
uint32_t scan_chain(const PagedHashTable* t, uint32_t first, ChainScan* out, const uint32_t* slots,
                    uint32_t slot_depth) {
  *out = ChainScan{};
  out->first = first;
  uint64_t next_low = 0;
  uint32_t prev = 0;
  uint32_t slot = 0;
  const uint32_t slot_count = 1u << slot_depth;
  for (uint32_t page = first; page != 0;) {
    if (out->pages >= kMaxSlots) return report_damage(page);
    PageReadGuard g = page_cache()->fix_read_linked(t->database, page);
    if (!g) return report_damage(page);
    const uint8_t* p = g.data();
    const uint32_t d = pht_page_depth(p);
    const uint32_t x = pht_page_prefix(p);
    const uint32_t n = page_count(p);
    if (page_type(p) != PAGE_TYPE_HASH_BUCKET || n > t->capacity || d > PHT_MAX_DEPTH || page_back(p) != prev ||
        (d == 0 ? x != 0 : (x >> d) != 0) || range_low(d, x) != next_low) {
      return report_damage(page);
    }
    const uint64_t low = range_low(d, x), high = range_high(d, x);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t h = pht_entry_hash(pht_entry(t, p, i));
      if (h < low || h > high) return report_damage(page);
      if (i > 0 && h < pht_entry_hash(pht_entry(t, p, i - 1))) return report_damage(page);
    }
    if (t->page_check != nullptr && t->page_check(t, p) != 0) return report_damage(page);
    if (slots != nullptr) {
      if (d > slot_depth) return report_damage(page);
      const uint32_t span = 1u << (slot_depth - d);
      for (uint32_t k = 0; k < span; ++k, ++slot) {
        if (slot >= slot_count || slots[slot] != page) return report_damage(page);
      }
    }
    if (d > out->max_depth) {
      out->max_depth = d;
      out->full = 0;
    }
    if (d == out->max_depth) ++out->full;
    out->entries += n;
    ++out->pages;
    next_low = high + 1;
    prev = page;
    page = page_next(p);
  }
  if (next_low != 0x100000000ull) return report_damage(prev == 0 ? first : prev);
  if (slots != nullptr && slot != slot_count) return report_damage(prev);
  return ERR_SUCCESS;
}

// ---- Splits and merges ----

// Splits page A (fixed for update) at entry i: a new page B after A in the chain takes the
// entries from i on. The directory doubles first when A has the global depth.
uint32_t split_page(PagedHashTable* t, PageWriteGuard& a, uint32_t i) {
  uint8_t* pa = a.data();
  const uint32_t d = pht_page_depth(pa);
  const uint32_t x = pht_page_prefix(pa);
  const uint32_t n = page_count(pa);
  if (t->global_depth == d && !ensure_slot_capacity(t, 2u << d)) return ERR_OUT_OF_MEMORY;
  // The page after A gets a new back link: fixed (and checked) before anything changes.
  const uint32_t old_next = page_next(pa);
  PageWriteGuard after;
  if (old_next != 0) {
    after = fix_bucket_update(t, old_next);
    if (!after) return PHT_STATUS_DAMAGED;
  }
  PageWriteGuard b = dbf_new_page(t->database, a.page() & ~DBF_INDEX_MASK);
  count_pages(t, 1);
  uint8_t* pb = b.data();
  init_bucket(pb, page_owner(pa));
  page_set_next(pb, old_next);
  page_set_back(pb, a.page());
  page_set_next(pa, b.page());
  if (after) {
    page_set_back(after.data(), b.page());
    after.release();
  }
  const uint32_t moved = n - i;
  std::memcpy(pht_entry(t, pb, 0), pht_entry(t, pa, i), static_cast<size_t>(moved) * t->entry_size);
  page_set_count(pa, static_cast<uint16_t>(i));
  page_set_count(pb, static_cast<uint16_t>(moved));
  set_credit_from_count(t, pa);
  set_credit_from_count(t, pb);
  if (t->global_depth == d) {
    // Doubling: slots 2s and 2s + 1 take slot s's page, from the highest slot down.
    for (uint32_t s = 1u << d; s-- > 0;) {
      const uint32_t page = t->slots[s];
      t->slots[2 * s] = page;
      t->slots[2 * s + 1] = page;
    }
    ++t->global_depth;
    t->full_depth_count = 0;
    for (uint32_t s = 0; s < (1u << t->global_depth); ++s) dbf_dir_set(t->database, t->root, s, t->slots[s]);
  }
  le32_put(pa + PHT_OFF_PREFIX, 2 * x);
  put16(pa + PHT_OFF_DEPTH, d + 1);
  le32_put(pb + PHT_OFF_PREFIX, 2 * x + 1);
  put16(pb + PHT_OFF_DEPTH, d + 1);
  if (t->global_depth < d + 1) fatal_internal_error(CHECK_PHT_DEPTH_ORDER);
  if (d + 1 == t->global_depth) t->full_depth_count += 2;
  const uint32_t k = t->global_depth - (d + 1);
  const uint32_t start = (2 * x + 1) << k;
  for (uint32_t j = 0; j < (1u << k); ++j) set_slot(t, start + j, b.page());
  ++t->page_count;
  return ERR_SUCCESS;
}

// After an insert into the page `a` holds: splits while the page that would hold `hash` is
// full and a split can tell its entries apart.
uint32_t split_while_full(PagedHashTable* t, PageWriteGuard& a, uint32_t hash) {
  for (;;) {
    uint8_t* p = a.data();
    const uint32_t n = page_count(p);
    if (n < t->capacity) return ERR_SUCCESS;
    const uint32_t d = pht_page_depth(p);
    const uint32_t b = 0x80000000u >> d;
    const uint32_t threshold = static_cast<uint32_t>(range_low(d, pht_page_prefix(p))) | b;
    const uint32_t i = lower_bound(t, p, threshold);
    if (i > 0 && i < t->capacity) {
      if (d < PHT_MAX_DEPTH) return split_page(t, a, i);
      return ERR_SUCCESS;
    }
    const uint32_t first = pht_entry_hash(pht_entry(t, p, 0));
    const uint32_t last = pht_entry_hash(pht_entry(t, p, n - 1));
    if ((first >> 16) == (last >> 16)) return ERR_SUCCESS;
    uint32_t st = split_page(t, a, i);
    if (st != ERR_SUCCESS) return st;
    a.release();
    const uint32_t page = t->slots[slot_of(t, hash)];
    a = fix_bucket_update(t, page);
    if (!a) return PHT_STATUS_DAMAGED;
  }
}

// Before an insert into a full page: a page stays full only when its entries agree in
// their top 16 bits. A hash outside that group still gets room: the page splits (all its
// entries going to one side) until the hash's page is another one. Without this one full
// group would refuse every insert into the range its page covers (at depth 0, the table).
uint32_t make_room(PagedHashTable* t, PageWriteGuard& a, uint32_t hash) {
  for (;;) {
    uint8_t* p = a.data();
    const uint32_t n = page_count(p);
    if (n < t->capacity) return ERR_SUCCESS;
    const uint32_t d = pht_page_depth(p);
    const uint32_t first = pht_entry_hash(pht_entry(t, p, 0));
    const uint32_t last = pht_entry_hash(pht_entry(t, p, n - 1));
    if (d >= PHT_MAX_DEPTH || ((first >> 16) == (last >> 16) && (hash >> 16) == (first >> 16))) {
      return ERR_LOCK_NOT_AVAILABLE;
    }
    const uint32_t threshold = static_cast<uint32_t>(range_low(d, pht_page_prefix(p))) | (0x80000000u >> d);
    uint32_t st = split_page(t, a, lower_bound(t, p, threshold));
    if (st != ERR_SUCCESS) return st;
    a.release();
    a = fix_bucket_update(t, t->slots[slot_of(t, hash)]);
    if (!a) return PHT_STATUS_DAMAGED;
  }
}

void halve_directory(PagedHashTable* t) {
  uint32_t single = 0;
  do {
    --t->global_depth;
    const uint32_t count = 1u << t->global_depth;
    for (uint32_t m = 0; m < count; ++m) {
      if (t->slots[2 * m] != t->slots[2 * m + 1]) fatal_internal_error(CHECK_PHT_HALVE_PAIR);
      set_slot(t, m, t->slots[2 * m]);
    }
    if (t->global_depth == 0) {
      single = 1;
    } else {
      single = 0;
      for (uint32_t m = 0; m < count; ++m) single += t->slots[m] != t->slots[m ^ 1];
    }
  } while (single == 0);
  t->full_depth_count = single;
}

// The merge check of page `a` after entries left it. `unvisited` (may be null) is the first
// page of the chain a page walk has not reached yet; *absorbed_unvisited tells whether a
// merge took that page in. On return `a` holds the page the merges ended in.
uint32_t merge_check(PagedHashTable* t, PageWriteGuard& a, uint32_t* unvisited, bool* absorbed_unvisited) {
  if (pht_page_credit(a.data()) < page_count(a.data())) return ERR_SUCCESS;
  while (pht_page_depth(a.data()) > 0) {
    uint8_t* pa = a.data();
    const uint32_t d = pht_page_depth(pa);
    const bool odd = (pht_page_prefix(pa) & 1) != 0;
    const uint32_t sib_no = odd ? page_back(pa) : page_next(pa);
    if (sib_no == 0) return report_damage(a.page());
    PageWriteGuard s = fix_bucket_update(t, sib_no);
    if (!s) return PHT_STATUS_DAMAGED;
    uint8_t* ps = s.data();
    if (pht_page_depth(ps) != d || page_count(pa) + page_count(ps) >= t->capacity) break;
    if (pht_page_prefix(ps) != (pht_page_prefix(pa) ^ 1)) return report_damage(sib_no);
    PageWriteGuard left = odd ? std::move(s) : std::move(a);
    PageWriteGuard right = odd ? std::move(a) : std::move(s);
    uint8_t* pl = left.data();
    uint8_t* pr = right.data();
    const uint32_t right_depth = pht_page_depth(pr);
    const uint32_t right_prefix = pht_page_prefix(pr);
    const uint32_t after_no = page_next(pr);
    PageWriteGuard after;
    if (after_no != 0) {
      after = fix_bucket_update(t, after_no);
      if (!after) return PHT_STATUS_DAMAGED;
    }
    const uint32_t nl = page_count(pl), nr = page_count(pr);
    std::memcpy(pht_entry(t, pl, nl), pht_entry(t, pr, 0), static_cast<size_t>(nr) * t->entry_size);
    page_set_count(pl, static_cast<uint16_t>(nl + nr));
    put16(pl + PHT_OFF_DEPTH, pht_page_depth(pl) - 1);
    le32_put(pl + PHT_OFF_PREFIX, pht_page_prefix(pl) >> 1);
    page_set_next(pl, after_no);
    if (after) {
      page_set_back(after.data(), left.page());
      after.release();
    }
    if (t->global_depth < right_depth) fatal_internal_error(CHECK_PHT_DEPTH_ORDER);
    const uint32_t k = t->global_depth - right_depth;
    const uint32_t start = right_prefix << k;
    for (uint32_t j = 0; j < (1u << k); ++j) set_slot(t, start + j, left.page());
    if (unvisited != nullptr && *unvisited == right.page()) {
      *unvisited = after_no;
      *absorbed_unvisited = true;
    }
    DatabaseFile* file = db_file_of_page(t->database, right.page());
    if (file == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
    dbf_free_page(file, std::move(right));
    --t->page_count;
    count_pages(t, -1);
    if (right_depth == t->global_depth) {
      t->full_depth_count -= 2;
      if (t->full_depth_count == 0) halve_directory(t);
    }
    a = std::move(left);
  }
  set_credit_from_count(t, a.data());
  return ERR_SUCCESS;
}

// Makes the cursor's hold exclusive with the page covering `hash` fixed for update.
uint32_t make_exclusive(PhtCursor* c, uint32_t hash) {
  PagedHashTable* t = c->table;
  if (c->hold == 1) {
    if (mtx_try_upgrade(&t->lock)) {
      c->hold = 2;
      if (c->read) {
        const uint32_t page = c->read.page();
        c->write = c->read.upgrade();
        if (!hash_header_sound(t, c->write.data(), page)) {
          c->write.release();
          return report_damage(page);
        }
      }
    } else {
      c->read.release();
      mtx_unlock(&t->lock);
      c->hold = 0;
    }
  }
  if (c->hold == 0) {
    mtx_lock(&t->lock);
    c->hold = 2;
  }
  c->payload = nullptr;
  const uint32_t slot = slot_of(t, hash);
  const uint32_t want = t->slots[slot];
  if (c->write && c->write.page() == want) return ERR_SUCCESS;
  c->write.release();
  c->write = fix_bucket_update(t, want, prefetch_bucket(t, slot, want, hash));
  if (!c->write) return PHT_STATUS_DAMAGED;
  note_bucket(t, slot, want, c->write.frame(), c->write.data());
  c->hash = hash;
  return ERR_SUCCESS;
}

uint32_t find_entry(PagedHashTable* t, const uint8_t* p, uint32_t hash, const void* key, uint32_t* position,
                    uint32_t page, bool* found) {
  uint32_t pos = 0;
  *found = t->search(t, p, hash, key, &pos) != 0;
  if (pos > page_count(p) || (*found && pos >= page_count(p))) return report_damage(page);
  *position = pos;
  return ERR_SUCCESS;
}

int cursor_lookup(PagedHashTable* t, uint32_t hash, PhtCursor* c, bool exclusive) {
  c->table = t;
  c->hash = hash;
  c->payload = nullptr;
  c->position = 0;
  const uint8_t* p;
  uint32_t slot;
  if (exclusive) {
    mtx_lock(&t->lock);
    c->hold = 2;
    slot = slot_of(t, hash);
    const uint32_t page = t->slots[slot];
    c->write = fix_bucket_update(t, page, prefetch_bucket(t, slot, page, hash));
    if (!c->write) return PHT_DAMAGED;
    p = c->write.data();
    note_bucket(t, slot, page, c->write.frame(), p);
  } else {
    mtx_lock_shared(&t->lock);
    c->hold = 1;
    slot = slot_of(t, hash);
    const uint32_t page = t->slots[slot];
    c->read = fix_bucket_read(t, page, prefetch_bucket(t, slot, page, hash));
    if (!c->read) return PHT_DAMAGED;
    p = c->read.data();
    note_bucket(t, slot, page, c->read.frame(), p);
  }
  if (!covers_slot(t, p, slot)) {
    report_damage(page_number(p));
    return PHT_DAMAGED;
  }
  const uint32_t pos = lower_bound(t, p, hash);
  c->position = pos;
  if (pos < page_count(p) && pht_entry_hash(pht_entry(t, p, pos)) == hash) {
    c->payload = const_cast<uint8_t*>(pht_entry(t, p, pos)) + 4;
    return 1;
  }
  return 0;
}

// Takes the bucket page exclusively and finds the entry with key: *page and *position
// locate it. ERR_INDEX_ENTRY_MISSING when there is none.
uint32_t find_existing_exclusive(PhtCursor* c, uint32_t hash, const void* key, uint8_t** page, uint32_t* position) {
  uint32_t st = make_exclusive(c, hash);
  if (st != ERR_SUCCESS) return st;
  *page = c->write.data();
  bool found;
  st = find_entry(c->table, *page, hash, key, position, c->write.page(), &found);
  if (st != ERR_SUCCESS) return st;
  return found ? ERR_SUCCESS : ERR_INDEX_ENTRY_MISSING;
}

}  // namespace

PagedHashTable* pht_create(uint8_t database, uint32_t file_page, uint32_t payload, void* heap, PhtSearch search,
                           PhtPageCheck check, PhtPageVisitor visitor) {
  PagedHashTable* t = new_table(database, payload, heap, search, check, visitor);
  if (t == nullptr) return nullptr;
  if (!ensure_slot_capacity(t, 1)) {
    delete_table(t);
    return nullptr;
  }
  const uint32_t file_base = file_page & ~DBF_INDEX_MASK;
  PageWriteGuard b = dbf_new_page(database, file_base);
  init_bucket(b.data(), 0);
  const uint32_t bucket = b.page();
  b.release();
  t->root = dbf_dir_create(database, file_base);
  dbf_dir_set(database, t->root, 0, bucket);
  t->slots[0] = bucket;
  t->global_depth = 0;
  t->full_depth_count = 1;
  t->entry_count = 0;
  t->page_count = 1;
  return t;
}

PagedHashTable* pht_open(uint8_t database, uint32_t root, uint32_t payload, void* heap, PhtSearch search,
                         PhtPageCheck check, PhtPageVisitor visitor) {
  PagedHashTable* t = new_table(database, payload, heap, search, check, visitor);
  if (t == nullptr) return nullptr;
  t->root = root;
  uint32_t first = 0;
  ChainScan scan;
  if (root == 0 || dir_read(database, root, t->page_size, 0, &first) != ERR_SUCCESS || first == 0 ||
      scan_chain(t, first, &scan, nullptr, 0) != ERR_SUCCESS) {
    if (root == 0 || first == 0) report_damage(root);
    delete_table(t);
    return nullptr;
  }
  if (!ensure_slot_capacity(t, 1u << scan.max_depth)) {
    delete_table(t);
    return nullptr;
  }
  t->global_depth = scan.max_depth;
  for (uint32_t s = 0; s < (1u << t->global_depth); ++s) {
    if (dir_read(database, root, t->page_size, s, &t->slots[s]) != ERR_SUCCESS) {
      delete_table(t);
      return nullptr;
    }
  }
  // The directory must agree with the pages' ranges, slot by slot.
  ChainScan again;
  if (scan_chain(t, first, &again, t->slots, t->global_depth) != ERR_SUCCESS) {
    delete_table(t);
    return nullptr;
  }
  t->full_depth_count = scan.full;
  t->entry_count = scan.entries;
  t->page_count = scan.pages;
  return t;
}

void pht_destroy(PagedHashTable* t, bool free_pages) {
  if (t == nullptr) return;
  if (free_pages) {
    // The chain from slot 0's page holds every bucket page once (the directory names most
    // of them several times).
    uint32_t page = t->slots[0];
    for (uint32_t steps = 0; page != 0 && steps < t->page_count; ++steps) {
      PageWriteGuard g = fix_bucket_update(t, page);
      if (!g) break;
      const uint32_t next = page_next(g.data());
      DatabaseFile* file = db_file_of_page(t->database, page);
      if (file == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
      dbf_free_page(file, std::move(g));
      count_pages(t, -1);
      page = next;
    }
    dbf_dir_free(t->database, t->root, false);
  }
  delete_table(t);
}

uint32_t pht_root(const PagedHashTable* t) { return t->root; }

uint32_t pht_count(PagedHashTable* t) {
  SharedMutexSharedLock hold(&t->lock);
  return t->entry_count;
}

int pht_lookup(PagedHashTable* t, uint32_t hash, PhtCursor* c) { return cursor_lookup(t, hash, c, false); }

int pht_lookup_for_update(PagedHashTable* t, uint32_t hash, PhtCursor* c) { return cursor_lookup(t, hash, c, true); }

int pht_next(PhtCursor* c) {
  if (c->hold == 0 || c->payload == nullptr) return 0;
  const uint8_t* p = c->page();
  const uint32_t next = c->position + 1;
  if (next >= page_count(p) || pht_entry_hash(pht_entry(c->table, p, next)) != c->hash) {
    c->payload = nullptr;
    return 0;
  }
  c->position = next;
  c->payload = const_cast<uint8_t*>(pht_entry(c->table, p, next)) + 4;
  return 1;
}

void pht_close(PhtCursor* c) {
  c->read.release();
  c->write.release();
  if (c->hold != 0) mtx_unlock(&c->table->lock);
  c->hold = 0;
  c->payload = nullptr;
}

uint32_t pht_insert(PhtCursor* c, uint32_t hash, const void* payload) {
  PagedHashTable* t = c->table;
  uint32_t st = make_exclusive(c, hash);
  if (st != ERR_SUCCESS) return st;
  if (page_count(c->write.data()) >= t->capacity) {
    st = make_room(t, c->write, hash);
    if (st != ERR_SUCCESS) return st;
  }
  uint8_t* p = c->write.data();
  uint32_t pos;
  bool found;
  st = find_entry(t, p, hash, payload, &pos, c->write.page(), &found);
  if (st != ERR_SUCCESS) return st;
  if (found) return ERR_DUPLICATE_KEY;
  const uint32_t n = page_count(p);
  uint8_t* at = pht_entry(t, p, pos);
  std::memmove(at + t->entry_size, at, static_cast<size_t>(n - pos) * t->entry_size);
  le32_put(at, hash);
  std::memcpy(at + 4, payload, t->entry_size - 4u);
  page_set_count(p, static_cast<uint16_t>(n + 1));
  ++t->entry_count;
  if (pht_page_credit(p) < t->credit_cap) put16(p + PHT_OFF_CREDIT, pht_page_credit(p) + 1u);
  return split_while_full(t, c->write, hash);
}

uint32_t pht_update(PhtCursor* c, uint32_t hash, const void* payload) {
  PagedHashTable* t = c->table;
  uint8_t* p;
  uint32_t pos;
  if (const uint32_t st = find_existing_exclusive(c, hash, payload, &p, &pos); st != ERR_SUCCESS) return st;
  std::memcpy(pht_entry(t, p, pos) + 4, payload, t->entry_size - 4u);
  return ERR_SUCCESS;
}

uint32_t pht_delete(PhtCursor* c, uint32_t hash, const void* key) {
  PagedHashTable* t = c->table;
  uint8_t* p;
  uint32_t pos;
  if (const uint32_t st = find_existing_exclusive(c, hash, key, &p, &pos); st != ERR_SUCCESS) return st;
  const uint32_t n = page_count(p);
  uint8_t* at = pht_entry(t, p, pos);
  std::memmove(at, at + t->entry_size, static_cast<size_t>(n - pos - 1) * t->entry_size);
  page_set_count(p, static_cast<uint16_t>(n - 1));
  --t->entry_count;
  return merge_check(t, c->write, nullptr, nullptr);
}

uint32_t pht_visit(PagedHashTable* t, void (*callback)(uint32_t, const uint8_t*, void*), void* user) {
  SharedMutexSharedLock hold(&t->lock);
  uint32_t page = t->slots[0];
  for (uint32_t steps = 0; page != 0; ++steps) {
    if (steps >= t->page_count) return report_damage(page);
    PageReadGuard g = fix_bucket_read(t, page);
    if (!g) return PHT_STATUS_DAMAGED;
    const uint8_t* p = g.data();
    for (uint32_t i = 0; i < page_count(p); ++i) {
      const uint8_t* e = pht_entry(t, p, i);
      callback(pht_entry_hash(e), e + 4, user);
    }
    page = page_next(p);
  }
  return ERR_SUCCESS;
}

uint32_t pht_visit_pages(PagedHashTable* t, void* argument) {
  SharedMutexLock hold(&t->lock);
  uint32_t page = t->slots[0];
  // Each visit either moves on or absorbs a page further on, so the walk ends within twice
  // the pages it started with.
  const uint32_t limit = 2 * t->page_count + 2;
  for (uint32_t steps = 0; page != 0; ++steps) {
    if (steps >= limit) return report_damage(page);
    PageWriteGuard g = fix_bucket_update(t, page);
    if (!g) return PHT_STATUS_DAMAGED;
    uint8_t* p = g.data();
    const uint32_t before = page_count(p);
    if (t->visitor != nullptr) t->visitor(t, p, nullptr, argument);
    const uint32_t after = page_count(p);
    if (after > before) fatal_internal_error(CHECK_PHT_VISITOR_GREW);
    t->entry_count -= before - after;
    uint32_t unvisited = page_next(p);
    bool absorbed = false;
    uint32_t st = merge_check(t, g, &unvisited, &absorbed);
    if (st != ERR_SUCCESS) return st;
    page = absorbed ? g.page() : unvisited;
  }
  return ERR_SUCCESS;
}

uint32_t pht_check(PagedHashTable* t) {
  SharedMutexSharedLock hold(&t->lock);
  ChainScan scan;
  uint32_t st = scan_chain(t, t->slots[0], &scan, t->slots, t->global_depth);
  if (st != ERR_SUCCESS) return st;
  if (scan.entries != t->entry_count || scan.pages != t->page_count || scan.max_depth != t->global_depth ||
      scan.full != t->full_depth_count) {
    return report_damage(t->root);
  }
  // The directory pages must say what the table keeps in memory.
  for (uint32_t s = 0; s < (1u << t->global_depth); ++s) {
    uint32_t page = 0;
    st = dir_read(t->database, t->root, t->page_size, s, &page);
    if (st != ERR_SUCCESS) return st;
    if (page != t->slots[s]) return report_damage(t->root);
  }
  return ERR_SUCCESS;
}
