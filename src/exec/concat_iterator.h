// The concatenation iterator (UNION ALL): the rows of several inputs one input after the
// other. MultiInputIterator (kind 48) holds the inputs and their row vectors, every vector
// with the same number of columns; ConcatIterator (kind 49) adds the current input. All
// inputs are opened, rewound and closed together, so switching input opens nothing.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

struct ConcatShape : NodeSpec {
  uint32_t input_count = 0;          // word 1
  PlanNode* const* inputs = nullptr; // word 2: the input nodes (owned by the node from now on)
  NodeVector* const* rows = nullptr; // word 3: their row vectors (owned by the node)
};

class MultiInputIterator : public PlanIterator {
 public:
  int kind() const override { return PLAN_KIND_MULTI_INPUT; }
  int is_kind(int k) const override { return k == PLAN_KIND_MULTI_INPUT ? 1 : PlanIterator::is_kind(k); }
  uint32_t child_count() const override { return count_; }
  PlanIterator* child(uint32_t i) const override { return i < count_ ? inputs_[i] : nullptr; }
  uint32_t input_count() const { return count_; }
  NodeVector* input_row(uint32_t i) const { return i < count_ ? rows_[i] : nullptr; }
  // The output row: one value node per column of the first input's row vector, nullable
  // when any input's column can be NULL.
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  bool ready() const { return inputs_ != nullptr; }

 protected:
  explicit MultiInputIterator(const ConcatShape* shape);
  ~MultiInputIterator() override;
  PlanIterator** inputs_ = nullptr;
  NodeVector** rows_ = nullptr;
  uint32_t count_ = 0;
  NodeVector* values_ = nullptr;  // the output row's nodes
};

class ConcatIterator final : public MultiInputIterator {
 public:
  explicit ConcatIterator(const ConcatShape* shape) : MultiInputIterator(shape) {}
  int kind() const override { return PLAN_KIND_CONCAT; }
  int is_kind(int k) const override { return k == PLAN_KIND_CONCAT ? 1 : MultiInputIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_operator(this, kind()); }
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;
  uint32_t current() const { return current_; }

 private:
  int open_all(int direction, bool rewind);
  uint32_t current_ = 0;
};

ConcatIterator* it_new_concat(const ConcatShape* shape);
