/*
 * Implements self-unlinking list nodes, a chained hash table with an iterator over it, and a table
 * that hands out 16-bit ids. The hash table borrows its keys; it creates a list head on a bucket's
 * first insertion and drops it when hash_table_remove takes the last entry. An iterator holds raw
 * pointers into those chains, so removals can invalidate it. The id table allocates blocks of
 * slots on demand and threads the free slots into an ascending list, so the lowest free index is
 * handed out first. No locking is done here.
 */
#include "runtime/lists.h"

#include <cstring>
#include <new>

#include "runtime/memory.h"

ListNode::~ListNode() { list_node_unlink(this); }

// ---------------------------------------------------------------------------------------
// Hash table

namespace {

// A bucket head is a plain ListNode; it exists only while its bucket holds entries.
ListNode* new_bucket_head() {
  void* p = mem_realloc(nullptr, sizeof(ListNode));  // soft failure: insertion is refused
  return p == nullptr ? nullptr : new (p) ListNode();
}

void free_bucket_head(ListNode* head) {
  head->~ListNode();
  mem_free(head);
}

// Hashes past the end are clamped to the last bucket, not wrapped: with 8 buckets, hash 3 goes to
// bucket 3 and hash 300 to bucket 7. The table must have buckets, or `last` would become 65535;
// find_entry checks that first.
inline uint16_t bucket_of(const HashTable* table, const HashKey* key) {
  uint16_t h = key->hash();
  uint16_t last = static_cast<uint16_t>(table->bucket_count - 1);
  return h > last ? last : h;
}

// The entry of an equal key; `bucket` receives the key's bucket (the hash is computed once).
HashEntry* find_entry(const HashTable* table, const HashKey* key, uint16_t* bucket = nullptr) {
  if (table->bucket_count == 0) return nullptr;
  uint16_t b = bucket_of(table, key);
  if (bucket != nullptr) *bucket = b;
  ListNode* head = table->buckets[b];
  if (head == nullptr) return nullptr;
  for (ListNode* n = head->next; n != head; n = n->next) {
    HashEntry* e = static_cast<HashEntry*>(n);
    if (table->keys_equal(e->key, key)) return e;
  }
  return nullptr;
}

}  // namespace

HashTable::HashTable(uint16_t count) { hash_table_init(this, count); }

HashTable::~HashTable() { hash_table_destroy(this); }

void hash_table_init(HashTable* table, uint16_t bucket_count) {
  table->entry_count = 0;
  table->bucket_count = bucket_count;
  table->buckets = nullptr;
  if (bucket_count == 0) return;
  table->buckets = static_cast<ListNode**>(mem_alloc_zeroed(bucket_count * sizeof(ListNode*)));
  if (table->buckets == nullptr) table->bucket_count = 0;  // every insertion is refused
}

// Leaves a table without buckets, so a second call, such as the destructor's after an explicit
// one, finds nothing to free.
void hash_table_destroy(HashTable* table) {
  if (table->buckets != nullptr) {
    for (uint32_t i = 0; i < table->bucket_count; ++i) {
      ListNode* head = table->buckets[i];
      if (head == nullptr) continue;
      // Entries still linked belong to their owners; detach them from the head so that
      // freeing it leaves no entry pointing at freed memory.
      while (head->next != head) list_node_unlink(head->next);
      free_bucket_head(head);
    }
    mem_free(table->buckets);
  }
  table->buckets = nullptr;
  table->bucket_count = 0;
  table->entry_count = 0;
}

// Updates the value when an equal key is present, keeping the key pointer already stored;
// otherwise adds an entry that holds `key` itself. The key is not copied, so it must outlive its
// entry. False means no buckets or no memory.
bool hash_table_put(HashTable* table, HashKey* key, uintptr_t value) {
  if (table->bucket_count == 0) return false;
  uint16_t b = 0;
  if (HashEntry* e = find_entry(table, key, &b)) {
    e->value = value;
    return true;
  }
  ListNode* head = table->buckets[b];
  bool new_head = false;
  if (head == nullptr) {
    head = new_bucket_head();
    if (head == nullptr) return false;
    new_head = true;
  }
  void* p = mem_realloc(nullptr, sizeof(HashEntry));
  if (p == nullptr) {
    if (new_head) free_bucket_head(head);
    return false;
  }
  HashEntry* e = new (p) HashEntry();
  e->key = key;
  e->value = value;
  // The head goes into the table only once the entry exists, so a failed allocation leaves the
  // bucket as it was.
  table->buckets[b] = head;
  list_insert_after(head, e);  // the newest entry of a bucket is found first
  ++table->entry_count;
  return true;
}

// Returns 0 both for an absent key and for a stored 0; hash_table_get_entry tells them apart
// through stored_key.
uintptr_t hash_table_get(const HashTable* table, const HashKey* key) {
  HashEntry* e = find_entry(table, key);
  return e == nullptr ? 0 : e->value;
}

uintptr_t hash_table_get_entry(const HashTable* table, const HashKey* key, HashKey** stored_key) {
  HashEntry* e = find_entry(table, key);
  if (e == nullptr) {
    if (stored_key != nullptr) *stored_key = nullptr;
    return 0;
  }
  if (stored_key != nullptr) *stored_key = e->key;
  return e->value;
}

// The key object is not freed; a caller that owns it can fetch the stored pointer with
// hash_table_get_entry beforehand.
bool hash_table_remove(HashTable* table, const HashKey* key) {
  uint16_t b = 0;
  HashEntry* e = find_entry(table, key, &b);
  if (e == nullptr) return false;
  e->~HashEntry();  // unlinks
  mem_free(e);
  --table->entry_count;
  ListNode* head = table->buckets[b];
  if (list_is_empty(head)) {
    free_bucket_head(head);
    table->buckets[b] = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Hash iterator

namespace {

bool position_from(HashIterator* it, uint32_t bucket) {
  const HashTable* t = it->table;
  for (uint32_t b = bucket; t != nullptr && b < t->bucket_count; ++b) {
    ListNode* head = t->buckets[b];
    // A head whose entries were unlinked other than by hash_table_remove can be left empty, so it
    // is skipped as well.
    if (head != nullptr && head->next != head) {
      it->bucket = static_cast<uint16_t>(b);
      it->head = head;
      it->current = head->next;
      return true;
    }
  }
  it->head = nullptr;
  it->current = nullptr;
  return false;
}

}  // namespace

// Places the iterator on no entry; hash_iter_next returns false until hash_iter_first has found
// one.
void hash_iter_init(HashIterator* it, const HashTable* table) {
  it->table = table;
  it->head = nullptr;
  it->current = nullptr;
  it->bucket = 0;
}

bool hash_iter_first(HashIterator* it) { return position_from(it, 0); }

bool hash_iter_next(HashIterator* it) {
  if (it->current == nullptr) return false;
  // The link is read from the current entry, so to remove that entry, step past it first. Coming
  // back to the head means the bucket is finished.
  ListNode* n = it->current->next;
  if (n != it->head) {
    it->current = n;
    return true;
  }
  return position_from(it, static_cast<uint32_t>(it->bucket) + 1);
}

HashKey* hash_iter_key(const HashIterator* it) {
  return it->current == nullptr ? nullptr : static_cast<HashEntry*>(it->current)->key;
}

uintptr_t hash_iter_value(const HashIterator* it) {
  return it->current == nullptr ? 0 : static_cast<HashEntry*>(it->current)->value;
}

void hash_iter_destroy(HashIterator* it) {
  it->head = nullptr;
  it->current = nullptr;
  it->table = nullptr;
}

// ---------------------------------------------------------------------------------------
// Id table

namespace {

// A slot is free when its upper 32 bits are 0xFFFF0000; its low 16 bits then name the next free
// index, so 0xFFFF000000000005 links to index 5. A slot in use must never show that pattern in its
// upper half.
constexpr uint64_t IDTAB_FREE_MARK = 0xFFFF000000000000ull;
constexpr uint64_t IDTAB_FREE_MASK = 0xFFFFFFFF00000000ull;

inline bool slot_is_free(uint64_t slot) { return (slot & IDTAB_FREE_MASK) == IDTAB_FREE_MARK; }
inline uint16_t slot_next_free(uint64_t slot) { return static_cast<uint16_t>(slot & 0xFFFF); }
inline uint64_t free_slot(uint16_t next) { return IDTAB_FREE_MARK | next; }

inline uint64_t* slot_of(IdTable* t, uint32_t index) {
  uint32_t block = index / IDTAB_SLOTS_PER_BLOCK;
  // The block count alone is not enough, because the last block can have slots beyond
  // highest_index.
  if (index > t->highest_index || block >= t->block_count || t->blocks[block] == nullptr) {
    return nullptr;
  }
  return &t->blocks[block][index % IDTAB_SLOTS_PER_BLOCK];
}

// Entries of up to 4 bytes live in the slot itself; for larger ones the slot holds a pointer to a
// separate allocation.
inline bool inline_entries(const IdTable* t) { return t->entry_size <= 4; }

}  // namespace

IdTable* idtab_create(int16_t base_id, uint16_t highest_index, uint16_t entry_size,
                      IdAllocRoutine alloc, IdFreeRoutine free) {
  if (alloc == nullptr || free == nullptr) return nullptr;
  if (highest_index > IDTAB_MAX_INDEX) highest_index = IDTAB_MAX_INDEX;
  uint16_t blocks = static_cast<uint16_t>(highest_index / IDTAB_SLOTS_PER_BLOCK + 1);
  // IdTable already has room for one block pointer, so only blocks - 1 more are added. The blocks
  // themselves are allocated later, by idtab_allocate.
  size_t size = sizeof(IdTable) + (blocks - 1) * sizeof(uint64_t*);
  IdTable* t = static_cast<IdTable*>(alloc(size));
  if (t == nullptr) return nullptr;
  t->base_id = base_id;
  t->entry_size = entry_size;
  t->highest_index = highest_index;
  t->block_count = blocks;
  t->free_head = IDTAB_NONE;
  t->alloc = alloc;
  t->free = free;
  for (uint32_t i = 0; i < blocks; ++i) t->blocks[i] = nullptr;
  return t;
}

void idtab_destroy(IdTable* t) {
  if (t == nullptr) return;
  for (uint32_t b = 0; b < t->block_count; ++b) {
    uint64_t* block = t->blocks[b];
    if (block == nullptr) continue;
    if (!inline_entries(t)) {
      for (uint32_t i = 0; i < IDTAB_SLOTS_PER_BLOCK; ++i) {
        // A free slot holds a list link, not a pointer, and must not reach the free routine.
        if (!slot_is_free(block[i]) && block[i] != 0) {
          t->free(reinterpret_cast<void*>(static_cast<uintptr_t>(block[i])));
        }
      }
    }
    t->free(block);
  }
  t->free(t);
}

// Takes the head of the free list and adds a block only when that list is empty. The new entry
// starts zeroed, whether inline or separate. IDTAB_NONE means that every block is in use or that
// an allocation failed.
uint16_t idtab_allocate(IdTable* t) {
  if (t->free_head == IDTAB_NONE) {
    uint32_t b = 0;
    while (b < t->block_count && t->blocks[b] != nullptr) ++b;
    if (b == t->block_count) return IDTAB_NONE;
    uint64_t* block =
        static_cast<uint64_t*>(t->alloc(IDTAB_SLOTS_PER_BLOCK * sizeof(uint64_t)));
    if (block == nullptr) return IDTAB_NONE;
    // Chain the new slots in order; the list stays ascending because every lower index
    // is in use (the free list was empty).
    uint32_t first = b * IDTAB_SLOTS_PER_BLOCK;
    for (uint32_t i = 0; i < IDTAB_SLOTS_PER_BLOCK; ++i) {
      // The chain stops at highest_index: if that is 2 and a block has more slots, the first block
      // links 0, 1, 2 and ends. The slots above are marked free but never linked to.
      uint32_t next = first + i + 1;
      block[i] = free_slot(i + 1 < IDTAB_SLOTS_PER_BLOCK && next <= t->highest_index
                               ? static_cast<uint16_t>(next)
                               : IDTAB_NONE);
    }
    t->blocks[b] = block;
    t->free_head = static_cast<uint16_t>(first);
  }
  uint16_t index = t->free_head;
  uint64_t* slot = slot_of(t, index);
  if (slot == nullptr) return IDTAB_NONE;  // above the highest index
  uint64_t value = 0;
  if (!inline_entries(t)) {
    void* entry = t->alloc(t->entry_size);
    if (entry == nullptr) return IDTAB_NONE;  // the index stays free
    std::memset(entry, 0, t->entry_size);
    value = reinterpret_cast<uintptr_t>(entry);
  }
  // The link and the value share the slot, so the link must be read before the value overwrites
  // it.
  t->free_head = slot_next_free(*slot);
  *slot = value;
  return static_cast<uint16_t>(index + t->base_id);
}

// Returns the inline value, or for a separate entry whatever the free routine returns. An id that
// is not allocated gives 0, which an inline entry holding 0 gives too.
uintptr_t idtab_release(IdTable* t, uint16_t id) {
  // The subtraction wraps in 16 bits: with base 100, id 103 gives index 3, while id 99 gives
  // 65535, which slot_of checks against highest_index.
  uint16_t index = static_cast<uint16_t>(id - t->base_id);
  uint64_t* slot = slot_of(t, index);
  if (slot == nullptr || slot_is_free(*slot)) return 0;  // releasing twice would corrupt the list
  uint64_t old = *slot;
  // Insert at its place in the ascending free list.
  if (t->free_head == IDTAB_NONE || t->free_head > index) {
    *slot = free_slot(t->free_head);
    t->free_head = index;
  } else {
    // Walks to the last free index below this one. With free indexes 2 and 7, releasing 5 stops at
    // 2, then links 5 to 7 and 2 to 5. The time taken grows with the number of lower free indexes.
    uint16_t prev = t->free_head;
    for (;;) {
      uint64_t* ps = slot_of(t, prev);
      uint16_t next = slot_next_free(*ps);
      if (next == IDTAB_NONE || next > index) {
        *slot = free_slot(next);
        *ps = free_slot(index);
        break;
      }
      prev = next;
    }
  }
  if (inline_entries(t)) return static_cast<uintptr_t>(old);
  return reinterpret_cast<uintptr_t>(t->free(reinterpret_cast<void*>(static_cast<uintptr_t>(old))));
}

// For inline entries this returns the slot's address even when the id is free, and the slot then
// holds a list link. Use idtab_find when the id may not be allocated.
void* idtab_get(IdTable* t, uint16_t id) {
  uint64_t* slot = slot_of(t, static_cast<uint16_t>(id - t->base_id));
  if (slot == nullptr) return nullptr;
  if (inline_entries(t)) return slot;
  return slot_is_free(*slot) ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(*slot));
}

// Returns none for a free id whatever the entry size. An inline result points into the block,
// which stays in place until idtab_destroy, but its content is the caller's only until the id is
// released.
void* idtab_find(IdTable* t, uint16_t id) {
  uint64_t* slot = slot_of(t, static_cast<uint16_t>(id - t->base_id));
  if (slot == nullptr || slot_is_free(*slot)) return nullptr;
  return inline_entries(t) ? static_cast<void*>(slot)
                           : reinterpret_cast<void*>(static_cast<uintptr_t>(*slot));
}
