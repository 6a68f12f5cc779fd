// The cost estimator of a join method or join-order member (see row_estimator.h): its
// strategy, its owner, the owner's delivered ordering (made by the strategy at creation and
// released at destruction) and the cost record the strategy fills.
//
// Thread-safety: every object belongs to one statement's optimizer; nothing is locked.
#pragma once

#include <cstdint>

#include "optimizer/row_estimator.h"
#include "optimizer/stats_estimates.h"

class Ordering;

inline constexpr uint32_t COST_ESTIMATOR_HEAP_TAG = HEAP_TAG_COST_ESTIMATOR;

class CostStrategy : public EstimationStrategy {
 public:
  // 1: creation: makes the delivered ordering (may leave it null) and sets up the record.
  virtual void create(OptNode* owner, Ordering** delivered, PlanCost* cost) = 0;
  // 2: destruction: releases the delivered ordering.
  virtual void release(Ordering** delivered) = 0;
  // 3: fills the cost record.
  virtual void compute(OptNode* owner, Ordering** delivered, PlanCost* cost) = 0;
  // 4 and 5 serve access paths: take the block's required ordering when the path delivers
  // it, and reset; the others do nothing.
  virtual void use_required_ordering(OptNode*, Ordering**, Ordering*) {}
  virtual void reset_access(OptNode*, Ordering**, PlanCost*) {}
};

class CostEstimator : public OptNode {
 public:
  // `running_totals`: made for a member's running totals (creation is not run).
  CostEstimator(OptNode* owner, CostStrategy* strategy, bool running_totals);
  ~CostEstimator() override;
  void destroy(uint32_t flags) override;
  void compute();

  CostStrategy* strategy;
  OptNode* owner;
  Ordering* delivered = nullptr;
  PlanCost cost;  // zeroed at creation
};
