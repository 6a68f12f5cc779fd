// Comparison, range, IS NULL, LIKE, constant and sub-query predicates.
#include <algorithm>

#include "catalog/database_object.h"
#include "optimizer/predicate_internal.h"
#include "optimizer/predicate_services.h"
#include "runtime/database_services.h"
#include "values/like_pattern.h"
#include "values/statistics_services.h"
#include "values/type_descriptor.h"

// ---- Shared helpers --------------------------------------------------------------------------

Database* pred_stats_database() {
  // A null answer covers both cases, no current database and one without a statistics manager, so
  // callers test a single pointer and then keep the default they have already stored.
  Database* db = db_current();
  return db != nullptr && db->statistics != nullptr ? db : nullptr;
}

const void* pred_column_owner(const ExprNode* node) {
  // The flag and the pointer are both checked before expr_source_owner is asked, so a constant or
  // a missing node simply has no owner.
  if (node == nullptr || (node->flags & EXPR_HAS_SOURCE) == 0 || node->source == nullptr) return nullptr;
  return expr_source_owner(node);
}

double pred_default_comparison_selectivity(int kind) {
  // Equality and its negation add up to 1 (0.05 and 0.95); each ordering kind gets the same 0.25.
  if (kind == CMP_KIND_EQ) return 0.05;
  if (kind == CMP_KIND_NE) return 0.95;
  return 0.25;
}

// Both sides are evaluated here, so callers need not do it first. The left side's descriptor
// compares both values, which is why the two sides must already have a common type.
int pred_compare_values(int kind, ExprNode* left, ExprNode* right) {
  expr_evaluate(left);
  expr_evaluate(right);
  if ((left->flags & EXPR_NULL) != 0 || (right->flags & EXPR_NULL) != 0) return PRED_UNKNOWN;
  const TypeDescriptor* d = left->type.descriptor;
  if (kind == CMP_KIND_EQ) return d->equal(&left->value, &right->value) ? PRED_TRUE : PRED_FALSE;
  if (kind == CMP_KIND_NE) return d->equal(&left->value, &right->value) ? PRED_FALSE : PRED_TRUE;
  // The kind works as a mask over the result bits of compare, so an inclusive kind such as
  // CMP_KIND_GE also accepts the result for equal values.
  return (d->compare(&left->value, &right->value) & kind) != 0 ? PRED_TRUE : PRED_FALSE;
}

namespace {

// The column side can use the other side's fitted value as a search argument.
bool pred_side_usable(const ExprNode* column, const ExprNode* fitted) {
  // Three things are needed: a fitted value from the other side, a node that reads a column, and
  // an owning table that accepts search arguments.
  if (fitted == nullptr || !pred_reads_column(column)) return false;
  const void* owner = pred_column_owner(column);
  return owner != nullptr && pred_table_accepts_search_arguments(owner);
}

inline void pred_evaluate_if(ExprNode* n) {
  if (n != nullptr) expr_evaluate(n);
}

}  // namespace

// ---- Comparison ------------------------------------------------------------------------------

ExprNode** CmpPred::operand_slot(uint32_t i) {
  // The address of the field is returned, not the node, so a visitor can replace the operand in
  // place. The slot order must stay in step with operand_count.
  switch (i) {
    case 0: return &left;
    case 1: return &right;
    case 2: return &left_column;
    case 3: return &right_column;
    case 4: return &left_fitted;
    case 5: return &right_fitted;
    default: return nullptr;
  }
}

void CmpPred::set_cost_class() {
  // The fitted values are left out of the class, although evaluate may compute them too.
  ExprNode* ops[] = {left, right, left_column, right_column};
  cost_class = pred_cost_class(PRED_COST_CLASS_CHEAP, ops, 4);
}

// The result rests on left and right alone. The column sides and fitted values are evaluated so
// that their nodes hold the current row's values as well.
int CmpPred::evaluate() {
  pred_evaluate_if(left_column);
  pred_evaluate_if(right_column);
  // The flag names the column side, and the value belongs to the opposite side: a usable left
  // column is searched with right_fitted, a usable right column with left_fitted.
  if ((estimate.usage & PRED_USAGE_LEFT_FITTED) != 0) pred_evaluate_if(right_fitted);
  if ((estimate.usage & PRED_USAGE_RIGHT_FITTED) != 0) pred_evaluate_if(left_fitted);
  return pred_compare_values(compare_kind, left, right);
}

// pred_comparison_estimate.
void CmpPred::compute_estimate() {
  // This test comes before the source check, so a fixed comparison is decided on every call, even
  // when an estimate is already present. For example 3 = 3 gives 1.0 and 3 = 4 gives 0.0.
  if (pred_node_is_fixed(left) && pred_node_is_fixed(right)) {
    // Decided now; NULL stays unknown (selectivity 0.0, and NOT of it is not true).
    decided_ = int8_t(pred_compare_values(compare_kind, left, right));
    pred_set_decided_estimate(this, decided_);
    return;
  }
  // An estimate that already has a source is kept, so a repeated call does not overwrite it.
  if (estimate.source != EST_SOURCE_NOT_ESTIMATED) return;
  estimate.selectivity = pred_default_comparison_selectivity(compare_kind);
  estimate.source = EST_SOURCE_FIXED;
  Database* db = pred_stats_database();
  if (db == nullptr) return;
  // The manager works on a copy whose source field carries the permitted sources on the way in. If
  // it declines, the default stays in place with its fixed source and the mask never reaches the
  // predicate.
  SelEstimate e = estimate;
  e.source = PRED_ALLOWED_SOURCES;
  if (stat_services()->estimate_comparison(db, left_column, right_column, right_fitted, compare_kind, &e))
    estimate = e;
}

int CmpPred::sargable_for(const void* instance, ExprNode** column) {
  if ((estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || instance == nullptr) return 0;
  // The left side is tried first, so when both sides are usable columns of the same table the left
  // one is reported.
  if ((estimate.usage & PRED_USAGE_LEFT_FITTED) != 0 && pred_column_owner(left_column) == instance) {
    if (column != nullptr) *column = left_column;
    return compare_kind;
  }
  if ((estimate.usage & PRED_USAGE_RIGHT_FITTED) != 0 && pred_column_owner(right_column) == instance) {
    if (column != nullptr) *column = right_column;
    // Seen from the right-hand column the operator turns round: 5 < a is reported for column a as
    // a > 5.
    return cmp_kind_mirror(compare_kind);
  }
  return 0;
}

PredicateNode* CmpPred::copy_into(PredicateContext* c) {
  // Optional nodes stay null in the copy instead of being handed to copy_expression.
  auto x = [c](ExprNode* n) { return n == nullptr ? nullptr : c->copy_expression(n); };
  CmpPred* p = pred_new_comparison(c, compare_kind, x(left), x(right), x(left_column), x(right_column),
                                   x(left_fitted), x(right_fitted));
  // The constructor has computed a fresh estimate and fresh usage flags; the original's replace
  // them so that both predicates are planned alike. The decided result and the cost class remain
  // those the constructor found.
  if (p != nullptr) p->estimate = estimate;
  return p;
}

CmpPred* pred_new_comparison(PredicateContext* context, int kind, ExprNode* left, ExprNode* right,
                             ExprNode* left_column, ExprNode* right_column, ExprNode* left_fitted,
                             ExprNode* right_fitted) {
  CmpPred* p = pred_make<CmpPred>(context, HEAP_TAG_PRED_COMPARISON, 0);
  if (p == nullptr) return nullptr;
  p->compare_kind = uint8_t(kind);
  p->left = left;
  p->right = right;
  p->left_column = left_column;
  p->right_column = right_column;
  p->left_fitted = left_fitted;
  p->right_fitted = right_fitted;
  // For a = 5 with only right_fitted given, the left flag survives, the right one is cleared
  // because left_fitted is null, and the predicate stays a search argument. With neither side
  // usable that flag goes too.
  if (!pred_side_usable(left_column, right_fitted)) p->estimate.usage &= ~PRED_USAGE_LEFT_FITTED;
  if (!pred_side_usable(right_column, left_fitted)) p->estimate.usage &= ~PRED_USAGE_RIGHT_FITTED;
  if ((p->estimate.usage & (PRED_USAGE_LEFT_FITTED | PRED_USAGE_RIGHT_FITTED)) == 0)
    p->estimate.usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
  // The usage flags must be settled first, because compute_estimate passes the whole estimate,
  // usage included, to the statistics manager.
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- Range -----------------------------------------------------------------------------------

ExprNode** RangePred::operand_slot(uint32_t i) {
  switch (i) {
    case 0: return &value;
    case 1: return &low;
    case 2: return &high;
    case 3: return &column;
    case 4: return &low_fitted;
    case 5: return &high_fitted;
    default: return nullptr;
  }
}

void RangePred::set_cost_class() {
  // As for comparisons, the fitted bounds do not count towards the class.
  ExprNode* ops[] = {value, low, high, column};
  cost_class = pred_cost_class(PRED_COST_CLASS_CHEAP, ops, 4);
}

// Follows the AND of two comparisons in three-valued logic: one failed bound makes the range false
// even when the other is NULL. With value 10, the bounds NULL and 5 give false, while NULL and 20
// give unknown.
int RangePred::evaluate() {
  pred_evaluate_if(column);
  if (pred_is_null(value)) return PRED_UNKNOWN;
  bool unknown = false;
  if (pred_is_null(low)) {
    unknown = true;
  } else if (pred_compare_values(low_kind, value, low) != PRED_TRUE) {
    return PRED_FALSE;
  }
  // The low bound has passed or is unknown by now, so a NULL high bound can no longer lead to true
  // or false.
  if (pred_is_null(high)) return PRED_UNKNOWN;
  if (pred_compare_values(high_kind, value, high) != PRED_TRUE) return PRED_FALSE;
  return unknown ? PRED_UNKNOWN : PRED_TRUE;
}

void RangePred::compute_estimate() {
  if (estimate.source != EST_SOURCE_NOT_ESTIMATED) return;
  estimate.selectivity = PRED_DEFAULT_RANGE;
  estimate.source = EST_SOURCE_FIXED;
  Database* db = pred_stats_database();
  if (db == nullptr || column == nullptr) return;
  SelEstimate e = estimate;
  e.source = PRED_ALLOWED_SOURCES;
  // The bounds' strictness is passed as two flags, true for an exclusive bound.
  if (stat_services()->estimate_between(db, column, low_fitted, high_fitted, low_kind == CMP_KIND_GT,
                                        high_kind == CMP_KIND_LT, &e))
    estimate = e;
}

int RangePred::sargable_for(const void* instance, ExprNode** out) {
  if ((estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || instance == nullptr) return 0;
  // A range without a column side has a null owner and cannot match, since instance is not null
  // here.
  if (pred_column_owner(column) != instance) return 0;
  if (out != nullptr) *out = column;
  return CMP_KIND_RANGE;
}

PredicateNode* RangePred::copy_into(PredicateContext* c) {
  auto x = [c](ExprNode* n) { return n == nullptr ? nullptr : c->copy_expression(n); };
  RangePred* p = pred_new_range(c, x(value), x(low), x(high), x(column), x(low_fitted), x(high_fitted),
                                low_kind, high_kind);
  // Restores the original's selectivity, source and usage over those the constructor has just
  // computed.
  if (p != nullptr) p->estimate = estimate;
  return p;
}

RangePred* pred_new_range(PredicateContext* context, ExprNode* value, ExprNode* low, ExprNode* high,
                          ExprNode* column, ExprNode* low_fitted, ExprNode* high_fitted, int low_kind,
                          int high_kind) {
  RangePred* p = pred_make<RangePred>(context, HEAP_TAG_PRED_RANGE, 0);
  if (p == nullptr) return nullptr;
  p->value = value;
  p->low = low;
  p->high = high;
  p->column = column;
  p->low_fitted = low_fitted;
  p->high_fitted = high_fitted;
  // Any kind other than the strict one is stored as inclusive, so evaluate and the estimator see
  // just two forms per bound.
  p->low_kind = uint8_t(low_kind == CMP_KIND_GT ? CMP_KIND_GT : CMP_KIND_GE);
  p->high_kind = uint8_t(high_kind == CMP_KIND_LT ? CMP_KIND_LT : CMP_KIND_LE);
  // Both bounds need a fitted value; one alone does not make a search argument. The column test
  // needs only low_fitted, as high_fitted has been checked for null just before.
  if (low_fitted == nullptr || high_fitted == nullptr || !pred_side_usable(column, low_fitted))
    p->estimate.usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- IS NULL ---------------------------------------------------------------------------------

void IsNullPred::set_cost_class() { cost_class = pred_cost_class(PRED_COST_CLASS_CHEAP, &value, 1); }

// The NULL test itself is the answer, so unknown cannot occur.
int IsNullPred::evaluate() { return pred_is_null(value) ? PRED_TRUE : PRED_FALSE; }

void IsNullPred::compute_estimate() {
  // There is no source check here, so each call starts again from the default.
  estimate.selectivity = PRED_DEFAULT_IS_NULL;
  estimate.source = EST_SOURCE_FIXED;
  // Only a column reader can be searched or has statistics, so any other value loses the search
  // argument flag here and not in the constructor.
  if (!pred_reads_column(value)) {
    estimate.usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    return;
  }
  Database* db = pred_stats_database();
  if (db == nullptr) return;
  SelEstimate e = estimate;
  e.source = PRED_ALLOWED_SOURCES;
  if (stat_services()->estimate_is_null(db, value, &e)) estimate = e;
}

int IsNullPred::sargable_for(const void* instance, ExprNode** out) {
  if ((estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || instance == nullptr) return 0;
  if (pred_column_owner(value) != instance) return 0;
  if (out != nullptr) *out = value;
  // A search for NULL is presented as an equality on the column.
  return CMP_KIND_EQ;
}

PredicateNode* IsNullPred::copy_into(PredicateContext* c) {
  IsNullPred* p = pred_new_is_null(c, value == nullptr ? nullptr : c->copy_expression(value));
  // Keeps the original's estimate and usage in place of the recomputed ones.
  if (p != nullptr) p->estimate = estimate;
  return p;
}

IsNullPred* pred_new_is_null(PredicateContext* context, ExprNode* value) {
  IsNullPred* p = pred_make<IsNullPred>(context, HEAP_TAG_PRED_IS_NULL, 0);
  if (p == nullptr) return nullptr;
  p->value = value;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- LIKE ------------------------------------------------------------------------------------

ExprNode** LikePred::operand_slot(uint32_t i) {
  switch (i) {
    case 0: return &subject;
    case 1: return &pattern;
    case 2: return &pattern_text;
    case 3: return &escape_text;
    default: return nullptr;
  }
}

void LikePred::set_cost_class() {
  // Subject and pattern are always counted; the two texts join only when they were kept, so n runs
  // from 2 to 4.
  ExprNode* ops[4] = {subject, pattern};
  uint32_t n = 2;
  if (pattern_text != nullptr) ops[n++] = pattern_text;
  if (escape_text != nullptr) ops[n++] = escape_text;
  cost_class = pred_cost_class(PRED_COST_CLASS_PATTERN, ops, n);
}

int LikePred::evaluate() {
  // Matching uses the compiled pattern alone; the pattern and escape texts have no influence on
  // the result.
  if (pred_is_null(subject) || pred_is_null(pattern)) return PRED_UNKNOWN;
  return like_match_value(subject, pattern) == 1 ? PRED_TRUE : PRED_FALSE;
}

void LikePred::compute_estimate() {
  // With subject and pattern both fixed, the match is run once now, and a NULL in either leaves it
  // decided as unknown.
  if (pred_node_is_fixed(subject) && pred_node_is_fixed(pattern)) {
    decided_ = int8_t(evaluate());
    pred_set_decided_estimate(this, decided_);
    return;
  }
  estimate.selectivity = PRED_DEFAULT_PATTERN;
  estimate.source = EST_SOURCE_FIXED;
  Database* db = pred_stats_database();
  if (db == nullptr || !pred_reads_column(subject)) return;
  SelEstimate e = estimate;
  e.source = PRED_ALLOWED_SOURCES;
  // The manager is given the pattern as written, not the compiled form.
  if (stat_services()->estimate_pattern(db, subject, pattern_text, &e)) estimate = e;
}

PredicateNode* LikePred::copy_into(PredicateContext* c) {
  auto x = [c](ExprNode* n) { return n == nullptr ? nullptr : c->copy_expression(n); };
  LikePred* p = pred_new_like(c, x(subject), x(pattern), x(pattern_text), x(escape_text));
  // The copied estimate replaces the new one, while decided_ comes from the constructor's own
  // evaluation.
  if (p != nullptr) p->estimate = estimate;
  return p;
}

LikePred* pred_new_like(PredicateContext* context, ExprNode* subject, ExprNode* pattern, ExprNode* pattern_text,
                        ExprNode* escape_text) {
  LikePred* p = pred_make<LikePred>(context, HEAP_TAG_PRED_LIKE, 0);
  if (p == nullptr) return nullptr;
  p->subject = subject;
  p->pattern = pattern;
  p->pattern_text = pattern_text;
  p->escape_text = escape_text;
  p->cost_class = PRED_COST_CLASS_PATTERN;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- Constant --------------------------------------------------------------------------------

void ConstPred::set_cost_class() { cost_class = pred_cost_class(PRED_COST_CLASS_CHEAP, &value, 1); }

int ConstPred::evaluate() {
  // A missing or NULL value counts as false, and so does any integer other than 1, so this
  // predicate never answers unknown.
  if (value == nullptr) return PRED_FALSE;
  expr_evaluate(value);
  return (value->flags & EXPR_NULL) == 0 && value->value.i32 == 1 ? PRED_TRUE : PRED_FALSE;
}

int ConstPred::decided() const {
  // The cast is needed because evaluate is not const: it evaluates the value node. A value that is
  // not fixed gives no decided result.
  return pred_node_is_fixed(value) ? const_cast<ConstPred*>(this)->evaluate() : PRED_NOT_DECIDED;
}

void ConstPred::compute_estimate() {
  estimate.source = EST_SOURCE_FIXED;
  // The selectivity is either 1.0 or 0.0, taken from the value as it stands at the time of the
  // call.
  estimate.selectivity = evaluate() == PRED_TRUE ? 1.0 : 0.0;
}

PredicateNode* ConstPred::copy_into(PredicateContext* c) {
  // No estimate is carried over, as the constructor derives it from the copied value.
  return pred_new_constant(c, value == nullptr ? nullptr : c->copy_expression(value));
}

ConstPred* pred_new_constant(PredicateContext* context, ExprNode* value) {
  ConstPred* p = pred_make<ConstPred>(context, HEAP_TAG_PRED_CONSTANT, 0);
  if (p == nullptr) return nullptr;
  p->value = value;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}

// ---- Sub-query -------------------------------------------------------------------------------

void SubqueryPred::set_cost_class() { cost_class = pred_cost_class(PRED_COST_CLASS_PLAN, &node, 1); }

int SubqueryPred::evaluate() {
  if (subplan == nullptr || node == nullptr) return PRED_UNKNOWN;
  // The sub-plan writes its answer into node, so the NULL flag and the integer may be read only
  // after this call.
  subplan->value(node);
  if ((node->flags & EXPR_NULL) != 0) return PRED_UNKNOWN;
  return node->value.i32 != 0 ? PRED_TRUE : PRED_FALSE;
}

void SubqueryPred::compute_estimate() {
  // The default is used without asking the statistics manager.
  estimate.selectivity = PRED_DEFAULT_SUBQUERY;
  estimate.source = EST_SOURCE_FIXED;
}

PredicateNode* SubqueryPred::copy_into(PredicateContext* c) {
  // Both predicates point to the same sub-plan; only the node that receives the answer goes
  // through copy_expression. The sub-plan must therefore outlive every predicate that refers to
  // it.
  SubqueryPred* p = pred_new_subquery(c, subplan, node == nullptr ? nullptr : c->copy_expression(node));
  if (p != nullptr) p->estimate = estimate;
  return p;
}

SubqueryPred* pred_new_subquery(PredicateContext* context, PlanIterator* subplan, ExprNode* node) {
  SubqueryPred* p = pred_make<SubqueryPred>(context, HEAP_TAG_PRED_SUBQUERY, 0);
  if (p == nullptr) return nullptr;
  p->subplan = subplan;
  p->node = node;
  p->cost_class = PRED_COST_CLASS_PLAN;
  p->compute_estimate();
  p->set_cost_class();
  return p;
}
