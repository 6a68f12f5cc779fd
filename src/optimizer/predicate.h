// Search conditions as trees of predicates: the part every predicate kind shares (the
// operand link of the AND or OR that holds it, the evaluation and true counters, the
// selectivity estimate, the reference set, the cost class and the state flags) and the
// one entry through which conditions are evaluated, pred_evaluate.
//
// A predicate evaluates to a three-valued truth: PRED_TRUE (1), PRED_FALSE (0) or
// PRED_UNKNOWN (-1). pred_evaluate counts every evaluation and every true result; the
// observed ratio of the two is what scans feed back to the statistics.
//
// Thread-safety: a predicate belongs to the statement that built it and is evaluated by
// the one task running that statement; nothing here is locked.
#pragma once

#include <cstdint>

#include "values/expr_condition.h"

struct OptBitSet;

// Results of an evaluation (PRED_TRUE, PRED_FALSE, PRED_UNKNOWN): values/expr_condition.h.

// Where a selectivity estimate came from (AND and OR combine their operands' codes by
// bitwise OR).
inline constexpr uint16_t EST_SOURCE_FIXED = 1;          // fixed or computed from the predicate
inline constexpr uint16_t EST_SOURCE_HISTOGRAM = 8;      // a column histogram
inline constexpr uint16_t EST_SOURCE_INDEX = 16;         // index statistics
inline constexpr uint16_t EST_SOURCE_NOT_ESTIMATED = 31;
inline constexpr uint16_t EST_SOURCE_USER = 32;          // written into the statement
inline constexpr uint16_t EST_SOURCE_TRUTH_DEFAULT = 256;  // a truth test without operand

// Bits of the usage word.
inline constexpr uint32_t PRED_USAGE_SEARCH_ARGUMENT = 0x1;  // can serve as a search argument
inline constexpr uint32_t PRED_USAGE_LEFT_FITTED = 0x2;      // the left side can use the fitted value
inline constexpr uint32_t PRED_USAGE_RIGHT_FITTED = 0x4;     // the right side can
inline constexpr uint32_t PRED_USAGE_INITIAL = 0x7;

// Cost class of a predicate whose class is not computed yet.
inline constexpr uint32_t PRED_COST_CLASS_INITIAL = 4;

// Kinds answered by the junctions (the other kinds answer their own numbers).
inline constexpr int PRED_KIND_AND = 1;
inline constexpr int PRED_KIND_OR = 16;

// A selectivity estimate, copied as a whole.
struct SelEstimate {
  double selectivity;     // fraction of rows for which the predicate is true, 0.0 to 1.0
  uint16_t source;        // EST_SOURCE_*
  uint32_t stats_word1;   // filled by the statistics manager
  uint32_t stats_word2;
  uint32_t usage;         // PRED_USAGE_* bits
};

// Expressions evaluate a predicate through its ExprCondition base (pred_evaluate).
class PredicateNode : public ExprCondition {
 public:
  PredicateNode();
  virtual ~PredicateNode();
  PredicateNode(const PredicateNode&) = delete;
  PredicateNode& operator=(const PredicateNode&) = delete;

  // The class's name, for plan texts and traces.
  virtual const char* class_name() const = 0;
  // The predicate kind (PRED_KIND_AND, PRED_KIND_OR, or the kind's own number).
  virtual int kind() const = 0;
  // Evaluates the condition for the current values: PRED_TRUE, PRED_FALSE or
  // PRED_UNKNOWN. Callers go through pred_evaluate, which keeps the counters.
  virtual int evaluate() = 0;
  int evaluate_counted() final;

  uint32_t cleared_word;          // cleared at construction
  PredicateNode* operand_link;    // next operand of the AND or OR holding this one; null otherwise
  uint64_t evaluation_count;
  uint64_t true_count;
  SelEstimate estimate;
  uint16_t cleared_half;          // cleared at construction
  OptBitSet* reference_set;       // planner elements referred to; allocated on first use
  uint32_t cost_class;
  uint32_t state_flags;           // bit 2: a mark set and cleared by the join search
};

// Evaluates the predicate, adds 1 to its evaluation count and, when the result is
// PRED_TRUE, 1 to its true count; returns the result.
int pred_evaluate(PredicateNode* predicate);
