// The access planning of a table cursor: see cursor_plan.h.
#include "exec/cursor_plan.h"

#include <algorithm>
#include <memory>

#include "access/btree_page.h"
#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/filter_iterators.h"
#include "exec/limit_iterator.h"
#include "exec/sort_iterator.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_cursor.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/function_tables.h"
#include "values/like_pattern.h"
#include "values/node_vector.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace {

// The row position a key column of the index reads.
uint32_t cplan_key_column(const BtreeIndex* index, uint32_t k) {
  // An index entry holding BTREE_ROW_COLUMN_AT_KEY stands for the key's own ordinal: key 2 then
  // reads row column 2. Another number is itself the row column, so key 0 holding 5 reads column
  // 5.
  const uint16_t c = index->columns[k].row_column;
  return c == BTREE_ROW_COLUMN_AT_KEY ? k : c;
}

// A value counts as NULL when it is the holder's null_node, or when it is an evaluated constant
// with EXPR_NULL set. All three bits are needed: EXPR_NULL alone does not qualify. A missing value
// (nullptr) answers false, so callers test for it separately.
bool cplan_is_null_value(const CursorPlanHolder* holder, const ExprNode* v) {
  if (v == nullptr) return false;
  if (v == holder->null_node) return true;
  return (v->flags & (EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT)) == (EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT);
}

ExprNode* cplan_key_value(const CursorPlanHolder* holder, uint32_t column) {
  // key_values stays empty until the first tcur_plan_key, so the size test also covers a holder
  // without equalities.
  return column < holder->key_values.size() ? holder->key_values[column] : nullptr;
}

bool cplan_has_case_rule(const CursorPlanHolder* holder, uint32_t column) {
  return column < holder->case_rule.size() && holder->case_rule[column] != 0;
}

// Whether the range's comparison codes can bound an index (strict or not on each side).
bool cplan_range_codes_bound(const CursorPlanHolder* holder) {
  // Both sides must be usable. tcur_plan_init sets both codes to CMP_KIND_EQ, so a holder without
  // a range answers false here; a range with other codes can still be tested by the filter.
  const bool low_ok = holder->range_low_code == CMP_KIND_GT || holder->range_low_code == CMP_KIND_GE;
  const bool high_ok = holder->range_high_code == CMP_KIND_LT || holder->range_high_code == CMP_KIND_LE;
  return low_ok && high_ok && holder->range_low != nullptr && holder->range_high != nullptr;
}

}  // namespace

// ---- Holder ---------------------------------------------------------------------------------

CursorPlanHolder::~CursorPlanHolder() { tcur_plan_release(this); }

// Keeps the predicate for tcur_plan_release, which destroys the list from its end, so a junction
// recorded after its members goes before them.
void CursorPlanHolder::finish_predicate(PredicateNode* predicate) {
  if (predicate != nullptr) predicates.push_back(predicate);
}

// Resets the conditions, ordering and choice, but frees nothing: predicates, sort_keys and
// sort_row are left as they are, and only tcur_plan_release disposes of them. column_count is not
// set here either, and tcur_plan_key needs it to size its vectors.
void tcur_plan_init(CursorPlanHolder* holder, uint16_t order_capacity) {
  holder->range_low = holder->range_high = nullptr;
  holder->range_low_code = holder->range_high_code = CMP_KIND_EQ;
  holder->range_column = TCUR_NO_RANGE;
  holder->order_capacity = order_capacity;
  holder->key_count = 0;
  holder->key_values.clear();
  holder->case_rule.clear();
  holder->likes.clear();
  holder->ordering.clear();
  holder->has_ordering = false;
  holder->index = nullptr;
  holder->deliver.clear();
  holder->delivered_nodes.clear();
  holder->choice = CursorAccessChoice{};
}

// Leaves empty lists and null vectors behind, so a second call, such as the destructor's after an
// explicit release, finds nothing to free.
void tcur_plan_release(CursorPlanHolder* holder) {
  // The predicates belong to the holder; the plan that used them is gone first.
  for (auto it = holder->predicates.rbegin(); it != holder->predicates.rend(); ++it)
    (*it)->destroy(OPT_DESTROY_FREE);
  holder->predicates.clear();
  if (holder->sort_keys != nullptr) expr_vector_free(holder->sort_keys);
  if (holder->sort_row != nullptr) expr_vector_free(holder->sort_row);
  holder->sort_keys = holder->sort_row = nullptr;
  holder->key_values.clear();
  holder->case_rule.clear();
  holder->likes.clear();
  holder->ordering.clear();
  holder->has_ordering = false;
  holder->deliver.clear();
}

void tcur_plan_key(CursorPlanHolder* holder, uint32_t column, ExprNode* value, int case_rule) {
  ++holder->key_count;
  if (holder->key_values.empty()) holder->key_values.assign(holder->column_count, nullptr);
  // Created at the first key that has a case rule. Keys recorded before it fall on the zeros of
  // the fill, which mean no rule.
  if (case_rule != 0 && holder->case_rule.empty()) holder->case_rule.assign(holder->column_count, 0);
  if (column >= holder->key_values.size() || holder->key_values[column] != nullptr) return;  // the first value holds
  holder->key_values[column] = value;
  if (!holder->case_rule.empty()) holder->case_rule[column] = case_rule != 0 ? 1u : 0u;
}

// A LIKE is counted as a condition, yet cplan_bound_count does not count it for an index; it is
// tested in the filter that tcur_plan_build makes.
void tcur_plan_like(CursorPlanHolder* holder, uint32_t column, ExprNode* pattern) {
  ++holder->key_count;
  holder->likes.push_back(CursorLikeCondition{column, pattern});
}

// The holder has room for one range, and range_column doubles as the mark that there is one:
// TCUR_NO_RANGE means none and so cannot serve as a column number.
void tcur_plan_range(CursorPlanHolder* holder, uint32_t column, int low_code, ExprNode* low, int high_code,
                     ExprNode* high) {
  ++holder->key_count;
  holder->range_column = static_cast<uint16_t>(column);
  holder->range_low_code = static_cast<uint8_t>(low_code);
  holder->range_low = low;
  holder->range_high_code = static_cast<uint8_t>(high_code);
  holder->range_high = high;
}

// An explicit ordering and an explicitly chosen index exclude each other: whichever is recorded
// first stays, and the other call answers false without changing the holder.
// tcur_plan_choose_index makes the opposite test.
bool tcur_plan_order_by(CursorPlanHolder* holder, uint32_t column, bool ascending) {
  if (holder->index != nullptr) return false;
  if (!holder->has_ordering) {
    holder->ordering.reserve(holder->order_capacity);
    holder->has_ordering = true;
  }
  holder->ordering.push_back(CursorOrderEntry{column, ascending ? TCUR_ORDER_ASCENDING : TCUR_ORDER_DESCENDING});
  return true;
}

bool tcur_plan_choose_index(CursorPlanHolder* holder, BtreeIndex* index) {
  if (holder->has_ordering) return false;
  holder->index = index;
  return true;
}

// The order of these calls is the order of the result columns. With row_position set, the first
// link must also carry a column, because tcur_plan_build ties the position to it.
void tcur_plan_add_node(CursorPlanHolder* holder, ExprNode* node, ColumnDef* column) {
  if (node != nullptr) holder->deliver.push_back(CursorDeliverLink{node, column});
}

// ---- The choice --------------------------------------------------------------------------------

bool tcur_plan_column_bound(const CursorPlanHolder* holder, uint32_t column) {
  // A column under a case rule is compared folded, which a bound on the stored value cannot
  // express, so it is left to the filter. NULL values are kept out of the index bounds in the same
  // way.
  if (cplan_has_case_rule(holder, column)) return false;
  ExprNode* v = cplan_key_value(holder, column);
  return v != nullptr && !cplan_is_null_value(holder, v);
}

// Counts key columns with an equality and stops at the first one without. With keys on columns 3,
// 1, 5 and equalities on 3 and 5 the answer is 1: column 5 comes after a gap and stays in the
// filter.
uint32_t tcur_plan_bound_prefix(const CursorPlanHolder* holder, const BtreeIndex* index) {
  uint32_t p = 0;
  while (p < index->key_columns && tcur_plan_column_bound(holder, cplan_key_column(index, p))) ++p;
  return p;
}

// A range can bound only the key column directly after the equality prefix. With keys on columns
// 3, 1, 5 and an equality on 3, a range on column 1 follows the prefix of 1, while a range on
// column 5 does not.
bool tcur_plan_range_follows(const CursorPlanHolder* holder, const BtreeIndex* index, uint32_t prefix) {
  return holder->range_column != TCUR_NO_RANGE && prefix < index->key_columns &&
         cplan_key_column(index, prefix) == holder->range_column && !cplan_has_case_rule(holder, holder->range_column) &&
         cplan_range_codes_bound(holder);
}

// Walks the key columns and the ordering side by side. d is -1 until a column matches, then 0 for
// a forward scan or 1 for a backward one, and all matches must agree. For an index on 2 ascending,
// 5 descending, the ordering 2 descending, 5 ascending gives 1 twice and so a backward scan; 2
// ascending, 5 ascending gives 0 then 1 and is refused. backwards is written only on success.
bool tcur_plan_index_gives_order(const CursorPlanHolder* holder, const BtreeIndex* index, bool* backwards) {
  size_t j = 0;
  int d = -1;
  for (uint32_t k = 0; k < index->key_columns && j < holder->ordering.size(); ++k) {
    const uint32_t c = cplan_key_column(index, k);
    if (c == holder->ordering[j].column) {
      const bool entry_ascending = holder->ordering[j].direction == TCUR_ORDER_ASCENDING;
      const int dd = entry_ascending != index->columns[k].ascending ? 1 : 0;
      if (d != -1 && dd != d) return false;
      d = dd;
      ++j;
      continue;
    }
    // A key column outside the ordering may be passed over only when an equality holds it to one
    // value. Keys on columns 1, 2 with an equality on 1 deliver rows ordered by 2; without that
    // equality they do not.
    if (!tcur_plan_column_bound(holder, c)) return false;
  }
  // The index may run out of key columns before the ordering does: ordering by 2, 5 is not met by
  // an index on 2 alone.
  if (j != holder->ordering.size()) return false;
  *backwards = d == 1;
  return true;
}

namespace {
// Bound leading columns of an index for the choice: the equality prefix, plus the range
// column when it follows it.
uint32_t cplan_bound_count(const CursorPlanHolder* holder, const BtreeIndex* index) {
  const uint32_t p = tcur_plan_bound_prefix(holder, index);
  return p + (tcur_plan_range_follows(holder, index, p) ? 1u : 0u);
}
}  // namespace

// Picks the index with the most bound leading columns; null means no index has any. On equal
// counts a unique index replaces a non-unique one, otherwise the earlier stays. Once a unique
// index is held, non-unique ones are passed over even when they bind more: with A non-unique
// binding 2, B unique binding 2 and C non-unique binding 3, the answer is B. The result therefore
// depends on the order of the array.
BtreeIndex* tcur_plan_best_index(const CursorPlanHolder* holder, BtreeIndex* const* indexes, uint32_t count) {
  if (holder->key_count == 0) return nullptr;
  BtreeIndex* best = nullptr;
  uint32_t best_count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BtreeIndex* index = indexes[i];
    if (index == nullptr) continue;
    const uint32_t n = cplan_bound_count(holder, index);
    if (n == 0) continue;
    if (best != nullptr && best->unique && !index->unique) continue;
    const bool better = n > best_count || (best != nullptr && !best->unique && index->unique && n == best_count);
    if (best == nullptr || better) {
      best = index;
      best_count = n;
      // Every recorded condition is bound, so a later index cannot gain more and the search ends.
      if (n == holder->key_count) break;
    }
  }
  return best;
}

// With an ordering, the first index that delivers it wins, even if it binds no condition, since it
// saves the sort. Only when there is none does the best index for the conditions come in, with a
// sort above it. Without an ordering, an explicitly chosen index goes before the search.
CursorAccessChoice tcur_plan_choose(const CursorPlanHolder* holder, BtreeIndex* const* indexes, uint32_t count) {
  CursorAccessChoice c;
  if (holder->has_ordering && !holder->ordering.empty()) {
    for (uint32_t i = 0; i < count && c.index == nullptr; ++i) {
      bool backwards = false;
      if (indexes[i] != nullptr && tcur_plan_index_gives_order(holder, indexes[i], &backwards)) {
        c.index = indexes[i];
        c.backwards = backwards;
      }
    }
    if (c.index == nullptr) {
      c.index = tcur_plan_best_index(holder, indexes, count);
      c.sort = true;
    }
  } else if (holder->index != nullptr) {
    c.index = holder->index;
  } else {
    c.index = tcur_plan_best_index(holder, indexes, count);
  }
  if (c.index != nullptr) {
    c.equality_prefix = tcur_plan_bound_prefix(holder, c.index);
    c.range_bound = tcur_plan_range_follows(holder, c.index, c.equality_prefix);
  }
  return c;
}

// ---- Building ---------------------------------------------------------------------------------

namespace {

// The index scan's bound vectors: the equality prefix in both, the range's sides after it
// (in the index's own order: a descending key column's lower bound is the range's high).
bool cplan_bounds(CursorPlanHolder* holder, const CursorAccessChoice& c, IndexScanShape* shape) {
  // Both vectors have one slot for each key column, and a null slot is unbounded. Equality values
  // move out of the holder into the bounds, so this may run only after the choice is final.
  const uint32_t n = c.index->key_columns;
  NodeVector* lower = expr_vector_new(nullptr, n);
  if (lower == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i) *expr_vector_at(lower, i) = nullptr;
  for (uint32_t k = 0; k < c.equality_prefix; ++k) {
    const uint32_t col = cplan_key_column(c.index, k);
    *expr_vector_at(lower, k) = holder->key_values[col];
    holder->key_values[col] = nullptr;  // bound: the filter need not test it again
    --holder->key_count;
  }
  shape->equality_prefix = static_cast<int32_t>(c.equality_prefix);
  // Without a range the same vector serves as both bounds, so whoever frees them must not free it
  // twice. Only a range gives the upper bound a vector of its own.
  shape->lower = shape->upper = lower;
  if (c.range_bound) {
    NodeVector* upper = expr_vector_new(nullptr, n);
    if (upper == nullptr) {
      expr_vector_free(lower);
      shape->lower = shape->upper = nullptr;
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) *expr_vector_at(upper, i) = i < c.equality_prefix ? *expr_vector_at(lower, i) : nullptr;
    const uint32_t r = c.equality_prefix;
    const bool ascending = c.index->columns[r].ascending;
    const bool low_strict = holder->range_low_code == CMP_KIND_GT;
    const bool high_strict = holder->range_high_code == CMP_KIND_LT;
    *expr_vector_at(lower, r) = ascending ? holder->range_low : holder->range_high;
    *expr_vector_at(upper, r) = ascending ? holder->range_high : holder->range_low;
    // Strictness travels with its side. For 10 < x <= 20 on a descending key the lower bound is 20
    // and inclusive, and the upper bound is 10 and exclusive.
    shape->lower_exclusive = ascending ? low_strict : high_strict;
    shape->upper_exclusive = ascending ? high_strict : low_strict;
    shape->upper = upper;
  }
  return true;
}

// Joins p to the filter and answers the new top, which the caller must keep. The first predicate
// stands alone, the second creates an AND, and later ones join that same AND. A null p adds
// nothing, so callers check for a failed creation before calling.
PredicateNode* cplan_and(CursorPlanHolder* holder, PredicateNode* all, PredicateNode* p) {
  if (p == nullptr) return all;
  if (all == nullptr) return p;
  if (all->kind() == PRED_KIND_AND) {
    pred_junction_add(static_cast<JunctionPred*>(all), p);
    return all;
  }
  return pred_new_and(holder, all, p);
}

// The case-folding function over a node (the built-in UPPER), or null when it cannot be built.
ExprNode* cplan_fold(ExprBuilder* builder, ExprNode* node) {
  const BuiltinFunctionSpec* f = bif_find_function("upper");
  if (f == nullptr || node == nullptr) return nullptr;
  ExprNode* operands[1] = {node};
  ExprNode* r = builder->build_operator(operands, 1, f->table, false, false);
  // The builder reports failure through its own error node, not null; it is turned into null here
  // so that callers have one failure value to test.
  return r == builder->error_result() ? nullptr : r;
}

// The LIKE predicate over a column: the pattern compiled by the engine's pattern-code
// routine (no escape character), as a LIKE in SQL has it.
PredicateNode* cplan_like(CursorPlanHolder* holder, TableCursor* cursor, ExprNode* column,
                          const CursorLikeCondition& like) {
  ExprNode* code = cursor->keep(cursor->builder()->new_node(1));
  if (code == nullptr) return nullptr;
  expr_set_type(code, TYPE_LONG_BINARY, 0, 0, 0);
  code->routine = bif_eval_like_pattern_code;
  // The node has to count as not yet computed, or expr_evaluate could pass over the pattern
  // routine just set.
  code->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
  expr_pair(code, 0)->operand = like.pattern;
  bif_like_pattern_code_type(nullptr, code);
  // The pattern is compiled once, while the plan is built, not for each row. A NULL result means
  // there is no code; it is reported as a pattern that is too long unless the routine left its own
  // error.
  expr_evaluate(code);
  if ((code->flags & EXPR_NULL) != 0) {
    if (!err_pending()) err_set(ERR_PATTERN_TOO_LONG);
    return nullptr;
  }
  return pred_new_like(holder, column, code, like.pattern);
}

}  // namespace

// Builds the tree from the bottom up: index or table scan, filter, row lock, sort, row limit, with
// the last three only when needed. top is the highest iterator so far, and each new one takes it
// as input. The build uses up the holder's equality values and may add a deliver link, so it is
// meant for one run on a filled holder. False can leave a partial plan attached to the cursor.
bool tcur_plan_build(CursorPlanHolder* holder, TableCursor* cursor) {
  StatementContext* statement = cursor->statement_context();
  TableInstance* inst = cursor->instance();
  NodeSpec rs;
  rs.input = statement;
  StatementPlan* root = StatementPlan::create(&rs);
  if (root == nullptr) return false;
  // The root is attached to the cursor and the statement before the steps below can fail, so a
  // partial plan stays reachable through them.
  cursor->set_plan(root);
  sctx_set_plan_root(statement, root);
  root->set_table_instances(inst);
  inst->statement = statement;

  // Access path.
  CursorAccessChoice c = tcur_plan_choose(holder, inst->stored.indexes, inst->stored.index_count);
  if (holder->row_position) {
    // The row position is the scan's: every row in storage order, sorted when asked.
    c = CursorAccessChoice{};
    // The new choice also drops an index that would have given the ordering, so any ordering now
    // needs the sort. No equality is moved into bounds either, and all of them reach the filter.
    c.sort = !holder->ordering.empty() || holder->row_position_key;
  }
  holder->choice = c;
  PlanIterator* top = nullptr;
  if (c.index != nullptr) {
    IndexScanShape shape;
    shape.owner = root;
    shape.instance = inst;
    shape.index = c.index;
    shape.descending = c.backwards;
    // An index taken only for its order may have nothing bound; no bound vectors are built for it
    // then.
    if (c.equality_prefix > 0 || c.range_bound) {
      if (!cplan_bounds(holder, c, &shape)) return false;
    }
    top = it_new_index_scan(&shape);
  } else {
    AccessScanShape shape;
    shape.owner = root;
    shape.instance = inst;
    top = it_new_table_scan(&shape);
  }
  if (top == nullptr) return false;
  root->set_input(top);  // from here the root owns the tree (also on a failure below)
  if (holder->row_position) {
    // The position reads the scan, not a value: it is made stale with the first delivered
    // column, which each new row makes stale, so that every row's position is read afresh.
    ColumnDef* first = !holder->deliver.empty() ? holder->deliver.front().column : nullptr;
    ExprNode* column = first != nullptr ? dml_ensure_column_node_at(inst, first->position) : nullptr;
    ExprNode* position = column != nullptr ? cursor->keep(cursor->builder()->new_node(1)) : nullptr;
    if (position == nullptr) {
      if (!err_pending()) err_set(ERR_FATAL);
      return false;
    }
    val_init_type(&position->type, TYPE_ROW_ID, 0);
    position->routine = bif_eval_row_position;
    position->flags &= ~(EXPR_EVALUATED | EXPR_CONSTANT);
    // top must still be the scan itself here, since the position is read from it; this step cannot
    // move below the code that puts the filter on top.
    expr_set_plan_object(position, top);
    expr_pair(position, 0)->operand = column;
    expr_thread_operand(expr_pair(position, 0));
    // The position has to be the last link, because the sort below takes it as deliver.back(). It
    // carries no column definition.
    holder->deliver.push_back(CursorDeliverLink{position, nullptr});
  }

  // Filter: the remaining equalities and IS NULL, the range, LIKE.
  PredicateNode* filter = nullptr;
  ExprBuilder* builder = cursor->builder();
  // cplan_bounds has nulled the values the index took, so what is left is what the scan does not
  // check.
  for (uint32_t col = 0; col < holder->key_values.size(); ++col) {
    ExprNode* v = holder->key_values[col];
    if (v == nullptr) continue;
    ExprNode* column = dml_ensure_column_node_at(inst, col);
    if (column == nullptr) return false;
    PredicateNode* p = nullptr;
    // Only the holder's null_node asks for IS NULL, and it does so before any case rule is looked
    // at. Another constant NULL was kept out of the bounds and goes through the equality
    // comparison below.
    if (v == holder->null_node) {
      p = pred_new_is_null(holder, column);
    } else if (cplan_has_case_rule(holder, col)) {
      // Both sides are folded, so a stored 'Abc' and a value 'aBC' meet as 'ABC'.
      ExprNode* fa = cursor->keep(cplan_fold(builder, column));
      ExprNode* fb = cursor->keep(cplan_fold(builder, v));
      if (fa == nullptr || fb == nullptr) {
        if (!err_pending()) service_unavailable("case-folding function");
        return false;
      }
      p = pred_new_comparison(holder, CMP_KIND_EQ, fa, fb, nullptr, nullptr, nullptr, nullptr);
    } else {
      p = pred_new_comparison(holder, CMP_KIND_EQ, column, v, column, nullptr, nullptr, nullptr);
    }
    if (p == nullptr) return false;
    filter = cplan_and(holder, filter, p);
  }
  // Unlike the equalities, the range stays in the holder after cplan_bounds, so it is tested here
  // even when the index scan is already bounded by it.
  if (holder->range_column != TCUR_NO_RANGE) {
    ExprNode* column = dml_ensure_column_node_at(inst, holder->range_column);
    if (column == nullptr) return false;
    PredicateNode* lo = pred_new_comparison(holder, holder->range_low_code, column, holder->range_low, column, nullptr,
                                            nullptr, nullptr);
    PredicateNode* hi = pred_new_comparison(holder, holder->range_high_code, column, holder->range_high, column,
                                            nullptr, nullptr, nullptr);
    if (lo == nullptr || hi == nullptr) return false;
    filter = cplan_and(holder, cplan_and(holder, filter, lo), hi);
  }
  for (const CursorLikeCondition& like : holder->likes) {
    ExprNode* column = dml_ensure_column_node_at(inst, like.column);
    if (column == nullptr) return false;
    PredicateNode* p = cplan_like(holder, cursor, column, like);
    if (p == nullptr) return false;
    filter = cplan_and(holder, filter, p);
  }
  if (filter != nullptr) {
    NodeSpec fs;
    fs.owner = root;
    fs.input = top;
    fs.parameter = filter;
    PlanIterator* f = it_new_filter(&fs);
    if (f == nullptr) return false;
    // The filter already reads from the scan; the root must now read from the filter, or it would
    // bypass it. The lock, sort and limit steps repeat this.
    root->set_input(top = f);
  }

  // Row locks for user tables, as a statement reading rows for a change takes them.
  if ((cursor->flags() & TCUR_FLAG_SYSTEM_TABLE) == 0 && !holder->query_only) {
    // The lock sits above the filter, so rejected rows do not reach it, and below the sort and
    // limit. With a sort, rows that the limit later cuts off have therefore already passed through
    // it.
    NodeSpec ls;
    ls.owner = root;
    ls.input = top;
    ls.parameter = row_lock_entry_new(root, inst, nullptr);
    if (ls.parameter == nullptr) return false;
    PlanIterator* l = it_new_row_lock(&ls);
    if (l == nullptr) return false;
    root->set_input(top = l);
  }

  // Delivered columns (and, with a sort, the rows the sort keeps).
  std::vector<ExprNode*> delivered;
  for (const CursorDeliverLink& link : holder->deliver) delivered.push_back(link.node);
  if (c.sort) {
    // The sorted row: the key columns, then the delivered nodes that are not keys (a node
    // appears once: the work table keeps one column per node).
    const uint32_t ordered = static_cast<uint32_t>(holder->ordering.size());
    const uint32_t keys = ordered + (holder->row_position_key ? 1 : 0);
    std::vector<ExprNode*> row_nodes;
    auto ascending = std::make_unique<bool[]>(keys);
    for (uint32_t k = 0; k < ordered; ++k) {
      row_nodes.push_back(dml_ensure_column_node_at(inst, holder->ordering[k].column));
      if (row_nodes.back() == nullptr) return false;
      ascending[k] = holder->ordering[k].direction == TCUR_ORDER_ASCENDING;
    }
    if (holder->row_position_key) {
      row_nodes.push_back(holder->deliver.back().node);  // the row position, last
      ascending[ordered] = true;
    }
    // at[i] is the place of delivered node i in the sorted row. Ordering by column 4 with the row
    // position as a key, and delivering 4, 7 and the position, the row is 4, position, 7 and at is
    // 0, 2, 1.
    std::vector<uint32_t> at(delivered.size());
    for (uint32_t i = 0; i < delivered.size(); ++i) {
      auto it = std::find(row_nodes.begin(), row_nodes.end(), delivered[i]);
      // Taken before the push_back: for a node not found, the distance to the end is the index it
      // is about to get, and the push_back may invalidate the iterator.
      at[i] = static_cast<uint32_t>(it - row_nodes.begin());
      if (it == row_nodes.end()) row_nodes.push_back(delivered[i]);
    }
    NodeVector* key_vector = expr_vector_new(nullptr, keys);
    NodeVector* row = expr_vector_new(nullptr, static_cast<uint32_t>(row_nodes.size()));
    // Stored in the holder before the null test, so that tcur_plan_release frees the one that was
    // made if the other failed.
    holder->sort_keys = key_vector;
    holder->sort_row = row;
    if (key_vector == nullptr || row == nullptr) return false;
    for (uint32_t k = 0; k < keys; ++k) *expr_vector_at(key_vector, k) = row_nodes[k];
    for (uint32_t i = 0; i < row_nodes.size(); ++i) *expr_vector_at(row, i) = row_nodes[i];
    SortShape shape;
    shape.keys = key_vector;
    shape.ascending = ascending.get();
    NodeSpec ss;
    ss.owner = root;
    ss.input = top;
    ss.parameter = &shape;
    SortIterator* sort = it_new_sort(&ss);
    if (sort == nullptr) return false;
    root->set_input(top = sort);
    int flag = 0;
    NodeVector* out = sort->bind_output(row, &flag);
    if (out == nullptr) return false;
    // Above a sort the result columns must read the sort's output nodes, not the scan's, so each
    // delivered node is replaced by its counterpart at the place recorded in at.
    for (uint32_t i = 0; i < delivered.size(); ++i) delivered[i] = expr_vector_node(out, at[i]);
  }
  // The limit goes on last so that it counts rows after filtering and in their final order; below
  // the sort it would keep the first rows scanned instead. A limit of 0 means none.
  if (cursor->row_limit() != 0) {
    NodeSpec ms;
    ms.owner = root;
    ms.input = top;
    // Capped to the largest signed 32-bit value: a limit of 3000000000 becomes 2147483647.
    ms.words[0] = cursor->row_limit() > 0x7FFFFFFFu ? 0x7FFFFFFFu : cursor->row_limit();
    PlanIterator* m = it_new_limit(&ms);
    if (m == nullptr) return false;
    root->set_input(top = m);
  }
  // delivered runs parallel to deliver, with or without a sort, so entry i still pairs with the
  // column of link i in the loop below.
  holder->delivered_nodes = delivered;
  for (size_t i = 0; i < delivered.size(); ++i)
    if (!root->add_result_column(delivered[i], holder->deliver[i].column)) return false;
  return true;
}
