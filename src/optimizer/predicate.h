// Search conditions as trees of predicates: the part every predicate kind shares (the
// operand link of the AND or OR that holds it, the evaluation and true counters, the
// selectivity estimate, the reference set, the cost class and the state flags), the
// compile context predicates are built in, and the one entry through which conditions are
// evaluated, pred_evaluate. The kinds themselves are in predicate_classes.h, their numbers,
// names and heap tags in predicate_kinds.h.
//
// A predicate evaluates to a three-valued truth: PRED_TRUE (1), PRED_FALSE (0) or
// PRED_UNKNOWN (-1). pred_evaluate counts every evaluation and every true result; the
// observed ratio of the two is what scans feed back to the statistics. A filter keeps a
// row only for PRED_TRUE; NOT and the truth tests see unknown as unknown.
//
// Memory: a predicate is a block of the heap of the compile context that built it
// (plan_alloc near PredicateContext::predicate_heap), handed to the context's
// finish_predicate, and freed with its owner through destroy(OPT_DESTROY_FREE). A junction
// does not own its operands: every predicate is registered with the context by itself.
//
// Thread-safety: a predicate belongs to the statement that built it and is evaluated by
// the one task running that statement; nothing here is locked.
#pragma once

#include <cstdint>

#include "optimizer/opt_node.h"
#include "values/expr_condition.h"

struct ExprNode;
struct OptBitSet;
class PredicateNode;

// Results of an evaluation (PRED_TRUE, PRED_FALSE, PRED_UNKNOWN): values/expr_condition.h.
// What decided() answers for a predicate whose result is not fixed at construction.
inline constexpr int PRED_NOT_DECIDED = 2;

// Where a selectivity estimate came from (AND and OR combine their operands' codes by
// bitwise OR). Before a statistics call the source field holds the mask of allowed sources.
inline constexpr uint16_t EST_SOURCE_FIXED = 1;          // fixed or computed from the predicate
inline constexpr uint16_t EST_SOURCE_JOIN = 2;
inline constexpr uint16_t EST_SOURCE_KEY = 4;
inline constexpr uint16_t EST_SOURCE_HISTOGRAM = 8;      // a column histogram
inline constexpr uint16_t EST_SOURCE_INDEX = 16;         // index statistics
inline constexpr uint16_t EST_SOURCE_NOT_ESTIMATED = 31;
inline constexpr uint16_t EST_SOURCE_USER = 32;          // written into the statement
inline constexpr uint16_t EST_SOURCE_TRUTH_DEFAULT = 256;  // a truth test without operand
inline constexpr uint16_t EST_SOURCE_NO_ROWS = 512;

// Bits of the usage word.
inline constexpr uint32_t PRED_USAGE_SEARCH_ARGUMENT = 0x1;  // can serve as a search argument
inline constexpr uint32_t PRED_USAGE_LEFT_FITTED = 0x2;      // the left side can use the fitted value
inline constexpr uint32_t PRED_USAGE_RIGHT_FITTED = 0x4;     // the right side can
inline constexpr uint32_t PRED_USAGE_INITIAL = 0x7;

// Comparison kinds: the value-comparison results (1 greater, 2 equal, 4 less) that make a
// comparison true. Seen from the other side 1 and 4 swap, 3 and 6 swap, 2 and 5 stay.
inline constexpr int CMP_KIND_GT = 1;
inline constexpr int CMP_KIND_EQ = 2;
inline constexpr int CMP_KIND_GE = 3;
inline constexpr int CMP_KIND_LT = 4;
inline constexpr int CMP_KIND_NE = 5;
inline constexpr int CMP_KIND_LE = 6;
// What pred_is_sargable_for answers for a range (both sides of one column).
inline constexpr int CMP_KIND_RANGE = 7;
inline int cmp_kind_mirror(int kind) {
  switch (kind) {
    case CMP_KIND_GT: return CMP_KIND_LT;
    case CMP_KIND_LT: return CMP_KIND_GT;
    case CMP_KIND_GE: return CMP_KIND_LE;
    case CMP_KIND_LE: return CMP_KIND_GE;
    default: return kind;
  }
}

// Cost classes: AND and OR run cheaper classes first. Comparisons, IS NULL and IN lists
// start at 0, LIKE at 1, sub-plan tests at 2; an operand that takes its value from a plan
// raises the class to 2, one computed by a procedure or user function call
// (bif_procedure_value, the values routine that marks costly operands) to 3.
inline constexpr uint32_t PRED_COST_CLASS_CHEAP = 0;
inline constexpr uint32_t PRED_COST_CLASS_PATTERN = 1;
inline constexpr uint32_t PRED_COST_CLASS_PLAN = 2;
inline constexpr uint32_t PRED_COST_CLASS_COSTLY = 3;
// Cost class of a predicate whose class is not computed yet.
inline constexpr uint32_t PRED_COST_CLASS_INITIAL = 4;

// Kinds answered by the junctions (the other kinds answer their own numbers).
inline constexpr int PRED_KIND_AND = 1;
inline constexpr int PRED_KIND_OR = 16;

// State flags. The low four bits are cleared at construction.
inline constexpr uint32_t PRED_STATE_MARK = 0x4;           // set and cleared by the join search
inline constexpr uint32_t PRED_STATE_IN_JUNCTION = 0x10;   // an operand of an AND or OR
// A condition from inside a side of a full join (an inner join's ON there), kept in the full
// join's link list with the link's own ON predicates: it filters its side, which the
// link's own ON predicates never do.
inline constexpr uint32_t PRED_STATE_FULL_JOIN_SIDE = 0x20;

// A selectivity estimate, copied as a whole.
struct SelEstimate {
  double selectivity;     // fraction of rows for which the predicate is true, 0.0 to 1.0
  uint16_t source;        // EST_SOURCE_*
  uint32_t stats_word1;   // filled by the statistics manager
  uint32_t stats_word2;
  uint32_t usage;         // PRED_USAGE_* bits
};

// What a compile context (the query optimizer, a table cursor's plan) offers the
// predicates built in it.
class PredicateContext {
 public:
  // The block near which predicates are allocated (null: the task heap).
  virtual void* predicate_heap() = 0;
  // Takes a new predicate over (the context frees it with its other objects); called with
  // null when a predicate's allocation failed.
  virtual void finish_predicate(PredicateNode* predicate) = 0;
  // The expression a copy of a predicate uses for `node` (the same node, or a copy made for
  // this context).
  virtual ExprNode* copy_expression(ExprNode* node) = 0;

 protected:
  ~PredicateContext() = default;
};

// Called for every expression slot of a predicate (visit_expressions); the callback may
// store another node into the slot.
using PredExprVisitor = void (*)(void* user, ExprNode** slot);

class PredicateBase : public OptElement {
 protected:
  PredicateBase() = default;
  ~PredicateBase() override = default;
};

// Expressions evaluate a predicate through its ExprCondition base (pred_evaluate).
class PredicateNode : public PredicateBase, public ExprCondition {
 public:
  PredicateNode();
  ~PredicateNode() override;
  PredicateNode(const PredicateNode&) = delete;
  PredicateNode& operator=(const PredicateNode&) = delete;

  // Runs the destructor and, with OPT_DESTROY_FREE, frees the block (plan_free).
  void destroy(uint32_t flags) override;
  // The class's name, for plan texts and traces.
  virtual const char* class_name() const = 0;
  // The predicate kind (PRED_KIND_AND, PRED_KIND_OR, or the kind's own number).
  virtual int kind() const = 0;
  // The first operand predicate (AND, OR and the one-operand classes), else null.
  virtual PredicateNode* first_operand() const { return nullptr; }
  // Computes the cost class (pred_cost_class over the expression slots from the class's
  // start value; junctions and one-operand classes take their operands' largest).
  virtual void set_cost_class();
  // Calls the visitor for every expression slot; AND, OR and one-operand classes pass it
  // on to their operands.
  virtual void visit_expressions(PredExprVisitor visitor, void* user);
  // pred_is_sargable_for: the comparison kind as seen from a column of `instance`, with
  // that column's node in *column; 0 when the predicate is no search argument there.
  virtual int sargable_for(const void* instance, ExprNode** column);
  // Whether the predicate can yield unknown (an operand that can be NULL, or an operand
  // predicate that can).
  virtual bool can_be_unknown() const;
  // Computes the initial estimate. The default estimate: selectivity 0.025, source kept.
  virtual void compute_estimate();
  // A copy built in another compile context (expressions through its copy_expression);
  // null when memory ran out or the class cannot be copied.
  virtual PredicateNode* copy_into(PredicateContext* context);
  // Evaluates the condition for the current values: PRED_TRUE, PRED_FALSE or
  // PRED_UNKNOWN. Callers go through pred_evaluate, which keeps the counters.
  virtual int evaluate() = 0;
  // The expression slots, in a fixed order per class.
  virtual uint32_t operand_count() const { return 0; }
  virtual ExprNode** operand_slot(uint32_t) { return nullptr; }
  ExprNode* operand(uint32_t i) {
    ExprNode** slot = operand_slot(i);
    return slot == nullptr ? nullptr : *slot;
  }
  void set_operand(uint32_t i, ExprNode* node) {
    if (ExprNode** slot = operand_slot(i)) *slot = node;
  }
  // The result fixed at construction (a comparison of two constants, a constant, a test of
  // such a predicate), or PRED_NOT_DECIDED.
  virtual int decided() const { return PRED_NOT_DECIDED; }

  int evaluate_counted() final;

  uint32_t cleared_word;          // cleared at construction
  PredicateNode* operand_link;    // next operand of the AND or OR holding this one; null otherwise
  uint64_t evaluation_count;
  uint64_t true_count;
  SelEstimate estimate;
  uint16_t cleared_half;          // cleared at construction
  OptBitSet* reference_set;       // planner elements referred to; allocated on first use
  uint32_t cost_class;
  uint32_t state_flags;           // PRED_STATE_*
};

// Evaluates the predicate, adds 1 to its evaluation count and, when the result is
// PRED_TRUE, 1 to its true count; returns the result.
int pred_evaluate(PredicateNode* predicate);

// Cost class of expression operands (see the constants above): `start` for none, else the
// largest of `start` and each operand's class.
uint32_t pred_cost_class(uint32_t start, ExprNode* const* operands, uint32_t count);
// The class of one expression (at any depth).
uint32_t pred_expr_cost_class(const ExprNode* node);
