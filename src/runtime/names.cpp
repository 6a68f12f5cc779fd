/*
 * Keeps a database's long-lived texts as reference-counted entries in hash buckets, so that one
 * spelling has one address. Interning looks for the exact bytes without a lock, looks again under
 * the bucket lock, and only then adds an entry, tying it to the canonical entry if the collation
 * already knows an equal name. Finding goes by the collation instead and answers that canonical
 * entry. Dropping the last reference frees nothing by itself: entries go in a purge or when the
 * table is destroyed. A changed collation moves the bucket positions, so the table must then be
 * rehashed. Byte hashing and small text helpers follow.
 */
#include "runtime/names.h"

#include <cstring>
#include <new>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/memory.h"
#include "values/collation.h"

// Names live in the C heap rather than in the interning task's heap: a table outlives the
// tasks that fill it (a task heap dies with its task), and names are freed by purges that
// other tasks run.

namespace {

inline size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// Asked of the database at each use, not kept in the table, so bucket numbers and compares follow
// the collation in force.
inline const Collation* table_collation(const NameTable* t) { return db_collation(t->database); }

inline int collation_compare_n(const Collation* c, const char* a, const char* b, size_t n) {
  return c->compare_n(c, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), n);
}

// The text of a name and a probe are the same bytes. Long names are compared over their
// whole text, not only their key, so that two texts that share their first 128 bytes stay
// two names.
inline bool same_text(const InternedName* n, const char* text, uint32_t key_len, uint32_t full_len) {
  return n->key_length() == key_len && n->text_len == full_len &&
         std::memcmp(n->text, text, full_len) == 0;
}

// The collation finds the name equal to a NUL-terminated probe of the same lengths.
inline bool collation_equal(const Collation* c, const InternedName* n, const char* text,
                            uint32_t key_len, uint32_t full_len) {
  // Lengths must agree before the collation is asked, so texts of different length stay different
  // names whatever the collation would say.
  return n->key_length() == key_len && n->text_len == full_len &&
         collation_compare_n(c, n->text, text, full_len) == 0;
}

// Runs with or without the bucket lock. The acquire loads pair with the release store that
// publishes a new head, so a reader that sees a name also sees its finished text and lengths.
InternedName* search_exact(const NameBucket& b, const char* text, uint32_t key_len, uint32_t full_len) {
  for (InternedName* n = b.first.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    if (same_text(n, text, key_len, full_len)) return n;
  }
  return nullptr;
}

// Returns the match nearest the head, which may be a variant; callers go on to its canonical name.
InternedName* search_collation(const NameBucket& b, const Collation* c, const char* text,
                               uint32_t key_len, uint32_t full_len) {
  for (InternedName* n = b.first.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    if (collation_equal(c, n, text, key_len, full_len)) return n;
  }
  return nullptr;
}

// Destructor and mem_free are separate because the entry lies in raw mem_alloc memory. The
// reference a variant holds on its canonical name is not dropped here; the purge does that
// beforehand.
void free_name(InternedName* n) {
  n->~InternedName();
  mem_free(n);
}

}  // namespace

InternedName* InternedName::create(const char* text, uint32_t key_length, uint32_t full_length) {
  if (full_length > NAME_TEXT_MAX) full_length = NAME_TEXT_MAX;
  if (key_length > NAME_KEY_MAX) key_length = NAME_KEY_MAX;
  if (key_length > full_length) key_length = full_length;
  bool longer = full_length > key_length;
  // One block holds the entry, the key and, for a long name, the full text. A 200-byte text takes
  // 128 + 1 key bytes and 200 + 1 text bytes after the offset of key; a 20-byte text takes just 20
  // + 1.
  size_t size = offsetof(InternedName, key) + key_length + 1 + (longer ? full_length + 1 : 0);
  void* p = mem_alloc(size);
  InternedName* n = static_cast<InternedName*>(p);
  new (&n->next) std::atomic<InternedName*>(nullptr);
  new (&n->refs) std::atomic<int32_t>(0);
  n->canonical = n;
  // The shift leaves bit 0 clear, so a new name starts as one that needs no quotes.
  n->key_len_flag = static_cast<uint16_t>(key_length << 1);
  std::memcpy(n->key, text, key_length);
  n->key[key_length] = '\0';
  if (longer) {
    char* full = n->key + key_length + 1;
    std::memcpy(full, text, full_length);
    full[full_length] = '\0';
    n->text = full;
  } else {
    n->text = n->key;
  }
  n->text_len = static_cast<uint16_t>(full_length);
  return n;
}

// Only the length and the weights of the first and last key bytes count, so spellings that differ
// in bytes of equal weight share a bucket. Length 3 with weights 10 and 20 gives 3 + 40 + 40 = 83,
// and 83 % 47 = bucket 36.
uint32_t name_bucket(const Collation* c, const char* text, size_t length) {
  size_t n = min_size(length, NAME_KEY_MAX);
  if (n == 0 || text == nullptr) return 0;
  const uint8_t* w = c->sort_table;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  return static_cast<uint32_t>((n + 4u * w[t[0]] + 2u * w[t[n - 1]]) % NAME_TABLE_BUCKETS);
}

bool name_table_init(NameTable* t, Database* database) {
  t->database = database;
  void* p = mem_alloc(sizeof(NameBucket) * NAME_TABLE_BUCKETS);
  t->buckets = static_cast<NameBucket*>(p);
  for (uint32_t i = 0; i < NAME_TABLE_BUCKETS; ++i) new (&t->buckets[i]) NameBucket();
  return true;
}

InternedName* name_table_intern(NameTable* t, const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  // Texts are cut at 510 bytes, so two that differ only beyond that are one name.
  uint32_t full_len = static_cast<uint32_t>(min_size(length, NAME_TEXT_MAX));
  uint32_t key_len = static_cast<uint32_t>(min_size(full_len, NAME_KEY_MAX));
  const Collation* c = table_collation(t);
  NameBucket& b = t->buckets[name_bucket(c, text, key_len)];

  // The common case (the name exists) takes no lock.
  if (InternedName* hit = search_exact(b, text, key_len, full_len)) {
    name_add_ref(hit);
    return hit;
  }
  lock_acquire(&b.lock, &b.contention);
  // Another task may have added the text between the search above and taking the lock; without
  // this second look the same spelling could get two entries.
  if (InternedName* hit = search_exact(b, text, key_len, full_len)) {
    name_add_ref(hit);
    lock_release(&b.lock);
    return hit;
  }
  // Created before the collation search because that needs a NUL-terminated text, which the
  // caller's need not be.
  InternedName* n = InternedName::create(text, key_len, full_len);
  if (InternedName* equal = search_collation(b, c, n->text, key_len, full_len)) {
    // Taking the match's canonical name, not the match, keeps links one step deep. With a
    // collation that ignores case, "Foo", then "foo", then "FOO" leave both later names pointing
    // at "Foo", which gains a reference from each.
    InternedName* canonical = equal->canonical;
    name_add_ref(canonical);
    n->canonical = canonical;
  }
  // Relaxed stores suffice up to here, as no other task can reach the name until the release store
  // of the head.
  n->refs.store(1, std::memory_order_relaxed);
  n->next.store(b.first.load(std::memory_order_relaxed), std::memory_order_relaxed);
  b.first.store(n, std::memory_order_release);  // readers see the old head or the new one
  lock_release(&b.lock);
  return n;
}

InternedName* name_intern(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  Database* db = db_current();
  if (db == nullptr) return nullptr;
  NameTable* t = db_name_table(db);
  return t == nullptr ? nullptr : name_table_intern(t, text, length);
}

// Takes no lock and adds no entry; the cuts at 510 and 128 bytes match those of interning, so a
// cut name is found again.
InternedName* name_find(NameTable* t, const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  uint32_t full_len = static_cast<uint32_t>(min_size(length, NAME_TEXT_MAX));
  uint32_t key_len = static_cast<uint32_t>(min_size(full_len, NAME_KEY_MAX));
  char probe[NAME_TEXT_MAX + 1];  // the collation compares NUL-terminated texts
  std::memcpy(probe, text, full_len);
  probe[full_len] = '\0';
  const Collation* c = table_collation(t);
  const NameBucket& b = t->buckets[name_bucket(c, probe, key_len)];
  InternedName* hit = search_collation(b, c, probe, key_len, full_len);
  if (hit == nullptr) return nullptr;
  // Variants sit nearer the head than the name they were found equal to; every spelling
  // answers the canonical name.
  InternedName* canonical = hit->canonical;
  name_add_ref(canonical);
  return canonical;
}

bool name_table_purge(NameTable* t) {
  bool freed = false;
  for (uint32_t i = 0; i < NAME_TABLE_BUCKETS; ++i) {
    NameBucket& b = t->buckets[i];
    // First the unreferenced variants let go of their canonical names...
    for (InternedName* n = b.first.load(std::memory_order_relaxed); n != nullptr;
         n = n->next.load(std::memory_order_relaxed)) {
      // Doing this for the whole bucket first lets a canonical name held only by dead variants go
      // in the same purge, although it sits behind them. The acquire load pairs with the release
      // in name_release.
      if (n->refs.load(std::memory_order_acquire) == 0 && n->canonical != n) {
        name_release(n->canonical);
        n->canonical = n;
      }
    }
    // ...then every unreferenced name goes.
    std::atomic<InternedName*>* link = &b.first;
    for (InternedName* n = link->load(std::memory_order_relaxed); n != nullptr;) {
      InternedName* next = n->next.load(std::memory_order_relaxed);
      if (n->refs.load(std::memory_order_acquire) == 0) {
        // link is the pointer that leads to n. After an unlink it stays put, since it now leads to
        // next; it moves on only past a name that is kept.
        link->store(next, std::memory_order_relaxed);
        free_name(n);
        freed = true;
      } else {
        link = &n->next;
      }
      n = next;
    }
  }
  return freed;
}

// All names go onto one list first, so none is met twice while buckets refill. Both moves push at
// the head, so order is reversed twice: A, B, C becomes C, B, A and then A, B, C again, which
// keeps variants ahead of their canonical names within a bucket.
void name_table_rehash(NameTable* t) {
  const Collation* c = table_collation(t);
  InternedName* all = nullptr;
  for (uint32_t i = 0; i < NAME_TABLE_BUCKETS; ++i) {
    InternedName* n = t->buckets[i].first.load(std::memory_order_relaxed);
    t->buckets[i].first.store(nullptr, std::memory_order_relaxed);
    while (n != nullptr) {
      InternedName* next = n->next.load(std::memory_order_relaxed);
      n->next.store(all, std::memory_order_relaxed);
      all = n;
      n = next;
    }
  }
  while (all != nullptr) {
    InternedName* next = all->next.load(std::memory_order_relaxed);
    NameBucket& b = t->buckets[name_bucket(c, all->text, all->key_length())];
    all->next.store(b.first.load(std::memory_order_relaxed), std::memory_order_relaxed);
    b.first.store(all, std::memory_order_release);
    all = next;
  }
}

void name_table_destroy(NameTable* t) {
  if (t->buckets == nullptr) return;
  // After a fatal error other tasks may still hold names; leave everything in place.
  if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS) return;
  name_table_purge(t);
  for (uint32_t i = 0; i < NAME_TABLE_BUCKETS; ++i) {
    InternedName* n = t->buckets[i].first.load(std::memory_order_relaxed);
    while (n != nullptr) {
      InternedName* next = n->next.load(std::memory_order_relaxed);
      // Frees whatever the purge left, references or not, so pointers still held to these names
      // are invalid afterwards.
      free_name(n);
      n = next;
    }
    t->buckets[i].~NameBucket();
  }
  mem_free(t->buckets);
  // Makes a second destroy return at once.
  t->buckets = nullptr;
}

uint32_t hash_bytes(const void* bytes, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint32_t h = 0x43551CF3u;
  size_t words = length / 4;
  for (size_t i = 0; i < words; ++i, p += 4) {
    // Built byte by byte, so the hash does not depend on the machine's byte order or on alignment.
    uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    h = 5u * h + w;
  }
  // p already stands past the whole words: 6 bytes give one word step, then p[0] and p[1]. The
  // single byte 1 gives 5 * 0x43551CF3 + 1 = 0x50A990C0 after the carry is dropped.
  for (size_t i = 0; i < length % 4; ++i) h = 5u * h + p[i];
  return h;
}

int cset_compare_names(const char* a, const char* b, const Collation* c) {
  if (a == nullptr) return b != nullptr ? -1 : 0;
  if (b == nullptr) return 1;
  // Texts that differ only after byte 128 compare equal here, though the table keeps them as
  // separate names.
  return collation_compare_n(c, a, b, NAME_KEY_MAX);
}

char* str_dup_len(const char* text, ptrdiff_t length) {
  if (text == nullptr) return nullptr;
  // Any negative length means up to the terminator; otherwise exactly that many bytes are copied,
  // embedded NULs included.
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  char* p = static_cast<char*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, n + 1));
  std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

char* str_replace_char(char* text, char from, char to) {
  if (text == nullptr) return nullptr;
  // Works in place. The step to the next byte comes before the end test, so replacing by NUL does
  // not stop the scan: "a,b,c" with ',' becomes three texts in a row.
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == from) *p = to;
  }
  return text;
}
