// Segmented containers over engine heaps. Heaps hand out blocks no larger than a block
// limit, so a container that can grow past one block keeps its elements in one block while
// they fit and otherwise in equal chunks (a power of two elements each) reached through a
// table of chunk pointers: element i is in chunk i >> shift at i & (per-chunk - 1).
//   SegArray     growable array (catalog lists, optimizer and plan arrays, connections)
//   ChunkBuffer  fixed-size zeroed buffer made in one call
//   BinaryHeap   sift operations for top-N selection
// Chunk tables hold 8-byte pointers, so a table of one block holds (largest block / 8)
// chunks (the original 4-byte layout held largest block / 4).
//
// Thread-safety: none; each container belongs to one task or is guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Geometry helpers

// Largest power of two not above n (1 for n = 0).
inline uint32_t segarr_pow2_floor(uint32_t n) {
  return n == 0 ? 1u : (1u << (31 - __builtin_clz(n)));
}
// Floor of log2 n (0 for n up to 1).
inline uint32_t segarr_log2_floor(uint32_t n) { return n <= 1 ? 0u : 31u - __builtin_clz(n); }
inline uint32_t segbits_popcount32(uint32_t w) { return static_cast<uint32_t>(__builtin_popcount(w)); }
// Bit n mod 32 of word n / 32.
inline bool bits_test_word_array(const uint32_t* words, uint32_t n) {
  return (words[n >> 5] >> (n & 31)) & 1u;
}

// The largest block for storage allocated near `near`: the current database's block limit
// when `near` lies on a PageArena page or in a task-private heap, otherwise the engine-wide
// g_heap_oversize_limit (also for no address).
uint32_t segarr_max_block(const void* near);

// ---------------------------------------------------------------------------------------
// SegArray

constexpr uint32_t SEGARR_SINGLE = 1;  // flags: storage is one block

// A SegArray takes its geometry from, and allocates its storage near, its own address
// (heap_alloc_with_owner), so it must itself live in engine memory: a heap block (as
// segarr_new places it) or a PageArena block, never on the stack or in a C++ object.

class SegArray {
 public:
  void* storage = nullptr;  // the element block (single form) or the chunk table
  uint32_t creator_word;    // kept for the creator (an allocation-tag number by custom)
  uint32_t elem_size;
  uint32_t per_chunk;       // a power of two
  uint32_t shift;           // log2(per_chunk)
  uint32_t requested = 0;   // elements in use
  uint32_t allocated = 0;   // elements for which storage exists
  uint32_t flags = SEGARR_SINGLE;
  uint32_t max_count;       // the largest allocation of this geometry

  // Empty single-form array with the chunk geometry of its own address; resized to
  // `initial` when that is not 0.
  SegArray(uint32_t creator_word, uint32_t elem_size, uint32_t initial);
  SegArray(const SegArray&) = delete;
  SegArray& operator=(const SegArray&) = delete;

  // Growth policy: the allocated count for a requested count n. The default answers n
  // when shrinking (frees exactly), otherwise max(allocated, n).
  virtual uint32_t grow_policy(uint32_t n);
  // Frees every chunk and the table (or the single block).
  virtual ~SegArray();

  void allocate(uint32_t n);
  void grow(uint32_t n);
  void shrink(uint32_t n);
};

// A SegArray placed in the heap of `near` (engine heap block with `tag`), and its deleting
// destruction.
SegArray* segarr_new(const void* near, uint16_t tag, uint32_t creator_word, uint32_t elem_size,
                     uint32_t initial);
void segarr_delete(SegArray* array);

// Frees the storage; both counts 0 (SegArray::destroy).
void segarr_destroy(SegArray* array);
// Sets the requested count; beyond the largest allocation is internal error 104000.
void segarr_resize(SegArray* array, uint32_t n);
// Sets the allocated count directly (raised to the requested count, cut to the largest
// allocation without error).
void segarr_set_capacity(SegArray* array, uint32_t n);
void segarr_clear(SegArray* array);
void segarr_zero(SegArray* array);
// Resizes to other's requested count and copies other's elements (equal element sizes).
void segarr_copy(SegArray* array, const SegArray* other);

inline uint32_t segarr_chunk_count(const SegArray* a, uint32_t n) {
  return (n + a->per_chunk - 1) >> a->shift;
}

inline void* segarr_elem(const SegArray* a, uint32_t i) {
  if (a->flags & SEGARR_SINGLE) return static_cast<char*>(a->storage) + size_t{i} * a->elem_size;
  char* chunk = static_cast<char**>(a->storage)[i >> a->shift];
  return chunk + size_t{i & (a->per_chunk - 1)} * a->elem_size;
}
inline uint32_t* segarr_elem4(const SegArray* a, uint32_t i) {
  return static_cast<uint32_t*>(segarr_elem(a, i));
}
inline uint64_t* segarr_elem8(const SegArray* a, uint32_t i) {
  return static_cast<uint64_t*>(segarr_elem(a, i));
}
inline uint32_t* segarr_elem12(const SegArray* a, uint32_t i) {
  return static_cast<uint32_t*>(segarr_elem(a, i));
}

// Iterator over 12-byte elements.
struct SegArrayIter {
  const SegArray* array;
  uint32_t index;
  void* elem;
};

inline void segarr_iter_init(SegArrayIter* it, const SegArray* array) {
  it->array = array;
  it->index = 0;
  it->elem = array != nullptr && array->requested > 0 ? segarr_elem(array, 0) : nullptr;
}
// Index + 1; at or past the requested count the index stays at the count and the
// address is nullptr.
void* segarr_iter12_next(SegArrayIter* it);
inline bool segarr_iter_at_end(const SegArrayIter* it) {
  return it->array == nullptr || it->index >= it->array->requested;
}

// ---------------------------------------------------------------------------------------
// ChunkBuffer: a header followed by the data (single form) or the table of chunk pointers.

struct ChunkBuffer {
  uint32_t caller_word;
  uint32_t elem_size;
  uint32_t per_chunk;
  uint32_t shift;
  uint32_t count;
  uint32_t spare;   // bit count of chunkbuf_create_bits
  uint32_t single;  // 1 = the data follows the header, 0 = a chunk table follows
  uint32_t pad;     // keeps the data and the chunk table 8-byte aligned
};

// The header as the size rules count it (28 bytes of fields plus the alignment word).
constexpr uint32_t CHUNKBUF_HEADER_SIZE = sizeof(ChunkBuffer);

// A zeroed buffer of `count` elements of `elem_size` bytes near `near`; the header block
// takes `tag`, chunks tag 1. Null when memory ran out (nothing is left allocated).
ChunkBuffer* chunkbuf_create(const void* near, uint16_t tag, uint32_t caller_word,
                             uint32_t elem_size, uint32_t count);
// Frees the chunks of a chunked buffer; the header is the caller's to free.
void chunkbuf_free(ChunkBuffer* buffer);
void chunkbuf_zero(ChunkBuffer* buffer);
inline uint32_t chunkbuf_chunk_count(const ChunkBuffer* b) {
  return (b->count + b->per_chunk - 1) >> b->shift;
}
uint32_t chunkbuf_max_count(uint32_t elem_size, const void* near);
// A zeroed buffer of ceil(n / 32) 4-byte words (tag 20, caller word 1, spare word n), or
// null when memory ran out.
ChunkBuffer* chunkbuf_create_bits(const void* near, uint32_t n_bits);

inline void* chunkbuf_elem(const ChunkBuffer* b, uint32_t i) {
  const char* base = reinterpret_cast<const char*>(b + 1);
  if (b->single) return const_cast<char*>(base) + size_t{i} * b->elem_size;
  char* chunk = reinterpret_cast<char* const*>(base)[i >> b->shift];
  return chunk + size_t{i & (b->per_chunk - 1)} * b->elem_size;
}

// ---------------------------------------------------------------------------------------
// BinaryHeap: the root (element 0) is the least element. Subclasses supply the elements.

constexpr int BHEAP_GREATER = 1;
constexpr int BHEAP_EQUAL = 2;
constexpr int BHEAP_LESS = 4;

class BinaryHeap {
 public:
  virtual void swap(uint32_t i, uint32_t j) = 0;
  // BHEAP_GREATER when element i is greater than j, BHEAP_EQUAL, or BHEAP_LESS.
  virtual int compare(uint32_t i, uint32_t j) = 0;

  uint32_t count = 0;
  uint32_t capacity = 0;
  ChunkBuffer* storage = nullptr;

 protected:
  ~BinaryHeap() = default;
};

void bheap_sift_up(BinaryHeap* heap, uint32_t i);
void bheap_sift_down(BinaryHeap* heap, uint32_t i);
