// Cost estimators (see cost_estimator.h).
#include "optimizer/cost_estimator.h"

// Runs a node's cost strategy through creation, computing and release, all on the same ordering
// and cost record; with a null strategy these steps do nothing.
CostEstimator::CostEstimator(OptNode* o, CostStrategy* s, bool running_totals) : strategy(s), owner(o) {
  if (strategy != nullptr && !running_totals) strategy->create(owner, &delivered, &cost);
}

CostEstimator::~CostEstimator() {
  if (strategy != nullptr) {
    strategy->release(&delivered);
    // Asked after the release, which still needs the strategy.
    if (strategy->owned_by_estimator()) delete strategy;
  }
}

void CostEstimator::destroy(uint32_t flags) {
  this->~CostEstimator();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

void CostEstimator::compute() {
  if (strategy != nullptr) strategy->compute(owner, &delivered, &cost);
}
