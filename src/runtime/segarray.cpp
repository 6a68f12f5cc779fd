/*
 * Stores arrays too large for one heap block as a table of equal chunks, and provides the sift
 * steps of a binary heap. The resizing routines choose a target count, then hand over to allocate,
 * grow or shrink, which move a SegArray between its two forms. The rule they share is that the
 * single form holds up to per_chunk elements and the table form holds more, with every chunk
 * full-sized except possibly the last. Chunk counts are worked out from the allocated count, so
 * that field must change only after the storage has been rearranged or freed. ChunkBuffer uses the
 * same geometry but has a fixed size.
 */
#include "runtime/segarray.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"

namespace {

// A chunk table is one block of pointers.
inline uint32_t max_chunks(uint32_t largest_block) {
  return std::max<uint32_t>(1, largest_block / static_cast<uint32_t>(sizeof(void*)));
}

// Counts are multiplied in 64 bits and then capped here, so a huge product becomes UINT32_MAX
// instead of wrapping to a small limit.
inline uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Falls back to the engine-wide limit when no database is current.
uint32_t current_block_limit() {
  Database* db = db_current();
  return db != nullptr ? db_block_limit(db) : g_heap_oversize_limit;
}

inline void* seg_alloc(const void* owner, size_t bytes) {
  return heap_alloc_with_owner(owner, HEAP_TAG_SEGMENTS, bytes);
}

}  // namespace

uint32_t segarr_max_block(const void* near) {
  if (near != nullptr && heap_owner_is_task_private(near)) return current_block_limit();
  return g_heap_oversize_limit;
}

// ---------------------------------------------------------------------------------------
// SegArray

SegArray::SegArray(uint32_t word, uint32_t size, uint32_t initial)
    : creator_word(word), elem_size(size == 0 ? 1 : size) {
  // The geometry must be set before the resize, which divides by it. With a largest block of 8192
  // bytes and 12-byte elements, 682 fit, so per_chunk is 512, shift is 9 and max_count is 1024 *
  // 512 = 524288. An element larger than the block gives a quotient of 0, which the helper turns
  // into one element per chunk.
  uint32_t largest = segarr_max_block(this);
  per_chunk = segarr_pow2_floor(largest / elem_size);
  shift = segarr_log2_floor(per_chunk);
  max_count = clamp32(uint64_t{max_chunks(largest)} * per_chunk);
  // During construction the virtual grow_policy resolves to SegArray's own version, so a
  // subclass's policy does not affect the initial size.
  if (initial != 0) segarr_resize(this, initial);
}

SegArray::~SegArray() { segarr_destroy(this); }

// The comparison is with the requested count, not the allocated one. With requested 40 and
// allocated 100, asking for 60 keeps 100 and moves nothing, while asking for 30 cuts the storage
// to 30.
uint32_t SegArray::grow_policy(uint32_t n) { return n < requested ? n : std::max(allocated, n); }

// Expects no storage yet, since it overwrites the pointer. With per_chunk 512, n = 1200 makes
// three chunks of 512, 512 and 176 elements.
void SegArray::allocate(uint32_t n) {
  if (n == 0) return;
  if (n <= per_chunk) {
    storage = seg_alloc(this, size_t{n} * elem_size);
    flags |= SEGARR_SINGLE;
  } else {
    uint32_t chunks = segarr_chunk_count(this, n);
    char** table = static_cast<char**>(seg_alloc(this, chunks * sizeof(char*)));
    for (uint32_t c = 0; c + 1 < chunks; ++c) {
      table[c] = static_cast<char*>(seg_alloc(this, size_t{per_chunk} * elem_size));
    }
    uint32_t last = n - (chunks - 1) * per_chunk;
    table[chunks - 1] = static_cast<char*>(seg_alloc(this, size_t{last} * elem_size));
    storage = table;
    flags &= ~SEGARR_SINGLE;
  }
  allocated = n;
}

// Expects existing storage and n above the allocated count. Blocks may move on reallocation, so
// element addresses taken earlier are not valid afterwards.
void SegArray::grow(uint32_t n) {
  if (n <= per_chunk) {
    storage = heap_realloc_with_owner(storage, size_t{n} * elem_size);
    allocated = n;
    return;
  }
  uint32_t old_chunks;
  if (flags & SEGARR_SINGLE) {  // the old block becomes chunk 0
    char** table = static_cast<char**>(seg_alloc(this, sizeof(char*)));
    table[0] = static_cast<char*>(storage);
    storage = table;
    flags &= ~SEGARR_SINGLE;
    old_chunks = 1;
  } else {
    old_chunks = segarr_chunk_count(this, allocated);
  }
  uint32_t new_chunks = segarr_chunk_count(this, n);
  char** table = static_cast<char**>(storage);
  uint32_t last = n - (new_chunks - 1) * per_chunk;
  // A single block just turned into chunk 0 always comes this way, because n above per_chunk needs
  // at least two chunks.
  if (new_chunks != old_chunks) {
    table = static_cast<char**>(heap_realloc_with_owner(table, new_chunks * sizeof(char*)));
    storage = table;
    // The former last chunk may be partly sized and must be filled out before another follows it,
    // because indexing assumes full chunks. Growing from 600 to 1200 with per_chunk 512 widens
    // chunk 1 from 88 to 512 elements and adds a chunk of 176.
    table[old_chunks - 1] = static_cast<char*>(
        heap_realloc_with_owner(table[old_chunks - 1], size_t{per_chunk} * elem_size));
    for (uint32_t c = old_chunks; c + 1 < new_chunks; ++c) {
      table[c] = static_cast<char*>(seg_alloc(this, size_t{per_chunk} * elem_size));
    }
    table[new_chunks - 1] = static_cast<char*>(seg_alloc(this, size_t{last} * elem_size));
  } else {
    table[new_chunks - 1] = static_cast<char*>(
        heap_realloc_with_owner(table[new_chunks - 1], size_t{last} * elem_size));
  }
  allocated = n;
}

// Expects n to be above 0 and below the allocated count; callers send 0 to segarr_destroy. If n
// exceeds per_chunk, the larger allocated count does too, so the storage is certainly a table.
void SegArray::shrink(uint32_t n) {
  if (n > per_chunk) {
    char** table = static_cast<char**>(storage);
    uint32_t old_chunks = segarr_chunk_count(this, allocated);
    uint32_t new_chunks = segarr_chunk_count(this, n);
    // The surplus chunks are freed before the table is cut, since the cut drops the only pointers
    // to them.
    for (uint32_t c = new_chunks; c < old_chunks; ++c) heap_free_with_owner(table[c]);
    if (new_chunks != old_chunks) {
      table = static_cast<char**>(heap_realloc_with_owner(table, new_chunks * sizeof(char*)));
      storage = table;
    }
    uint32_t last = n - (new_chunks - 1) * per_chunk;
    table[new_chunks - 1] = static_cast<char*>(
        heap_realloc_with_owner(table[new_chunks - 1], size_t{last} * elem_size));
    allocated = n;
    return;
  }
  if (!(flags & SEGARR_SINGLE)) {  // back to the single form with chunk 0's block
    char** table = static_cast<char**>(storage);
    uint32_t old_chunks = segarr_chunk_count(this, allocated);
    for (uint32_t c = 1; c < old_chunks; ++c) heap_free_with_owner(table[c]);
    // Chunk 0's address has to be taken out before the table that holds it is freed.
    storage = table[0];
    heap_free_with_owner(table);
    flags |= SEGARR_SINGLE;
  }
  storage = heap_realloc_with_owner(storage, size_t{n} * elem_size);
  allocated = n;
}

SegArray* segarr_new(const void* near, uint16_t tag, uint32_t word, uint32_t elem_size,
                     uint32_t initial) {
  void* p = heap_alloc_with_owner(near, tag, sizeof(SegArray));
  return new (p) SegArray(word, elem_size, initial);
}

// The object was built by placement new in a heap block, so the destructor is run explicitly,
// freeing the storage, and the block then goes back to the same heap.
void segarr_delete(SegArray* array) {
  if (array == nullptr) return;
  array->~SegArray();
  heap_free_with_owner(array);
}

// Leaves an empty single-form array that can be resized again. The chunk count is read before the
// counts are reset, and a second call finds no storage and frees nothing.
void segarr_destroy(SegArray* a) {
  if (a->storage != nullptr) {
    if (a->flags & SEGARR_SINGLE) {
      heap_free_with_owner(a->storage);
    } else {
      char** table = static_cast<char**>(a->storage);
      uint32_t chunks = segarr_chunk_count(a, a->allocated);
      for (uint32_t c = 0; c < chunks; ++c) heap_free_with_owner(table[c]);
      heap_free_with_owner(table);
    }
  }
  a->storage = nullptr;
  a->requested = 0;
  a->allocated = 0;
  a->flags |= SEGARR_SINGLE;
}

void segarr_clear(SegArray* a) { segarr_destroy(a); }

void segarr_resize(SegArray* a, uint32_t n) {
  if (n == a->requested) return;
  if (n > a->max_count) fatal_internal_error(104000, "segmented array too large");
  // A policy never allocates less than what is requested, nor beyond the largest allocation.
  uint32_t m = std::min(std::max(a->grow_policy(n), n), a->max_count);
  if (a->storage == nullptr) {
    a->allocate(m);
  } else if (m == 0) {
    segarr_destroy(a);
  } else if (m > a->allocated) {
    a->grow(m);
  } else if (m < a->allocated) {
    a->shrink(m);
  }
  // Set last because grow_policy compares n with the previous requested count. When the target
  // equals the allocated count, this assignment is the only change.
  a->requested = n;
}

void segarr_set_capacity(SegArray* a, uint32_t n) {
  if (n == a->allocated) return;
  n = std::min(std::max(n, a->requested), a->max_count);
  // Checked again because the limits may bring n back to the present size: with requested and
  // allocated both 50, asking for 10 is raised to 50 and nothing is done.
  if (n == a->allocated) return;
  if (a->storage == nullptr) {
    a->allocate(n);
  } else if (n == 0) {
    // n can be 0 here only if the requested count is 0 as well, so no elements in use are lost.
    segarr_destroy(a);
  } else if (n > a->allocated) {
    a->grow(n);
  } else {
    a->shrink(n);
  }
}

// Clears spare capacity too, not just the elements in use.
void segarr_zero(SegArray* a) {
  if (a->storage == nullptr) return;
  if (a->flags & SEGARR_SINGLE) {
    std::memset(a->storage, 0, size_t{a->allocated} * a->elem_size);
    return;
  }
  char** table = static_cast<char**>(a->storage);
  uint32_t chunks = segarr_chunk_count(a, a->allocated);
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t n = c + 1 < chunks ? a->per_chunk : a->allocated - c * a->per_chunk;
    std::memset(table[c], 0, size_t{n} * a->elem_size);
  }
}

// Arrays of different element sizes are left as they are, without an error. A count beyond this
// array's max_count ends in the error raised by segarr_resize.
void segarr_copy(SegArray* a, const SegArray* other) {
  if (a == other || a->elem_size != other->elem_size) return;
  segarr_resize(a, other->requested);
  // Copy what both sides have storage for, in runs that stay inside a chunk of each side.
  uint32_t total = std::min(a->allocated, other->allocated);
  uint32_t i = 0;
  while (i < total) {
    // The two sides may have different chunk sizes. With 512 and 1024 per chunk and 1200 elements,
    // the runs are 512, 512 and 176.
    uint32_t run_a = a->per_chunk - (i & (a->per_chunk - 1));
    uint32_t run_b = other->per_chunk - (i & (other->per_chunk - 1));
    uint32_t run = std::min({run_a, run_b, total - i});
    std::memcpy(segarr_elem(a, i), segarr_elem(other, i), size_t{run} * a->elem_size);
    i += run;
  }
}

// The count is read at each step, so an array that shrinks during the walk ends it early.
void* segarr_iter12_next(SegArrayIter* it) {
  if (it->array == nullptr) return nullptr;
  uint32_t count = it->array->requested;
  if (it->index + 1 >= count) {
    it->index = count;
    it->elem = nullptr;
    return nullptr;
  }
  ++it->index;
  it->elem = segarr_elem(it->array, it->index);
  return it->elem;
}

// ---------------------------------------------------------------------------------------
// ChunkBuffer

ChunkBuffer* chunkbuf_create(const void* near, uint16_t tag, uint32_t word, uint32_t size,
                             uint32_t count) {
  if (size == 0) size = 1;
  uint32_t limit = current_block_limit();
  ChunkBuffer* b;
  uint32_t per_chunk;
  uint64_t data = uint64_t{size} * count;
  // The size is computed in 64 bits so that it cannot wrap and pass as small. With a limit of 8192
  // and 4-byte elements, 3000 elements need 12032 bytes with the header and become chunks of 2048
  // and 952.
  if (data + CHUNKBUF_HEADER_SIZE > limit) {
    per_chunk = segarr_pow2_floor(limit / size);
    uint32_t chunks = (count + per_chunk - 1) / per_chunk;
    b = static_cast<ChunkBuffer*>(
        heap_alloc_with_owner(near, tag, CHUNKBUF_HEADER_SIZE + chunks * sizeof(char*)));
    if (b == nullptr) return nullptr;
    char** table = reinterpret_cast<char**>(b + 1);
    uint32_t left = count;
    for (uint32_t c = 0; c < chunks; ++c) {
      uint32_t n = std::min(per_chunk, left);
      table[c] = static_cast<char*>(heap_alloc_with_owner(near, HEAP_TAG_GENERIC, size_t{n} * size));
      if (table[c] == nullptr) {
        // Out of memory part way: the chunks made so far go back, and no array is made.
        for (uint32_t d = 0; d < c; ++d) heap_free_with_owner(table[d]);
        heap_free_with_owner(b);
        return nullptr;
      }
      std::memset(table[c], 0, size_t{n} * size);
      left -= n;
    }
    b->single = 0;
  } else {
    per_chunk = segarr_pow2_floor(limit / size);
    b = static_cast<ChunkBuffer*>(heap_alloc_with_owner(near, tag, CHUNKBUF_HEADER_SIZE + data));
    if (b == nullptr) return nullptr;
    std::memset(b + 1, 0, data);
    b->single = 1;
  }
  // The header is filled in only once every allocation has succeeded.
  b->caller_word = word;
  b->elem_size = size;
  b->per_chunk = per_chunk;
  b->shift = segarr_log2_floor(per_chunk);
  b->count = count;
  b->spare = 0;
  b->pad = 0;
  return b;
}

// Single-form data shares the header's block and goes when the caller frees that, so there is
// nothing to do here. Setting the count to 0 makes a repeated call on a chunked buffer find no
// chunks.
void chunkbuf_free(ChunkBuffer* b) {
  if (b == nullptr || b->single) return;
  char** table = reinterpret_cast<char**>(b + 1);
  uint32_t chunks = chunkbuf_chunk_count(b);
  for (uint32_t c = 0; c < chunks; ++c) {
    heap_free_with_owner(table[c]);
    table[c] = nullptr;
  }
  b->count = 0;
}

void chunkbuf_zero(ChunkBuffer* b) {
  if (b->single) {
    std::memset(b + 1, 0, size_t{b->count} * b->elem_size);
    return;
  }
  char** table = reinterpret_cast<char**>(b + 1);
  uint32_t chunks = chunkbuf_chunk_count(b);
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t n = c + 1 < chunks ? b->per_chunk : b->count - c * b->per_chunk;
    std::memset(table[c], 0, size_t{n} * b->elem_size);
  }
}

// Multiplies the pointers that fit beside the header in one block by the elements per chunk. A
// largest block of 8192 and 4-byte elements give 1020 * 2048 = 2088960.
uint32_t chunkbuf_max_count(uint32_t elem_size, const void* near) {
  if (elem_size == 0) elem_size = 1;
  uint32_t largest = segarr_max_block(near);
  uint32_t table = largest > CHUNKBUF_HEADER_SIZE ? largest - CHUNKBUF_HEADER_SIZE : 0;
  return clamp32(uint64_t{table / static_cast<uint32_t>(sizeof(void*))} *
                 segarr_pow2_floor(largest / elem_size));
}

ChunkBuffer* chunkbuf_create_bits(const void* near, uint32_t n_bits) {
  // Rounds up without adding to n_bits first, which could overflow near the top of the range. For
  // 70 bits this gives 2 + 1 = 3 words.
  uint32_t words = n_bits / 32 + (n_bits % 32 != 0 ? 1 : 0);
  ChunkBuffer* b = chunkbuf_create(near, HEAP_TAG_BIT_WORDS, 1, 4, words);
  if (b != nullptr) b->spare = n_bits;
  return b;
}

// ---------------------------------------------------------------------------------------
// BinaryHeap

void bheap_sift_up(BinaryHeap* h, uint32_t i) {
  while (i > 0) {
    uint32_t p = (i - 1) / 2;
    if (h->compare(p, i) != BHEAP_GREATER) return;
    h->swap(p, i);
    i = p;
  }
}

void bheap_sift_down(BinaryHeap* h, uint32_t i) {
  // Indexes below count / 2 are those with at least a left child. The test also ensures count is
  // at least 2 inside the loop, so count - 1 cannot wrap.
  while (i < h->count / 2) {
    uint32_t c = 2 * i + 1;
    // On equal children the right one is taken.
    if (c < h->count - 1 && h->compare(2 * i + 1, 2 * i + 2) != BHEAP_LESS) c = 2 * i + 2;
    if (h->compare(i, c) != BHEAP_GREATER) return;
    h->swap(i, c);
    i = c;
  }
}
