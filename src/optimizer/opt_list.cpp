// The optimizer's pointer list and its iterator.
#include "optimizer/opt_list.h"

#include <algorithm>
#include <new>

#include "optimizer/predicate_kinds.h"

// Keeps the optimizer's object pointers in one growable array and provides adding, removing,
// searching, sorting and iterating over it. Cells are reached through optlist_cell, the count is
// `requested`, and it changes here through segarr_resize, with grow_policy choosing the capacity.
// Insertion and removal branch on keep_positions: when it is set, entries stay where they are and
// gaps are nulls, so the code that walks a list has to cope with null entries. The list does not
// own its entries; only optlist_clear with `destroy` ends their lives.
OptPtrList::OptPtrList(uint32_t capacity, bool keep)
    : SegArray(HEAP_TAG_OPT_LIST, sizeof(OptElement*), 0), keep_positions(keep ? 1 : 0) {
  if (capacity != 0) segarr_set_capacity(this, capacity);
}

// Answering `allocated` for a smaller n is what keeps the storage when the list shrinks. Otherwise
// the capacity at least doubles: from 0, n = 1 gives 4; from 4, n = 5 gives 8; from 8, n = 20
// gives 20.
uint32_t OptPtrList::grow_policy(uint32_t n) {
  if (n <= allocated) return allocated;
  return std::max<uint32_t>({n, allocated * 2, 4});
}

void optlist_create(OptPtrList* list, uint32_t capacity, bool keep_positions) {
  new (list) OptPtrList(capacity, keep_positions);
}

OptPtrList* optlist_new(const void* owner, uint32_t capacity, bool keep_positions) {
  void* block = opt_alloc(sizeof(OptPtrList), owner, HEAP_TAG_OPT_LIST);
  if (block == nullptr) return nullptr;
  return new (block) OptPtrList(capacity, keep_positions);
}

void optlist_delete(OptPtrList* list) {
  if (list == nullptr) return;
  // The object was built by placement new in an opt_alloc block, so its destructor is run by hand
  // before the block is given back.
  list->~OptPtrList();
  opt_free(list);
}

void optlist_append(OptPtrList* list, OptElement* entry) {
  const uint32_t n = list->requested;
  segarr_resize(list, n + 1);
  *optlist_cell(list, n) = entry;
}

OptElement** optlist_add(OptElement* entry, OptPtrList** list, uint32_t capacity, const void* owner) {
  if (*list == nullptr) {
    *list = optlist_new(owner, capacity, false);
    if (*list == nullptr) return nullptr;
  }
  optlist_append(*list, entry);
  return optlist_cell(*list, (*list)->requested - 1);
}

int optlist_insert(OptPtrList* list, OptElement* entry, uint32_t position) {
  const uint32_t n = list->requested;
  // Tested before keep_positions, so a list with kept positions can still grow at its end.
  if (position == n) {
    optlist_append(list, entry);
    return 1;
  }
  if (position > n) return 0;
  if (list->keep_positions != 0) {
    OptElement** cell = optlist_cell(list, position);
    if (*cell != nullptr) return 0;
    *cell = entry;
    return 1;
  }
  segarr_resize(list, n + 1);
  // Works from the end down so that no entry is overwritten before it is copied. Inserting at 1
  // into [a, b, c] gives [a, b, c, c], then [a, b, b, c], and cell 1 then takes the new entry.
  for (uint32_t i = n; i > position; --i) *optlist_cell(list, i) = *optlist_cell(list, i - 1);
  *optlist_cell(list, position) = entry;
  return 1;
}

OptElement* optlist_remove_at(OptPtrList* list, uint32_t position) {
  const uint32_t n = list->requested;
  if (position >= n) return nullptr;
  OptElement* removed = *optlist_cell(list, position);
  if (list->keep_positions != 0) {
    *optlist_cell(list, position) = nullptr;
    return removed;
  }
  // Works upwards for the same reason. Removing position 0 of [a, b, c] gives [b, c, c], and the
  // resize drops the stale last cell.
  for (uint32_t i = position; i + 1 < n; ++i) *optlist_cell(list, i) = *optlist_cell(list, i + 1);
  segarr_resize(list, n - 1);
  return removed;
}

OptElement* optlist_remove(OptPtrList* list, const OptElement* entry, bool use_equality) {
  const int32_t at = optlist_find(list, entry, 0, use_equality);
  return at < 0 ? nullptr : optlist_remove_at(list, uint32_t(at));
}

void optlist_clear(OptPtrList* list, bool destroy) {
  if (list == nullptr) return;
  const uint32_t n = list->requested;
  if (destroy) {
    for (uint32_t i = 0; i < n; ++i) {
      OptElement* e = *optlist_cell(list, i);
      if (e == nullptr) continue;
      bool later = false;
      // Looks ahead for the same pointer. In [a, b, a] the first a is only cleared, b is
      // destroyed, and the a at position 2, having no later twin, is destroyed once.
      for (uint32_t j = i + 1; j < n && !later; ++j) later = *optlist_cell(list, j) == e;
      // The last occurrence destroys the object; earlier ones are only cleared.
      *optlist_cell(list, i) = nullptr;
      if (!later) e->destroy(OPT_DESTROY_FREE);
    }
  }
  segarr_resize(list, 0);
}

int32_t optlist_find(const OptPtrList* list, const OptElement* entry, uint32_t start, bool use_equality) {
  if (list == nullptr) return -1;
  for (uint32_t i = start; i < list->requested; ++i) {
    OptElement* e = *optlist_cell(list, i);
    // Identity comes first, so a null `entry` finds the first null position; equals() is called
    // only when both sides are non-null.
    if (e == entry) return int32_t(i);
    if (use_equality && e != nullptr && entry != nullptr && e->equals(entry)) return int32_t(i);
  }
  return -1;
}

OptElement* optlist_find_if(const OptPtrList* list, OptListPredicate callback, void* user, uint32_t start) {
  if (list == nullptr) return nullptr;
  for (uint32_t i = start; i < list->requested; ++i) {
    OptElement* e = *optlist_cell(list, i);
    // Null entries are passed on too, unlike in optlist_for_each, so the callback must accept
    // null.
    if (callback(user, e) != 0) return e;
  }
  return nullptr;
}

void optlist_for_each(const OptPtrList* list, OptListVisitor callback, void* user) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < list->requested; ++i) {
    OptElement* e = *optlist_cell(list, i);
    if (e != nullptr) callback(user, e);
  }
}

namespace {

int opt_list_order(OptListComparator comparator, const OptElement* a, const OptElement* b) {
  // A supplied comparator also receives null entries and must order them itself.
  if (comparator != nullptr) return comparator(a, b);
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  return a->compare(b);
}

// Classic partition around the last entry of the range.
void opt_list_quicksort(OptPtrList* list, OptListComparator comparator, int64_t lo, int64_t hi) {
  while (lo < hi) {
    OptElement* pivot = *optlist_cell(list, uint32_t(hi));
    // Entries in [lo, store) sort before the pivot and those in [store, i) do not. For [3, 1, 2]
    // the pivot is 2: 1 is swapped to the front, store becomes 1, and the last swap gives [1, 2,
    // 3]. Equal entries may change their relative order.
    int64_t store = lo;
    for (int64_t i = lo; i < hi; ++i) {
      OptElement** cell = optlist_cell(list, uint32_t(i));
      if (opt_list_order(comparator, *cell, pivot) < 0) {
        std::swap(*cell, *optlist_cell(list, uint32_t(store)));
        ++store;
      }
    }
    std::swap(*optlist_cell(list, uint32_t(store)), *optlist_cell(list, uint32_t(hi)));
    // The smaller side recursively, the larger in the loop (bounded stack depth; the result
    // is the same, the two sides being disjoint).
    if (store - lo < hi - store) {
      opt_list_quicksort(list, comparator, lo, store - 1);
      lo = store + 1;
    } else {
      opt_list_quicksort(list, comparator, store + 1, hi);
      // The bounds are signed because this becomes -1 when the pivot settles at position 0, which
      // ends the loop.
      hi = store - 1;
    }
  }
}

}  // namespace

void optlist_sort(OptPtrList* list, OptListComparator comparator) {
  if (list == nullptr || list->requested < 2) return;
  opt_list_quicksort(list, comparator, 0, int64_t(list->requested) - 1);
}

// ---- OptListIter ------------------------------------------------------------------------------

namespace {

void opt_list_iter_settle(OptListIter* it) {
  if (it->list == nullptr) return;
  while (it->position < it->list->requested && *optlist_cell(it->list, it->position) == nullptr)
    ++it->position;
}

}  // namespace

void optlist_iter_start(OptListIter* it, const OptPtrList* list) {
  it->list = list;
  it->position = 0;
  opt_list_iter_settle(it);
}

void optlist_iter_restart(OptListIter* it) {
  it->position = 0;
  opt_list_iter_settle(it);
}

OptElement* optlist_iter_next(OptListIter* it) {
  if (it->list == nullptr || it->position >= it->list->requested) return nullptr;
  // The previous start, restart or next call already settled on this cell, so it is read without a
  // null test.
  OptElement* e = *optlist_cell(it->list, it->position);
  ++it->position;
  opt_list_iter_settle(it);
  return e;
}
