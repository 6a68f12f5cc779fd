// Two set representations:
//   SegBitSet  a dense bit set over 0..n-1 in segmented 32-bit words (the optimizer's sets
//              of tables, columns and predicates), combined word by word;
//   NumberSet  a sparse set of non-negative 32-bit numbers in a sorted list of blocks of
//              1024 numbers, iterated in ascending order (the access layer's page and row
//              number sets).
// Bit b of a SegBitSet is bit b mod 32 of word b / 32. Word storage follows the SegArray
// layout: one block while it fits the largest block near the set, else equal chunks.
// A SegBitSet allocates its words near its own address (heap_alloc_with_owner), so it must
// itself live in engine memory: a heap block or a PageArena block, never on the stack or in
// a C++ object (the heaps would read a page header where there is none).
//
// Thread-safety: sets belong to one task; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// SegBitSet

struct SegBitSet {
  void* words = nullptr;    // the word block (single form) or the table of word chunks
  uint32_t bit_count = 0;
  uint32_t word_count = 0;  // ceil(bit_count / 32)
  uint32_t single = 1;      // 1 = one block
  uint16_t chunk_shift = 0;
  uint16_t chunk_mask = 0;  // words per chunk - 1
};

inline uint32_t* segbits_word(const SegBitSet* s, uint32_t i) {
  if (s->single) return static_cast<uint32_t*>(s->words) + i;
  return static_cast<uint32_t**>(s->words)[i >> s->chunk_shift] + (i & s->chunk_mask);
}

// Empty single-form set with the chunk geometry of its own address; resized to n (every
// word zeroed) when n is not 0.
void segbits_init(SegBitSet* set, uint32_t n);
void segbits_free(SegBitSet* set);
// Sets the bit count; new words are zeroed. Beyond the largest chunk table is internal
// error 104100.
void segbits_resize(SegBitSet* set, uint32_t n);
void segbits_clear(SegBitSet* set);
void segbits_copy(SegBitSet* set, const SegBitSet* other);
uint32_t segbits_count(const SegBitSet* set);
// Bits set in `set` and not in `other` (other's missing words count as zero).
uint32_t segbits_count_minus(const SegBitSet* set, const SegBitSet* other);
// Bits set in both, over the words they share.
uint32_t segbits_count_common(const SegBitSet* set, const SegBitSet* other);
bool segbits_intersects(const SegBitSet* set, const SegBitSet* other);
// Grows `set` to other's bit count when that is larger, then ORs other's words in.
void segbits_union(SegBitSet* set, const SegBitSet* other);
// Clears in `set` the bits of `other`, over the shared words.
void segbits_subtract(SegBitSet* set, const SegBitSet* other);
// Every shared word of `set` is within other's, and set's words beyond other's are zero.
bool segbits_is_subset(const SegBitSet* set, const SegBitSet* other);
// Shared words equal and every word beyond the shorter set zero.
bool segbits_equal(const SegBitSet* set, const SegBitSet* other);
bool segbits_is_empty(const SegBitSet* set);

// Single bits (b below the bit count).
inline bool segbits_test(const SegBitSet* s, uint32_t b) { return (*segbits_word(s, b >> 5) >> (b & 31)) & 1u; }
inline void segbits_set(SegBitSet* s, uint32_t b) { *segbits_word(s, b >> 5) |= 1u << (b & 31); }
inline void segbits_reset(SegBitSet* s, uint32_t b) { *segbits_word(s, b >> 5) &= ~(1u << (b & 31)); }

// ---------------------------------------------------------------------------------------
// NumberSet

constexpr uint32_t NUMBLOCK_SPAN = 1024;  // numbers per block
constexpr uint32_t NUMBLOCK_WORDS = 32;

struct NumberBlock {
  NumberBlock* next;  // blocks are sorted by first number, ascending
  NumberBlock* prev;
  uint32_t low_word;   // lowest used word index; NUMBLOCK_WORDS when empty
  uint32_t high_word;  // highest used word index; 0 when empty
  uint32_t first;      // a multiple of 1024
  uint32_t last;       // first + 1023
  uint32_t count;      // members in this block
  uint32_t words[NUMBLOCK_WORDS];  // bit k of word w stands for first + 32w + k
};

struct NumberSet {
  uint32_t count = 0;
  NumberBlock* first = nullptr;
  NumberBlock* cache = nullptr;  // the block used last
};

// The cursor lives in the iterator, so iteration allocates nothing.
struct NumberSetIterator {
  const NumberSet* set;
  const NumberBlock* block;
  uint32_t word;
  uint32_t bit;      // next bit to look at in `word`
  int64_t current;   // -1 before the first member
  bool done;
};

void numset_init(NumberSet* set);
// Adds x; adding a member already present changes nothing.
void numset_add(NumberSet* set, uint32_t x);
// Removes x; removing a number that is no member changes nothing.
void numset_remove(NumberSet* set, uint32_t x);
bool numset_contains(const NumberSet* set, uint32_t x);
void numset_clear(NumberSet* set);
// Positions on the smallest member; done when there is none.
void numset_iter_init(NumberSetIterator* it, const NumberSet* set);
// Moves to the next larger member; done after the largest.
void numset_iter_next(NumberSetIterator* it);
inline uint32_t numset_iter_current(const NumberSetIterator* it) {
  return static_cast<uint32_t>(it->current);
}
inline bool numset_iter_done(const NumberSetIterator* it) { return it->done; }
void numset_iter_free(NumberSetIterator* it);
