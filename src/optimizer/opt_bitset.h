// OptBitSet: a set of positions of one OptPtrList (its universe): the tables placed so far,
// the predicates applied, the tables a predicate refers to. Bit i stands for the list's
// entry at position i, so a set sets its universe's keep-positions flag when it is made
// (optlist.h): removing an entry then leaves a null and every other bit keeps its meaning.
//
// The words are a SegBitSet sized to the universe's count when the set is made; a set grows
// its words when its universe has grown since (adding at position p needs p below the
// universe's current count). Operations between two sets work word by word over their
// common length; words only one set has count as empty in the other. An absent second set
// (null) behaves as each operation states.
//
// A set, like its words, must live in engine memory (optbits_new places one near an owner).
//
// Thread-safety: a set belongs to one statement's optimizer; nothing is locked.
#pragma once

#include <cstdint>

#include "optimizer/opt_list.h"
#include "runtime/bitsets.h"

struct OptBitSet {
  OptPtrList* universe;
  SegBitSet words;
};

// An empty set over `universe` sized to its count; sets the list's keep-positions flag.
void optbits_create(OptBitSet* set, OptPtrList* universe);
// Same universe and members as `other`.
void optbits_copy_create(OptBitSet* set, const OptBitSet* other);
// Releases the words (the set object is its owner's to release).
void optbits_free(OptBitSet* set);
// A new empty set near `owner` (heap tag 268); null when memory ran out.
OptBitSet* optbits_new(const void* owner, OptPtrList* universe);
// optbits_free and the block of optbits_new; null is ignored.
void optbits_delete(OptBitSet* set);

// 1 added (or already a member), 0 when the position is not below the universe's count.
int optbits_add(OptBitSet* set, uint32_t position);
// No effect outside the universe.
void optbits_remove(OptBitSet* set, uint32_t position);
bool optbits_contains(const OptBitSet* set, uint32_t position);
uint32_t optbits_count(const OptBitSet* set);
bool optbits_is_empty(const OptBitSet* set);
// Whether a and b share a member (false when b is absent).
bool optbits_intersects(const OptBitSet* a, const OptBitSet* b);
// |a and b| (0 when b is absent).
uint32_t optbits_count_common(const OptBitSet* a, const OptBitSet* b);
// |a minus b|, or |a| when b is absent.
uint32_t optbits_count_minus(const OptBitSet* a, const OptBitSet* b);
// a within b (false when b is absent).
bool optbits_is_subset(const OptBitSet* a, const OptBitSet* b);
// True when a is absent, false when b is absent, else a within b.
bool optbits_is_subset_of(const OptBitSet* a, const OptBitSet* b);
// a := a or b (no effect when b is absent); a := a minus b.
void optbits_union(OptBitSet* a, const OptBitSet* b);
void optbits_minus(OptBitSet* a, const OptBitSet* b);
// Empties a set; an absent set is left alone.
inline void optbits_clear(OptBitSet* s) {
  if (s != nullptr) optbits_minus(s, s);
}
// True for the same object; when b is absent, whether a is empty; else equal members.
bool optbits_equal(const OptBitSet* a, const OptBitSet* b);
// Creates *set near `owner` over `universe` when it is null, then adds the position
// (positions outside the universe are ignored). False only when memory ran out.
bool optbits_add_lazy(uint32_t position, OptBitSet** set, OptPtrList* universe, const void* owner);
// Creates the target likewise, then adds the members of `source` (null: none).
bool optbits_union_lazy(const OptBitSet* source, OptBitSet** set, OptPtrList* universe, const void* owner);
using OptBitsVisitor = void (*)(void* user, uint32_t position);
// callback(user, position) for every member in ascending order.
void optbits_for_each(const OptBitSet* set, OptBitsVisitor callback, void* user);

// Member positions in ascending order, below the universe's count taken at the start
// (an absent set yields nothing). The current word is examined four bits at a time.
struct OptBitIter {
  const OptBitSet* set;
  uint32_t limit;     // positions examined: min(universe count at start, bits of the set)
  uint32_t position;  // next position to examine
  uint32_t word;      // the rest of the word that holds `position`, shifted to bit 0
};
void optbits_iter_start(OptBitIter* it, const OptBitSet* set);
// The next member position, or -1 when none is left.
int32_t optbits_iter_next(OptBitIter* it);
