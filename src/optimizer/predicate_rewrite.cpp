// The rewrite passes of a query block's search condition (predicate_rewrite.h).
#include "optimizer/predicate_rewrite.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "optimizer/predicate_internal.h"
#include "runtime/heap_tags.h"
#include "runtime/segarray.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

bool g_rewrite_or_to_in = true;
bool g_rewrite_range_merge = true;
bool g_rewrite_or_union = true;

void rewrite_context_init(RewriteContext* context, XlateContext* xlate, uint32_t statement_flags) {
  context->predicates = xlate;
  context->builder = xlate->builder();
  context->heap = xlate->predicate_heap();
  context->single_column_in = (statement_flags & REWRITE_STMT_SINGLE_COLUMN_IN) != 0;
}

namespace {

// A growable array of plain records near the context's heap (tag 1). push() answers false
// when memory ran out; the pass concerned then stops.
template <typename T>
class TempArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit TempArray(const RewriteContext* context) : near_(context->heap) {}
  ~TempArray() {
    if (items_ != nullptr) plan_free(items_);
  }
  TempArray(const TempArray&) = delete;
  TempArray& operator=(const TempArray&) = delete;

  bool push(const T& item) {
    if (count_ == capacity_) {
      const uint32_t grown = capacity_ == 0 ? 8 : capacity_ * 2;
      T* block = static_cast<T*>(plan_alloc(sizeof(T) * grown, near_, HEAP_TAG_GENERIC));
      if (block == nullptr) return false;
      if (count_ != 0) std::memcpy(static_cast<void*>(block), items_, sizeof(T) * count_);
      if (items_ != nullptr) plan_free(items_);
      items_ = block;
      capacity_ = grown;
    }
    items_[count_++] = item;
    return true;
  }
  uint32_t size() const { return count_; }
  T& operator[](uint32_t i) { return items_[i]; }
  const T& operator[](uint32_t i) const { return items_[i]; }
  void clear() { count_ = 0; }

 private:
  const void* near_;
  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// ---- Node tests ------------------------------------------------------------------------------

// A constant for the whole statement (not a per-execution value such as a host parameter).
bool plain_constant(const ExprNode* n) {
  return n != nullptr && (n->flags & EXPR_CONSTANT) != 0 && (n->flags & EXPR_PER_EXECUTION) == 0;
}
bool is_column(const ExprNode* n) { return n != nullptr && (n->flags & EXPR_COLUMN_REF) != 0; }
// Column identity: the column a reader reads (its source link) or the node itself.
const void* column_id(const ExprNode* n) {
  if (is_column(n) && (n->flags & EXPR_HAS_SOURCE) != 0 && n->source != nullptr) return n->source;
  return n;
}
bool same_column(const ExprNode* a, const ExprNode* b) { return a == b || column_id(a) == column_id(b); }
bool column_nullable(const ExprNode* n) {
  return (n->flags & EXPR_NULLABLE) != 0 || (n->flags & EXPR_NULLABILITY_KNOWN) == 0;
}
int type_code_of(const ExprNode* n) { return n->type.descriptor == nullptr ? 0 : n->type.descriptor->type_code(); }
bool value_is_null(ExprNode* n) {
  expr_evaluate(n);
  return (n->flags & EXPR_NULL) != 0;
}
// A value that may bound `column`: a constant that is not NULL and has the column's type code.
bool bound_value(const ExprNode* column, ExprNode* value) {
  return plain_constant(value) && type_code_of(value) == type_code_of(column) && type_code_of(column) != 0 &&
         !value_is_null(value);
}
// Order of two bound values under the column type's compare operation: -1, 0 or 1.
int order(const ExprNode* column, ExprNode* a, ExprNode* b) {
  expr_evaluate(a);
  expr_evaluate(b);
  const int r = column->type.descriptor->compare(&a->value, &b->value);
  if ((r & TYPE_CMP_LESS) != 0) return -1;
  if ((r & TYPE_CMP_GREATER) != 0) return 1;
  return 0;
}

// The result of a constant predicate, else PRED_NOT_DECIDED.
int constant_result(const PredicateNode* p) {
  return p->kind() == PRED_KIND_CONSTANT ? p->decided() : PRED_NOT_DECIDED;
}
PredicateNode* new_truth(RewriteContext* c, int value) {
  if (c->builder == nullptr) return nullptr;
  ExprNode* v = c->builder->new_literal_int(value, TYPE_SMALLINT, 0);
  // A failed build answers the context's error node (a NULL), which is no truth value.
  if (v == nullptr || value_is_null(v)) return nullptr;
  return pred_new_constant(c->predicates, v);
}

// ---- Lists and junctions ---------------------------------------------------------------------

bool list_members(const OptPtrList* list, TempArray<PredicateNode*>* out) {
  for (uint32_t i = 0; i < optlist_count(list); ++i)
    if (OptElement* e = optlist_get(list, i))
      if (!out->push(static_cast<PredicateNode*>(e))) return false;
  return true;
}
// Replaces the list's entries by `members` (null entries skipped).
void list_store(OptPtrList* list, const TempArray<PredicateNode*>& members) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) continue;
    if (n < optlist_count(list)) *optlist_cell(list, n) = members[i];
    else optlist_append(list, members[i]);
    ++n;
  }
  if (list->keep_positions != 0) {
    for (uint32_t i = n; i < optlist_count(list); ++i) *optlist_cell(list, i) = nullptr;
  } else if (n < optlist_count(list)) {
    segarr_resize(list, n);
  }
}
bool junction_members(const JunctionPred* j, TempArray<PredicateNode*>* out) {
  for (PredicateNode* op = j->first; op != nullptr; op = op->operand_link)
    if (!out->push(op)) return false;
  return true;
}
// Takes every operand out of the junction and adds the non-null members.
void junction_store(JunctionPred* j, const TempArray<PredicateNode*>& members) {
  while (PredicateNode* op = j->first) pred_junction_remove(j, op);
  for (uint32_t i = 0; i < members.size(); ++i)
    if (members[i] != nullptr) pred_junction_add(j, members[i]);
  j->compute_estimate();
  j->set_cost_class();
}
// AND and OR are the junction class's kinds only (predicate_kinds.h).
bool is_junction(const PredicateNode* p, int kind) { return p != nullptr && p->kind() == kind; }
UnaryPred* as_unary(PredicateNode* p) {
  switch (p->kind()) {
    case PRED_KIND_NOT: case PRED_KIND_IS_TRUE: case PRED_KIND_IS_FALSE: case PRED_KIND_IS_UNKNOWN:
    case PRED_KIND_TRUTH_MAP:
      return static_cast<UnaryPred*>(p);
    default:
      return nullptr;
  }
}

// ---- Restrictions of one column --------------------------------------------------------------

enum RestrictionSide : uint8_t { SIDE_EXACT, SIDE_LOWER, SIDE_UPPER };

struct Restriction {
  PredicateNode* predicate;
  ExprNode* column;
  ExprNode* value;
  ExprNode* fitted;  // the value fitted to the column (a search argument's key), or null
  uint8_t side;
  bool strict;
};

// A comparison of a column (the comparison's operand itself, so of the column's type) with a
// bound value, as a restriction of that column.
bool comparison_restriction(PredicateNode* p, Restriction* r) {
  if (p->kind() != PRED_KIND_COMPARISON) return false;
  auto* c = static_cast<CmpPred*>(p);
  int kind = c->compare_kind;
  if (is_column(c->left) && bound_value(c->left, c->right)) {
    *r = Restriction{p, c->left, c->right, c->right_fitted, SIDE_EXACT, false};
  } else if (is_column(c->right) && bound_value(c->right, c->left)) {
    *r = Restriction{p, c->right, c->left, c->left_fitted, SIDE_EXACT, false};
    kind = cmp_kind_mirror(kind);
  } else {
    return false;
  }
  switch (kind) {
    case CMP_KIND_EQ: r->side = SIDE_EXACT; return true;
    case CMP_KIND_GT: case CMP_KIND_GE: r->side = SIDE_LOWER; r->strict = kind == CMP_KIND_GT; return true;
    case CMP_KIND_LT: case CMP_KIND_LE: r->side = SIDE_UPPER; r->strict = kind == CMP_KIND_LT; return true;
    default: return false;
  }
}

// Whether restriction a is tighter than b (same side).
bool tighter(const Restriction& a, const Restriction& b) {
  const int o = order(a.column, a.value, b.value);
  if (o == 0) return a.strict && !b.strict;
  return a.side == SIDE_LOWER ? o > 0 : o < 0;
}
// Whether an exact value satisfies a bound.
bool satisfies(const Restriction& exact, const Restriction& bound) {
  const int o = order(exact.column, exact.value, bound.value);
  if (o == 0) return !bound.strict;
  return bound.side == SIDE_LOWER ? o > 0 : o < 0;
}

CmpPred* new_bound_comparison(RewriteContext* c, int kind, ExprNode* column, ExprNode* value, ExprNode* fitted) {
  return pred_new_comparison(c->predicates, kind, column, value, column, nullptr, nullptr, fitted);
}

// The combined restriction of one column's restrictions `group` (at least two). Answers
// the predicate that replaces them all, or null when they stay as they are (a result that
// would change the three-valued truth where `exact` asks to keep it, or memory).
PredicateNode* combine(RewriteContext* c, const TempArray<Restriction>& all, const TempArray<uint32_t>& group,
                       bool exact) {
  const Restriction* low = nullptr;
  const Restriction* high = nullptr;
  const Restriction* first_exact = nullptr;
  for (uint32_t i = 0; i < group.size(); ++i) {
    const Restriction& r = all[group[i]];
    if (r.side == SIDE_LOWER && (low == nullptr || tighter(r, *low))) low = &r;
    if (r.side == SIDE_UPPER && (high == nullptr || tighter(r, *high))) high = &r;
    if (r.side == SIDE_EXACT && first_exact == nullptr) first_exact = &r;
  }
  bool empty = false;
  if (low != nullptr && high != nullptr) {
    const int o = order(low->column, low->value, high->value);
    empty = o > 0 || (o == 0 && (low->strict || high->strict));
  }
  for (uint32_t i = 0; i < group.size() && !empty && first_exact != nullptr; ++i) {
    const Restriction& r = all[group[i]];
    if (r.side != SIDE_EXACT) continue;
    if (order(r.column, r.value, first_exact->value) != 0) empty = true;
    if ((low != nullptr && !satisfies(r, *low)) || (high != nullptr && !satisfies(r, *high))) empty = true;
  }
  if (empty) {
    // No value satisfies them: FALSE where unknown and false count alike. For a NULL column
    // the restrictions are unknown, so below a NOT they stay.
    return exact ? nullptr : new_truth(c, PRED_FALSE);
  }
  if (first_exact != nullptr) return first_exact->predicate;
  if (low != nullptr && high != nullptr) {
    if (order(low->column, low->value, high->value) == 0)
      return new_bound_comparison(c, CMP_KIND_EQ, low->column, low->value, low->fitted);
    RangePred* range = pred_new_range(c->predicates, low->column, low->value, high->value, low->column, low->fitted,
                                      high->fitted, low->strict ? CMP_KIND_GT : CMP_KIND_GE,
                                      high->strict ? CMP_KIND_LT : CMP_KIND_LE);
    if (range == nullptr) return nullptr;
    const uint16_t a = low->predicate->estimate.source;
    const uint16_t b = high->predicate->estimate.source;
    if ((range->estimate.source & EST_SOURCE_FIXED) != 0 && !((a & EST_SOURCE_FIXED) != 0 && (b & EST_SOURCE_FIXED) != 0)) {
      range->estimate.selectivity = low->predicate->estimate.selectivity * high->predicate->estimate.selectivity;
      range->estimate.source = uint16_t(a | b);
    }
    return range;
  }
  return low != nullptr ? low->predicate : high->predicate;
}

// The per-column step over an AND-ed set of members: every column's restrictions are
// replaced by their combined restriction (removed entries become null, combined ones are
// appended). The columns that had any restriction are added to `restricted` when given.
// False when nothing changed.
bool merge_members(RewriteContext* c, TempArray<PredicateNode*>* members, bool exact,
                   TempArray<const ExprNode*>* restricted) {
  TempArray<Restriction> all(c);
  TempArray<uint32_t> member_of(c);
  for (uint32_t i = 0; i < members->size(); ++i) {
    Restriction r;
    if ((*members)[i] == nullptr || !comparison_restriction((*members)[i], &r)) continue;
    if (!all.push(r) || !member_of.push(i)) return false;
  }
  bool changed = false;
  TempArray<uint8_t> done(c);
  for (uint32_t i = 0; i < all.size(); ++i)
    if (!done.push(0)) return false;
  for (uint32_t i = 0; i < all.size(); ++i) {
    if (done[i] != 0) continue;
    TempArray<uint32_t> group(c);
    for (uint32_t k = i; k < all.size(); ++k) {
      if (done[k] != 0 || !same_column(all[k].column, all[i].column)) continue;
      if (!group.push(k)) return changed;
      done[k] = 1;
    }
    if (restricted != nullptr && !restricted->push(all[i].column)) return changed;
    if (group.size() < 2) continue;
    PredicateNode* combined = combine(c, all, group, exact);
    if (combined == nullptr) continue;
    for (uint32_t k = 0; k < group.size(); ++k) (*members)[member_of[group[k]]] = nullptr;
    if (!members->push(combined)) {
      // Put the group back: nothing of it is lost.
      for (uint32_t k = 0; k < group.size(); ++k) (*members)[member_of[group[k]]] = all[group[k]].predicate;
      return changed;
    }
    changed = true;
  }
  return changed;
}

// Range merge below a predicate; `exact` once the walk passed a NOT or a truth test.
void merge_nested(RewriteContext* c, PredicateNode* p, bool exact) {
  if (is_junction(p, PRED_KIND_AND) || is_junction(p, PRED_KIND_OR)) {
    auto* j = static_cast<JunctionPred*>(p);
    for (PredicateNode* op = j->first; op != nullptr; op = op->operand_link) merge_nested(c, op, exact);
    if (!j->is_and()) return;
    TempArray<PredicateNode*> members(c);
    if (!junction_members(j, &members)) return;
    if (merge_members(c, &members, exact, nullptr)) junction_store(j, members);
    return;
  }
  if (UnaryPred* u = as_unary(p))
    if (u->operand_pred != nullptr) merge_nested(c, u->operand_pred, true);
}

// Runs one pass over the operand of a NOT or truth test: true when `p` is such a node (its
// operand, if any, replaced by what the pass made of it).
template <class Pass>
bool rewrite_unary_operand(PredicateNode* p, Pass pass) {
  UnaryPred* u = as_unary(p);
  if (u == nullptr) return false;
  if (u->operand_pred == nullptr) return true;
  PredicateNode* f = pass(u->operand_pred);
  if (f != u->operand_pred) {
    u->operand_pred = f;
    if (u->kind() != PRED_KIND_TRUTH_MAP) u->compute_estimate();
    u->set_cost_class();
  }
  return true;
}

// Runs one pass over every operand of an AND or OR, replacing those it changed. Null when `p`
// is no junction or its operands cannot be listed (then nothing is changed).
template <class Pass>
JunctionPred* rewrite_junction_operands(RewriteContext* c, PredicateNode* p, Pass pass, bool* changed) {
  if (!is_junction(p, PRED_KIND_AND) && !is_junction(p, PRED_KIND_OR)) return nullptr;
  auto* j = static_cast<JunctionPred*>(p);
  TempArray<PredicateNode*> ops(c);
  if (!junction_members(j, &ops)) return nullptr;
  for (uint32_t i = 0; i < ops.size(); ++i) {
    PredicateNode* f = pass(ops[i]);
    if (f != ops[i] && pred_junction_replace(j, ops[i], f)) *changed = true;
  }
  return j;
}

// ---- Constant folding ------------------------------------------------------------------------

// The constant predicate of an evaluated truth value; unknown counts as false unless the
// position must keep it (then null: nothing folded).
PredicateNode* fold_result(RewriteContext* c, int result, bool exact) {
  if (result == PRED_UNKNOWN && exact) return nullptr;
  return new_truth(c, result == PRED_TRUE ? PRED_TRUE : PRED_FALSE);
}

PredicateNode* fold(RewriteContext* c, PredicateNode* p, bool exact) {
  const int kind = p->kind();
  if (kind == PRED_KIND_COMPARISON) {
    auto* q = static_cast<CmpPred*>(p);
    if (!plain_constant(q->left) || !plain_constant(q->right)) return p;
    PredicateNode* r = fold_result(c, pred_compare_values(q->compare_kind, q->left, q->right), exact);
    return r != nullptr ? r : p;
  }
  if (kind == PRED_KIND_RANGE) {
    auto* q = static_cast<RangePred*>(p);
    if (!plain_constant(q->value) || !plain_constant(q->low) || !plain_constant(q->high)) return p;
    PredicateNode* r = fold_result(c, q->evaluate(), exact);
    return r != nullptr ? r : p;
  }
  if (rewrite_unary_operand(p, [&](PredicateNode* op) { return fold(c, op, true); })) return p;
  bool changed = false;
  JunctionPred* j = rewrite_junction_operands(c, p, [&](PredicateNode* op) { return fold(c, op, exact); },
                                              &changed);
  if (j == nullptr) return p;
  const int decisive = j->is_and() ? PRED_FALSE : PRED_TRUE;
  const int neutral = j->is_and() ? PRED_TRUE : PRED_FALSE;
  PredicateNode* last_neutral = nullptr;
  for (PredicateNode* op = j->first; op != nullptr;) {
    PredicateNode* next = op->operand_link;
    const int r = constant_result(op);
    if (r == decisive) {
      pred_junction_remove(j, op);
      return op;
    }
    if (r == neutral) {
      pred_junction_remove(j, op);
      last_neutral = op;
      changed = true;
    }
    op = next;
  }
  if (j->first == nullptr) {
    PredicateNode* r = last_neutral != nullptr ? last_neutral : new_truth(c, neutral);
    return r != nullptr ? r : p;
  }
  if (j->first->operand_link == nullptr) {
    PredicateNode* only = j->first;
    pred_junction_remove(j, only);
    return only;
  }
  if (changed) {
    j->compute_estimate();
    j->set_cost_class();
  }
  return p;
}

// ---- OR to IN list ---------------------------------------------------------------------------

// Disjuncts with more columns than this keep their form.
constexpr uint32_t kInColumnsMax = 16;

struct Disjunct {
  PredicateNode* predicate;
  uint32_t columns;                    // 0: no column vector
  ExprNode* column_nodes[kInColumnsMax];  // in the disjunct's own order
  uint8_t permutation[kInColumnsMax];  // sorted position -> own position
  uint32_t rows;
  uint32_t group;
};

// An equality between a column and a constant of its type: the column and the constant.
bool column_equality(PredicateNode* p, ExprNode** column, ExprNode** value) {
  if (p->kind() != PRED_KIND_COMPARISON) return false;
  auto* q = static_cast<CmpPred*>(p);
  if (q->compare_kind != CMP_KIND_EQ) return false;
  auto fits = [](ExprNode* col, ExprNode* v) {
    return is_column(col) && plain_constant(v) && type_code_of(col) == type_code_of(v) && type_code_of(col) != 0;
  };
  if (fits(q->left, q->right)) {
    *column = q->left;
    *value = q->right;
    return true;
  }
  if (fits(q->right, q->left)) {
    *column = q->right;
    *value = q->left;
    return true;
  }
  return false;
}

// The value of the disjunct's row `row`, column `own` (its own column order).
ExprNode* disjunct_value(const Disjunct& d, uint32_t row, uint32_t own) {
  PredicateNode* p = d.predicate;
  ExprNode* column = nullptr;
  ExprNode* value = nullptr;
  if (p->kind() == PRED_KIND_COMPARISON) {
    column_equality(p, &column, &value);
    return value;
  }
  if (p->kind() == PRED_KIND_IN_LIST) return static_cast<InListPred*>(p)->row(row)[own];
  uint32_t i = 0;
  for (PredicateNode* op = static_cast<JunctionPred*>(p)->first; op != nullptr; op = op->operand_link, ++i)
    if (i == own) {
      column_equality(op, &column, &value);
      return value;
    }
  return nullptr;
}

// Finds the disjunct's column vector and value rows; columns stays 0 when it has none.
void analyse_disjunct(Disjunct* d) {
  d->columns = 0;
  d->rows = 0;
  PredicateNode* p = d->predicate;
  ExprNode* value = nullptr;
  uint32_t n = 0;
  if (p->kind() == PRED_KIND_COMPARISON) {
    if (!column_equality(p, &d->column_nodes[0], &value)) return;
    n = 1;
    d->rows = 1;
  } else if (p->kind() == PRED_KIND_IN_LIST) {
    auto* list = static_cast<InListPred*>(p);
    if (list->column_count == 0 || list->column_count > kInColumnsMax || list->row_count == 0) return;
    for (uint32_t c = 0; c < list->column_count; ++c) {
      if (!is_column(list->values[c])) return;
      d->column_nodes[c] = list->values[c];
    }
    for (uint32_t r = 0; r < list->row_count; ++r)
      for (uint32_t c = 0; c < list->column_count; ++c) {
        ExprNode* v = list->row(r)[c];
        if (!plain_constant(v) || type_code_of(v) != type_code_of(list->values[c])) return;
      }
    n = list->column_count;
    d->rows = list->row_count;
  } else if (is_junction(p, PRED_KIND_AND)) {
    for (PredicateNode* op = static_cast<JunctionPred*>(p)->first; op != nullptr; op = op->operand_link) {
      if (n == kInColumnsMax || !column_equality(op, &d->column_nodes[n], &value)) return;
      ++n;
    }
    if (n == 0) return;
    d->rows = 1;
  } else {
    return;
  }
  // Sort the columns by identity (a small insertion sort over the permutation); a column
  // named twice leaves the disjunct without a vector.
  for (uint32_t i = 0; i < n; ++i) d->permutation[i] = uint8_t(i);
  auto key = [d](uint32_t sorted) { return reinterpret_cast<uintptr_t>(column_id(d->column_nodes[d->permutation[sorted]])); };
  for (uint32_t i = 1; i < n; ++i)
    for (uint32_t k = i; k > 0 && key(k - 1) > key(k); --k) std::swap(d->permutation[k - 1], d->permutation[k]);
  for (uint32_t i = 1; i < n; ++i)
    if (key(i - 1) == key(i)) return;
  d->columns = n;
}

bool same_vector(const Disjunct& a, const Disjunct& b) {
  if (a.columns == 0 || a.columns != b.columns) return false;
  for (uint32_t i = 0; i < a.columns; ++i) {
    const ExprNode* x = a.column_nodes[a.permutation[i]];
    const ExprNode* y = b.column_nodes[b.permutation[i]];
    if (!same_column(x, y) || x->type.descriptor != y->type.descriptor) return false;
  }
  return true;
}

// The IN list of a group of disjuncts (first disjunct's columns as the value vector).
InListPred* group_in_list(RewriteContext* c, const TempArray<Disjunct>& ds, uint32_t group, uint32_t rows) {
  const Disjunct& head = ds[group];
  ExprNode* values[kInColumnsMax];
  for (uint32_t i = 0; i < head.columns; ++i) values[i] = head.column_nodes[head.permutation[i]];
  InListPred* list = pred_new_in_list(c->predicates, values, head.columns);
  if (list == nullptr || !pred_in_list_reserve(list, rows)) return nullptr;
  ExprNode* row[kInColumnsMax];
  for (uint32_t k = 0; k < ds.size(); ++k) {
    const Disjunct& d = ds[k];
    if (d.group != group) continue;
    for (uint32_t r = 0; r < d.rows; ++r) {
      for (uint32_t i = 0; i < d.columns; ++i) row[i] = disjunct_value(d, r, d.permutation[i]);
      if (!pred_in_list_add_row(list, row)) return nullptr;
    }
  }
  pred_in_list_finish(list);
  return list;
}

PredicateNode* or_to_in_of_or(RewriteContext* c, JunctionPred* j) {
  TempArray<Disjunct> ds(c);
  for (PredicateNode* op = j->first; op != nullptr; op = op->operand_link) {
    Disjunct d{};
    d.predicate = op;
    analyse_disjunct(&d);
    if (!ds.push(d)) return j;
  }
  // Groups: the index of the group's first disjunct.
  for (uint32_t i = 0; i < ds.size(); ++i) {
    ds[i].group = i;
    for (uint32_t k = 0; k < i; ++k)
      if (ds[k].group == k && same_vector(ds[k], ds[i])) {
        ds[i].group = k;
        break;
      }
  }
  uint32_t groups = 0;
  TempArray<InListPred*> lists(c);  // per disjunct: the group's IN list at its first disjunct
  for (uint32_t i = 0; i < ds.size(); ++i) {
    if (!lists.push(nullptr)) return j;
    if (ds[i].group != i) continue;
    ++groups;
    uint32_t members = 0;
    uint32_t rows = 0;
    for (uint32_t k = i; k < ds.size(); ++k)
      if (ds[k].group == i) {
        ++members;
        rows += ds[k].rows;
      }
    if (ds[i].columns == 0 || members < 2) continue;
    if (ds[i].columns > 1 && c->single_column_in) continue;
    lists[i] = group_in_list(c, ds, i, rows);
    if (lists[i] == nullptr) return j;  // memory: the OR stays as it was
  }
  bool any = false;
  for (uint32_t i = 0; i < lists.size(); ++i) any |= lists[i] != nullptr;
  if (!any) return j;
  if (groups == 1) return lists[0];
  TempArray<PredicateNode*> members(c);
  for (uint32_t i = 0; i < ds.size(); ++i) {
    PredicateNode* m = lists[ds[i].group] != nullptr ? (ds[i].group == i ? lists[i] : nullptr) : ds[i].predicate;
    if (!members.push(m)) return j;
  }
  junction_store(j, members);
  return j;
}

PredicateNode* or_to_in(RewriteContext* c, PredicateNode* p) {
  if (rewrite_unary_operand(p, [&](PredicateNode* op) { return or_to_in(c, op); })) return p;
  bool changed = false;
  JunctionPred* j = rewrite_junction_operands(c, p, [&](PredicateNode* op) { return or_to_in(c, op); }, &changed);
  if (j == nullptr) return p;
  if (changed) {
    j->compute_estimate();
    j->set_cost_class();
  }
  return j->is_and() ? p : or_to_in_of_or(c, j);
}

// ---- OR union --------------------------------------------------------------------------------

struct Interval {
  PredicateNode* predicate;  // the operand it came from (null after a merge)
  ExprNode* column;
  ExprNode* low;  // null: unbounded
  ExprNode* low_fitted;
  ExprNode* high;
  ExprNode* high_fitted;
  bool low_strict;
  bool high_strict;
};

bool interval_of(PredicateNode* p, Interval* iv) {
  Restriction r;
  if (comparison_restriction(p, &r)) {
    *iv = Interval{p, r.column, nullptr, nullptr, nullptr, nullptr, false, false};
    if (r.side != SIDE_UPPER) {
      iv->low = r.value;
      iv->low_fitted = r.fitted;
      iv->low_strict = r.strict;
    }
    if (r.side != SIDE_LOWER) {
      iv->high = r.value;
      iv->high_fitted = r.fitted;
      iv->high_strict = r.strict;
    }
    return true;
  }
  if (p->kind() != PRED_KIND_RANGE) return false;
  auto* q = static_cast<RangePred*>(p);
  if (!is_column(q->value) || !bound_value(q->value, q->low) || !bound_value(q->value, q->high)) return false;
  // The range's own strictness goes into the interval: a strict range must not widen.
  *iv = Interval{p, q->value, q->low, q->low_fitted, q->high, q->high_fitted, q->low_kind == CMP_KIND_GT,
                 q->high_kind == CMP_KIND_LT};
  const int o = order(q->value, q->low, q->high);
  // An empty range is no interval: it stays as an operand of its own.
  return o < 0 || (o == 0 && !iv->low_strict && !iv->high_strict);
}

// Sort order of intervals of one column: by lower bound, unbounded first, inclusive before
// strict at the same value.
bool starts_before(const Interval& a, const Interval& b) {
  if (a.low == nullptr || b.low == nullptr) return a.low == nullptr && b.low != nullptr;
  const int o = order(a.column, a.low, b.low);
  if (o != 0) return o < 0;
  return !a.low_strict && b.low_strict;
}

// The predicate of a united interval; null with *none set when it restricts nothing.
PredicateNode* interval_predicate(RewriteContext* c, const Interval& iv, bool* none) {
  *none = false;
  if (iv.predicate != nullptr) return iv.predicate;
  if (iv.low == nullptr && iv.high == nullptr) {
    if (!column_nullable(iv.column)) {
      *none = true;
      return nullptr;
    }
    IsNullPred* is_null = pred_new_is_null(c->predicates, iv.column);
    return is_null == nullptr ? nullptr : pred_new_not(c->predicates, is_null);
  }
  if (iv.low == nullptr)
    return new_bound_comparison(c, iv.high_strict ? CMP_KIND_LT : CMP_KIND_LE, iv.column, iv.high, iv.high_fitted);
  if (iv.high == nullptr)
    return new_bound_comparison(c, iv.low_strict ? CMP_KIND_GT : CMP_KIND_GE, iv.column, iv.low, iv.low_fitted);
  if (order(iv.column, iv.low, iv.high) == 0)
    return new_bound_comparison(c, CMP_KIND_EQ, iv.column, iv.low, iv.low_fitted);
  return pred_new_range(c->predicates, iv.column, iv.low, iv.high, iv.column, iv.low_fitted, iv.high_fitted,
                        iv.low_strict ? CMP_KIND_GT : CMP_KIND_GE, iv.high_strict ? CMP_KIND_LT : CMP_KIND_LE);
}

// (A = B) OR (A IS NULL AND B IS NULL) with B (or A) a constant: the IS NULL test of the
// other side when the constant is NULL, else the equality. Null when the OR has not that form.
PredicateNode* null_safe_equality(JunctionPred* j) {
  if (j->count != 2) return nullptr;
  PredicateNode* a = j->first;
  PredicateNode* b = a->operand_link;
  if (a->kind() != PRED_KIND_COMPARISON) std::swap(a, b);
  if (a->kind() != PRED_KIND_COMPARISON || !is_junction(b, PRED_KIND_AND)) return nullptr;
  auto* eq = static_cast<CmpPred*>(a);
  auto* both = static_cast<JunctionPred*>(b);
  if (eq->compare_kind != CMP_KIND_EQ || both->count != 2) return nullptr;
  PredicateNode* t1 = both->first;
  PredicateNode* t2 = t1->operand_link;
  if (t1->kind() != PRED_KIND_IS_NULL || t2->kind() != PRED_KIND_IS_NULL) return nullptr;
  ExprNode* v1 = static_cast<IsNullPred*>(t1)->value;
  ExprNode* v2 = static_cast<IsNullPred*>(t2)->value;
  const bool match = (v1 == eq->left && v2 == eq->right) || (v1 == eq->right && v2 == eq->left);
  if (!match) return nullptr;
  ExprNode* known = plain_constant(eq->right) ? eq->right : (plain_constant(eq->left) ? eq->left : nullptr);
  if (known == nullptr) return nullptr;
  if (!value_is_null(known)) {
    pred_junction_remove(j, eq);
    return eq;
  }
  PredicateNode* other = v1 == known ? t2 : t1;
  pred_junction_remove(both, other);
  return other;
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------------------

PredicateNode* opt_or_to_in(RewriteContext* context, PredicateNode* predicate) {
  return predicate == nullptr ? nullptr : or_to_in(context, predicate);
}

void opt_range_merge_nested(RewriteContext* context, PredicateNode* predicate) {
  if (predicate != nullptr) merge_nested(context, predicate, false);
}

void opt_range_merge(RewriteContext* context, OptPtrList* list) {
  TempArray<PredicateNode*> members(context);
  if (!list_members(list, &members)) return;
  TempArray<uint32_t> is_null(context);
  TempArray<uint32_t> not_null(context);
  for (uint32_t i = 0; i < members.size(); ++i) {
    PredicateNode* p = members[i];
    if (p->kind() == PRED_KIND_IS_NULL && is_column(static_cast<IsNullPred*>(p)->value)) {
      if (is_null.size() < REWRITE_NULL_TESTS_MAX && is_null.push(i)) continue;
    } else if (p->kind() == PRED_KIND_NOT) {
      PredicateNode* inner = static_cast<UnaryPred*>(p)->operand_pred;
      if (inner != nullptr && inner->kind() == PRED_KIND_IS_NULL && is_column(static_cast<IsNullPred*>(inner)->value) &&
          not_null.size() < REWRITE_NULL_TESTS_MAX && not_null.push(i))
        continue;
    }
    merge_nested(context, p, false);
  }
  TempArray<const ExprNode*> restricted(context);
  bool changed = merge_members(context, &members, false, &restricted);
  for (uint32_t r = 0; r < restricted.size(); ++r) {
    for (uint32_t k = 0; k < is_null.size(); ++k) {
      // A column with a range is never NULL: the list can hold for no row.
      if (!same_column(static_cast<IsNullPred*>(members[is_null[k]])->value, restricted[r])) continue;
      PredicateNode* never = new_truth(context, PRED_FALSE);
      if (never == nullptr) break;
      TempArray<PredicateNode*> only(context);
      if (!only.push(never)) break;
      list_store(list, only);
      return;
    }
    for (uint32_t k = 0; k < not_null.size(); ++k) {
      PredicateNode*& m = members[not_null[k]];
      if (m == nullptr) continue;
      auto* inner = static_cast<IsNullPred*>(static_cast<UnaryPred*>(m)->operand_pred);
      if (same_column(inner->value, restricted[r])) {
        m = nullptr;  // the range implies it
        changed = true;
      }
    }
  }
  if (changed) list_store(list, members);
}

PredicateNode* opt_fold_predicate(RewriteContext* context, PredicateNode* predicate) {
  return predicate == nullptr ? nullptr : fold(context, predicate, false);
}

void opt_fold_constants(RewriteContext* context, OptPtrList* list) {
  TempArray<PredicateNode*> members(context);
  if (!list_members(list, &members)) return;
  bool changed = false;
  for (uint32_t i = 0; i < members.size(); ++i) {
    PredicateNode* f = fold(context, members[i], false);
    const int r = constant_result(f);
    if (r == PRED_FALSE) {
      TempArray<PredicateNode*> only(context);
      if (only.push(f)) list_store(list, only);
      return;
    }
    if (r == PRED_TRUE) f = nullptr;
    if (f != members[i]) {
      members[i] = f;
      changed = true;
    }
  }
  if (changed) list_store(list, members);
}

void opt_flatten_and(RewriteContext* context, OptPtrList* list) {
  TempArray<PredicateNode*> members(context);
  if (!list_members(list, &members)) return;
  bool changed = false;
  for (uint32_t i = 0; i < members.size();) {
    PredicateNode* p = members[i];
    if (p == nullptr || !is_junction(p, PRED_KIND_AND)) {
      ++i;
      continue;
    }
    auto* j = static_cast<JunctionPred*>(p);
    TempArray<PredicateNode*> ops(context);
    if (!junction_members(j, &ops)) break;
    for (uint32_t k = 0; k < ops.size(); ++k) pred_junction_remove(j, ops[k]);
    bool stored = true;
    for (uint32_t k = 1; k < ops.size() && stored; ++k) stored = members.push(ops[k]);
    if (!stored) {
      // Memory: the AND keeps its operands.
      for (uint32_t k = 0; k < ops.size(); ++k) pred_junction_add(j, ops[k]);
      break;
    }
    // An empty AND holds: it leaves the list. The first operand is looked at again, since
    // it may be an AND itself.
    members[i] = ops.size() > 0 ? ops[0] : nullptr;
    changed = true;
  }
  if (changed) list_store(list, members);
}

PredicateNode* opt_union_ranges(RewriteContext* context, JunctionPred* j) {
  if (j == nullptr || j->is_and()) return j;
  if (PredicateNode* r = null_safe_equality(j)) return r;
  TempArray<Interval> intervals(context);
  TempArray<PredicateNode*> aside(context);
  for (PredicateNode* op = j->first; op != nullptr; op = op->operand_link) {
    Interval iv;
    const bool ok = interval_of(op, &iv) ? intervals.push(iv) : aside.push(op);
    if (!ok) return j;
  }
  if (intervals.size() == 0) return j;
  // Per column: sort the intervals by their start and unite the overlapping ones.
  TempArray<Interval> united(context);
  TempArray<uint8_t> done(context);
  for (uint32_t i = 0; i < intervals.size(); ++i)
    if (!done.push(0)) return j;
  bool merged = false;
  for (uint32_t i = 0; i < intervals.size(); ++i) {
    if (done[i] != 0) continue;
    TempArray<Interval> column(context);
    for (uint32_t k = i; k < intervals.size(); ++k) {
      if (done[k] != 0 || !same_column(intervals[k].column, intervals[i].column)) continue;
      if (!column.push(intervals[k])) return j;
      done[k] = 1;
    }
    for (uint32_t a = 1; a < column.size(); ++a)
      for (uint32_t b = a; b > 0 && starts_before(column[b], column[b - 1]); --b) std::swap(column[b], column[b - 1]);
    Interval cur = column[0];
    for (uint32_t k = 1; k < column.size(); ++k) {
      const Interval& next = column[k];
      bool overlap = cur.high == nullptr || next.low == nullptr;
      if (!overlap) {
        const int o = order(cur.column, next.low, cur.high);
        overlap = o < 0 || (o == 0 && !(next.low_strict && cur.high_strict));
      }
      if (!overlap) {
        if (!united.push(cur)) return j;
        cur = next;
        continue;
      }
      merged = true;
      cur.predicate = nullptr;
      if (cur.high != nullptr) {
        if (next.high == nullptr) {
          cur.high = nullptr;
        } else {
          const int o = order(cur.column, next.high, cur.high);
          if (o > 0 || (o == 0 && !next.high_strict)) {
            cur.high_strict = o > 0 ? next.high_strict : false;
            cur.high = next.high;
            cur.high_fitted = next.high_fitted;
          }
        }
      }
    }
    if (!united.push(cur)) return j;
  }
  if (!merged) return j;
  // New predicates first, so that a failure leaves the OR as it was.
  TempArray<PredicateNode*> members(context);
  for (uint32_t i = 0; i < united.size(); ++i) {
    bool none = false;
    PredicateNode* p = interval_predicate(context, united[i], &none);
    if (none) return nullptr;  // this operand always holds: so does the OR
    if (p == nullptr || !members.push(p)) return j;
  }
  for (uint32_t i = 0; i < aside.size(); ++i)
    if (!members.push(aside[i])) return j;
  while (PredicateNode* op = j->first) pred_junction_remove(j, op);
  if (members.size() == 1) return members[0];
  junction_store(j, members);
  return j;
}

void opt_or_union(RewriteContext* context, OptPtrList* list) {
  TempArray<PredicateNode*> members(context);
  if (!list_members(list, &members)) return;
  bool changed = false;
  for (uint32_t i = 0; i < members.size(); ++i) {
    if (!is_junction(members[i], PRED_KIND_OR)) continue;
    PredicateNode* r = opt_union_ranges(context, static_cast<JunctionPred*>(members[i]));
    if (r != members[i]) {
      members[i] = r;
      changed = true;
    }
  }
  if (changed) list_store(list, members);
}

OptPtrList* opt_rewrite_predicates(RewriteContext* context, OptPtrList* list) {
  if (list == nullptr) return list;
  if (g_rewrite_or_to_in) {
    for (uint32_t i = 0; i < optlist_count(list); ++i) {
      auto* p = static_cast<PredicateNode*>(optlist_get(list, i));
      if (p != nullptr) *optlist_cell(list, i) = opt_or_to_in(context, p);
    }
  }
  if (g_rewrite_range_merge) opt_range_merge(context, list);
  opt_fold_constants(context, list);
  opt_flatten_and(context, list);
  if (g_rewrite_or_union) opt_or_union(context, list);
  if (g_rewrite_range_merge) opt_range_merge(context, list);
  return list;
}
