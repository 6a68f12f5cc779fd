// Sets of list positions.
#include "optimizer/opt_bitset.h"

#include <algorithm>
#include <new>

#include "optimizer/predicate_kinds.h"

namespace {

// The universe has grown since the set was made: widen the words to it.
void opt_bits_follow_universe(OptBitSet* set) {
  // Widens only; a list that has become shorter leaves the words as they are.
  const uint32_t n = optlist_count(set->universe);
  if (set->words.bit_count < n) segbits_resize(&set->words, n);
}

}  // namespace

// Expects raw memory, as optbits_new passes it: the words are constructed in place before they are
// initialised. Marking the universe makes the list keep positions, on which membership depends.
void optbits_create(OptBitSet* set, OptPtrList* universe) {
  set->universe = universe;
  new (&set->words) SegBitSet{};
  segbits_init(&set->words, optlist_count(universe));
  if (universe != nullptr) universe->keep_positions = 1;
}

// The copy refers to the same universe but has its own words, so later changes to one set do not
// show in the other.
void optbits_copy_create(OptBitSet* set, const OptBitSet* other) {
  set->universe = other->universe;
  new (&set->words) SegBitSet{};
  segbits_init(&set->words, 0);
  segbits_copy(&set->words, &other->words);
}

void optbits_free(OptBitSet* set) { segbits_free(&set->words); }

OptBitSet* optbits_new(const void* owner, OptPtrList* universe) {
  void* block = opt_alloc(sizeof(OptBitSet), owner, HEAP_TAG_OPT_BIT_SET);
  // No error is set here; reporting a failed allocation is left to the caller.
  if (block == nullptr) return nullptr;
  auto* set = static_cast<OptBitSet*>(block);
  optbits_create(set, universe);
  return set;
}

void optbits_delete(OptBitSet* set) {
  if (set == nullptr) return;
  // The words go first, while the block holding them still exists.
  optbits_free(set);
  opt_free(set);
}

int optbits_add(OptBitSet* set, uint32_t position) {
  // Positions are checked against the list, not the words: a set made over 10 entries accepts
  // position 40 once the list has 41, after widening.
  if (position >= optlist_count(set->universe)) return 0;
  opt_bits_follow_universe(set);
  segbits_set(&set->words, position);
  return 1;
}

void optbits_remove(OptBitSet* set, uint32_t position) {
  // Words that have not followed the universe yet cannot hold the position, so there is nothing to
  // remove.
  if (position >= set->words.bit_count) return;
  segbits_reset(&set->words, position);
}

bool optbits_contains(const OptBitSet* set, uint32_t position) {
  return set != nullptr && position < set->words.bit_count && segbits_test(&set->words, position);
}

uint32_t optbits_count(const OptBitSet* set) { return segbits_count(&set->words); }
bool optbits_is_empty(const OptBitSet* set) { return segbits_is_empty(&set->words); }

bool optbits_intersects(const OptBitSet* a, const OptBitSet* b) {
  // Here and in the functions below, a null `b` stands for an absent set, while `a` must exist
  // unless a function tests for it.
  return b != nullptr && segbits_intersects(&a->words, &b->words);
}

uint32_t optbits_count_common(const OptBitSet* a, const OptBitSet* b) {
  return b == nullptr ? 0 : segbits_count_common(&a->words, &b->words);
}

uint32_t optbits_count_minus(const OptBitSet* a, const OptBitSet* b) {
  return b == nullptr ? optbits_count(a) : segbits_count_minus(&a->words, &b->words);
}

bool optbits_is_subset(const OptBitSet* a, const OptBitSet* b) {
  return b != nullptr && segbits_is_subset(&a->words, &b->words);
}

bool optbits_is_subset_of(const OptBitSet* a, const OptBitSet* b) {
  if (a == nullptr) return true;
  return optbits_is_subset(a, b);
}

void optbits_union(OptBitSet* a, const OptBitSet* b) {
  if (b == nullptr) return;
  segbits_union(&a->words, &b->words);
}

void optbits_minus(OptBitSet* a, const OptBitSet* b) {
  if (b == nullptr) return;
  segbits_subtract(&a->words, &b->words);
}

bool optbits_equal(const OptBitSet* a, const OptBitSet* b) {
  // Also covers two null pointers, after which `a` must be non-null. An absent `b` equals an empty
  // `a`.
  if (a == b) return true;
  if (b == nullptr) return optbits_is_empty(a);
  return segbits_equal(&a->words, &b->words);
}

// `universe` and `owner` matter only when the set is made. A position outside the universe still
// returns true; false means that allocation failed.
bool optbits_add_lazy(uint32_t position, OptBitSet** set, OptPtrList* universe, const void* owner) {
  if (*set == nullptr) {
    *set = optbits_new(owner, universe);
    if (*set == nullptr) return false;
  }
  optbits_add(*set, position);
  return true;
}

bool optbits_union_lazy(const OptBitSet* source, OptBitSet** set, OptPtrList* universe, const void* owner) {
  if (*set == nullptr) {
    *set = optbits_new(owner, universe);
    if (*set == nullptr) return false;
  }
  // A null source adds nothing, but the set has been created by then.
  optbits_union(*set, source);
  return true;
}

void optbits_for_each(const OptBitSet* set, OptBitsVisitor callback, void* user) {
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t p = optbits_iter_next(&it); p >= 0; p = optbits_iter_next(&it)) callback(user, uint32_t(p));
}

void optbits_iter_start(OptBitIter* it, const OptBitSet* set) {
  it->set = set;
  it->position = 0;
  it->word = 0;
  // The set is const and cannot be widened here, so the walk stops at the smaller of list length
  // and word size. A null set gets limit 0 and ends at once.
  it->limit = set == nullptr ? 0 : std::min(optlist_count(set->universe), set->words.bit_count);
  if (it->limit > 0) it->word = *segbits_word(&set->words, 0);
}

int32_t optbits_iter_next(OptBitIter* it) {
  while (it->position < it->limit) {
    // An empty remainder skips to the next multiple of 32: position 5 becomes 32, whose word is
    // number 1.
    if (it->word == 0) {
      // Nothing left in this word: go to the next one.
      it->position = (it->position | 31u) + 1;
      if (it->position >= it->limit) break;
      it->word = *segbits_word(&it->set->words, it->position >> 5);
      continue;
    }
    // The word is not zero here, so a set bit lies beyond these four and the jump stays inside the
    // word.
    if ((it->word & 0xFu) == 0) {
      it->word >>= 4;
      it->position += 4;
      continue;
    }
    const bool member = (it->word & 1u) != 0;
    const uint32_t p = it->position;
    it->word >>= 1;
    ++it->position;
    // Crossing into a new word must load it at once; otherwise the used-up zero word would make
    // the skip above pass over all 32 of its positions.
    if ((it->position & 31u) == 0 && it->position < it->limit)
      it->word = *segbits_word(&it->set->words, it->position >> 5);
    if (member && p < it->limit) return int32_t(p);
  }
  return -1;
}
