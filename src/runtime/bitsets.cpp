/*
 * Implements a dense bit set over segmented word storage and a sparse number set over a sorted
 * list of blocks. The dense operations go through runs1 and runs2, which cut a word range into
 * contiguous pieces, so that the loops need not know whether a set is one block or a table of
 * chunks; segbits_resize alone decides when storage is allocated, reshaped or freed. The sparse
 * set finds blocks through covering_block, which tries the cached block first, and its iterator
 * walks the same blocks in place. Both keep derived values (word counts, member counts, lowest and
 * highest used word) that must change together with the bits.
 */
#include "runtime/bitsets.h"

#include <algorithm>
#include <cstring>

#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/segarray.h"

// ---------------------------------------------------------------------------------------
// SegBitSet

namespace {

// Adding 31 before dividing could overflow for counts near 2^32, so the remainder is tested
// instead: 33 bits give 1 + 1 = 2 words.
inline uint32_t words_for(uint32_t bits) { return bits / 32 + (bits % 32 != 0 ? 1 : 0); }
// Widened before the addition, because a mask of 0xFFFF stands for 65536 words, which 16 bits
// cannot hold.
inline uint32_t per_chunk(const SegBitSet* s) { return uint32_t{s->chunk_mask} + 1; }
// Rounds up: with 1024 words per chunk, 2500 words give (2500 + 1023) >> 10 = 3 chunks.
inline uint32_t chunk_count(const SegBitSet* s, uint32_t words) {
  return (words + per_chunk(s) - 1) >> s->chunk_shift;
}
inline void* word_alloc(const SegBitSet* s, size_t bytes) {
  return heap_alloc_with_owner(s, HEAP_TAG_SEGMENTS, bytes);
}

// Calls f(words of a, words of b, length) over runs of words [from, to) that stay inside
// one chunk of each set, so the inner loops run over plain arrays.
template <class F>
void runs2(const SegBitSet* a, const SegBitSet* b, uint32_t from, uint32_t to, F f) {
  uint32_t i = from;
  while (i < to) {
    // Each set has its own chunk size, so the nearer chunk end limits the run: at word 500, with
    // chunks of 1024 and 512 words, 524 and 12 words are left and the run is 12.
    uint32_t ra = a->single ? to - i : per_chunk(a) - (i & a->chunk_mask);
    uint32_t rb = b->single ? to - i : per_chunk(b) - (i & b->chunk_mask);
    uint32_t run = std::min({ra, rb, to - i});
    // The callback returns false to end the walk early, once the answer is known.
    if (!f(segbits_word(a, i), segbits_word(b, i), run)) return;
    i += run;
  }
}

// The one-set form of runs2. An empty range never calls f, so a set without storage can be passed
// when from equals to.
template <class F>
void runs1(const SegBitSet* a, uint32_t from, uint32_t to, F f) {
  uint32_t i = from;
  while (i < to) {
    uint32_t run = a->single ? to - i : std::min(per_chunk(a) - (i & a->chunk_mask), to - i);
    if (!f(segbits_word(a, i), run)) return;
    i += run;
  }
}

bool words_zero(const SegBitSet* s, uint32_t from, uint32_t to) {
  bool zero = true;
  runs1(s, from, to, [&](const uint32_t* w, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
      if (w[k] != 0) {
        zero = false;
        return false;
      }
    }
    return true;
  });
  return zero;
}

// The number of chunks is derived from word_count, so callers must reset that field only after
// this call.
void free_words(SegBitSet* s) {
  if (s->words == nullptr) return;
  if (s->single) {
    heap_free_with_owner(s->words);
  } else {
    uint32_t** table = static_cast<uint32_t**>(s->words);
    uint32_t chunks = chunk_count(s, s->word_count);
    for (uint32_t c = 0; c < chunks; ++c) heap_free_with_owner(table[c]);
    heap_free_with_owner(table);
  }
  s->words = nullptr;
  s->single = 1;
}

// Leaves the new words unset; segbits_resize zeroes them afterwards.
void allocate_words(SegBitSet* s, uint32_t w) {
  uint32_t pc = per_chunk(s);
  if (w <= pc) {
    s->words = word_alloc(s, size_t{w} * 4);
    s->single = 1;
    return;
  }
  uint32_t chunks = chunk_count(s, w);
  uint32_t** table = static_cast<uint32_t**>(word_alloc(s, chunks * sizeof(uint32_t*)));
  for (uint32_t c = 0; c < chunks; ++c) {
    // The last chunk holds just the remainder: 2500 words in chunks of 1024 give 1024, 1024 and
    // 2500 - 2048 = 452.
    uint32_t n = c + 1 < chunks ? pc : w - c * pc;
    table[c] = static_cast<uint32_t*>(word_alloc(s, size_t{n} * 4));
  }
  s->words = table;
  s->single = 0;
}

// Grows or shrinks existing storage from s->word_count words to w words (w > 0), as
// SegArray does: a single block becomes chunk 0, chunk 0 becomes the single block again.
void resize_words(SegBitSet* s, uint32_t w) {
  uint32_t pc = per_chunk(s);
  uint32_t old = s->word_count;
  if (w <= pc) {
    if (!s->single) {
      uint32_t** table = static_cast<uint32_t**>(s->words);
      uint32_t chunks = chunk_count(s, old);
      // Chunk 0 is kept, since it becomes the single block; the table goes only after its pointer
      // has been taken out.
      for (uint32_t c = 1; c < chunks; ++c) heap_free_with_owner(table[c]);
      s->words = table[0];
      heap_free_with_owner(table);
      s->single = 1;
    }
    s->words = heap_realloc_with_owner(s->words, size_t{w} * 4);
    return;
  }
  uint32_t old_chunks;
  // Wrapping the single block in a table of one entry lets the growth code below treat both forms
  // alike. As w exceeds one chunk here, at least one more chunk follows.
  if (s->single) {
    uint32_t** table = static_cast<uint32_t**>(word_alloc(s, sizeof(uint32_t*)));
    table[0] = static_cast<uint32_t*>(s->words);
    s->words = table;
    s->single = 0;
    old_chunks = 1;
  } else {
    old_chunks = chunk_count(s, old);
  }
  uint32_t new_chunks = chunk_count(s, w);
  uint32_t** table = static_cast<uint32_t**>(s->words);
  // Words in the last chunk, from 1 to pc.
  uint32_t last = w - (new_chunks - 1) * pc;
  if (new_chunks > old_chunks) {
    table = static_cast<uint32_t**>(heap_realloc_with_owner(table, new_chunks * sizeof(uint32_t*)));
    s->words = table;
    // The old last chunk may be short. It must be filled up to full size before another follows,
    // because segbits_word finds a word by shift and mask and relies on all chunks but the last
    // being full.
    table[old_chunks - 1] =
        static_cast<uint32_t*>(heap_realloc_with_owner(table[old_chunks - 1], size_t{pc} * 4));
    for (uint32_t c = old_chunks; c + 1 < new_chunks; ++c) {
      table[c] = static_cast<uint32_t*>(word_alloc(s, size_t{pc} * 4));
    }
    table[new_chunks - 1] = static_cast<uint32_t*>(word_alloc(s, size_t{last} * 4));
  } else {
    // The surplus chunks are freed while the table still holds their pointers; shrinking it first
    // would lose them.
    for (uint32_t c = new_chunks; c < old_chunks; ++c) heap_free_with_owner(table[c]);
    if (new_chunks != old_chunks) {
      table = static_cast<uint32_t**>(heap_realloc_with_owner(table, new_chunks * sizeof(uint32_t*)));
      s->words = table;
    }
    // The chunk that is now last may have to grow or shrink to its new length, even when the
    // number of chunks stays the same.
    table[new_chunks - 1] =
        static_cast<uint32_t*>(heap_realloc_with_owner(table[new_chunks - 1], size_t{last} * 4));
  }
}

}  // namespace

void segbits_init(SegBitSet* s, uint32_t n) {
  s->words = nullptr;
  s->bit_count = 0;
  s->word_count = 0;
  s->single = 1;
  // The chunk length is a power of two so that a word index splits by shift and mask. The cap of
  // 65536 words gives the mask 0xFFFF, the largest that fits its field.
  uint32_t wpc = segarr_pow2_floor(segarr_max_block(s) / 4);
  if (wpc > 0x10000) wpc = 0x10000;  // the chunk mask is 16 bits wide
  s->chunk_shift = static_cast<uint16_t>(segarr_log2_floor(wpc));
  s->chunk_mask = static_cast<uint16_t>(wpc - 1);
  if (n != 0) segbits_resize(s, n);
}

void segbits_free(SegBitSet* s) {
  free_words(s);
  s->bit_count = 0;
  s->word_count = 0;
}

void segbits_resize(SegBitSet* s, uint32_t n) {
  s->bit_count = n;
  uint32_t w = words_for(n);
  uint32_t old = s->word_count;
  // Storage is counted in whole words: going from 33 to 64 bits stays at 2 words and changes only
  // bit_count.
  if (w == old) return;
  if (w > per_chunk(s)) {
    // A chunk table is one block of pointers.
    uint64_t max_words =
        uint64_t{segarr_max_block(s) / static_cast<uint32_t>(sizeof(void*))} * per_chunk(s);
    if (w > max_words) fatal_internal_error(104100, "bit set too large");
  }
  if (s->words == nullptr) {
    allocate_words(s, w);
  } else if (w == 0) {
    free_words(s);
  } else {
    resize_words(s, w);
  }
  // Stored only now, because free_words and resize_words work out the old chunks from the previous
  // value.
  s->word_count = w;
  if (w > old) {
    runs1(s, old, w, [](uint32_t* p, uint32_t len) {
      std::memset(p, 0, size_t{len} * 4);
      return true;
    });
  }
}

void segbits_clear(SegBitSet* s) {
  runs1(s, 0, s->word_count, [](uint32_t* p, uint32_t len) {
    std::memset(p, 0, size_t{len} * 4);
    return true;
  });
}

void segbits_copy(SegBitSet* s, const SegBitSet* other) {
  if (s == other) return;
  // Afterwards both sets have the same number of words, so the loop overwrites the whole of s. The
  // chunk sizes may still differ, which is why the copy goes run by run.
  segbits_resize(s, other->bit_count);
  runs2(s, other, 0, s->word_count, [](const uint32_t* a, const uint32_t* b, uint32_t len) {
    std::memcpy(const_cast<uint32_t*>(a), b, size_t{len} * 4);
    return true;
  });
}

uint32_t segbits_count(const SegBitSet* s) {
  uint32_t total = 0;
  runs1(s, 0, s->word_count, [&](const uint32_t* w, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) total += segbits_popcount32(w[k]);
    return true;
  });
  return total;
}

uint32_t segbits_count_minus(const SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  uint32_t total = 0;
  runs2(s, other, 0, shared, [&](const uint32_t* a, const uint32_t* b, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) total += segbits_popcount32(a[k] & ~b[k]);
    return true;
  });
  // Words that other does not have cannot remove anything, so their bits all count.
  runs1(s, shared, s->word_count, [&](const uint32_t* w, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) total += segbits_popcount32(w[k]);
    return true;
  });
  return total;
}

uint32_t segbits_count_common(const SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  uint32_t total = 0;
  runs2(s, other, 0, shared, [&](const uint32_t* a, const uint32_t* b, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) total += segbits_popcount32(a[k] & b[k]);
    return true;
  });
  return total;
}

bool segbits_intersects(const SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  bool hit = false;
  runs2(s, other, 0, shared, [&](const uint32_t* a, const uint32_t* b, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) {
      if (a[k] & b[k]) {
        hit = true;
        return false;
      }
    }
    return true;
  });
  return hit;
}

void segbits_union(SegBitSet* s, const SegBitSet* other) {
  // Only ever grows s. After this, s has at least as many words as other, so the shared range
  // covers all of other.
  if (other->bit_count > s->bit_count) segbits_resize(s, other->bit_count);
  uint32_t shared = std::min(s->word_count, other->word_count);
  runs2(s, other, 0, shared, [](const uint32_t* a, const uint32_t* b, uint32_t len) {
    uint32_t* w = const_cast<uint32_t*>(a);
    for (uint32_t k = 0; k < len; ++k) w[k] |= b[k];
    return true;
  });
}

void segbits_subtract(SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  runs2(s, other, 0, shared, [](const uint32_t* a, const uint32_t* b, uint32_t len) {
    uint32_t* w = const_cast<uint32_t*>(a);
    for (uint32_t k = 0; k < len; ++k) w[k] &= ~b[k];
    return true;
  });
}

// A word lies within another when masking it with the other changes nothing: 0b0101 is within
// 0b0111, but not within 0b0110, where the mask leaves 0b0100.
bool segbits_is_subset(const SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  bool ok = true;
  runs2(s, other, 0, shared, [&](const uint32_t* a, const uint32_t* b, uint32_t len) {
    for (uint32_t k = 0; k < len; ++k) {
      if ((a[k] & b[k]) != a[k]) {
        ok = false;
        return false;
      }
    }
    return true;
  });
  return ok && words_zero(s, shared, s->word_count);
}

// Compares members, not sizes: a set of 10 bits equals one of 100 bits when the same bits are set
// in both.
bool segbits_equal(const SegBitSet* s, const SegBitSet* other) {
  uint32_t shared = std::min(s->word_count, other->word_count);
  bool ok = true;
  runs2(s, other, 0, shared, [&](const uint32_t* a, const uint32_t* b, uint32_t len) {
    if (std::memcmp(a, b, size_t{len} * 4) != 0) {
      ok = false;
      return false;
    }
    return true;
  });
  return ok && words_zero(s, shared, s->word_count) && words_zero(other, shared, other->word_count);
}

bool segbits_is_empty(const SegBitSet* s) { return words_zero(s, 0, s->word_count); }

// ---------------------------------------------------------------------------------------
// NumberSet

namespace {

// The caller makes sure that x lies in the block and is not yet a member, since count goes up
// regardless. For x = 1100 in the block starting at 1024, the offset 76 gives word 2, bit 12.
inline void set_bit(NumberBlock* b, uint32_t x) {
  uint32_t off = x - b->first;
  uint32_t w = off >> 5;
  b->words[w] |= 1u << (off & 31);
  ++b->count;
  if (w < b->low_word) b->low_word = w;
  if (w > b->high_word || b->count == 1) b->high_word = w;
}

inline bool has_bit(const NumberBlock* b, uint32_t x) {
  uint32_t off = x - b->first;
  return (b->words[off >> 5] >> (off & 31)) & 1u;
}

// Returns the block whose range holds x, even if x is no member, or null. Only when the walk finds
// none does it set *before to the last block below x, or to null when a new block belongs at the
// front.
NumberBlock* covering_block(const NumberSet* s, uint32_t x, NumberBlock** before) {
  NumberBlock* c = s->cache;
  if (c != nullptr && x >= c->first && x <= c->last) return c;
  NumberBlock* prev = nullptr;
  // The list is sorted, so the first block that starts above x ends the search.
  for (NumberBlock* b = s->first; b != nullptr && b->first <= x; b = b->next) {
    if (x <= b->last) return b;
    prev = b;
  }
  if (before != nullptr) *before = prev;
  return nullptr;
}

}  // namespace

void numset_init(NumberSet* s) {
  s->count = 0;
  s->first = nullptr;
  s->cache = nullptr;
}

void numset_add(NumberSet* s, uint32_t x) {
  NumberBlock* prev = nullptr;
  NumberBlock* b = covering_block(s, x, &prev);
  if (b == nullptr) {
    b = static_cast<NumberBlock*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(NumberBlock)));
    std::memset(b->words, 0, sizeof b->words);
    // Clearing the low ten bits gives the block's start: 2500 becomes 2048, and the block covers
    // 2048 to 3071.
    b->first = x & ~(NUMBLOCK_SPAN - 1);
    b->last = b->first + (NUMBLOCK_SPAN - 1);
    // The values of an empty block, chosen so that the first set_bit moves both bounds to its own
    // word.
    b->low_word = NUMBLOCK_WORDS;
    b->high_word = 0;
    b->count = 0;
    b->prev = prev;
    b->next = prev != nullptr ? prev->next : s->first;
    if (b->next != nullptr) b->next->prev = b;
    if (prev != nullptr) {
      prev->next = b;
    } else {
      s->first = b;
    }
  } else if (has_bit(b, x)) {
    s->cache = b;
    return;  // already a member: counts stay exact
  }
  set_bit(b, x);
  ++s->count;
  s->cache = b;
}

void numset_remove(NumberSet* s, uint32_t x) {
  NumberBlock* b = covering_block(s, x, nullptr);
  if (b == nullptr || !has_bit(b, x)) return;  // no member: counts stay exact
  uint32_t off = x - b->first;
  uint32_t w = off >> 5;
  b->words[w] &= ~(1u << (off & 31));
  --b->count;
  --s->count;
  s->cache = b;
  // The word still has members, so neither bound can have moved.
  if (b->words[w] != 0) return;
  // Blocks are freed only by numset_clear, so the cache and any iterator standing on this one stay
  // valid, and a later add reuses it.
  if (b->count == 0) {  // an empty block stays in the list
    b->low_word = NUMBLOCK_WORDS;
    b->high_word = 0;
    return;
  }
  // The block still has members and w was its lowest used word, so a non-zero word lies above and
  // the scan stops inside the array.
  if (w == b->low_word) {
    uint32_t k = w + 1;
    while (b->words[k] == 0) ++k;
    b->low_word = k;
  }
  // Likewise a used word must lie below w here; had w been the only one, count would have reached
  // 0 above.
  if (w == b->high_word) {
    uint32_t k = w - 1;
    while (b->words[k] == 0) --k;
    b->high_word = k;
  }
}

// Walks the list from the front and neither reads nor moves the cache.
bool numset_contains(const NumberSet* s, uint32_t x) {
  for (const NumberBlock* b = s->first; b != nullptr && b->first <= x; b = b->next) {
    if (x <= b->last) return has_bit(b, x);
  }
  return false;
}

void numset_clear(NumberSet* s) {
  NumberBlock* b = s->first;
  while (b != nullptr) {
    NumberBlock* next = b->next;
    heap_free(b);
    b = next;
  }
  // Also drops the cache, which would otherwise point at a freed block.
  numset_init(s);
}

namespace {

// Finds the first member at or after (block, word, bit), moving to later non-empty blocks.
void seek(NumberSetIterator* it) {
  const NumberBlock* b = it->block;
  uint32_t w = it->word;
  uint32_t bit = it->bit;
  while (b != nullptr) {
    if (b->count != 0) {
      for (; w <= b->high_word && w < NUMBLOCK_WORDS; ++w, bit = 0) {
        // After a member at bit 31 the cursor is 32. Shifting a 32-bit word by 32 is undefined, so
        // that case counts as nothing left and moves on to the next word.
        uint32_t rest = bit < 32 ? b->words[w] >> bit : 0;
        if (rest != 0) {
          // Trailing zeros lead to the next member: for the word 0x90 with the cursor at 5, the
          // shift gives 4, which has two trailing zeros, so bit becomes 7.
          bit += static_cast<uint32_t>(__builtin_ctz(rest));
          it->block = b;
          it->word = w;
          // Kept in 64 bits so that every 32-bit member differs from the starting value -1.
          it->current = int64_t{b->first} + 32 * w + bit;
          it->bit = bit + 1;  // one past the current member
          return;
        }
      }
    }
    b = b->next;
    while (b != nullptr && b->count == 0) b = b->next;
    if (b != nullptr) {
      w = b->low_word;
      bit = 0;
    }
  }
  it->block = nullptr;
  it->done = true;
}

}  // namespace

void numset_iter_init(NumberSetIterator* it, const NumberSet* s) {
  it->set = s;
  it->current = -1;
  it->done = false;
  it->word = 0;
  it->bit = 0;
  const NumberBlock* b = s->first;
  while (b != nullptr && b->count == 0) b = b->next;
  it->block = b;
  if (b == nullptr || s->count == 0) {
    it->block = nullptr;
    it->done = true;
    return;
  }
  it->word = b->low_word;
  seek(it);
}

void numset_iter_next(NumberSetIterator* it) {
  if (it->done) return;
  // A set emptied during the iteration ends it here, before seek follows a block that numset_clear
  // may have freed.
  if (it->set->count == 0) {
    it->done = true;
    return;
  }
  // The cursor already stands one past the current member, so the same search finds the next one.
  seek(it);
}

// The iterator owns no memory; this only makes it report done.
void numset_iter_free(NumberSetIterator* it) {
  it->block = nullptr;
  it->done = true;
}
