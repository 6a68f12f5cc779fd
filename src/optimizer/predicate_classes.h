// The predicate classes, their constructors, the operations on AND and OR, the analysis
// the join search uses and the feedback of observed selectivities.
//
// Classes (kind numbers, names and heap tags: predicate_kinds.h):
//   CmpPred        left <kind> right, with column-side nodes and fitted values per side
//   RangePred      low <= value <= high with a strict or inclusive test per side
//   InListPred     value vector IN (rows): rows sorted, duplicates once, NULL tail
//   LikePred       subject LIKE compiled pattern
//   IsNullPred     value IS NULL (never unknown)
//   ConstPred      a constant truth value
//   SubqueryPred   a sub-plan's answer
//   UnaryPred      NOT, IS TRUE, IS FALSE, IS UNKNOWN and the truth map over one operand
//   JunctionPred   AND and OR over a list of operands linked through operand_link
//
// Constructors take the compile context first, allocate near its predicate heap, compute
// the initial estimate and the cost class, and hand the predicate to the context's
// finish_predicate (also called with null when the allocation failed; the constructor
// then answers null).
//
// Decided predicates: a comparison of two constants (or per-execution values) is decided
// at construction: its estimate is 1.0 when the comparison holds and 0.0 otherwise, and it
// is no search argument. Evaluation still follows three-valued logic: a NULL constant makes
// the comparison unknown every time, which a filter treats as false but NOT keeps unknown;
// decided() answers the fixed result, so that NOT, the truth tests and the truth map
// estimate exactly (NOT of an unknown comparison is never true, IS UNKNOWN of it always).
//
// Estimates come from the current database's statistics manager through StatisticsServices
// (values/statistics_services.h). Without a current database that has a statistics manager
// the manager's own defaults hold (equality 0.05, other comparisons 0.25, a range and IS
// NULL 0.06, LIKE 0.5, source 1).
//
// Thread-safety: as predicate.h.
#pragma once

#include <cstdint>

#include "optimizer/predicate.h"
#include "optimizer/predicate_kinds.h"

class PlanIterator;
class SegArray;
struct OptBitSet;
class OptPtrList;

// ---- Classes ---------------------------------------------------------------------------------

class CmpPred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_COMPARISON); }
  int kind() const override { return PRED_KIND_COMPARISON; }
  void set_cost_class() override;
  int sargable_for(const void* instance, ExprNode** column) override;
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 6; }
  // left, right, left column side, right column side, left fitted, right fitted
  ExprNode** operand_slot(uint32_t i) override;
  int decided() const override { return decided_; }

  uint8_t compare_kind = CMP_KIND_EQ;
  ExprNode* left = nullptr;
  ExprNode* right = nullptr;
  ExprNode* left_column = nullptr;
  ExprNode* right_column = nullptr;
  ExprNode* left_fitted = nullptr;
  ExprNode* right_fitted = nullptr;
  int8_t decided_ = PRED_NOT_DECIDED;
};

class RangePred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_RANGE); }
  int kind() const override { return PRED_KIND_RANGE; }
  void set_cost_class() override;
  int sargable_for(const void* instance, ExprNode** column) override;
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 6; }
  // value, low, high, column side, low fitted, high fitted
  ExprNode** operand_slot(uint32_t i) override;

  ExprNode* value = nullptr;
  ExprNode* low = nullptr;
  ExprNode* high = nullptr;
  ExprNode* column = nullptr;
  ExprNode* low_fitted = nullptr;
  ExprNode* high_fitted = nullptr;
  uint8_t low_kind = CMP_KIND_GE;   // CMP_KIND_GT strict, CMP_KIND_GE inclusive
  uint8_t high_kind = CMP_KIND_LE;  // CMP_KIND_LT strict, CMP_KIND_LE inclusive
  uint32_t estimator_detail = 0;
};

// IN lists have a base class of their own (no fields).
class InListBase : public PredicateNode {
 protected:
  InListBase() = default;
};

class InListPred final : public InListBase {
 public:
  explicit InListPred(uint32_t columns) : column_count(columns) {}
  ~InListPred() override;
  const char* class_name() const override { return pred_kind_name(PRED_KIND_IN_LIST); }
  int kind() const override { return PRED_KIND_IN_LIST; }
  void set_cost_class() override;
  int sargable_for(const void* instance, ExprNode** column) override;
  bool can_be_unknown() const override;
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  // The value vector, then every row's values, row by row.
  uint32_t operand_count() const override;
  ExprNode** operand_slot(uint32_t i) override;

  ExprNode** row(uint32_t i) const;
  uint64_t* hits(uint32_t i) const;

  uint32_t column_count;
  ExprNode** values = nullptr;    // one per column (in the predicate's block)
  SegArray* rows = nullptr;       // column_count node pointers per row
  SegArray* hit_counts = nullptr; // 64-bit hits per row
  uint32_t row_count = 0;
  // Rows [0, sorted_count) are constant, free of NULLs, sorted and unique; the rows after
  // them are tested one by one.
  uint32_t sorted_count = 0;
  uint32_t partitions = 0;  // partition steps of the last sort (before the insertion sort)
  bool finished = false;
};

class LikePred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_LIKE); }
  int kind() const override { return PRED_KIND_LIKE; }
  void set_cost_class() override;
  int sargable_for(const void*, ExprNode**) override { return 0; }
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 4; }
  // subject, compiled pattern, pattern text, escape text
  ExprNode** operand_slot(uint32_t i) override;
  int decided() const override { return decided_; }

  ExprNode* subject = nullptr;
  ExprNode* pattern = nullptr;       // the compiled pattern (bif_eval_like_pattern_code)
  ExprNode* pattern_text = nullptr;  // the pattern as written (null: none kept)
  // The ESCAPE character as written (null: none). The compiled pattern already holds it;
  // it is kept so that plan text prints the condition as it reads.
  ExprNode* escape_text = nullptr;
  int8_t decided_ = PRED_NOT_DECIDED;
};

class IsNullPred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_IS_NULL); }
  int kind() const override { return PRED_KIND_IS_NULL; }
  void set_cost_class() override;
  int sargable_for(const void* instance, ExprNode** column) override;
  bool can_be_unknown() const override { return false; }
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 1; }
  ExprNode** operand_slot(uint32_t i) override { return i == 0 ? &value : nullptr; }

  ExprNode* value = nullptr;
};

class ConstPred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_CONSTANT); }
  int kind() const override { return PRED_KIND_CONSTANT; }
  void set_cost_class() override;
  int sargable_for(const void*, ExprNode**) override { return 0; }
  bool can_be_unknown() const override { return false; }
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 1; }
  ExprNode** operand_slot(uint32_t i) override { return i == 0 ? &value : nullptr; }
  int decided() const override;

  ExprNode* value = nullptr;
};

class SubqueryPred final : public PredicateNode {
 public:
  const char* class_name() const override { return pred_kind_name(PRED_KIND_SUBQUERY); }
  int kind() const override { return PRED_KIND_SUBQUERY; }
  void set_cost_class() override;
  int sargable_for(const void*, ExprNode**) override { return 0; }
  bool can_be_unknown() const override { return true; }
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  uint32_t operand_count() const override { return 1; }
  ExprNode** operand_slot(uint32_t i) override { return i == 0 ? &node : nullptr; }

  PlanIterator* subplan = nullptr;  // answers through PlanIterator::value into `node`
  ExprNode* node = nullptr;         // an integer truth value: NULL unknown, 0 false, else true
};

// NOT, IS TRUE, IS FALSE, IS UNKNOWN and the truth map.
class UnaryPred final : public PredicateNode {
 public:
  explicit UnaryPred(int kind) : kind_(kind) {}
  const char* class_name() const override { return pred_kind_name(kind_); }
  int kind() const override { return kind_; }
  PredicateNode* first_operand() const override { return operand_pred; }
  void set_cost_class() override;
  void visit_expressions(PredExprVisitor visitor, void* user) override;
  int sargable_for(const void*, ExprNode**) override { return 0; }
  bool can_be_unknown() const override;
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  int decided() const override;
  // The result for an operand result (1, 0 or -1).
  int map(int operand_result) const;

  int kind_;
  PredicateNode* operand_pred = nullptr;
  int8_t if_true = PRED_TRUE;      // the truth map's values (the other kinds fix their own)
  int8_t if_false = PRED_FALSE;
  int8_t if_unknown = PRED_UNKNOWN;
};

// AND (kind 1) and OR (kind 16) over operands linked through their operand_link.
class JunctionPred final : public PredicateNode {
 public:
  explicit JunctionPred(int kind) : kind_(kind) {}
  const char* class_name() const override { return pred_kind_name(kind_); }
  int kind() const override { return kind_; }
  PredicateNode* first_operand() const override { return first; }
  void set_cost_class() override;
  void visit_expressions(PredExprVisitor visitor, void* user) override;
  int sargable_for(const void*, ExprNode**) override { return 0; }
  bool can_be_unknown() const override;
  // AND: the product of the operands' selectivities; OR: their sum, capped at 1.0 after
  // each addition; the sources combined by bitwise OR.
  void compute_estimate() override;
  PredicateNode* copy_into(PredicateContext* context) override;
  int evaluate() override;
  bool is_and() const { return kind_ == PRED_KIND_AND; }

  int kind_;
  PredicateNode* first = nullptr;
  uint32_t count = 0;
};

// ---- Constructors ----------------------------------------------------------------------------

// `left` and `right` are converted to their common type by the caller; the column-side
// nodes are the column readers behind each side (null: none), the fitted values each side's
// value fitted to the other side's column (null: none).
CmpPred* pred_new_comparison(PredicateContext* context, int kind, ExprNode* left, ExprNode* right,
                             ExprNode* left_column, ExprNode* right_column, ExprNode* left_fitted,
                             ExprNode* right_fitted);
// low_kind CMP_KIND_GT (strict) or CMP_KIND_GE; high_kind CMP_KIND_LT (strict) or CMP_KIND_LE.
RangePred* pred_new_range(PredicateContext* context, ExprNode* value, ExprNode* low, ExprNode* high,
                          ExprNode* column, ExprNode* low_fitted, ExprNode* high_fitted, int low_kind,
                          int high_kind);
// An IN list over a value vector of `columns` values (already of the rows' common types).
// Rows are added with pred_in_list_add_row and the list is made ready with
// pred_in_list_finish (sort, duplicates removed, estimate).
InListPred* pred_new_in_list(PredicateContext* context, ExprNode* const* values, uint32_t columns);
// Room for `rows` rows (the set-row-count operation).
bool pred_in_list_reserve(InListPred* list, uint32_t rows);
// Appends a row of column_count values; false when memory ran out.
bool pred_in_list_add_row(InListPred* list, ExprNode* const* row);
// Sorts the constant rows without NULLs (quicksort while a part spans more than 21 rows,
// then one insertion sort), removes duplicates, moves every other row behind them, and
// computes the estimate and the cost class.
void pred_in_list_finish(InListPred* list);
LikePred* pred_new_like(PredicateContext* context, ExprNode* subject, ExprNode* pattern, ExprNode* pattern_text,
                        ExprNode* escape_text = nullptr);
IsNullPred* pred_new_is_null(PredicateContext* context, ExprNode* value);
UnaryPred* pred_new_not(PredicateContext* context, PredicateNode* operand);
UnaryPred* pred_new_truth_map(PredicateContext* context, PredicateNode* operand, int if_true, int if_false,
                              int if_unknown);
UnaryPred* pred_new_is_true(PredicateContext* context, PredicateNode* operand);
UnaryPred* pred_new_is_false(PredicateContext* context, PredicateNode* operand);
UnaryPred* pred_new_is_unknown(PredicateContext* context, PredicateNode* operand);
ConstPred* pred_new_constant(PredicateContext* context, ExprNode* value);
SubqueryPred* pred_new_subquery(PredicateContext* context, PlanIterator* subplan, ExprNode* node);
// Up to two operands (null: none). Null when memory ran out or an operand already belongs
// to a junction (error 151).
JunctionPred* pred_new_and(PredicateContext* context, PredicateNode* a, PredicateNode* b);
JunctionPred* pred_new_or(PredicateContext* context, PredicateNode* a, PredicateNode* b);
// The predicates of a set (entries of its universe) or a list: none gives null, one that
// predicate, more a new AND whose estimate is copied from the first member and to which the
// others are added. A member that already belongs to a junction fails with error 151.
PredicateNode* pred_and_of_set(PredicateContext* context, const OptBitSet* set);
PredicateNode* pred_and_of_list(PredicateContext* context, const OptPtrList* list);

// ---- Junctions -------------------------------------------------------------------------------

// Adds an operand in cost-class order (ascending); within a class an AND puts the most
// selective first, an OR the least. A new operand goes before the first one when that has a
// higher class, or the same class and a selectivity the new one beats or equals; further
// down only before a higher class or a beaten selectivity, so equal operands keep their
// arrival order there. The junction's class is raised to the operand's. False (error 151)
// when the operand already belongs to a junction.
bool pred_junction_add(JunctionPred* junction, PredicateNode* operand);
// Takes the operand out of the list; false when it is not an operand of the junction.
bool pred_junction_remove(JunctionPred* junction, PredicateNode* operand);
// Puts `replacement` in the place of `operand`; false when `operand` is not an operand of
// the junction or `replacement` already belongs to a junction (error 151).
bool pred_junction_replace(JunctionPred* junction, PredicateNode* operand, PredicateNode* replacement);
// Moves every operand of `other` (a junction of the same kind) into `junction` with
// pred_junction_add; `other` is left empty.
void pred_merge_junction(JunctionPred* junction, JunctionPred* other);

// ---- Analysis --------------------------------------------------------------------------------

// The comparison kind as seen from a column of `instance` (mirrored when the column is on
// the right), with the column's node in *column; for IS NULL 2, for a range 7, for a
// single-column IN list 2; 0 when the predicate is no search argument for that table.
int pred_is_sargable_for(PredicateNode* predicate, const void* instance, ExprNode** column);
// The owner record (table instance) of the column a node reads, or null.
const void* pred_column_owner(const ExprNode* node);
// Calls the visitor for every expression slot of the predicate and its operand predicates.
void pred_visit_operands(PredicateNode* predicate, PredExprVisitor visitor, void* user);
// Reference set: adds a planner element position (creating the set near the predicate);
// false when memory ran out.
bool pred_refs_add(PredicateNode* predicate, uint32_t position, OptPtrList* universe);
// Adds every member of `set` (null: none); false when memory ran out.
bool pred_refs_add_all(PredicateNode* predicate, const OptBitSet* set, OptPtrList* universe);
bool pred_refs_contains(const PredicateNode* predicate, uint32_t position);
// The reference set has exactly one member, `position`.
bool pred_refs_is_only(const PredicateNode* predicate, uint32_t position);
bool pred_refs_intersects(const PredicateNode* predicate, const OptBitSet* set);

// ---- Comparison and estimates ----------------------------------------------------------------

// -1 when either value is NULL; for CMP_KIND_EQ the descriptor's equality, for
// CMP_KIND_NE its negation; otherwise 1 when the comparison result shares a bit with kind.
int pred_compare_values(int kind, ExprNode* left, ExprNode* right);
// The observed selectivity: t = 0 gives 0.0; the total is the larger of n (evaluations)
// and m (the last scan's rows); t at or above the total gives 1.0; else t / total.
double pred_ratio(uint64_t true_count, uint64_t evaluations, uint64_t scan_rows);

// ---- Feedback --------------------------------------------------------------------------------

// After a scan of `instance` that examined `scan_rows` rows: a predicate that is a search
// argument and whose column side reads a column of that table hands its observed
// selectivity (with its kind, values and prior estimate) to the statistics manager, then
// its counters start again from 0. Without a current database that has a statistics
// manager nothing is reported.
void pred_comparison_feedback(CmpPred* predicate, const void* instance, uint64_t scan_rows);
void pred_range_feedback(RangePred* predicate, const void* instance, uint64_t scan_rows);
void pred_like_feedback(LikePred* predicate, const void* instance, uint64_t scan_rows);
void pred_is_null_feedback(IsNullPred* predicate, const void* instance, uint64_t scan_rows);
// Each sorted row's hit ratio against the same total; the row counters are cleared.
void pred_in_list_feedback(InListPred* predicate, const void* instance, uint64_t scan_rows);
// The form of the predicate's kind; an AND passes the scan on to each operand.
void pred_feedback(PredicateNode* predicate, const void* instance, uint64_t scan_rows);
