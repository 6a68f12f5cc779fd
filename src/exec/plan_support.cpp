// Plan-node support. See plan_support.h.
#include "exec/plan_support.h"

#include <cstring>

#include "exec/row_store.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/names.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// Reads the flag only and evaluates nothing, so the node must already hold its current value.
bool plan_is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }

// The order of the tests matters: an evaluated constant answers by its value, then a known mark
// decides, and only then do the general flags and the operands count. A constant not yet evaluated
// falls through to the later tests.
bool nullable_deep(ExprNode* node, uint32_t depth) {
  if (node == nullptr) return true;
  const uint32_t f = node->flags;
  if ((f & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0 && (f & EXPR_EVALUATED) != 0) return (f & EXPR_NULL) != 0;
  if ((f & EXPR_NULLABILITY_KNOWN) != 0) return (f & EXPR_NULLABLE) != 0;
  if ((f & EXPR_NULLABLE) != 0) return true;
  if ((f & EXPR_COLUMN_REF) != 0) return true;
  // This must come before the operand walk, since such a node does not pass on a NULL from its
  // operands.
  if ((f & EXPR_NULL_TOLERANT) != 0 && (f & EXPR_KEEP_NULL) == 0) return false;
  // A leaf that nothing above settled is nullable, and so is a node more than 64 levels down,
  // which bounds the recursion.
  if (node->operand_count == 0 || depth > 64) return true;
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    if (nullable_deep(expr_pair(node, i)->operand, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool plan_expr_nullable(ExprNode* node) { return nullable_deep(node, 0); }

// ---- Key vectors ---------------------------------------------------------------------------

int grp_keys_compare(NodeVector* a, NodeVector* b, uint32_t n) {
  // The first unequal pair decides. (1, NULL) against (1, 5) is equal at the first entry and LESS
  // at the second. Both vectors need n non-null entries.
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* x = *expr_vector_at(a, i);
    ExprNode* y = *expr_vector_at(b, i);
    const bool xn = plan_is_null(x);
    const bool yn = plan_is_null(y);
    if (xn && yn) continue;
    if (xn) return TYPE_CMP_LESS;
    if (yn) return TYPE_CMP_GREATER;
    // The type of the left node compares both values, so the two entries at a position must share
    // a type.
    const int c = x->type.descriptor->compare(&x->value, &y->value);
    if (c != TYPE_CMP_EQUAL) return c;
  }
  return TYPE_CMP_EQUAL;
}

int grp_packed_compare(RowStore* store, NodeVector* keys, char* a, char* b, uint32_t n) {
  RowCursor x;
  RowCursor y;
  rowcursor_start(&x, store, a);
  rowcursor_start(&y, store, b);
  // The loop also stops when either row runs out of slots, so rows that agree on their common
  // slots compare equal.
  for (uint32_t i = 0; i < n && !rowcursor_at_end(&x) && !rowcursor_at_end(&y); ++i) {
    const bool xn = rowcursor_is_null(&x);
    const bool yn = rowcursor_is_null(&y);
    if (xn != yn) return xn ? TYPE_CMP_LESS : TYPE_CMP_GREATER;
    if (!xn) {
      // The key nodes lend only their types here; the values come from the packed slots.
      const TypeDescriptor* type = (*expr_vector_at(keys, i))->type.descriptor;
      const int c = type->compare(reinterpret_cast<const ValueSlot*>(x.slot), reinterpret_cast<const ValueSlot*>(y.slot));
      if (c != TYPE_CMP_EQUAL) return c;
    }
    // Both cursors move together, also past a pair of NULLs, so that slot i of one row always
    // meets slot i of the other.
    rowcursor_advance(&x);
    rowcursor_advance(&y);
  }
  return TYPE_CMP_EQUAL;
}

void grp_keys_save(NodeVector* target, NodeVector* source, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* t = *expr_vector_at(target, i);
    ExprNode* s = *expr_vector_at(source, i);
    if (t == nullptr || s == nullptr) continue;
    expr_invalidate(t);
    expr_assign(t, s);
  }
}

// The target's count is used unchecked, so the source must have at least as many entries.
// vec_assign_from takes the shorter count instead.
void grp_vector_assign(NodeVector* target, NodeVector* source) { grp_keys_save(target, source, target->count); }

bool grp_args_null(ExprNode* aggregate, bool null_warning) {
  bool any = false;
  for (uint32_t i = 0; i < aggregate->operand_count; ++i) {
    ExprNode* op = expr_pair(aggregate, i)->operand;
    if (op == nullptr) continue;
    // There is no early exit at the first NULL: the remaining operands are evaluated too. The
    // warning below is therefore raised at most once per call, however many operands are NULL.
    expr_evaluate(op);
    if (plan_is_null(op)) any = true;
  }
  if (any && null_warning && !err_pending()) err_set_row(ERR_NULL_ELIMINATED_IN_AGGREGATE);
  return any;
}

NodeVector* vec_copy(NodeVector* v) { return vec_copy_tail(v, 0); }

// Only the node pointers are copied, so both vectors share the nodes. Positions are kept: from {a,
// b, c, d} with start 2 comes {null, null, c, d}.
NodeVector* vec_copy_tail(NodeVector* v, uint32_t start) {
  NodeVector* out = expr_vector_new(nullptr, v->count);
  if (out == nullptr) return nullptr;
  for (uint32_t i = start; i < v->count; ++i) *expr_vector_at(out, i) = *expr_vector_at(v, i);
  return out;
}

void expr_set_null(ExprNode* node) {
  // The release has to precede the flag change, since EXPR_OWNS_VALUE is what says there is a
  // value to release.
  if ((node->flags & EXPR_OWNS_VALUE) != 0 && node->type.descriptor != nullptr) {
    node->type.descriptor->release_value(node);
  }
  node->flags = (node->flags | EXPR_NULL) & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE | EXPR_ROW_VALUE);
}

void vec_set_null(NodeVector* v) {
  for (uint32_t i = 0; i < v->count; ++i) {
    if (ExprNode* n = *expr_vector_at(v, i)) expr_set_null(n);
  }
}

// The target's old value is released before the source is evaluated and assigned. The target must
// have a type descriptor, because its type does the assignment.
void expr_assign_value(ExprNode* node, ExprNode* source) {
  expr_set_null(node);
  expr_evaluate(source);
  node->type.descriptor->assign(node, source);
}

void vec_assign_from(NodeVector* target, NodeVector* source) {
  const uint32_t n = target->count < source->count ? target->count : source->count;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* t = *expr_vector_at(target, i);
    ExprNode* s = *expr_vector_at(source, i);
    if (t != nullptr && s != nullptr) expr_assign_value(t, s);
  }
}

void vec_for_each(void (*callback)(ExprNode*, void*), NodeVector* v, void* data) {
  for (uint32_t i = 0; i < v->count; ++i) {
    if (ExprNode* n = *expr_vector_at(v, i)) callback(n, data);
  }
}

// Matches by node identity and only in the vector's own entries; operands below them are
// untouched, unlike with subst_apply.
void vec_replace_entries(NodeVector* v, NodeVector* from, NodeVector* to) {
  const uint32_t pairs = from->count < to->count ? from->count : to->count;
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode** at = expr_vector_at(v, i);
    if (*at == nullptr) continue;
    for (uint32_t j = 0; j < pairs; ++j) {
      if (*expr_vector_at(from, j) == *at) {
        *at = *expr_vector_at(to, j);
        // Stopping at the first match means an entry is replaced once. With from {a, b} and to {b,
        // c}, a becomes b and not c.
        break;
      }
    }
  }
}

// The order inside each group is not kept: D1, P1, D2, P2 with D distinct becomes P2, P1, D2, D1.
// Null entries count as not distinct and go to the front.
void agg_move_distinct_last(NodeVector* v) {
  // This also keeps `count - 1` below from wrapping around on an empty vector.
  if (v->count < 2) return;
  auto distinct = [](ExprNode* n) { return n != nullptr && (n->flags & EXPR_DISTINCT) != 0; };
  uint32_t lo = 0;
  uint32_t hi = v->count - 1;
  while (lo < hi) {
    ExprNode** a = expr_vector_at(v, lo);
    if (!distinct(*a)) {
      ++lo;
      continue;
    }
    ExprNode** b = expr_vector_at(v, hi);
    if (distinct(*b)) {
      --hi;
      continue;
    }
    ExprNode* t = *a;
    *a = *b;
    *b = t;
    ++lo;
    --hi;
  }
}

// Null entries and nodes that are not aggregates are ignored, so a vector without aggregates, or
// an empty one, gives true.
bool agg_all_distinct(NodeVector* v) {
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode* n = *expr_vector_at(v, i);
    if (n != nullptr && (n->flags & EXPR_AGGREGATE) != 0 && (n->flags & EXPR_DISTINCT) == 0) return false;
  }
  return true;
}

// ---- Substitutions -------------------------------------------------------------------------

bool subst_add(SubstList* list, ExprNode* from, ExprNode* to) {
  // Pairs that need no mapping are skipped and still return true, so true does not mean that an
  // entry was made.
  if (from == nullptr || to == nullptr || from == to) return true;
  if ((from->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return true;
  for (SubstEntry* e = list->first; e != nullptr; e = e->next) {
    if (e->from != from) continue;
    // After a->b, adding a->c keeps one entry, now a->c. If b was nullable, c becomes so too,
    // since it now stands where b did.
    if ((e->to->flags & EXPR_NULLABLE) != 0) expr_mark_nullable(to);
    e->to = to;
    return true;
  }
  auto* e = static_cast<SubstEntry*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(SubstEntry)));
  if (e == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Marking waits until the allocation has succeeded, so a failure leaves `to` unchanged.
  if ((from->flags & EXPR_NULLABLE) != 0) expr_mark_nullable(to);
  e->from = from;
  e->to = to;
  // Appended: the list keeps the order in which the mappings were made.
  e->next = nullptr;
  SubstEntry** link = &list->first;
  while (*link != nullptr) link = &(*link)->next;
  *link = e;
  return true;
}

bool subst_add_vectors(SubstList* list, NodeVector* from, NodeVector* to) {
  if (from == to) return true;
  const uint32_t n = from->count < to->count ? from->count : to->count;
  for (uint32_t i = 0; i < n; ++i) {
    // When memory runs out midway, the mappings already added stay in the list, and the caller
    // still has to free it.
    if (!subst_add(list, *expr_vector_at(from, i), *expr_vector_at(to, i))) return false;
  }
  return true;
}

// One slot takes at most one mapping per visit: with a->b and b->c, a slot holding a becomes b.
// The walk then goes on into the operands of the new node.
void subst_apply(ExprNode** slot, const SubstList* list, bool recurse) {
  ExprNode* node = *slot;
  if (node == nullptr) return;
  for (const SubstEntry* e = list->first; e != nullptr; e = e->next) {
    if (e->from == node) {
      // With a->f(a), the slot becomes f(a) and f is marked. Its operand a then finds its target
      // in the walk and stays a, which prevents a cycle.
      if ((e->to->flags & EXPR_IN_WALK) == 0) {
        *slot = e->to;
        node = e->to;
      }
      break;
    }
  }
  // A column reference can itself be replaced, but its operands are not entered. A node already in
  // the walk is not entered a second time.
  if (!recurse || (node->flags & (EXPR_IN_WALK | EXPR_COLUMN_REF)) != 0) return;
  node->flags |= EXPR_IN_WALK;
  for (uint32_t i = 0; i < node->operand_count; ++i) subst_apply(&expr_pair(node, i)->operand, list, true);
  node->flags &= ~EXPR_IN_WALK;
}

void subst_apply_vector(const SubstList* list, NodeVector* v, uint32_t start) {
  for (uint32_t i = start; i < v->count; ++i) {
    ExprNode** at = expr_vector_at(v, i);
    if (*at != nullptr) subst_apply(at, list, true);
  }
}

// Frees the entries but not the nodes they name, and leaves the list empty and ready for use.
void subst_free(SubstList* list) {
  for (SubstEntry* e = list->first; e != nullptr;) {
    SubstEntry* next = e->next;
    heap_free(e);
    e = next;
  }
  list->first = nullptr;
}

// ---- Table instances -----------------------------------------------------------------------

StatementContext* tinst_statement(const TableInstance* inst) { return inst == nullptr ? nullptr : inst->statement; }

bool tinst_apply_preset_values(TableInstance* inst) {
  NodeVector* presets = inst->preset_values;
  // Without presets nothing changes, and TINST_VALUES_ASSIGNED is not set either.
  if (presets == nullptr) return true;
  if (inst->assigned == nullptr) {
    inst->assigned = expr_vector_new(inst->statement, presets->count);
    if (inst->assigned == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  const uint32_t n = presets->count < inst->assigned->count ? presets->count : inst->assigned->count;
  for (uint32_t i = 0; i < n; ++i) {
    // A null preset leaves the assigned entry as it is: {x, y} with the presets {null, p} becomes
    // {x, p}. The nodes are shared, not copied.
    if (ExprNode* p = *expr_vector_at(presets, i)) *expr_vector_at(inst->assigned, i) = p;
  }
  inst->flags |= TINST_VALUES_ASSIGNED;
  return true;
}

// ---- Expression-list records ---------------------------------------------------------------

TableExprSet* tx_new_set(void* heap_owner) {
  auto* s = static_cast<TableExprSet*>(heap_alloc(heap_owner, HEAP_TAG_TABLE_EXPR_SET, sizeof(TableExprSet)));
  if (s == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The zeroed fields give empty lists and null vectors, so a set that is only partly filled can
  // still go to tx_free_set.
  std::memset(static_cast<void*>(s), 0, sizeof(TableExprSet));
  return s;
}

TableExprLink* tx_new_link(void* heap_owner) {
  auto* l = static_cast<TableExprLink*>(heap_alloc(heap_owner, HEAP_TAG_TABLE_EXPR_LINK, sizeof(TableExprLink)));
  if (l == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  std::memset(static_cast<void*>(l), 0, sizeof(TableExprLink));
  return l;
}

// A null set is accepted. Each `next` is read before its record is freed, and the set goes last
// because its fields are needed until then. The expressions named by the filter entries are not
// released here.
void tx_free_set(TableExprSet* set) {
  if (set == nullptr) return;
  for (TableExprLink* l = set->links; l != nullptr;) {
    TableExprLink* next = l->next;
    ref_release(l->object);
    heap_free(l);
    l = next;
  }
  for (TableFilterEntry* f = set->filters; f != nullptr;) {
    TableFilterEntry* next = f->next;
    heap_free(f);
    f = next;
  }
  expr_vector_free(set->vectors[0]);
  expr_vector_free(set->vectors[1]);
  ref_release(set->first);
  ref_release(set->second);
  heap_free(set);
}

// ---- Small lists ---------------------------------------------------------------------------

void reflist_free(RefListNode* list) {
  while (list != nullptr) {
    RefListNode* next = list->next;
    // Only the count goes down; the object is not freed here, even when its count reaches zero.
    if (list->first != nullptr) list->first->uses.fetch_sub(1, std::memory_order_acq_rel);
    if (list->second != nullptr) list->second->uses.fetch_sub(1, std::memory_order_acq_rel);
    heap_free(list);
    list = next;
  }
}

// The texts must end in a zero byte, as strlen measures them. A null text is stored as no name,
// while an empty one is interned. If the allocation fails, the list is unchanged.
bool namepair_append(void* heap_owner, NamePair** list, const char* text1, const char* text2, intptr_t value) {
  auto* p = static_cast<NamePair*>(heap_alloc(heap_owner, HEAP_TAG_NAME_PAIR, sizeof(NamePair)));
  if (p == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  p->next = nullptr;
  p->first = text1 == nullptr ? nullptr : name_intern(text1, std::strlen(text1));
  p->second = text2 == nullptr ? nullptr : name_intern(text2, std::strlen(text2));
  p->value = value;
  NamePair** link = list;
  while (*link != nullptr) link = &(*link)->next;
  *link = p;
  return true;
}

void namepair_free(NamePair* list) {
  while (list != nullptr) {
    NamePair* next = list->next;
    if (list->first != nullptr) name_release(list->first);
    if (list->second != nullptr) name_release(list->second);
    heap_free(list);
    list = next;
  }
}

// This can change what plan_expr_nullable answers: an EXPR_NULL_TOLERANT item without the flag is
// no longer judged by its operands and, if no earlier test settles it, counts as not nullable.
void list_clear_flag_0x20(NodeList* list) {
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) {
    if (l->item != nullptr) l->item->flags &= ~EXPR_KEEP_NULL;
  }
}
