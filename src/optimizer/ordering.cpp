// Orderings and their comparisons.
#include "optimizer/ordering.h"

#include <cstring>

#include "access/index_flags.h"
#include "catalog/index_def.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"

namespace {

// The direction agreement shared by the comparisons: 0 undecided, 1 same, 2 reversed.
struct Agreement {
  int decided = 0;
  // False when the pair contradicts the decision so far.
  bool add(int32_t required, int32_t delivered) {
    // A required position without a direction accepts whatever is delivered and leaves the
    // decision open, so a later pair can still settle it either way.
    if (required == ORDER_NONE) return true;
    if (required != ORDER_ASCENDING && required != ORDER_DESCENDING) return false;
    if (delivered != ORDER_ASCENDING && delivered != ORDER_DESCENDING) return false;
    const int now = required == delivered ? 1 : 2;
    if (decided == 0) decided = now;
    // The first directed pair decides and later ones must agree. Required (ascending, descending)
    // against delivered (descending, ascending) gives 2 and 2, so it holds backwards; against
    // (descending, descending) it gives 2, then 1, and fails.
    return decided == now;
  }
  // With nothing decided, because no required position had a direction, the answer is the forward
  // one.
  int answer() const { return decided == 2 ? ORDER_SATISFIED_BACKWARDS : ORDER_SATISFIED; }
};

// Makes room for `wanted` entries by doubling from 4: a request for 9 on an empty ordering
// allocates 16. Success may move the array, so pointers into `entries` don't outlive a growth. On
// failure the old array and count stay as they were, and `out_of_memory` records it for callers
// that get no result.
bool grow_entries(Ordering* o, uint32_t wanted) {
  if (wanted <= o->capacity) return true;
  uint32_t n = o->capacity == 0 ? 4 : o->capacity * 2;
  while (n < wanted) n *= 2;
  auto* fresh = static_cast<OrderingEntry*>(opt_alloc(n * sizeof(OrderingEntry), o->heap, ORDERING_ENTRIES_HEAP_TAG));
  if (fresh == nullptr) {
    o->out_of_memory = true;
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  if (o->count > 0) std::memcpy(fresh, o->entries, size_t(o->count) * sizeof(OrderingEntry));
  opt_free(o->entries);
  o->entries = fresh;
  o->capacity = n;
  return true;
}

// Expressions match by node address, not by structure, so two equal-looking nodes count as
// different. This holds for the comparisons of whole orderings too.
int32_t free_index(const Ordering* o, const ExprNode* e) {
  for (uint32_t i = 0; i < o->free_count; ++i) {
    if (o->free_items[i] == e) return int32_t(i);
  }
  return -1;
}

// The marks live in the ordering itself and survive a comparison, so each comparison that consumes
// free expressions must reset them first. That is why the required ordering is passed non-const.
void unmark_free(Ordering* o) {
  if (o->free_used != nullptr) std::memset(o->free_used, 0, o->free_count);
}

// True for an ordering without free expressions, which lets the comparisons call it
// unconditionally.
bool all_free_used(const Ordering* o) {
  for (uint32_t i = 0; i < o->free_count; ++i) {
    if (o->free_used[i] == 0) return false;
  }
  return true;
}

// Marks an unused free expression used; false when it is not free or already used.
bool use_free(Ordering* o, const ExprNode* e) {
  // A free expression can fill one slot only. With x and y free, a delivered (x, x) fails at its
  // second position.
  const int32_t i = free_index(o, e);
  if (i < 0 || o->free_used[i] != 0) return false;
  o->free_used[i] = 1;
  return true;
}

int32_t key_direction(const IndexKeyEntry& key) {
  return (key.flags & IDX_KEY_ASCENDING) != 0 ? ORDER_ASCENDING : ORDER_DESCENDING;
}

}  // namespace

// A constructor can't return failure, so a failed first allocation shows only in `out_of_memory`;
// ordering_new checks it.
Ordering::Ordering(uint32_t initial, const void* owner, OrderingColumns* cols, bool derived_form)
    : heap(owner), columns(cols), derived(derived_form) {
  if (initial > 0) grow_entries(this, initial);
}

Ordering::~Ordering() {
  opt_free(entries);
  opt_free(free_items);
  opt_free(free_used);
}

// Without OPT_DESTROY_FREE only the arrays are released and the object's own storage stays with
// the caller. The object must not be used as an ordering afterwards in either case.
void Ordering::destroy(uint32_t f) {
  this->~Ordering();
  if ((f & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// An odd `reverse` swaps ascending and descending as seen from outside, while the stored entries
// keep their raw directions. ORDER_NONE, also returned for a position out of range, is unaffected.
int32_t Ordering::direction(uint32_t i) const {
  const int32_t d = ordering_raw_direction(this, i);
  if ((reverse & 1) == 0) return d;
  return d == ORDER_ASCENDING ? ORDER_DESCENDING : d == ORDER_DESCENDING ? ORDER_ASCENDING : d;
}

// Gives the one table that supplies every expression, or null when the ordering is empty, has no
// column source, holds something other than a column, or mixes tables. Free slots have a null
// entry, so the first loop passes over them and the second checks the free expressions themselves.
const void* Ordering::single_table() const {
  if (columns == nullptr) return nullptr;
  const void* table = nullptr;
  auto take = [&](const ExprNode* e) {
    if (e == nullptr || columns->column_of(e) == nullptr) return false;
    const void* t = columns->table_of(e);
    if (t == nullptr || (table != nullptr && t != table)) return false;
    table = t;
    return true;
  };
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].expression != nullptr && !take(entries[i].expression)) return nullptr;
  }
  for (uint32_t i = 0; i < free_count; ++i) {
    if (!take(free_items[i])) return nullptr;
  }
  return table;
}

void Ordering::remove_at(uint32_t i) {
  if (i >= uint32_t(count)) return;
  // With 4 entries and i = 1, the 4 - 1 - 1 = 2 entries behind it move down; the order of the rest
  // is kept, which matters because position is significance.
  std::memmove(entries + i, entries + i + 1, size_t(count - 1 - int32_t(i)) * sizeof(OrderingEntry));
  --count;
}

Ordering* ordering_new(const void* heap, uint32_t capacity, OrderingColumns* columns, bool derived) {
  Ordering* o = opt_new<Ordering>(heap, derived ? ORDERING_DERIVED_HEAP_TAG : ORDERING_HEAP_TAG, capacity, heap,
                                  columns, derived);
  if (o == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The object exists but its entry array could not be allocated. grow_entries has already
  // recorded the error, so only the cleanup is left.
  if (o->out_of_memory) {
    opt_destroy(o);
    return nullptr;
  }
  return o;
}

// Returns the new count. A count equal to the one before the call is the sign of failure, and
// callers here test for exactly that.
int32_t ordering_append(Ordering* o, ExprNode* expression, int32_t direction) {
  if (!grow_entries(o, uint32_t(o->count) + 1)) return o->count;
  o->entries[o->count] = {expression, direction};
  return ++o->count;
}

// An expression already present keeps its position and direction; the `direction` passed is then
// ignored. The returned pointer is good only until the entries grow or shift. Null means out of
// memory.
OrderingEntry* ordering_append_unique(Ordering* o, ExprNode* expression, int32_t direction) {
  for (int32_t i = 0; i < o->count; ++i) {
    if (o->entries[i].expression == expression) return &o->entries[i];
  }
  const int32_t before = o->count;
  if (ordering_append(o, expression, direction) == before) return nullptr;
  return &o->entries[before];
}

// Null has two meanings: a position out of range, or a free slot of a derived ordering.
ExprNode* ordering_expression(const Ordering* o, uint32_t i) {
  return i < uint32_t(o->count) ? o->entries[i].expression : nullptr;
}

int32_t ordering_raw_direction(const Ordering* o, uint32_t i) {
  return i < uint32_t(o->count) ? o->entries[i].direction : ORDER_NONE;
}

// A free expression may stand at any of the free slots. Each one added appends a null entry with
// no direction, so adding x and y to a derived ordering lets a delivered (x, y) or (y, x) match.
// Adding one again succeeds without a second slot.
bool ordering_add_free(Ordering* o, ExprNode* expression) {
  if (!o->derived || expression == nullptr) return false;
  if (free_index(o, expression) >= 0) return true;
  if (o->free_count == o->free_capacity) {
    const uint32_t n = o->free_capacity == 0 ? 4 : o->free_capacity * 2;
    auto* items = static_cast<ExprNode**>(opt_alloc(n * sizeof(ExprNode*), o->heap, ORDERING_FREE_SET_HEAP_TAG));
    auto* used = static_cast<uint8_t*>(opt_alloc(n, o->heap, ORDERING_FREE_SET_HEAP_TAG));
    // Both arrays share one capacity, so they are replaced together or not at all; the old pair is
    // released only after both allocations succeeded.
    if (items == nullptr || used == nullptr) {
      opt_free(items);
      opt_free(used);
      o->out_of_memory = true;
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    if (o->free_count > 0) {
      std::memcpy(items, o->free_items, o->free_count * sizeof(ExprNode*));
      std::memcpy(used, o->free_used, o->free_count);
    }
    opt_free(o->free_items);
    opt_free(o->free_used);
    o->free_items = items;
    o->free_used = used;
    o->free_capacity = n;
  }
  const int32_t before = o->count;
  // The slot is appended before the expression is recorded, so a failure here leaves as many free
  // expressions as free slots.
  if (ordering_append(o, nullptr, ORDER_NONE) == before) return false;
  o->free_items[o->free_count] = expression;
  o->free_used[o->free_count] = 0;
  ++o->free_count;
  return true;
}

bool ordering_is_free(const Ordering* o, const ExprNode* expression) { return free_index(o, expression) >= 0; }

void ordering_remove_duplicates(Ordering* o) {
  for (int32_t i = 0; i < o->count; ++i) {
    ExprNode* e = o->entries[i].expression;
    if (e == nullptr) continue;
    // Running from the end means a removal shifts only entries already examined. The first
    // occurrence survives: (a, b, a) becomes (a, b). Null entries are free slots and are kept.
    for (int32_t j = o->count - 1; j > i; --j) {
      if (o->entries[j].expression == e) o->remove_at(uint32_t(j));
    }
  }
  o->flags |= ORDERING_UNIQUE;
}

bool ordering_copy_from(Ordering* o, const Ordering* other) {
  if (other == nullptr) {
    ordering_clear(o);
    return true;
  }
  // Growing comes before any change, so on failure the target still holds its former ordering.
  if (!grow_entries(o, uint32_t(other->count))) return false;
  if (other->count > 0) std::memcpy(o->entries, other->entries, size_t(other->count) * sizeof(OrderingEntry));
  o->count = other->count;
  o->flags = (o->flags & ~ORDERING_UNIQUE) | (other->flags & ORDERING_UNIQUE);
  o->reverse = other->reverse & 1;
  return true;
}

// Keeps the allocated arrays for reuse, and leaves `out_of_memory` and the derived form as they
// are.
void ordering_clear(Ordering* o) {
  o->free_count = 0;
  o->count = 0;
  o->flags &= ~ORDERING_UNIQUE;
  o->reverse = 0;
}

// Elements keep the positions of the entries; directions are lost, and a free slot becomes a null
// element.
NodeVector* ordering_to_vector(const Ordering* o, void* heap) {
  NodeVector* v = expr_vector_new(heap, uint32_t(o->count));
  if (v == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (int32_t i = 0; i < o->count; ++i) *expr_vector_at(v, uint32_t(i)) = o->entries[i].expression;
  return v;
}

// Appends to what the ordering already holds; it does not clear it first.
void ordering_from_index(Ordering* o, const void* table, const IndexDef* index) {
  if (index == nullptr || o->columns == nullptr) return;
  bool all = true;
  for (uint32_t k = 0; k < index->key_count; ++k) {
    const IndexKeyEntry& key = index->keys[k];
    if ((key.flags & IDX_KEY_REPEATED) != 0) continue;
    ExprNode* e = o->columns->expression_of(table, key.column);
    if (e == nullptr) {
      // The keys before the gap still form a valid ordering, but uniqueness belongs to the whole
      // key. A unique index on (a, b, c) with no expression for b yields just (a), without the
      // unique flag.
      all = false;
      break;
    }
    ordering_append(o, e, key_direction(key));
  }
  const bool unique = (index->flags & (IDX_UNIQUE | IDX_PRIMARY_KEY)) != 0 || index->uniqueness != IDX_KIND_NOT_UNIQUE;
  if (all && unique && !index->has_nullable_key()) o->flags |= ORDERING_UNIQUE;
}

int ordering_covers(const Ordering* o, ExprNode* const* expressions, uint32_t n) {
  uint32_t pairs = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = i + 1; j < n; ++j) {
      if (expressions[i] == expressions[j]) ++pairs;
    }
  }
  // Only the first m entries are searched, so the expressions must lead the ordering, in any
  // order. For (a, b, a) there is one equal pair and m = 3 - 1 = 2: (b, a, c) covers them, (c, a,
  // b) does not.
  const uint32_t m = pairs >= n ? 0 : n - pairs;
  if (uint32_t(o->count) < m) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    bool found = false;
    for (uint32_t k = 0; k < m && !found; ++k) found = o->entries[k].expression == expressions[i];
    if (!found) return 0;
  }
  return 1;
}

// Compares position by position and answers forwards, backwards or not at all. A longer delivered
// ordering is fine, since its extra entries only refine the order.
int ordering_satisfied_by(Ordering* r, const Ordering* d) {
  if (r == d || r->count == 0) return ORDER_SATISFIED;
  if (d == nullptr || d->count == 0) return ORDER_NOT_SATISFIED;
  unmark_free(r);
  const bool unique = (d->flags & ORDERING_UNIQUE) != 0;
  // A delivered ordering shorter than the required one serves only when its rows are unique
  // on it (the unique flag exists for exactly that case).
  if (d->count < r->count && !unique) return ORDER_NOT_SATISFIED;
  Agreement agree;
  for (int32_t i = 0; i < r->count; ++i) {
    // Reached only when the delivered ordering is unique: no two rows tie on its entries, so the
    // remaining required ones can't change the order. A unique (a) thus serves a required (a, b).
    if (i >= d->count) return all_free_used(r) ? agree.answer() : ORDER_NOT_SATISFIED;
    ExprNode* e = r->entries[i].expression;
    ExprNode* de = d->entries[i].expression;
    if (e != nullptr) {
      if (de != e || !agree.add(r->direction(uint32_t(i)), d->direction(uint32_t(i)))) return ORDER_NOT_SATISFIED;
    } else if (de == nullptr || !use_free(r, de)) {
      return ORDER_NOT_SATISFIED;
    }
  }
  return all_free_used(r) ? agree.answer() : ORDER_NOT_SATISFIED;
}

int ordering_satisfied_by_index(Ordering* r, const IndexDef* index, const void* table) {
  if (r->count == 0) return ORDER_SATISFIED;
  // Besides rejecting other tables, this guarantees that `r->columns` is set and that each
  // expression is a column, which the loop relies on.
  if (table == nullptr || r->single_table() != table) return ORDER_NOT_SATISFIED;
  if (index == nullptr || index->key_count == 0) return ORDER_NOT_SATISFIED;
  unmark_free(r);
  Agreement agree;
  int32_t i = 0;
  for (uint32_t k = 0; k < index->key_count && i < r->count; ++k) {
    const IndexKeyEntry& key = index->keys[k];
    // A repeated key is passed over without advancing i. Any other key must match the current
    // position, so the required ordering has to be a prefix of the keys: for an index on (a, b,
    // c), (a, b) can match and (a, c) fails at b.
    if ((key.flags & IDX_KEY_REPEATED) != 0) continue;
    ExprNode* e = r->entries[i].expression;
    if (e != nullptr) {
      if (r->columns->column_of(e) != key.column || !agree.add(r->direction(uint32_t(i)), key_direction(key))) {
        return ORDER_NOT_SATISFIED;
      }
    } else {
      ExprNode* ke = r->columns->expression_of(table, key.column);
      if (ke == nullptr || !use_free(r, ke)) return ORDER_NOT_SATISFIED;
    }
    ++i;
  }
  // The index ran out of keys first. Unlike the comparison of two orderings, a unique index gets
  // no exception here.
  if (i < r->count || !all_free_used(r)) return ORDER_NOT_SATISFIED;
  return agree.answer();
}

// Looks each required column up among the access's key usages by column, not by position. An empty
// requirement is met only once the access is known to have an index.
int ordering_satisfied_by_access(Ordering* r, const OrderingAccessView* a) {
  if (a == nullptr || a->index == nullptr) return ORDER_NOT_SATISFIED;
  if (a->delivers_order && a->usage_count == 0) return ORDER_NOT_SATISFIED;
  if (r->count == 0) return ORDER_SATISFIED;
  if (a->table == nullptr || r->single_table() != a->table) return ORDER_NOT_SATISFIED;
  Agreement agree;
  bool met_unchosen = false;
  for (int32_t i = 0; i < r->count; ++i) {
    ExprNode* e = r->entries[i].expression;
    const ColumnDef* column = e == nullptr ? nullptr : r->columns->column_of(e);
    // Free slots have no expression and end here too, so an ordering that contains one is not
    // satisfied by an access.
    if (column == nullptr) return ORDER_NOT_SATISFIED;
    bool matched = false;
    for (uint32_t k = 0; k < a->usage_count && !matched; ++k) {
      const OrderingKeyUsage& u = a->usage[k];
      if (u.column != column) continue;
      // A comparison usage matches without a direction check, so it leaves the choice between
      // forwards and backwards to the range columns.
      if (u.chosen_kind == ORDER_USAGE_PRED_COMPARISON) {
        matched = true;
      } else if (u.chosen_kind == ORDER_USAGE_PRED_RANGE || (u.chosen_kind == 0 && u.has_ranges)) {
        // After a range usage with no chosen kind, no further range column may follow, though
        // comparison columns still may. If a and b both have unchosen ranges, (a) can match but
        // (a, b) fails at b.
        if (met_unchosen) return ORDER_NOT_SATISFIED;
        if (!agree.add(r->direction(uint32_t(i)), u.direction)) return ORDER_NOT_SATISFIED;
        if (u.chosen_kind == 0) met_unchosen = true;
        matched = true;
      }
    }
    if (!matched) return ORDER_NOT_SATISFIED;
  }
  return agree.answer();
}
