// Row estimators (see row_estimator.h).
#include "optimizer/row_estimator.h"

// Has a strategy fill the owner's row count, and ends the working object and an owned strategy
// together with the estimator.
RowEstimator::~RowEstimator() {
  opt_destroy(working);
  if (strategy != nullptr && strategy->owned_by_estimator()) delete strategy;
}

void RowEstimator::destroy(uint32_t flags) {
  this->~RowEstimator();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

void RowEstimator::compute() {
  if (strategy == nullptr) return;
  // The strategy receives the previous working object, and the pointer it leaves is kept.
  void* w = working;
  strategy->prepare(owner, &w);
  working = static_cast<OptElement*>(w);
  strategy->compute(owner, &rows);
}
