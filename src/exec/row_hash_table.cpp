// The row hash table: hashing, lookup, insertion, deletion, iteration and release.
#include "exec/row_hash_table.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/engine_heap.h"
#include "runtime/segarray.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace {

inline HashBlock** bucket_at(const RowHashTable* t, uint32_t i) {
  return static_cast<HashBlock**>(chunkbuf_elem(t->buckets, i));
}

// Block pages: word 0 links the pages, word 1 holds the first block, word 2 the block count.
constexpr uint32_t PAGE_HEADER_WORDS = 3;

// Carves a new page into blocks on the free list: the blocks added, 0 when memory ran out.
uint32_t carve_page(RowHashTable* t) {
  const uint32_t size = rowstore_block_size();
  auto* page = static_cast<char*>(heap_alloc(t->heap, HEAP_TAG_GENERIC, size));
  if (page == nullptr) return 0;
  auto* words = reinterpret_cast<uintptr_t*>(page);
  words[0] = reinterpret_cast<uintptr_t>(t->block_pages);
  t->block_pages = page;
  const uintptr_t start = reinterpret_cast<uintptr_t>(page) + PAGE_HEADER_WORDS * sizeof(uintptr_t);
  uintptr_t at = (start + HASH_BLOCK_ALIGN - 1) & ~uintptr_t{HASH_BLOCK_ALIGN - 1};
  const uintptr_t end = reinterpret_cast<uintptr_t>(page) + size;
  words[1] = at;
  uint32_t count = 0;
  for (; at + sizeof(HashBlock) <= end; at += sizeof(HashBlock)) {
    auto* b = reinterpret_cast<HashBlock*>(at);
    std::memset(b->rows, 0, sizeof b->rows);
    b->next = t->free_blocks;
    t->free_blocks = b;
    ++count;
  }
  words[2] = count;
  return count;
}

// Takes a block from the free list (carving a new page when it is empty): next cleared,
// every hash free. Null when memory ran out.
HashBlock* new_block(RowHashTable* t) {
  if (t->free_blocks == nullptr && carve_page(t) == 0) return nullptr;
  HashBlock* b = t->free_blocks;
  t->free_blocks = b->next;
  b->next = nullptr;
  b->pad = 0;
  for (uint32_t& h : b->hashes) h = ROW_HASH_FREE;
  return b;
}

constexpr uint32_t ALL_SLOTS = (1u << HASH_BLOCK_ENTRIES) - 1;

// Bit i set when the block's stored hash i equals `hash`: the folded-hash test of a whole
// block, its seven hashes (and the pad word, masked off) compared at once.
inline uint32_t slots_holding(const HashBlock* b, uint32_t hash) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(hash));
  const auto* words = reinterpret_cast<const __m128i*>(b->hashes);
  const uint32_t low = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(words), wanted))));
  const uint32_t high = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(words + 1), wanted))));
  return (low | high << 4) & ALL_SLOTS;
#else
  uint32_t m = 0;
  for (uint32_t i = 0; i < HASH_BLOCK_ENTRIES; ++i) m |= uint32_t(b->hashes[i] == hash) << i;
  return m;
#endif
}

// The back link of a row made with three link slots, or null.
inline HashBlock*** back_link_of(char* row) {
  return (row_flags(row) & ROW_FLAG_LINK3) != 0 ? reinterpret_cast<HashBlock***>(row_link(row, 2)) : nullptr;
}

}  // namespace

void hprobe_init(HashProbe* p) {
  p->bucket_slot = nullptr;
  p->block = nullptr;
  p->link = nullptr;
  p->position = HASH_BLOCK_ENTRIES;
  p->bucket_hash = ROW_HASH_FREE;
  p->stored_hash = ROW_HASH_FREE;
  p->salt = 0;
}

void rht_clear(RowHashTable* t) { std::memset(t, 0, sizeof(RowHashTable)); }

bool rht_init(RowHashTable* t, void* heap, uint32_t bucket_count, uint32_t key_count) {
  t->heap = heap;
  // A larger count would need a chunk table beyond one heap block (an internal stop).
  const uint32_t largest = chunkbuf_max_count(sizeof(HashBlock*), nullptr);
  if (bucket_count > largest) bucket_count = largest;
  t->bucket_count = bucket_count == 0 ? 1 : bucket_count;
  t->bucket_divisor = rht_bucket_divisor(t->bucket_count);
  t->key_count = key_count;
  t->inserted = 0;
  t->deleted = 0;
  t->block_pages = nullptr;
  t->free_blocks = nullptr;
  t->buckets = chunkbuf_create(heap, HEAP_TAG_HASH_BUCKETS, 0, sizeof(HashBlock*), t->bucket_count);
  t->row_store = static_cast<RowStore*>(heap_alloc(heap, HEAP_TAG_GENERIC, sizeof(RowStore)));
  if (t->buckets == nullptr || t->row_store == nullptr) return false;
  rowstore_clear(t->row_store);
  t->row_store->owner = heap;
  return true;
}

uint32_t rht_hash(const RowHashTable* t, NodeVector* vector, uint32_t salt, uint32_t* stored) {
  uint32_t h = ROW_HASH_SEED;
  for (uint32_t i = 0; i < t->key_count; ++i) {
    ExprNode* n = expr_vector_node(vector, i);
    const uint32_t v = (n->flags & EXPR_NULL) != 0 ? ROW_HASH_NULL : n->type.descriptor->hash(n);
    h = h * 5u + v;
  }
  const uint32_t f = (h * (h + 1u)) ^ h;
  *stored = f & ~1u;
  return h + salt * f;
}

bool rht_key_equal(RowHashTable* t, NodeVector* vector, char* row) {
  // Keys inside the first chunk (the common case): slots and null bits by position.
  const uint32_t links = rowstore_link_count(row);
  const uint32_t word = *reinterpret_cast<const uint32_t*>(row);
  if (links + t->key_count <= (word & ROW_CHUNK_COUNT_MASK) + 1) {
    const auto* slots = reinterpret_cast<const ValueSlot*>(row + 8) + links;
    for (uint32_t i = 0; i < t->key_count; ++i) {
      ExprNode* n = expr_vector_node(vector, i);
      const bool stored_null = (word & (0x80000000u >> i)) != 0;
      const bool probe_null = (n->flags & EXPR_NULL) != 0;
      if (stored_null || probe_null) {
        if (stored_null != probe_null) return false;
        continue;
      }
      if ((n->type.descriptor->compare(&n->value, slots + i) & TYPE_CMP_EQUAL) == 0) return false;
    }
    return true;
  }
  RowCursor c;
  rowcursor_start(&c, t->row_store, row);
  for (uint32_t i = 0; i < t->key_count; ++i, rowcursor_advance(&c)) {
    ExprNode* n = expr_vector_node(vector, i);
    const bool stored_null = rowcursor_is_null(&c);
    const bool probe_null = (n->flags & EXPR_NULL) != 0;
    if (stored_null || probe_null) {
      if (stored_null != probe_null) return false;
      continue;
    }
    if ((n->type.descriptor->compare(&n->value, reinterpret_cast<const ValueSlot*>(c.slot)) & TYPE_CMP_EQUAL) == 0) {
      return false;
    }
  }
  return true;
}

char* rht_find(RowHashTable* t, NodeVector* vector, HashProbe* p) {
  uint32_t stored = 0;
  const uint32_t bucket_hash = rht_hash(t, vector, p->salt, &stored);
  return rht_locate(t, vector, p, bucket_hash, stored);
}

char* rht_locate(RowHashTable* t, NodeVector* vector, HashProbe* p, uint32_t bucket_hash, uint32_t stored_hash) {
  p->bucket_hash = bucket_hash;
  p->stored_hash = stored_hash;
  p->bucket_index = rht_bucket_index(t, bucket_hash);
  HashBlock** link = bucket_at(t, p->bucket_index);
  p->bucket_slot = link;
  p->position = HASH_BLOCK_ENTRIES;
  p->block = nullptr;
  for (HashBlock* b = *link; b != nullptr; link = &b->next, b = b->next) {
    // A 96-byte block at a 32-byte boundary spans two cache lines: the hashes lie in the
    // first, the row pointers of a hit mostly in the second. Asking for the second line now
    // overlaps its miss with the first one's instead of taking it after the hash test.
    __builtin_prefetch(reinterpret_cast<const char*>(b) + 64);
    // Used slots precede the free ones: the slots to test are those below the first free one.
    const uint32_t free = slots_holding(b, ROW_HASH_FREE);
    const uint32_t used = free != 0 ? (free & (0u - free)) - 1 : ALL_SLOTS;
    for (uint32_t m = slots_holding(b, stored_hash) & used; m != 0; m &= m - 1) {
      const uint32_t i = uint32_t(__builtin_ctz(m));
      if (rht_key_equal(t, vector, b->rows[i])) {
        p->block = b;
        p->position = i;
        p->link = link;
        return b->rows[i];
      }
    }
    p->block = b;
    if (free != 0) {
      p->link = link;
      return nullptr;
    }
  }
  p->link = link;  // the empty word at the end of the chain
  return nullptr;
}

bool rht_insert(RowHashTable* t, char* row, HashProbe* p) {
  HashBlock** link = p->link;
  if (p->position < HASH_BLOCK_ENTRIES) {
    // An entry of this key: the new row heads its chain, through its first link slot (a
    // row without one would have a value overwritten: refused).
    if ((row_flags(row) & ROW_FLAG_LINK1) == 0) return false;
    *row_link(row, 0) = p->block->rows[p->position];
    p->block->rows[p->position] = row;
  } else {
    HashBlock* b = p->block;
    uint32_t slot = HASH_BLOCK_ENTRIES;
    if (b != nullptr && b->hashes[HASH_BLOCK_ENTRIES - 1] == ROW_HASH_FREE && *link == b) {
      for (slot = 0; b->hashes[slot] != ROW_HASH_FREE; ++slot) {
      }
    } else {
      HashBlock* nb = new_block(t);
      if (nb == nullptr) return false;
      if (b != nullptr && *link == b) link = &b->next;  // a full last block: append after it
      *link = nb;
      b = nb;
      slot = 0;
      p->block = nb;
    }
    b->hashes[slot] = p->stored_hash;
    b->rows[slot] = row;
    p->position = slot;
  }
  p->link = link;
  ++t->inserted;
  if (HashBlock*** back = back_link_of(row)) *back = link;
  return true;
}

void rht_delete(RowHashTable* t, char* row) {
  HashBlock*** back = back_link_of(row);
  if (back == nullptr) return;
  HashBlock** link = *back;
  HashBlock* block = *link;
  // The chain's last block, the word pointing to it, and its last used slot.
  HashBlock** last_link = link;
  HashBlock* last = block;
  while (last->next != nullptr) {
    last_link = &last->next;
    last = last->next;
  }
  uint32_t i = HASH_BLOCK_ENTRIES - 1;
  while (i > 0 && last->hashes[i] == ROW_HASH_FREE) --i;
  uint32_t j = 0;
  while (j < HASH_BLOCK_ENTRIES && block->rows[j] != row) ++j;
  if (j == HASH_BLOCK_ENTRIES) return;  // not an entry's first row
  char* moved = last->rows[i];
  block->hashes[j] = last->hashes[i];
  block->rows[j] = moved;
  if (HashBlock*** moved_back = back_link_of(moved)) *moved_back = link;
  last->hashes[i] = ROW_HASH_FREE;
  last->rows[i] = nullptr;
  if (i == 0) {
    *last_link = nullptr;
    last->next = t->free_blocks;
    t->free_blocks = last;
  }
  ++t->deleted;
}

// ---- Growth -----------------------------------------------------------------------------------

namespace {

// Appends an entry at the end of its bucket's chain in a table being regrown (the entry's
// key is in no chain yet); the block comes from the free list, which holds enough.
void append_entry(RowHashTable* t, uint32_t bucket, uint32_t stored, char* row) {
  HashBlock** link = bucket_at(t, bucket);
  HashBlock* b = *link;
  while (b != nullptr && b->next != nullptr) {
    link = &b->next;
    b = b->next;
  }
  uint32_t slot = HASH_BLOCK_ENTRIES;
  if (b != nullptr && b->hashes[HASH_BLOCK_ENTRIES - 1] == ROW_HASH_FREE) {
    for (slot = 0; b->hashes[slot] != ROW_HASH_FREE; ++slot) {
    }
  } else {
    HashBlock* nb = t->free_blocks;
    t->free_blocks = nb->next;
    nb->next = nullptr;
    nb->pad = 0;
    for (uint32_t& h : nb->hashes) h = ROW_HASH_FREE;
    if (b != nullptr) link = &b->next;
    *link = nb;
    b = nb;
    slot = 0;
  }
  b->hashes[slot] = stored;
  b->rows[slot] = row;
  if (HashBlock*** back = back_link_of(row)) *back = link;
}

// Calls f(row, stored hash) for the first row of every entry, bucket by bucket, while f
// answers true; false when f stopped it.
template <typename F>
bool each_entry(RowHashTable* t, F f) {
  for (uint32_t i = 0; i < t->bucket_count; ++i) {
    for (HashBlock* b = *bucket_at(t, i); b != nullptr; b = b->next) {
      for (uint32_t s = 0; s < HASH_BLOCK_ENTRIES && b->hashes[s] != ROW_HASH_FREE; ++s) {
        if (!f(b->rows[s], b->hashes[s])) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool rht_grow(RowHashTable* t, uint32_t bucket_count, NodeVector* vector, uint32_t salt) {
  const uint32_t largest = chunkbuf_max_count(sizeof(HashBlock*), nullptr);
  if (bucket_count > largest) bucket_count = largest;
  if (bucket_count <= t->bucket_count || vector == nullptr || vector->count < t->key_count) return false;
  ChunkBuffer* grown = chunkbuf_create(t->heap, HEAP_TAG_HASH_BUCKETS, 0, sizeof(HashBlock*), bucket_count);
  if (grown == nullptr) return false;
  RowHashTable next = *t;
  next.buckets = grown;
  next.bucket_count = bucket_count;
  next.bucket_divisor = rht_bucket_divisor(bucket_count);
  // The keys are read back from the rows into the vector's nodes and hashed again; the
  // stored hash stays as it was.
  uint32_t stored = 0;
  const auto new_bucket = [&](char* row) {
    rowstore_unpack(t->row_store, row, vector);
    return rht_bucket_index(&next, rht_hash(&next, vector, salt, &stored));
  };
  // First the blocks the new chains need, counted in the new bucket words, so that the
  // move below cannot run out of memory half way (the blocks are had before a row moves).
  // A key read back that does not hash to its stored hash (a vector typed unlike the rows)
  // would be lost in the move: the table is left as it is.
  uint64_t needed = 0;
  const bool sound = each_entry(t, [&](char* row, uint32_t was) {
    auto* count = reinterpret_cast<uintptr_t*>(bucket_at(&next, new_bucket(row)));
    if (stored != was) return false;
    if (*count % HASH_BLOCK_ENTRIES == 0) ++needed;
    ++*count;
    return true;
  });
  if (!sound) {
    chunkbuf_free(grown);
    heap_free_with_owner(grown);
    return false;
  }
  uint64_t free_count = 0;
  for (HashBlock* b = t->free_blocks; b != nullptr; b = b->next) ++free_count;
  while (free_count < needed) {
    const uint32_t carved = carve_page(t);
    if (carved == 0) {
      chunkbuf_free(grown);
      heap_free_with_owner(grown);
      return false;
    }
    free_count += carved;
  }
  next.free_blocks = t->free_blocks;
  next.block_pages = t->block_pages;
  chunkbuf_zero(grown);
  // The move: every entry to the end of its new chain, every old block to the free list
  // once its entries are out.
  ChunkBuffer* old = t->buckets;
  for (uint32_t i = 0; i < t->bucket_count; ++i) {
    for (HashBlock* b = *bucket_at(t, i); b != nullptr;) {
      HashBlock* after = b->next;
      for (uint32_t s = 0; s < HASH_BLOCK_ENTRIES && b->hashes[s] != ROW_HASH_FREE; ++s) {
        append_entry(&next, new_bucket(b->rows[s]), b->hashes[s], b->rows[s]);
      }
      b->next = next.free_blocks;
      next.free_blocks = b;
      b = after;
    }
  }
  chunkbuf_free(old);
  heap_free_with_owner(old);
  *t = next;
  return true;
}

// ---- Iteration --------------------------------------------------------------------------------

namespace {
// From the probe's position, the next used slot (the current one when `include_current`),
// moving through the chain and the following buckets.
char* iterate(RowHashTable* t, HashProbe* p, uint32_t next_position) {
  HashBlock* b = p->block;
  uint32_t i = next_position;
  for (;;) {
    if (b != nullptr) {
      if (i < HASH_BLOCK_ENTRIES && b->hashes[i] != ROW_HASH_FREE) {
        p->block = b;
        p->position = i;
        return b->rows[i];
      }
      b = b->next;
      i = 0;
      continue;
    }
    if (p->bucket_index + 1 >= t->bucket_count) {
      p->block = nullptr;
      p->position = HASH_BLOCK_ENTRIES;
      p->bucket_index = t->bucket_count;
      return nullptr;
    }
    ++p->bucket_index;
    p->bucket_slot = bucket_at(t, p->bucket_index);
    b = *p->bucket_slot;
    i = 0;
  }
}
}  // namespace

char* rht_first(RowHashTable* t, HashProbe* p) {
  p->bucket_index = 0;
  p->bucket_slot = bucket_at(t, 0);
  p->block = *p->bucket_slot;
  p->position = HASH_BLOCK_ENTRIES;
  return iterate(t, p, 0);
}

char* rht_next(RowHashTable* t, HashProbe* p) {
  if (p->bucket_index >= t->bucket_count) return nullptr;
  return iterate(t, p, p->position + 1);
}

char* rht_entry_row(HashProbe* p) {
  if (p->block == nullptr || p->position >= HASH_BLOCK_ENTRIES) return p->chain_row = nullptr;
  return p->chain_row = p->block->rows[p->position];
}

char* rht_chain_next(HashProbe* p) {
  char* row = p->chain_row;
  char* next = row != nullptr && (row_flags(row) & ROW_FLAG_LINK1) != 0 ? *row_link(row, 0) : nullptr;
  p->chain_row = next;
  return next;
}

// ---- Release -------------------------------------------------------------------------------------

void rht_release_rows(RowHashTable* t, NodeVector* vector) {
  RowStore* store = t->row_store;
  if (store == nullptr || t->buckets == nullptr) return;
  NodeVector* saved = store->columns;
  const uint32_t saved_count = store->column_count;
  if (store->columns == nullptr && vector != nullptr) {
    store->columns = vector;
    store->column_count = vector->count;
  }
  // Records whose values are all held in their slots (numbers, dates) hold no reference:
  // walking every chain to drop none is a pass over the whole table for nothing.
  if (store->columns != nullptr && rowstore_holds_references(store)) {
    HashProbe p;
    hprobe_init(&p);
    for (char* row = rht_first(t, &p); row != nullptr; row = rht_next(t, &p)) {
      // Rows with a back link are entries of their own; only the others chain duplicates.
      for (char* r = row; r != nullptr;) {
        const uint32_t flags = row_flags(r);
        char* next = (flags & ROW_FLAG_LINK1) != 0 && (flags & ROW_FLAG_LINK3) == 0 ? *row_link(r, 0) : nullptr;
        rowstore_release_row_values(store, r);
        rht_free_row(t, r);
        r = next;
      }
    }
  }
  store->columns = saved;
  store->column_count = saved_count;
}

void rht_free_row(RowHashTable*, char*) {}

void rht_free(RowHashTable* t) {
  if (t->buckets != nullptr) {
    chunkbuf_free(t->buckets);
    heap_free_with_owner(t->buckets);
    t->buckets = nullptr;
  }
  for (char* page = t->block_pages; page != nullptr;) {
    char* next = *reinterpret_cast<char**>(page);
    heap_free(page);
    page = next;
  }
  t->block_pages = nullptr;
  t->free_blocks = nullptr;
  if (t->row_store != nullptr) {
    rowstore_release(t->row_store);
    heap_free(t->row_store);
    t->row_store = nullptr;
  }
}
