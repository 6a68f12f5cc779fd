// Helpers of the hash, grouping, distinct, concatenation and batch tests: an input node
// over rows held in a vector (both directions, rewind, a failure on a chosen row),
// aggregate nodes, and reading a node's rows back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "exec/plan_protocol.h"
#include "exec/rows_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/heap_tags.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"
#include "values/type_codes.h"

namespace hash_nodes_test {

using Val = std::optional<int64_t>;
using Row = std::vector<Val>;

inline Val value_of(ExprNode* n) {
  expr_evaluate(n);
  if ((n->flags & EXPR_NULL) != 0) return std::nullopt;
  switch (n->type.descriptor->type_code()) {
    case TYPE_BIGINT:
      return n->value.i64;
    default:
      return n->value.i32;
  }
}

// An input over rows of INT columns; any column may be NULL.
class VecInput final : public PlanIterator {
 public:
  std::vector<Row> rows;
  NodeVector* out = nullptr;
  int64_t k = -1;
  int fail_at = -1;  // a fetch landing on this row fails
  int fetches = 0;

  static VecInput* make(std::vector<Row> r, uint32_t columns) {
    void* block = plan_alloc(sizeof(VecInput), nullptr, HEAP_TAG_GENERIC);
    auto* in = new (block) VecInput();
    in->rows = std::move(r);
    in->out = expr_vector_new(nullptr, columns);
    for (uint32_t i = 0; i < columns; ++i) {
      ExprNode* n = rows_test::typed_node(TYPE_INT);
      expr_mark_nullable(n);
      *expr_vector_at(in->out, i) = n;
    }
    return in;
  }
  ~VecInput() override { expr_vector_free_with_nodes(out); }
  NodeVector* row() const { return out; }
  ExprNode* node(uint32_t i) const { return *expr_vector_at(out, i); }

  int do_open(int d) override { return place(d == IT_FORWARD ? -1 : int64_t(rows.size())); }
  int do_rewind(int d) override { return place(d == IT_FORWARD ? -1 : int64_t(rows.size())); }
  int do_next(int d) override {
    ++fetches;
    const int64_t to = k + (d == IT_FORWARD ? 1 : -1);
    if (to < 0) return place(-1), IT_NO_ROW;
    if (to >= int64_t(rows.size())) return place(int64_t(rows.size())), IT_NO_ROW;
    if (to == fail_at) {
      err_raise(ERR_OUT_OF_MEMORY);
      return IT_ERROR;
    }
    place(to);
    return IT_OK;
  }
  int do_refetch(int) override { return k >= 0 && k < int64_t(rows.size()) ? IT_OK : IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 private:
  int place(int64_t to) {
    k = to;
    if (to < 0 || to >= int64_t(rows.size())) return IT_OK;
    const Row& r = rows[size_t(to)];
    for (uint32_t i = 0; i < out->count; ++i) {
      ExprNode* n = node(i);
      if (i < r.size() && r[i]) {
        rows_test::set_int(n, *r[i]);
      } else {
        rows_test::set_null(n);
      }
      expr_invalidate_dependents(n);
    }
    return IT_OK;
  }
};

// An aggregate node over an argument (null: COUNT(*)), flagged as aggregate.
inline ExprNode* aggregate(ExprRoutine routine, int result_code, ExprNode* argument, bool distinct = false) {
  ExprNode* n = g_default_expr_builder.new_node(argument != nullptr ? 1 : 0);
  n->routine = routine;
  val_init_type(&n->type, result_code, 0);
  if (argument != nullptr) expr_pair(n, 0)->operand = argument;
  n->flags |= EXPR_AGGREGATE | (distinct ? EXPR_DISTINCT : 0);
  expr_mark_nullable(n);
  return n;
}

// The values of a vector's nodes.
inline Row values(NodeVector* v) {
  Row r;
  for (uint32_t i = 0; i < v->count; ++i) r.push_back(value_of(*expr_vector_at(v, i)));
  return r;
}

// Every row of a node from an open (or rewound) position in direction d.
inline std::vector<Row> drain(PlanIterator* node, int d = IT_FORWARD) {
  std::vector<Row> out;
  for (;;) {
    const int r = it_fetch(node, d);
    if (r != IT_OK) {
      EXPECT_EQ(r, IT_NO_ROW) << err_current_number();
      break;
    }
    out.push_back(values(node->output_row()));
  }
  return out;
}

}  // namespace hash_nodes_test
