// ExprCondition: a search condition that an expression decides by (IF and searched CASE
// keep one as their node's plan object), declared here for the expression routines and
// implemented by the optimizer's predicates (optimizer/predicate.h), which count every
// evaluation and every true result.
//
// A condition evaluates to a three-valued truth: PRED_TRUE (1), PRED_FALSE (0) or
// PRED_UNKNOWN (-1).
//
// Thread-safety: a condition belongs to the statement that built it and is evaluated by
// the one task running that statement; nothing here is locked.
#pragma once

inline constexpr int PRED_TRUE = 1;
inline constexpr int PRED_FALSE = 0;
inline constexpr int PRED_UNKNOWN = -1;

class ExprCondition {
 public:
  // Evaluates the condition for the current values, keeping the condition's counters;
  // PRED_TRUE, PRED_FALSE or PRED_UNKNOWN.
  virtual int evaluate_counted() = 0;

 protected:
  ~ExprCondition() = default;
};
