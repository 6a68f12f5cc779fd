// Access paths and key-column usage (see access_path.h).
#include "optimizer/access_path.h"

#include <cmath>

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "optimizer/disk_model.h"
#include "optimizer/join_table.h"
#include "optimizer/join_table_services.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/predicate_kinds.h"
#include "optimizer/stats_estimates.h"
#include "optimizer/strategy_constants.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Finds and prices the ways to read one table of a join. ap_build_for_table makes a scan path and
// a path for each index whose first key column some predicate bounds, and sorts the predicates by
// key column into equality and range sets. For a given set of available tables, ap_cost chooses
// predicates key by key, multiplies their selectivities into the path's accumulator and derives
// rows and cost. Sets hold positions in the enclosing predicate list, which must therefore keep
// its order. Choices live in the usages until cleared; they can be saved, restored, marked as
// applied and turned into key bounds.
PredicateNode* ap_predicate_at(const JoinTable* member, uint32_t position) {
  if (member->enclosing == nullptr) return nullptr;
  return static_cast<PredicateNode*>(optlist_get(member->enclosing->predicates, position));
}

// Whether the predicate's tables lie within `tables` plus the member (the member counts as
// available while its paths choose), or it is marked evaluable in advance.
bool ap_qualifies(const KeyColumnUsage* u, PredicateNode* p, const OptBitSet* tables) {
  if ((p->state_flags & PRED_STATE_IN_ADVANCE) != 0) return true;
  const OptBitSet* set = opt_predicate_table_set(p);
  // A predicate without a table set depends on no other table and qualifies at once.
  if (set == nullptr) return true;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (uint32_t(i) == u->member->position) continue;
    // With no tables given, a predicate that reads any other table fails. For member 2, a
    // predicate over tables 0 and 2 qualifies when `tables` holds 0 and fails when it holds only
    // 1.
    if (tables == nullptr || !optbits_contains(tables, uint32_t(i))) return false;
  }
  return true;
}

bool ap_spans_tables(PredicateNode* p) {
  const OptBitSet* set = opt_predicate_table_set(p);
  return set != nullptr && optbits_count(set) > 1;
}

// Null for a member that is not planned as a plain table. Such a member has no indexes or stored
// statistics to use, so it gets the scan path alone.
TableDef* ap_table_of(const JoinTable* member) {
  auto* p = static_cast<BasePlanner*>(member->table_planner);
  if (p == nullptr || p->planner_kind() != PLANNER_KIND_TABLE) return nullptr;
  return static_cast<TablePlanner*>(p)->table;
}

// A negative row_count means unknown, while 0 is a real count and is returned as it is. The
// planner's own estimate comes next, but only when it is above 0.
double ap_member_base_rows(const JoinTable* member) {
  if (member->row_count >= 0.0) return member->row_count;
  auto* p = static_cast<BasePlanner*>(member->table_planner);
  if (p != nullptr && p->rows > 0.0f) return double(p->rows);
  return double(OPT_NO_ESTIMATE);
}

// Whether the values of a one-column IN list can be handed one at a time through a single
// value node of the first value's type: every value has that type, and, unless it is a text
// (copied whole), the same type parameter (a decimal is rounded to the node's scale).
static bool ap_in_list_uniform(InListPred* list) {
  const ExprNode* first = list->row(0)[0];
  if (first == nullptr || first->type.descriptor == nullptr) return false;
  const bool text = first->type.descriptor->has_class(TYPE_CLASS_STRING);
  for (uint32_t i = 1; i < list->row_count; ++i) {
    const ExprNode* v = list->row(i)[0];
    if (v == nullptr || v->type.descriptor != first->type.descriptor) return false;
    if (!text && v->type.param != first->type.param) return false;
  }
  return true;
}

// The comparison kind of `p` as seen from the column node (0: it does not bound it), and
// the compared value. The test is the planner's own: the predicate's search-argument bits are
// set by execution's test of a table instance, which a planner member is not; a side bounds
// the column when it is the member's column node and the other side does not read the member.
int ap_kind_on_column(PredicateNode* p, const ExprNode* node, const JoinTable* member, ExprNode** value) {
  if (node == nullptr) return 0;
  switch (p->kind()) {
    case PRED_KIND_COMPARISON: {
      auto* c = static_cast<CmpPred*>(p);
      // A comparison whose outcome is already settled restricts no key range, so it is not used as
      // a bound.
      if (c->decided() != PRED_NOT_DECIDED) return 0;
      if ((c->left_column == node || c->left == node) && c->right != nullptr && !opt_expr_refers_to(c->right, member)) {
        // The fitted form of the value is preferred over the one as written.
        if (value != nullptr) *value = c->right_fitted != nullptr ? c->right_fitted : c->right;
        return c->compare_kind;
      }
      if ((c->right_column == node || c->right == node) && c->left != nullptr && !opt_expr_refers_to(c->left, member)) {
        if (value != nullptr) *value = c->left_fitted != nullptr ? c->left_fitted : c->left;
        // The column stands on the right, so the comparison is turned round: 5 < c becomes c > 5.
        return cmp_kind_mirror(c->compare_kind);
      }
      return 0;
    }
    case PRED_KIND_RANGE: {
      auto* r = static_cast<RangePred*>(p);
      if (r->column != node || r->low == nullptr || r->high == nullptr) return 0;
      if (opt_expr_refers_to(r->low, member) || opt_expr_refers_to(r->high, member)) return 0;
      // Both ends come back as one kind and *value is left untouched, so ap_key_bounds reads the
      // two ends from the predicate itself.
      return CMP_KIND_RANGE;
    }
    case PRED_KIND_IS_NULL:
      // IS NULL acts as an equality on the null key. No value is written here either, which is why
      // callers start theirs at null.
      return static_cast<IsNullPred*>(p)->value == node ? CMP_KIND_EQ : 0;
    case PRED_KIND_IN_LIST: {
      // A list of constants on the column itself bounds it as an equality, one value at a
      // time (the plan drives the scan with the list's values); no single value stands for
      // it. A list over a converted column is checked per row.
      auto* list = static_cast<InListPred*>(p);
      if (list->column_count != 1 || list->row_count == 0 || list->values[0] != node) return 0;
      if ((list->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || !ap_in_list_uniform(list)) return 0;
      if (value != nullptr) *value = nullptr;
      return CMP_KIND_EQ;
    }
    default:
      return 0;
  }
}

ExprNode* ap_column_node(const JoinTable* member, const ColumnDef* column) {
  if (member->delivered == nullptr || column == nullptr || column->column_number == 0) return nullptr;
  // Column numbers start at 1 and delivered positions at 0, so column 3 is found at position 2.
  // The test for number 0 above keeps this from wrapping round.
  const uint32_t i = column->column_number - 1;
  if (i >= member->delivered->count) return nullptr;
  return *expr_vector_at(member->delivered, i);
}

// The cost record of one access through an index that delivers `rows` of a table of `total`.
void ap_index_record(const AccessPath* path, double rows, double total, PlanCost* record) {
  record->clear();
  // Adding 2 keeps the logarithm at 1 or more: an empty table gives log2(2) = 1, and 1022 rows
  // give log2(1024) = 10 units of probe work.
  const double probe = AP_INDEX_PROBE_CPU * std::log2(total + 2.0);
  record->cpu_time = float(probe + rows * AP_INDEX_FETCH_CPU);
  TableDef* table = ap_table_of(path->member);
  Database* db = table != nullptr ? table->database : nullptr;
  const double depth = path->index != nullptr && path->index->depth > 0 ? double(path->index->depth) : 2.0;
  // Each row is counted as one page read on top of the index levels, with 2 levels assumed when
  // the depth is not known.
  double pages = depth + rows;
  if (table != nullptr) {
    const double table_pages = double(cat_table_page_estimate(table));
    // The table's pages limit the count once the rows outnumber them: depth 3, 500 rows and 80
    // table pages give 83 pages, not 503.
    if (table_pages > 0.0 && rows > table_pages) pages = depth + table_pages;
  }
  record->pages_read = float(pages);
  if (db != nullptr) {
    const uint32_t file = path->index != nullptr ? path->index->file_number : table->file_number;
    record->read_time = float(pages * double(disk_model_read_cost(db, file, 1.0f)));
  }
}

// Expects the accumulator to hold the product of the chosen predicates. With 10000 rows and a
// product of 0.001 it estimates 10 rows; when a unique index has an equality on every key column,
// the estimate is cut to 1.
void ap_price_index(AccessPath* path) {
  const double total = ap_member_base_rows(path->member);
  double rows = total * path->accumulator.product;
  if (ap_binds_all_keys(path) && ap_index_unique(path->index) && rows > 1.0) rows = 1.0;
  path->rows = rows;
  ap_index_record(path, rows, total, &path->record);
  path->cost = double(path->record.cost_sum());
}

// The row estimate is the member's whole count, since a scan uses no predicate to skip rows. A
// member without a table takes its planner's cost plus one unit of CPU per row.
void ap_price_scan(AccessPath* path) {
  TableDef* table = ap_table_of(path->member);
  const double rows = ap_member_base_rows(path->member);
  path->record.clear();
  if (table != nullptr) {
    stats_scan_cost(table, &path->record, nullptr);
    // Without a stored row count the statistics price nothing: price the member's estimate.
    if (path->record.cpu_time <= 0.0f) path->record.cpu_time = float(rows * 1.0);
  } else {
    auto* p = static_cast<BasePlanner*>(path->member->table_planner);
    if (p != nullptr) path->record = p->cost;
    path->record.cpu_time += float(rows);
  }
  path->rows = rows;
  // The scan factor weighs only the cost used for ranking; the record keeps the plain figures.
  // ap_cost relies on this when it prices an ordered path from the record.
  path->cost = AP_SCAN_COST_FACTOR * double(path->record.cost_sum());
}

void ap_unmark_predicate(PredicateNode* p) {
  if (p != nullptr) p->state_flags &= ~PRED_STATE_MARK;
}

}  // namespace

// ---- KeyColumnUsage ----------------------------------------------------------------------------

KeyColumnUsage::KeyColumnUsage(ColumnDef* c, JoinTable* m, ExprNode* node, uint32_t k)
    : column(c), member(m), column_node(node), key_position(k) {}

// The usage owns its bit sets, those of the two save slots included. The predicates, the column
// and the member are only pointed at and stay.
KeyColumnUsage::~KeyColumnUsage() {
  optbits_delete(equality);
  optbits_delete(ranges);
  optbits_delete(chosen_set);
  for (Saved& s : saved) optbits_delete(s.set);
}

// Runs the destructor by hand and gives the memory back only when the flag asks for it, so an
// object can be torn down without being freed.
void KeyColumnUsage::destroy(uint32_t flags) {
  this->~KeyColumnUsage();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// The chosen set is emptied but kept, so the next choice needs no new allocation.
void kcu_clear(KeyColumnUsage* u) {
  u->chosen = nullptr;
  u->chosen_position = -1;
  if (u->chosen_set != nullptr) optbits_clear(u->chosen_set);
}

bool kcu_has_choice(const KeyColumnUsage* u) {
  return u->chosen != nullptr || (u->chosen_set != nullptr && !optbits_is_empty(u->chosen_set));
}

// Chooses a single equality for this key column and multiplies it into the accumulator. Without a
// qualifying one it returns 0, leaves the accumulator alone and leaves the earlier choice cleared,
// so the caller can try ranges.
int kcu_choose_equality(KeyColumnUsage* u, const OptBitSet* tables, SelectivityAccumulator* acc) {
  kcu_clear(u);
  if (u->equality == nullptr) return 0;
  PredicateNode* best = nullptr;
  int32_t best_position = -1;
  OptBitIter it;
  optbits_iter_start(&it, u->equality);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = ap_predicate_at(u->member, uint32_t(i));
    if (p == nullptr || !ap_qualifies(u, p, tables)) continue;
    // An estimate from a histogram ends the search at once, even when an earlier predicate had a
    // lower selectivity.
    if ((p->estimate.source & EST_SOURCE_HISTOGRAM) != 0) {
      best = p;
      best_position = i;
      break;
    }
    // Ties go to the later predicate, unless the best so far came from index statistics.
    if (best == nullptr ||
        ((best->estimate.source & EST_SOURCE_INDEX) == 0 && !(p->estimate.selectivity > best->estimate.selectivity))) {
      // Otherwise the lowest selectivity wins: 0.10, 0.02 and 0.02 in that order give the third
      // predicate. A best that came from index statistics gives way only to a histogram.
      best = p;
      best_position = i;
    }
  }
  if (best == nullptr) return 0;
  u->chosen = best;
  u->chosen_position = best_position;
  kcu_apply_selectivity(u, acc);
  return 1;
}

// Gathers every qualifying range predicate first, then leaves it to kcu_apply_selectivity to cut
// the set down to the bounds in use.
int kcu_choose_ranges(KeyColumnUsage* u, const OptBitSet* tables, SelectivityAccumulator* acc) {
  kcu_clear(u);
  if (u->ranges == nullptr || u->chosen_set == nullptr) return 0;
  bool any = false;
  OptBitIter it;
  optbits_iter_start(&it, u->ranges);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = ap_predicate_at(u->member, uint32_t(i));
    if (p == nullptr || !ap_qualifies(u, p, tables)) continue;
    optbits_add(u->chosen_set, uint32_t(i));
    any = true;
  }
  return any ? kcu_apply_selectivity(u, acc) : 0;
}

// Multiplies this column's choice into the accumulator. A chosen equality counts as it is; a
// chosen set is first narrowed to one two-ended range, or to at most one lower and one upper
// bound, and is rewritten to hold just those. Returns 0 when nothing in it bounds the column.
int kcu_apply_selectivity(KeyColumnUsage* u, SelectivityAccumulator* acc) {
  if (u->chosen != nullptr) {
    acc->product *= u->chosen->estimate.selectivity;
    acc->sources |= u->chosen->estimate.source;
    ++acc->count;
    // The flag says that every predicate used so far reads one table; a single join predicate
    // clears it for the whole path.
    if (ap_spans_tables(u->chosen)) acc->flags &= ~SEL_ACC_SINGLE_TABLE;
    return 1;
  }
  if (u->chosen_set == nullptr) return 0;
  PredicateNode* lower = nullptr;
  PredicateNode* upper = nullptr;
  int32_t lower_at = -1, upper_at = -1;
  ExprNode* lower_value = nullptr;
  ExprNode* upper_value = nullptr;
  bool lower_strict = false, upper_strict = false;
  const bool ascending = (u->flags & KCU_ASCENDING) != 0;
  OptBitIter it;
  optbits_iter_start(&it, u->chosen_set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = ap_predicate_at(u->member, uint32_t(i));
    if (p == nullptr) continue;
    ExprNode* value = nullptr;
    const int kind = ap_kind_on_column(p, u->column_node, u->member, &value);
    // A two-ended range bounds the column by itself, so it replaces everything else in the set.
    // Changing the set during the walk does no harm because the method returns before the iterator
    // is used again.
    if (kind == CMP_KIND_RANGE) {
      acc->product *= p->estimate.selectivity;
      acc->sources |= p->estimate.source;
      if (ap_spans_tables(p)) acc->flags &= ~SEL_ACC_SINGLE_TABLE;
      optbits_clear(u->chosen_set);
      optbits_add(u->chosen_set, uint32_t(i));
      return 1;
    }
    if (kind == 0 || kind == CMP_KIND_EQ || kind == CMP_KIND_NE) continue;
    // The kind is read as bits: 0x1 greater, 0x2 equal, 0x4 less. A kind with 0x1 and 0x2 set
    // means "greater or equal", which is not strict; 0x4 alone is a strict "less".
    const bool greater = (kind & 0x1) != 0;
    const bool less = (kind & 0x4) != 0;
    const bool strict = (kind & 0x2) == 0;
    // Lower and upper follow the key's order, not the values. In a descending key the large values
    // come first, so c > 5 is the upper bound there.
    const bool is_lower = ascending ? greater : less;
    const bool is_upper = ascending ? less : greater;
    if (is_lower) {
      // A later predicate on the same side replaces the earlier one: of c > 5 and c > 9 the one
      // further down the list stays. The other leaves the set below, so it is not marked as
      // applied.
      lower = p, lower_at = i, lower_value = value, lower_strict = strict;
    } else if (is_upper) {
      upper = p, upper_at = i, upper_value = value, upper_strict = strict;
    }
  }
  // The set is rebuilt only after the walk over it has ended. From here on it names exactly the
  // bounds in use, which marking, saving and ap_key_bounds read later.
  optbits_clear(u->chosen_set);
  if (lower != nullptr) optbits_add(u->chosen_set, uint32_t(lower_at));
  if (upper != nullptr) optbits_add(u->chosen_set, uint32_t(upper_at));
  if (lower != nullptr && upper != nullptr) {
    SelEstimate e{};
    e.source = EST_SOURCE_HISTOGRAM | EST_SOURCE_INDEX | EST_SOURCE_KEY;
    e.selectivity = 1.0;
    // The statistics' range estimate counts the rows between both bounds at once.
    ExprNode* lo = ascending ? lower_value : upper_value;
    // Turns key order back into value order. For c > 5 and c <= 9 on a descending key, 5 was
    // stored as the upper and 9 as the lower bound; the estimate gets low 5, strict, and high 9,
    // not strict.
    ExprNode* hi = ascending ? upper_value : lower_value;
    const bool lo_strict = ascending ? lower_strict : upper_strict;
    const bool hi_strict = ascending ? upper_strict : lower_strict;
    if (u->column != nullptr && lo != nullptr && hi != nullptr) stats_estimate_between(u->column, lo, hi, lo_strict, hi_strict, &e);
    if (u->column != nullptr && lo != nullptr && hi != nullptr && (e.source & EST_SOURCE_FIXED) != 0) {
      acc->product *= e.selectivity;
      acc->sources |= e.source;
    } else {
      // Without an estimate for both bounds together they are treated as independent: 0.5 and 0.4
      // give 0.2.
      acc->product *= lower->estimate.selectivity * upper->estimate.selectivity;
      acc->sources |= uint16_t(lower->estimate.source | upper->estimate.source);
    }
    if (ap_spans_tables(lower) || ap_spans_tables(upper)) acc->flags &= ~SEL_ACC_SINGLE_TABLE;
    return 1;
  }
  PredicateNode* one = lower != nullptr ? lower : upper;
  // The set is empty by now, so kcu_has_choice also answers false for this column.
  if (one == nullptr) return 0;
  acc->product *= one->estimate.selectivity;
  acc->sources |= one->estimate.source;
  if (ap_spans_tables(one)) acc->flags &= ~SEL_ACC_SINGLE_TABLE;
  return 1;
}

// Looks without choosing: neither the current choice nor the accumulator changes, so it can be
// asked at any time about any set of tables.
bool kcu_has_usable(const KeyColumnUsage* u, const OptBitSet* tables) {
  for (const OptBitSet* set : {u->equality, u->ranges}) {
    if (set == nullptr) continue;
    OptBitIter it;
    optbits_iter_start(&it, set);
    for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
      PredicateNode* p = ap_predicate_at(u->member, uint32_t(i));
      if (p != nullptr && ap_qualifies(u, p, tables)) return true;
    }
  }
  return false;
}

// Returns how many predicates were written, at most `room`. A chosen equality hides the set, so
// the result is either that one predicate or the range bounds.
uint32_t kcu_chosen_predicates(const KeyColumnUsage* u, PredicateNode** out, uint32_t room) {
  uint32_t n = 0;
  if (u->chosen != nullptr) {
    if (room > 0) out[n++] = u->chosen;
    return n;
  }
  if (u->chosen_set == nullptr) return 0;
  OptBitIter it;
  optbits_iter_start(&it, u->chosen_set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0 && n < room;) {
    if (PredicateNode* p = ap_predicate_at(u->member, uint32_t(i))) out[n++] = p;
  }
  return n;
}

void kcu_mark_applied(KeyColumnUsage* u) {
  PredicateNode* chosen[STRATEGY_MAX_PAIRS];
  const uint32_t n = kcu_chosen_predicates(u, chosen, STRATEGY_MAX_PAIRS);
  for (uint32_t i = 0; i < n; ++i) chosen[i]->state_flags |= PRED_STATE_MARK;
}

// Finds the marked predicates through the current choice, so it has to run before the choice is
// cleared or replaced; otherwise the old marks stay set.
void kcu_unmark(KeyColumnUsage* u) {
  ap_unmark_predicate(u->chosen);
  if (u->chosen_set == nullptr) return;
  OptBitIter it;
  optbits_iter_start(&it, u->chosen_set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) ap_unmark_predicate(ap_predicate_at(u->member, uint32_t(i)));
}

// Brings back the choice alone. Selectivity and marks are left to the caller, as
// ap_restore_choices does. A slot that was not filled leaves the column without a choice.
void kcu_restore_choice(KeyColumnUsage* u, uint32_t slot) {
  kcu_clear(u);
  // There are two slots, and only the lowest bit of the number is used: slot 2 is slot 0 again.
  const KeyColumnUsage::Saved& s = u->saved[slot & 1];
  u->chosen = s.chosen;
  u->chosen_position = s.chosen_position;
  if (u->chosen_set != nullptr && s.set != nullptr) optbits_union(u->chosen_set, s.set);
}

// ---- AccessPath --------------------------------------------------------------------------------

AccessPath::AccessPath(JoinTable* m, IndexDef* i) : member(m), index(i) {}

AccessPath::~AccessPath() {
  if (usages != nullptr) {
    optlist_clear(usages, true);
    optlist_delete(usages);
  }
}

void AccessPath::destroy(uint32_t f) {
  this->~AccessPath();
  if ((f & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// The reverse of ap_column_node. The node has to be the very object the member delivers; an equal
// expression built elsewhere is not found.
ColumnDef* ap_member_column(JoinTable* member, const ExprNode* node) {
  if (member->delivered == nullptr || node == nullptr) return nullptr;
  TableDef* table = ap_table_of(member);
  if (table == nullptr) return nullptr;
  for (uint32_t i = 0; i < member->delivered->count; ++i) {
    if (*expr_vector_at(member->delivered, i) != node) continue;
    for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
      if (c->column_number == i + 1) return c;
    }
  }
  return nullptr;
}

// Adds the next key column and sorts the member's predicates into its equality and range sets. The
// key position is the number of usages already there, so skipped repeated columns leave no gap:
// keys a, a again, b give b position 1.
KeyColumnUsage* ap_add_column_usage(AccessPath* path, ColumnDef* column, ExprNode* node, bool ascending) {
  JoinTable* m = path->member;
  KeyColumnUsage* u = opt_new<KeyColumnUsage>(m->owner, KEY_COLUMN_USAGE_HEAP_TAG, column, m, node,
                                               optlist_count(path->usages));
  if (u == nullptr) return nullptr;
  if (!ascending) u->flags &= ~KCU_ASCENDING;
  if (optlist_add(u, &path->usages, 4, m->owner) == nullptr) {
    // The list did not take the usage, so it is destroyed here. Once it is in the list, the later
    // failures return null without destroying it, and the caller destroys the path instead.
    opt_destroy(u);
    return nullptr;
  }
  if (m->enclosing == nullptr || m->member_predicates == nullptr || node == nullptr) return u;
  OptPtrList* list = m->enclosing->predicates;
  OptBitIter it;
  optbits_iter_start(&it, m->member_predicates);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    PredicateNode* p = static_cast<PredicateNode*>(optlist_get(list, uint32_t(i)));
    if (p == nullptr) continue;
    const int kind = ap_kind_on_column(p, node, m, nullptr);
    OptBitSet** target = kind == CMP_KIND_EQ ? &u->equality
                         : kind == CMP_KIND_GT || kind == CMP_KIND_GE || kind == CMP_KIND_LT || kind == CMP_KIND_LE ||
                                   kind == CMP_KIND_RANGE
                             ? &u->ranges
                             : nullptr;
    // Predicates that do not bound the column, and "not equal" ones, go into neither set.
    if (target == nullptr) continue;
    // A set is made only when its first predicate arrives. A null set therefore means "no such
    // predicate", which ap_build_for_table uses to tell whether the first key column is bounded.
    if (*target == nullptr && (*target = optbits_new(m->owner, list)) == nullptr) return nullptr;
    optbits_add(*target, uint32_t(i));
    // The set for chosen ranges is made together with the range set, so kcu_choose_ranges needs no
    // allocation while paths are being priced.
    if (target == &u->ranges && u->chosen_set == nullptr && (u->chosen_set = optbits_new(m->owner, list)) == nullptr) {
      return nullptr;
    }
  }
  return u;
}

ColumnDef* MemberOrderingColumns::column_of(const ExprNode* node) { return ap_member_column(member, node); }

// The member pointer serves as the table's identity; expression_of accepts the same pointer back.
const void* MemberOrderingColumns::table_of(const ExprNode* node) {
  return ap_member_column(member, node) != nullptr ? member : nullptr;
}

ExprNode* MemberOrderingColumns::expression_of(const void* table, const ColumnDef* column) {
  return table == member ? ap_column_node(member, column) : nullptr;
}

namespace {

// Answers the first member, in list order, that delivers exactly this node, and its column through
// `column`. Without a match, `column` is null as well.
JoinTable* ap_block_member_of(QueryBlockPlanner* block, const ExprNode* node, ColumnDef** column) {
  *column = nullptr;
  if (block == nullptr || block->tables == nullptr || node == nullptr) return nullptr;
  OptListIter it;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* member = static_cast<JoinTable*>(e);
    if ((*column = ap_member_column(member, node)) != nullptr) return member;
  }
  return nullptr;
}

}  // namespace

ColumnDef* BlockOrderingColumns::column_of(const ExprNode* node) {
  ColumnDef* column = nullptr;
  ap_block_member_of(block, node, &column);
  return column;
}

const void* BlockOrderingColumns::table_of(const ExprNode* node) {
  ColumnDef* column = nullptr;
  return ap_block_member_of(block, node, &column);
}

ExprNode* BlockOrderingColumns::expression_of(const void* table, const ColumnDef* column) {
  if (block == nullptr || block->tables == nullptr || table == nullptr) return nullptr;
  OptListIter it;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    // The given pointer is only compared until it is found among the block's members, so an
    // identity from another block gives null and is not followed.
    if (e == table) return ap_column_node(static_cast<JoinTable*>(e), column);
  }
  return nullptr;
}

namespace {

// The ordering flags of a path over `index` for the block's required ordering (0: none).
uint32_t ap_order_flags(Ordering* required, const IndexDef* index, const JoinTable* member) {
  switch (ordering_satisfied_by_index(required, index, member)) {
    case ORDER_SATISFIED: return AP_DELIVERS_ORDER;
    case ORDER_SATISFIED_BACKWARDS: return AP_DELIVERS_ORDER | AP_READ_BACKWARDS;
    default: return 0;
  }
}

// Whether the member's block answers MIN/MAX from an index end.
bool ap_min_max_block(const JoinTable* member) {
  QueryBlockPlanner* block = member->owner;
  if (block == nullptr || block->planner_kind() != PLANNER_KIND_GROUPED) return false;
  auto* g = static_cast<GroupedBlockPlanner*>(block);
  // The ordering is tested too because ap_mark_order_candidates reads it without a further test.
  return g->min_max_shortcut && g->ordering != nullptr;
}

// The index paths that deliver the member's block's required ordering (its ORDER BY, or the
// order of the index a MIN/MAX block reads from an end) are marked: read first in the join
// order, they spare the block its sort. A MIN/MAX block needs the order: when none of its
// candidates delivers it (no predicate bounds the index's first key column), one path over
// the first index that delivers it is added, to be read whole in that order.
bool ap_mark_order_candidates(JoinTable* member, TableDef* table) {
  QueryBlockPlanner* block = member->owner;
  if (block == nullptr) return true;
  // A grouped block's ORDER BY orders its groups, not the rows read.
  if (block->planner_kind() != PLANNER_KIND_QUERY && !ap_min_max_block(member)) return true;
  Ordering* required = block->required_ordering();
  if (required == nullptr || required->count == 0) return true;
  bool marked = false;
  OptListIter it;
  optlist_iter_start(&it, member->access_paths);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* path = static_cast<AccessPath*>(e);
    if (path->index == nullptr) continue;
    path->ordering_flags = ap_order_flags(required, path->index, member);
    marked = marked || path->ordering_flags != 0;
  }
  // An ORDER BY block can sort its rows itself, so it gets no extra path when none is marked.
  if (marked || !ap_min_max_block(member)) return true;
  auto* g = static_cast<GroupedBlockPlanner*>(block);
  for (IndexDef* index = table->indexes; index != nullptr; index = index->next) {
    if (index->key_count == 0 || index->keys == nullptr) continue;
    const uint32_t flags = ap_order_flags(g->ordering, index, member);
    if (flags == 0) continue;
    // This path gets no key columns, so ap_cost finds nothing to bound it with and prices it as a
    // whole read in index order.
    AccessPath* path = opt_new<AccessPath>(member->owner, ACCESS_PATH_HEAP_TAG, member, index);
    if (path == nullptr) return false;
    path->ordering_flags = flags;
    path->number = optlist_count(member->access_paths);
    optlist_append(member->access_paths, path);
    return true;
  }
  return true;
}

}  // namespace

bool ap_build_for_table(JoinTable* member) {
  // The paths are built once per member; later calls keep the list and the choices in it.
  if (member->access_paths != nullptr) return true;
  member->access_paths = optlist_new(member->owner, 4, false);
  if (member->access_paths == nullptr) return false;
  AccessPath* scan = opt_new<AccessPath>(member->owner, ACCESS_PATH_HEAP_TAG, member, nullptr);
  if (scan == nullptr) return false;
  // The scan goes in first and is the default path, so a member has a way to be read even when no
  // index qualifies.
  optlist_append(member->access_paths, scan);
  member->default_path = scan;
  TableDef* table = ap_table_of(member);
  if (table == nullptr) return true;
  for (IndexDef* index = table->indexes; index != nullptr; index = index->next) {
    if (index->key_count == 0 || index->keys == nullptr) continue;
    AccessPath* path = opt_new<AccessPath>(member->owner, ACCESS_PATH_HEAP_TAG, member, index);
    if (path == nullptr) return false;
    bool bounded = false;
    for (uint32_t k = 0; k < index->key_count; ++k) {
      const IndexKeyEntry& key = index->keys[k];
      // A column that already appeared earlier in the key adds no new restriction.
      if ((key.flags & IDX_KEY_REPEATED) != 0) continue;
      KeyColumnUsage* u = ap_add_column_usage(path, key.column, ap_column_node(member, key.column),
                                              (key.flags & IDX_KEY_ASCENDING) != 0);
      if (u == nullptr) {
        // The path is not in the member's list yet, so it has to be destroyed here.
        opt_destroy(path);
        return false;
      }
      // Only the first key column decides: for an index on (a, b), a predicate on b alone leaves
      // the path out, because the matching entries are scattered over the whole index.
      if (k == 0) bounded = u->equality != nullptr || u->ranges != nullptr;
    }
    // An index whose first key column no predicate bounds is never a candidate.
    if (!bounded) {
      opt_destroy(path);
      continue;
    }
    // Numbers follow creation order. With the scan already in the list, the first index path kept
    // gets 1; ap_compare_cost breaks ties with them.
    path->number = optlist_count(member->access_paths);
    optlist_append(member->access_paths, path);
  }
  return ap_mark_order_candidates(member, table);
}

// Clears what one pricing left behind. The ordering flags and both save slots stay, and so do
// marks on predicates, which must be removed before this drops the choices.
void ap_reset(AccessPath* path) {
  path->accumulator.reset();
  path->flags &= ~AP_USABLE;
  path->cost = 0.0;
  path->rows = 0.0;
  path->record.clear();
  OptListIter it;
  optlist_iter_start(&it, path->usages);
  while (OptElement* e = optlist_iter_next(&it)) kcu_clear(static_cast<KeyColumnUsage*>(e));
}

bool ap_index_unique(const IndexDef* index) {
  if (index == nullptr) return false;
  if ((index->flags & (IDX_UNIQUE | IDX_PRIMARY_KEY)) != 0) return true;
  return index->uniqueness == IDX_KIND_UNIQUE || index->uniqueness == IDX_KIND_UNIQUE_CONSTRAINT ||
         index->uniqueness == IDX_KIND_PRIMARY_CONSTRAINT;
}

// Only an equality sets `chosen`, so a range on any key column makes this false. That matters for
// the one-row limit: a range on a unique key can still match many rows.
bool ap_binds_all_keys(const AccessPath* path) {
  if (path->index == nullptr || path->usage_count() == 0) return false;
  for (uint32_t i = 0; i < path->usage_count(); ++i) {
    const KeyColumnUsage* u = path->usage(i);
    if (u == nullptr || u->chosen == nullptr) return false;
  }
  return true;
}

// Chooses predicates for the given tables and prices the path; returns 1 when it can be used. The
// accumulator is not reset here, so a second call without ap_reset would multiply the
// selectivities in again.
int ap_cost(AccessPath* path, const OptBitSet* tables) {
  if (path->index == nullptr) {
    ap_price_scan(path);
    path->flags |= AP_USABLE;
    return 1;
  }
  bool usable = false;
  for (uint32_t i = 0; i < path->usage_count(); ++i) {
    KeyColumnUsage* u = path->usage(i);
    // Equalities extend the bounded prefix to the next key column, while a range or a gap ends it.
    // With an index on (a, b, c) and a = 1, b > 5, c = 3, the path uses a and b; c = 3 is not a
    // bound, since c is not in order across different values of b.
    if (kcu_choose_equality(u, tables, &path->accumulator)) {
      usable = true;
      continue;
    }
    if (kcu_choose_ranges(u, tables, &path->accumulator)) usable = true;
    break;
  }
  JoinTable* m = path->member;
  // The index order survives only when this member is read first, so it must be placed and have no
  // predecessor.
  const bool ordered_first = m->enclosing != nullptr && optbits_contains(m->enclosing->working.placed, m->position) &&
                             m->predecessor == nullptr && (path->ordering_flags & AP_DELIVERS_ORDER) != 0;
  if (usable && !ordered_first) {
    ap_price_index(path);
    path->flags |= AP_USABLE;
    return 1;
  }
  if (ordered_first) {
    // An ordered path may be read with no predicate chosen: the product is then whatever the
    // accumulator started with.
    if (path->usage_count() > 0) {
      ap_price_index(path);
      // A MIN/MAX block's first row read answers, so an ordered path wins over any other.
      // An ORDER BY's ordered path is priced as it reads (whole when nothing bounds it).
      if (usable && ap_min_max_block(m)) path->cost = path->cost - HASH_JOIN_LARGE_ROWS;
    } else {
      ap_price_scan(path);
      // The record's plain cost is used, without the scan factor. Subtracting the large constant
      // puts this path ahead of paths priced in the ordinary way.
      path->cost = double(path->record.cost_sum()) - HASH_JOIN_LARGE_ROWS;
    }
    path->flags |= AP_USABLE;
    return 1;
  }
  path->flags &= ~AP_USABLE;
  return 0;
}

void ap_cost_for_tables(void* tables, OptElement* e) {
  auto* path = static_cast<AccessPath*>(e);
  path->cost = 0.0;
  path->flags &= ~AP_USABLE;
  // The reset has to come first: choices and products made for another set of tables would
  // otherwise enter the new price.
  ap_reset(path);
  ap_cost(path, static_cast<const OptBitSet*>(tables));
}

// Usable paths come before unusable ones, and among usable ones the cheaper comes first: costs 5
// and 7 give -1.
int16_t ap_compare_cost(const OptElement* x, const OptElement* y) {
  auto* a = static_cast<const AccessPath*>(x);
  auto* b = static_cast<const AccessPath*>(y);
  const bool ak = a != nullptr && a->usable();
  const bool bk = b != nullptr && b->usable();
  // Equal costs (and two unknown ones) keep the creation order, so the ranking, and with it
  // the pairs an enumerator keeps, never depends on the order an earlier sort left.
  const int16_t by_number = a == nullptr || b == nullptr ? 0 : a->number < b->number ? -1 : a->number > b->number ? 1 : 0;
  if (ak && bk) return a->cost < b->cost ? -1 : b->cost < a->cost ? 1 : by_number;
  if (ak) return -1;
  if (bk) return 1;
  return by_number;
}

void ap_save_choices(AccessPath* path, uint32_t slot) {
  slot &= 1;
  OptListIter it;
  optlist_iter_start(&it, path->usages);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* u = static_cast<KeyColumnUsage*>(e);
    KeyColumnUsage::Saved& s = u->saved[slot];
    s.chosen = u->chosen;
    s.chosen_position = u->chosen_position;
    if (u->chosen_set != nullptr) {
      // The set is copied, not shared, because the next kcu_clear empties the chosen set. The copy
      // is made once and reused by later saves to the slot.
      if (s.set == nullptr) s.set = optbits_new(u->member->owner, u->member->enclosing->predicates);
      if (s.set != nullptr) {
        optbits_clear(s.set);
        optbits_union(s.set, u->chosen_set);
      }
    }
  }
}

// Puts the path back as it was saved, without searching again: each column's choice is restored,
// multiplied in and marked as applied, then the path is repriced. A scan has no choices, so only
// its price is worked out anew.
void ap_restore_choices(AccessPath* path, uint32_t slot) {
  if (path->index == nullptr) {
    ap_price_scan(path);
    path->flags |= AP_USABLE;
    return;
  }
  path->accumulator.reset();
  path->flags |= AP_USABLE;
  OptListIter it;
  optlist_iter_start(&it, path->usages);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* u = static_cast<KeyColumnUsage*>(e);
    kcu_restore_choice(u, slot);
    if (kcu_has_choice(u)) {
      kcu_apply_selectivity(u, &path->accumulator);
      kcu_mark_applied(u);
    }
  }
  ap_price_index(path);
}

void ap_mark_applied(AccessPath* path) {
  OptListIter it;
  optlist_iter_start(&it, path->usages);
  while (OptElement* e = optlist_iter_next(&it)) kcu_mark_applied(static_cast<KeyColumnUsage*>(e));
}

void ap_unmark_choices(AccessPath* path) {
  OptListIter it;
  optlist_iter_start(&it, path->usages);
  while (OptElement* e = optlist_iter_next(&it)) kcu_unmark(static_cast<KeyColumnUsage*>(e));
}

// Unusable unless some key column has a predicate that works with the outer or the placed tables.
// The order of the tests matters: an index flagged both unique and foreign key counts as unique,
// and one that is unique only by its other marks reaches AP_CLASS_SELF_UNIQUE.
int ap_index_class(const AccessPath* path) {
  const JoinTable* m = path->member;
  if (path->index == nullptr || m->enclosing == nullptr) return AP_CLASS_UNUSABLE;
  bool any = false;
  for (const OptBitSet* set : {m->enclosing->working.outer, m->enclosing->working.placed}) {
    for (uint32_t i = 0; i < path->usage_count() && !any; ++i) any = kcu_has_usable(path->usage(i), set);
  }
  if (!any) return AP_CLASS_UNUSABLE;
  if ((path->index->flags & IDX_UNIQUE) != 0) return AP_CLASS_UNIQUE;
  if ((path->index->flags & IDX_FOREIGN_KEY) != 0) return AP_CLASS_FOREIGN_KEY;
  if (ap_index_unique(path->index)) return AP_CLASS_SELF_UNIQUE;
  return AP_CLASS_INDEX;
}

// Writes the chosen predicates as key bounds in key order and returns their number, at most
// `room`. For a = 1 and b between 3 and 7 on an index (a, b) it writes three: a = 1 at position 0,
// then the low bound 3 and the high bound 7 at position 1.
uint32_t ap_key_bounds(const AccessPath* path, KeyBound* out, uint32_t room) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < path->usage_count() && n < room; ++i) {
    const KeyColumnUsage* u = path->usage(i);
    PredicateNode* chosen[STRATEGY_MAX_PAIRS];
    const uint32_t c = kcu_chosen_predicates(u, chosen, STRATEGY_MAX_PAIRS);
    // A column without a choice ends the prefix; bounds on later columns could not narrow the
    // read.
    if (c == 0) break;
    for (uint32_t k = 0; k < c && n < room; ++k) {
      PredicateNode* p = chosen[k];
      ExprNode* value = nullptr;
      const int kind = ap_kind_on_column(p, u->column_node, u->member, &value);
      auto bound = [&](int bound_kind, ExprNode* v) {
        // Tested again here because a two-ended range writes two bounds and there may be room for
        // only one.
        if (n >= room) return;
        KeyBound& b = out[n++];
        b = KeyBound{};
        b.key_position = u->key_position;
        b.column = u->column;
        b.column_node = u->column_node;
        b.kind = bound_kind;
        b.value = v;
        b.predicate = p;
        // Tells apart the bounds without a value: IS NULL has none and sets this, while an IN list
        // also has none but leaves it false, its values being handed over by the plan.
        b.is_null = p->kind() == PRED_KIND_IS_NULL;
      };
      if (kind == CMP_KIND_RANGE) {
        auto* r = static_cast<RangePred*>(p);
        bound(r->low_kind, r->low_fitted != nullptr ? r->low_fitted : r->low);
        bound(r->high_kind, r->high_fitted != nullptr ? r->high_fitted : r->high);
      } else if (kind != 0 && kind != CMP_KIND_NE) {
        bound(kind, p->kind() == PRED_KIND_IS_NULL ? nullptr : value);
      }
    }
    if (u->chosen == nullptr) break;  // a range column ends the bounded prefix
  }
  return n;
}

const char* ap_plan_name(const AccessPath* path) {
  if (path == nullptr) return USER_PLAN_NO_PATH;
  if (path->index == nullptr || path->index->name == nullptr) return USER_PLAN_SCAN_LABEL;
  return name_text(path->index->name);
}
