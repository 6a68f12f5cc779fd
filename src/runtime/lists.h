// Shared containers of the whole engine: the intrusive doubly linked list node every
// subsystem derives its elements and heads from, a bare two-pointer list for internal
// chains, the hash table of list buckets with its iterator, and the table of numbered
// handles (IdTable). All memory comes from the C heap wrappers (runtime/memory.h).
//
// Thread-safety: none of these containers locks. Their owners serialise access (the
// character-set registry with its critical section, catalog and connection structures
// with their own locks).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Intrusive list node. A head and a node that is in no list point to themselves; a list
// is empty when its head's next is the head itself. The destructor unlinks the node, so a
// derived element can be deleted while it is still listed.
class ListNode {
 public:
  ListNode* next;
  ListNode* prev;

  ListNode() : next(this), prev(this) {}
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;
  virtual ~ListNode();

  bool is_linked() const { return next != this; }
};

// Makes `node` an empty head (self-linked).
inline void list_head_init(ListNode* node) {
  node->next = node;
  node->prev = node;
}

inline bool list_is_empty(const ListNode* head) { return head->next == head; }

// Unlinks `node` from its neighbours and self-links it; returns the former predecessor
// (the node itself when it was in no list).
inline ListNode* list_node_unlink(ListNode* node) {
  ListNode* prev = node->prev;
  ListNode* next = node->next;
  prev->next = next;
  next->prev = prev;
  node->next = node;
  node->prev = node;
  return prev;
}

// Links `node` directly after `at` (at the front when `at` is a head).
inline void list_insert_after(ListNode* at, ListNode* node) {
  node->prev = at;
  node->next = at->next;
  at->next->prev = node;
  at->next = node;
}

// Links `node` directly before `at` (at the back when `at` is a head).
inline void list_insert_before(ListNode* at, ListNode* node) { list_insert_after(at->prev, node); }

// ---------------------------------------------------------------------------------------
// Bare two-pointer link for chains whose elements must stay small (no virtual table).
// A head is a PlainLink too.
struct PlainLink {
  PlainLink* next;
  PlainLink* prev;
};

inline void dlist_head_init(PlainLink* head) {
  head->next = head;
  head->prev = head;
}

inline bool dlist_is_empty(const PlainLink* head) { return head->next == head; }

// Unlinks `node` and self-links it.
inline void dlist_unlink(PlainLink* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node;
  node->prev = node;
}

// Links `q` directly after `p`.
inline void dlist_insert_after(PlainLink* p, PlainLink* q) {
  q->prev = p;
  q->next = p->next;
  p->next->prev = q;
  p->next = q;
}

// Unlinks and returns the last node; nullptr when the list is empty.
inline PlainLink* dlist_pop_back(PlainLink* head) {
  PlainLink* last = head->prev;
  if (last == head) return nullptr;
  dlist_unlink(last);
  return last;
}

// ---------------------------------------------------------------------------------------
// Hash table of ListNode buckets.

// The key object. Each key class reduces its hash modulo the bucket count of the table it
// is used with; the table still clamps a larger value to its last bucket. Keys are owned
// by whoever inserted them, never by the table.
class HashKey {
 public:
  virtual uint16_t hash() const = 0;

 protected:
  ~HashKey() = default;
};

// One entry: the key (not owned) and its value. Values are machine words so that
// callers can store pointers as well as numbers.
class HashEntry : public ListNode {
 public:
  HashKey* key = nullptr;
  uintptr_t value = 0;
};

// Tables with different key kinds derive from HashTable and supply keys_equal.
class HashTable {
 public:
  uint32_t entry_count = 0;   // entries present
  uint16_t bucket_count = 0;  // fixed at construction; 0 after a failed construction
  ListNode** buckets = nullptr;  // a bucket's head exists only while it holds entries

  // Allocates the bucket array (hash_table_init).
  explicit HashTable(uint16_t bucket_count);
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  // Frees the bucket heads and the array (hash_table_destroy); entries still linked are
  // not freed: owners remove their entries first.
  virtual ~HashTable();

  // Non-zero when the stored key equals the probe key.
  virtual bool keys_equal(const HashKey* stored, const HashKey* probe) const = 0;
};

void hash_table_init(HashTable* table, uint16_t bucket_count);
void hash_table_destroy(HashTable* table);
// Inserts, or replaces the value when an equal key is present (the passed key object is
// then not stored and stays the caller's). Returns false when memory ran out (the table
// is unchanged then).
bool hash_table_put(HashTable* table, HashKey* key, uintptr_t value);
// The value of an equal key, 0 when absent.
uintptr_t hash_table_get(const HashTable* table, const HashKey* key);
// The value of an equal key and the stored key object (nullptr and 0 when absent).
uintptr_t hash_table_get_entry(const HashTable* table, const HashKey* key, HashKey** stored_key);
// Removes the entry of an equal key; returns true when one was removed. The stored key
// object is the inserter's to free (hash_table_get_entry gives it back first).
bool hash_table_remove(HashTable* table, const HashKey* key);

// Iterates a table in bucket order, newest entry first within a bucket. The table must not
// change while the iterator is positioned. The position lives in the iterator itself.
class HashIterator {
 public:
  const HashTable* table = nullptr;
  ListNode* head = nullptr;    // head of the current bucket; nullptr at the end
  ListNode* current = nullptr; // current entry; nullptr at the end
  uint16_t bucket = 0;
};

void hash_iter_init(HashIterator* it, const HashTable* table);
// Positions on the first entry; false when the table is empty.
bool hash_iter_first(HashIterator* it);
// Moves to the next entry; false past the last one.
bool hash_iter_next(HashIterator* it);
// nullptr / 0 at the end.
HashKey* hash_iter_key(const HashIterator* it);
uintptr_t hash_iter_value(const HashIterator* it);
void hash_iter_destroy(HashIterator* it);

// ---------------------------------------------------------------------------------------
// Numbered handles: ids = index + base id, blocks of 128 slots, lowest free index reused
// first. A used slot holds the value itself when the entry size is at most 4 bytes, else
// a pointer to a separately allocated entry of that size.

using IdAllocRoutine = void* (*)(size_t size);
using IdFreeRoutine = void* (*)(void* block);

constexpr uint32_t IDTAB_SLOTS_PER_BLOCK = 128;
constexpr uint16_t IDTAB_MAX_INDEX = 0x3F00;  // highest index a table may have
constexpr uint16_t IDTAB_NONE = 0xFFFF;       // no id / end of the free list

struct IdTable {
  int16_t base_id;
  uint16_t entry_size;
  uint16_t highest_index;
  uint16_t block_count;
  uint16_t free_head;  // IDTAB_NONE = empty free list
  IdAllocRoutine alloc;
  IdFreeRoutine free;
  // Slots are machine words: the free-slot encoding below sits in the upper half, which
  // neither a stored value of at most 4 bytes nor a user-space pointer can have, so a used
  // slot is never mistaken for a free one.
  uint64_t* blocks[1];  // block_count entries follow
};

IdTable* idtab_create(int16_t base_id, uint16_t highest_index, uint16_t entry_size,
                      IdAllocRoutine alloc, IdFreeRoutine free);
void idtab_destroy(IdTable* table);
// The lowest free id; IDTAB_NONE when no index is free or memory ran out.
uint16_t idtab_allocate(IdTable* table);
// Returns the id's index to the free list; answers the inline value, or the result of
// the free routine for a separately allocated entry. An id that is free or out of range
// is ignored (0).
uintptr_t idtab_release(IdTable* table, uint16_t id);
// The slot (inline sizes) or the entry; nullptr above the highest index.
void* idtab_get(IdTable* table, uint16_t id);
// As idtab_get, but nullptr for a free id.
void* idtab_find(IdTable* table, uint16_t id);
