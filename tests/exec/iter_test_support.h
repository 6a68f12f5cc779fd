// Helpers of the iterator tests: a plan iterator over rows held in a test vector (the input
// of sorts, limits, filters and joins), with counters of the calls it received, and the
// readers that turn a node's output into rows of optional integers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "exec/plan_protocol.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace iter_test {

using Value = std::optional<int32_t>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

inline void put(ExprNode* n, Value v) {
  if (!v) {
    n->type.descriptor->release_value(n);
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  n->type.descriptor->set_int(n, *v);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

inline Value get(ExprNode* n) {
  expr_evaluate(n);
  if ((n->flags & EXPR_NULL) != 0) return std::nullopt;
  return static_cast<int32_t>(val_int_of(n));
}

inline Row read_row(NodeVector* v) {
  Row r;
  for (uint32_t i = 0; i < v->count; ++i) r.push_back(get(*expr_vector_at(v, i)));
  return r;
}

// A vector of `n` nullable INT nodes (task heap); free with expr_vector_free_with_nodes.
inline NodeVector* int_nodes(uint32_t n) {
  NodeVector* v = expr_vector_new(nullptr, n);
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* node = expr_new_null_detached(nullptr, TYPE_INT);
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    expr_mark_nullable(node);
    *expr_vector_at(v, i) = node;
  }
  return v;
}

// Rows of a test vector, forward and backward, into its own value nodes. The node owns the
// nodes; the rows are the test's.
class VecIterator final : public PlanIterator {
 public:
  VecIterator(const Rows* rows, uint32_t columns) : rows_(rows), columns_(columns) {
    nodes_ = int_nodes(columns);
  }
  static VecIterator* make(const Rows* rows, uint32_t columns) {
    void* block = plan_alloc(sizeof(VecIterator), nullptr, 1);
    return new (block) VecIterator(rows, columns);
  }
  NodeVector* nodes() const { return nodes_; }
  NodeVector* output_row() override { return nodes_; }
  ExprNode* node(uint32_t i) const { return *expr_vector_at(nodes_, i); }

  int do_open(int direction) override {
    ++opens;
    pos_ = direction == IT_FORWARD ? -1 : static_cast<int64_t>(rows_->size());
    return fail_open ? IT_ERROR : IT_OK;
  }
  int do_rewind(int direction) override {
    ++rewinds;
    return do_open(direction);
  }
  int do_next(int direction) override {
    ++fetches;
    if (fail_at_fetch != 0 && fetches >= fail_at_fetch) {
      err_raise(ERR_FATAL);
      return IT_ERROR;
    }
    const int64_t n = static_cast<int64_t>(rows_->size());
    pos_ += direction == IT_FORWARD ? 1 : -1;
    if (pos_ >= n) {
      pos_ = n;
      return IT_NO_ROW;
    }
    if (pos_ < 0) {
      pos_ = -1;
      return IT_NO_ROW;
    }
    load();
    return IT_OK;
  }
  int do_refetch(int direction) override {
    ++refetches;
    if (pos_ < 0 || pos_ >= static_cast<int64_t>(rows_->size())) return do_next(direction);
    load();
    return IT_ROW_AGAIN;
  }
  int do_close() override {
    ++closes;
    return IT_OK;
  }
  int64_t position() const { return pos_; }

  int opens = 0, rewinds = 0, fetches = 0, refetches = 0, closes = 0;
  int fail_at_fetch = 0;
  bool fail_open = false;

 protected:
  ~VecIterator() override { expr_vector_free_with_nodes(nodes_); }

 private:
  void load() {
    const Row& r = (*rows_)[static_cast<size_t>(pos_)];
    for (uint32_t i = 0; i < columns_; ++i) put(node(i), i < r.size() ? r[i] : std::nullopt);
  }
  const Rows* rows_;
  uint32_t columns_;
  NodeVector* nodes_ = nullptr;
  int64_t pos_ = -1;
};

inline NodeSpec shape_over(PlanIterator* input, void* parameter = nullptr, uintptr_t word0 = 0) {
  NodeSpec s;
  s.input = input;
  s.parameter = parameter;
  s.words[0] = word0;
  return s;
}

// Every row of a node read with one fetch direction after an open in that direction.
inline Rows drain(PlanIterator* node, NodeVector* out, int direction) {
  Rows rows;
  EXPECT_EQ(it_open(node, direction), IT_OK);
  int r;
  while ((r = it_fetch(node, direction)) == IT_OK) rows.push_back(read_row(out));
  EXPECT_EQ(r, IT_NO_ROW);
  return rows;
}

}  // namespace iter_test
