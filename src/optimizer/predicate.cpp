// The common part of predicates and their evaluation entry.
#include "optimizer/predicate.h"

PredicateNode::PredicateNode()
    : cleared_word(0),
      operand_link(nullptr),
      evaluation_count(0),
      true_count(0),
      estimate{1.0, EST_SOURCE_NOT_ESTIMATED, 0, 0, PRED_USAGE_INITIAL},
      cleared_half(0),
      reference_set(nullptr),
      cost_class(PRED_COST_CLASS_INITIAL),
      state_flags(0) {}

PredicateNode::~PredicateNode() = default;

int pred_evaluate(PredicateNode* predicate) {
  const int result = predicate->evaluate();
  ++predicate->evaluation_count;
  if (result == PRED_TRUE) ++predicate->true_count;
  return result;
}

int PredicateNode::evaluate_counted() { return pred_evaluate(this); }
