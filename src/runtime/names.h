// Interned names: every distinct text a database keeps for a long time (catalog object,
// column, user, procedure and variable names) exists once as a reference-counted
// InternedName in the database's NameTable, so that names are held and compared by
// pointer. Names that the database's collation finds equal (another letter case, say) are
// linked to one canonical entry. Also the two hash functions of value hashing and small
// text routines of the same family.
//
// Thread-safety: lookups run without locks (names are only ever inserted at the head of a
// bucket with one release store, under the bucket's QueueLock); reference counts change
// only atomically. Purge, rehash and destroy unlink names without the bucket locks: the
// caller holds the database's exclusive section (checkpoint, collation change, close).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/queue_lock.h"

struct Database;
struct Collation;

constexpr uint32_t NAME_KEY_MAX = 128;   // bytes of a name that are hashed and compared
constexpr uint32_t NAME_TEXT_MAX = 510;  // longest full text kept
constexpr uint32_t NAME_TABLE_BUCKETS = 47;

struct InternedName {
  std::atomic<InternedName*> next;   // next name in the bucket
  InternedName* canonical;           // first name the collation found equal (or itself)
  std::atomic<int32_t> refs;
  uint16_t key_len_flag;  // key length x 2; bit 0 set when the name needs quotes in SQL text
  const char* text;       // full text (the key itself when the name is no longer)
  uint16_t text_len;
  char key[1];            // key bytes, NUL; the longer full text follows when there is one

  uint32_t key_length() const { return key_len_flag >> 1; }
  bool needs_quotes() const { return key_len_flag & 1; }

  // A name with reference count 0 (C heap; see names.cpp for why not a task heap).
  static InternedName* create(const char* text, uint32_t key_length, uint32_t full_length);
};

// Address of the key (NUL-terminated, at most NAME_KEY_MAX bytes).
inline const char* name_text(const InternedName* name) { return name->key; }

inline void name_add_ref(InternedName* name) { name->refs.fetch_add(1, std::memory_order_relaxed); }
// Drops one reference; the name stays until the next purge of its table.
inline void name_release(InternedName* name) {
  if (name != nullptr) name->refs.fetch_sub(1, std::memory_order_release);
}
// Marks a name as one that must be quoted in SQL text (the SQL language component's test).
inline void name_set_needs_quotes(InternedName* name, bool quotes) {
  name->key_len_flag = static_cast<uint16_t>((name->key_len_flag & ~1u) | (quotes ? 1u : 0u));
}

struct NameBucket {
  std::atomic<InternedName*> first{nullptr};
  QueueLock lock;
  uint32_t contention = 0;  // counter of the bucket lock, updated by lock_acquire
};

struct NameTable {
  NameBucket* buckets;  // NAME_TABLE_BUCKETS
  Database* database;   // its collation supplies the weights and the compare
};

// 47 empty buckets. Returns false when memory ran out.
bool name_table_init(NameTable* table, Database* database);
// Interns into the current database's table; nullptr text (or no database) gives nullptr.
InternedName* name_intern(const char* text, size_t length);
// The name of the text with one new reference.
InternedName* name_table_intern(NameTable* table, const char* text, size_t length);
// The canonical name of the first name the collation finds equal, with one new reference;
// nullptr when there is none.
InternedName* name_find(NameTable* table, const char* text, size_t length);
// Frees the names without references; true when any was freed.
bool name_table_purge(NameTable* table);
// Moves every name to the bucket its hash gives under the current collation.
void name_table_rehash(NameTable* table);
// While the server state is ERR_SUCCESS: purge, then free every remaining name and the
// buckets. After a fatal error nothing is freed.
void name_table_destroy(NameTable* table);
// Bucket of a text under a collation.
uint32_t name_bucket(const Collation* collation, const char* text, size_t length);

// h = 0x43551CF3; h = 5h + word for each whole little-endian 32-bit word, then h = 5h + byte
// for each remaining byte (mod 2^32).
uint32_t hash_bytes(const void* bytes, size_t length);
// 5a + b - 0x6CB02C45 (mod 2^32).
inline uint32_t hash_combine(uint32_t a, uint32_t b) { return 5u * a + b - 0x6CB02C45u; }
// a missing: -1 when b exists, 0 when both are missing; b missing: 1; otherwise the
// collation's bounded compare over at most 128 bytes.
int cset_compare_names(const char* a, const char* b, const Collation* collation);
// Task-heap copy (tag 1) of `length` bytes and a NUL; length -1 means up to the terminator;
// nullptr for nullptr text.
char* str_dup_len(const char* text, ptrdiff_t length);
// Replaces every `from` by `to` in a NUL-terminated text; nullptr gives nullptr.
char* str_replace_char(char* text, char from, char to);
