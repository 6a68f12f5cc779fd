// Observed selectivities handed to the statistics manager after a scan.
#include "optimizer/predicate_internal.h"
#include "runtime/segarray.h"
#include "values/statistics_services.h"

// Turns the counts a predicate gathered during a scan into an observed selectivity and hands it,
// with the predicate's estimate, to the statistics manager. pred_feedback picks the handler by
// predicate kind and descends into the operands of an AND; kinds without a case report nothing.
// Each handler first asks pred_feedback_target whether it may report, then computes the ratio,
// calls the matching service and zeroes the counts, so that the next scan starts afresh. A handler
// that returns early leaves the counts standing.
double pred_ratio(uint64_t t, uint64_t n, uint64_t m) {
  if (t == 0) return 0.0;
  // The larger count is the denominator, since an AND stops at its first false operand and later
  // ones see fewer rows than the scan: 30 hits in 100 evaluations over 1000 rows give 0.03, not
  // 0.3.
  const uint64_t total = n > m ? n : m;
  if (t >= total) return 1.0;
  return double(t) / double(total);
}

namespace {

// The predicate may report for this scan: it is a search argument and `column` reads a
// column of the scanned table; and there is a statistics manager to tell.
Database* pred_feedback_target(const PredicateNode* p, const ExprNode* column, const void* instance) {
  if ((p->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || instance == nullptr) return nullptr;
  // The null test on instance above has to come first: a node without an owner yields null, which
  // would equal a null instance.
  if (column == nullptr || pred_column_owner(column) != instance) return nullptr;
  return pred_stats_database();
}

inline void pred_reset_counts(PredicateNode* p) {
  p->evaluation_count = 0;
  p->true_count = 0;
}

inline bool pred_is_evaluated(const ExprNode* n) { return n != nullptr && (n->flags & EXPR_EVALUATED) != 0; }

}  // namespace

void pred_comparison_feedback(CmpPred* p, const void* instance, uint64_t scan_rows) {
  // The column on the left with the right side's fitted value, else the mirror.
  ExprNode* column = nullptr;
  ExprNode* value = nullptr;
  int kind = p->compare_kind;
  if ((p->estimate.usage & PRED_USAGE_LEFT_FITTED) != 0 && pred_column_owner(p->left_column) == instance) {
    column = p->left_column;
    value = p->right_fitted;
  } else if ((p->estimate.usage & PRED_USAGE_RIGHT_FITTED) != 0 && pred_column_owner(p->right_column) == instance) {
    column = p->right_column;
    value = p->left_fitted;
    // Seen from the column the comparison turns round: 5 < c is reported as c > 5. Only the local
    // kind changes, not the predicate.
    kind = cmp_kind_mirror(kind);
  }
  Database* db = pred_feedback_target(p, column, instance);
  // When neither side fitted, column is still null and the target is null too.
  if (db == nullptr || !pred_is_evaluated(value)) return;
  const double observed = pred_ratio(p->true_count, p->evaluation_count, scan_rows);
  stat_services()->feedback_comparison(db, column, kind, value, &p->estimate, observed);
  pred_reset_counts(p);
}

void pred_range_feedback(RangePred* p, const void* instance, uint64_t scan_rows) {
  Database* db = pred_feedback_target(p, p->column, instance);
  if (db == nullptr || p->low_fitted == nullptr || p->high_fitted == nullptr) return;
  const double observed = pred_ratio(p->true_count, p->evaluation_count, scan_rows);
  // The two flags say that a bound is exclusive: c > 5 passes true for the low end, c >= 5 passes
  // false.
  stat_services()->feedback_between(db, p->column, p->low_fitted, p->high_fitted, p->low_kind == CMP_KIND_GT,
                                    p->high_kind == CMP_KIND_LT, &p->estimate, observed);
  pred_reset_counts(p);
}

void pred_like_feedback(LikePred* p, const void* instance, uint64_t scan_rows) {
  Database* db = pred_feedback_target(p, p->subject, instance);
  if (db == nullptr) return;
  const double observed = pred_ratio(p->true_count, p->evaluation_count, scan_rows);
  stat_services()->feedback_pattern(db, p->subject, p->pattern_text, &p->estimate, observed);
  pred_reset_counts(p);
}

void pred_is_null_feedback(IsNullPred* p, const void* instance, uint64_t scan_rows) {
  Database* db = pred_feedback_target(p, p->value, instance);
  if (db == nullptr) return;
  const double observed = pred_ratio(p->true_count, p->evaluation_count, scan_rows);
  stat_services()->feedback_is_null(db, p->value, &p->estimate, observed);
  pred_reset_counts(p);
}

void pred_in_list_feedback(InListPred* p, const void* instance, uint64_t scan_rows) {
  // With several columns a hit belongs to the whole row and says nothing about one column.
  if (p->column_count != 1) return;
  Database* db = pred_feedback_target(p, p->values[0], instance);
  if (db == nullptr) return;
  // Each sorted row is a distinct non-null constant, so it is reported as an equality of its own:
  // hits of 10 and 5 over 100 rows give 0.1 and 0.05.
  for (uint32_t i = 0; i < p->sorted_count; ++i) {
    const double observed = pred_ratio(*p->hits(i), p->evaluation_count, scan_rows);
    stat_services()->feedback_comparison(db, p->values[0], CMP_KIND_EQ, p->row(i)[0], &p->estimate, observed);
  }
  // Unsorted rows collect hits in evaluate() as well, so the reset covers all rows and not just
  // the reported ones.
  for (uint32_t i = 0; i < p->row_count; ++i) *p->hits(i) = 0;
  pred_reset_counts(p);
}

void pred_feedback(PredicateNode* p, const void* instance, uint64_t scan_rows) {
  if (p == nullptr) return;
  switch (p->kind()) {
    case PRED_KIND_COMPARISON: return pred_comparison_feedback(static_cast<CmpPred*>(p), instance, scan_rows);
    case PRED_KIND_RANGE: return pred_range_feedback(static_cast<RangePred*>(p), instance, scan_rows);
    case PRED_KIND_LIKE: return pred_like_feedback(static_cast<LikePred*>(p), instance, scan_rows);
    case PRED_KIND_IS_NULL: return pred_is_null_feedback(static_cast<IsNullPred*>(p), instance, scan_rows);
    case PRED_KIND_IN_LIST: return pred_in_list_feedback(static_cast<InListPred*>(p), instance, scan_rows);
    case PRED_KIND_AND:
      for (PredicateNode* op = p->first_operand(); op != nullptr; op = op->operand_link)
        pred_feedback(op, instance, scan_rows);
      return;
    default: return;
  }
}
