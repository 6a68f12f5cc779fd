// Test predicates: conditions whose truth value a test sets, standing in for the
// optimizer's predicate kinds where value routines evaluate a condition.
#pragma once

#include "optimizer/predicate.h"

class TestTruthPredicate final : public PredicateNode {
 public:
  explicit TestTruthPredicate(int result_value) : result(result_value) {}
  const char* class_name() const override { return "test truth"; }
  int kind() const override { return 99; }
  int evaluate() override { return result; }
  int result;
};
