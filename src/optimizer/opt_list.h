// OptPtrList: the optimizer's growable list of object pointers (the tables of a query
// block, its predicates, nested groups, candidate join methods, access paths), and
// OptListIter, which walks it.
//
// A list is a SegArray of pointer entries, so it must live in engine memory (a heap block
// or a page-arena block; optlist_new places one near an owner). Entries may be null;
// iterators, optlist_for_each and optlist_clear skip them.
//
// Keep-positions: while the flag is set (an OptBitSet over the list sets it, since the
// set's bit i stands for the entry at position i), removing an entry stores null in its
// position instead of closing the gap, and inserting at an occupied position stores
// nothing. So a position, once given, names the same entry for the list's whole life.
//
// Thread-safety: a list belongs to one statement's optimizer; nothing is locked.
#pragma once

#include <cstdint>

#include "optimizer/opt_node.h"
#include "runtime/segarray.h"

class OptPtrList : public SegArray {
 public:
  // Empty list with room for `capacity` entries.
  OptPtrList(uint32_t capacity, bool keep_positions);
  ~OptPtrList() override = default;
  // Grows by doubling (a list is appended to one entry at a time) and keeps its storage
  // when it shrinks (optlist_clear and removals reuse it).
  uint32_t grow_policy(uint32_t n) override;

  int32_t keep_positions;
};

inline uint32_t optlist_count(const OptPtrList* list) { return list == nullptr ? 0 : list->requested; }
inline OptElement** optlist_cell(const OptPtrList* list, uint32_t position) {
  return static_cast<OptElement**>(segarr_elem(list, position));
}
// The entry at a position below the count (may be null).
inline OptElement* optlist_get(const OptPtrList* list, uint32_t position) {
  return *optlist_cell(list, position);
}

// Constructs an empty list in `list` (engine memory).
void optlist_create(OptPtrList* list, uint32_t capacity, bool keep_positions);
// A new list near `owner` (heap tag 12); null when memory ran out.
OptPtrList* optlist_new(const void* owner, uint32_t capacity, bool keep_positions);
// Destroys a list of optlist_new (not its entries); null is ignored.
void optlist_delete(OptPtrList* list);

// Appends `entry`, creating the list near `owner` (with `capacity`, keep-positions off) when
// *list is null. Returns the entry's cell, or null when memory ran out.
OptElement** optlist_add(OptElement* entry, OptPtrList** list, uint32_t capacity, const void* owner);
// Appends at the end; the count grows by one.
void optlist_append(OptPtrList* list, OptElement* entry);
// 1 stored, 0 not stored. At position == count it appends; with kept positions it stores
// only into an empty (null) position; otherwise the entries from the position move up one
// place. A position above the count stores nothing.
int optlist_insert(OptPtrList* list, OptElement* entry, uint32_t position);
// The removed entry (null for a position outside the list). With kept positions the
// position becomes null and the count stays; otherwise later entries move down one place.
OptElement* optlist_remove_at(OptPtrList* list, uint32_t position);
// Finds the entry as optlist_find does and removes it as optlist_remove_at does; the
// removed entry, or null when it was not found.
OptElement* optlist_remove(OptPtrList* list, const OptElement* entry, bool use_equality);
// With `destroy`, every entry that does not occur again later in the list is destroyed
// (destroy(OPT_DESTROY_FREE)), so an entry held twice is destroyed once; then the count
// becomes 0.
void optlist_clear(OptPtrList* list, bool destroy);
// From `start`, the position of the first entry identical to `entry` or, with
// `use_equality`, of the first whose equals() answers true for it; -1 when none.
int32_t optlist_find(const OptPtrList* list, const OptElement* entry, uint32_t start, bool use_equality);
inline bool optlist_contains(const OptPtrList* list, const OptElement* entry, uint32_t start,
                             bool use_equality) {
  return optlist_find(list, entry, start, use_equality) != -1;
}
using OptListPredicate = int (*)(void* user, OptElement* entry);
// The first entry from `start` for which callback(user, entry) is non-zero, or null.
OptElement* optlist_find_if(const OptPtrList* list, OptListPredicate callback, void* user, uint32_t start);
using OptListVisitor = void (*)(void* user, OptElement* entry);
// callback(user, entry) for every non-null entry in position order.
void optlist_for_each(const OptPtrList* list, OptListVisitor callback, void* user);
// Negative when a sorts before b.
using OptListComparator = int16_t (*)(const OptElement* a, const OptElement* b);
// In-place quicksort of positions 0..count-1. Without a comparator the entries' own
// compare() orders them and null entries sort before all others.
void optlist_sort(OptPtrList* list, OptListComparator comparator);

// Walks the non-null entries of a list (absent or empty lists yield nothing). The position
// always rests on the next non-null entry.
// The position is 32-bit: a 16-bit one would wrap on a list of more than 65,535 entries
// and walk it again from the start.
struct OptListIter {
  const OptPtrList* list;
  uint32_t position;
};
void optlist_iter_start(OptListIter* it, const OptPtrList* list);
void optlist_iter_restart(OptListIter* it);
// The current entry, advancing past null entries; null at the end.
OptElement* optlist_iter_next(OptListIter* it);
