// The estimators every join method and every join-order member carries: a RowEstimator for
// its estimated row count and a CostEstimator (cost_estimator.h) for its cost record. Both
// run an estimation strategy chosen by the owner's kind: join tables (kind 10), join groups
// (15), join methods (22 and 23), access paths (25) and a member's running totals. Every
// strategy derives from EstimationStrategy (kind 28); the row and cost strategies are
// separate families with operations of their own.
//
// This module makes the strategies of the join methods (their figures from the statistics
// manager's join cost, stats_estimates.h, through the method's member); the join-order
// objects make theirs and hand them to the estimators they create.
//
// Thread-safety: every object belongs to one statement's optimizer; nothing is locked.
#pragma once

#include <cstdint>

#include "optimizer/opt_node.h"
#include "runtime/heap_tags.h"

inline constexpr uint32_t ROW_ESTIMATOR_HEAP_TAG = HEAP_TAG_ROW_ESTIMATOR;
inline constexpr int ESTIMATION_STRATEGY_KIND = 28;

class EstimationStrategy {
 public:
  virtual ~EstimationStrategy() = default;
  int kind() const { return ESTIMATION_STRATEGY_KIND; }
  // Whether the estimator deletes the strategy with itself (stateless strategies are
  // shared and never deleted).
  virtual bool owned_by_estimator() const { return false; }
};

class RowStrategy : public EstimationStrategy {
 public:
  // The first operation: prepares the working object (may leave it null).
  virtual void prepare(OptNode* owner, void** working) = 0;
  // The second: the owner's row count.
  virtual void compute(OptNode* owner, double* rows) = 0;
  // The third: a value for the owner.
  virtual double answer(OptNode* owner) = 0;
};

class RowEstimator : public OptNode {
 public:
  RowEstimator(OptNode* owner, RowStrategy* strategy) : owner(owner), strategy(strategy) {}
  ~RowEstimator() override;
  void destroy(uint32_t flags) override;
  // The strategy's prepare, then its compute into `rows`.
  void compute();
  double answer() { return strategy != nullptr ? strategy->answer(owner) : 0.0; }

  OptElement* working = nullptr;  // owned, destroyed with the estimator
  int32_t value = 100;
  double rows = 0.0;
  OptNode* owner;
  RowStrategy* strategy;
};
