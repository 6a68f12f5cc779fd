#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_harness.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"
#include "values_test_support.h"

namespace {

// A context that folds: it has a statement and a heap (the global heap stands in for the
// statement's), and finishes nodes as they are.
class FoldingContext final : public ExprContext {
 public:
  void* statement() override { return this; }
  void* node_heap() override { return g_global_heap; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override {
    ++aggregates;
    return node;
  }
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t word) override { last_flags = word; }
  ExprNode* finish_node(ExprNode* node) override {
    ++finished;
    return node;
  }
  int finished = 0;
  int aggregates = 0;
  uint32_t last_flags = ~0u;
};

// Routines count their runs per node through the plan-object field.
using Runs = CountedRuns;
constexpr ExprRoutine eval_add = counted_add;
constexpr ExprRoutine eval_mul = counted_mul;
// A leaf that reads its value from a cell (a column of the "current row").
void eval_cell(ExprNode* n) {
  counted_run(n);
  const int64_t* cell = static_cast<const int64_t*>(n->source);
  if (cell == nullptr) {
    n->flags |= EXPR_NULL;
  } else {
    n->value.i64 = *cell;
  }
}
void eval_failing(ExprNode* n) {
  counted_run(n);
  err_raise(ERR_ARITHMETIC);
}

class ExprNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    for (ExprNode* n : nodes_) expr_free(n);
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "node blocks leaked";
  }
  ExprNode* keep(ExprNode* n) {
    nodes_.push_back(n);
    return n;
  }
  ExprNode* cell(const int64_t* value, Runs* runs) {
    ExprNode* n = keep(g_default_expr_builder.new_node(0));
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->source = const_cast<int64_t*>(value);
    n->routine = eval_cell;
    n->plan_object = runs;
    return n;
  }
  ExprNode* op(ExprRoutine routine, ExprNode* a, ExprNode* b, Runs* runs) {
    ExprNode* n = keep(g_default_expr_builder.new_node(2));
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->operands[0].operand = a;
    n->operands[1].operand = b;
    n->routine = routine;
    n->plan_object = runs;
    return n;
  }
  // Frees in reverse order of building, so that dependents go before their operands.
  void free_all() {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) expr_free(*it);
    nodes_.clear();
  }
  std::vector<ExprNode*> nodes_;
  long live_before_ = 0;
};

TEST_F(ExprNodeTest, NewNodeLayout) {
  ExprNode* n = keep(g_default_expr_builder.new_node(5));
  EXPECT_EQ(test_heap_tag(n), EXPR_NODE_HEAP_TAG);
  EXPECT_EQ(n->flags, EXPR_NULL);
  EXPECT_EQ(n->routine, &expr_eval_constant);
  EXPECT_EQ(n->operand_count, 5u);
  EXPECT_EQ(n->guard_word, 0u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expr_pair(n, i)->link, EXPR_NO_VALUE_LINK);
    EXPECT_EQ(expr_pair(n, i)->operand, nullptr);
  }
  ExprNode* zero = keep(g_default_expr_builder.new_node(0));
  EXPECT_EQ(zero->operands[1].link, EXPR_NO_VALUE_LINK);  // room for two pairs anyway

  FoldingContext ctx;
  ExprBuilder b(&ctx);
  b.set_flags(1);
  EXPECT_EQ(ctx.last_flags, 1u);
  ExprNode* marked = keep(b.new_node(1));
  EXPECT_EQ(marked->flags, EXPR_NULL | EXPR_BUILDER_MARK);
}

// (a + b) * (c + d): every routine runs once until an operand changes; then exactly the
// nodes on the path from the changed operand run once more.
TEST_F(ExprNodeTest, RoutinesRunOnceUntilAnOperandIsInvalidated) {
  int64_t va = 2, vb = 3, vc = 5, vd = 7;
  Runs ra, rb, rc, rd, rab, rcd, rmul;
  ExprNode* a = cell(&va, &ra);
  ExprNode* b = cell(&vb, &rb);
  ExprNode* c = cell(&vc, &rc);
  ExprNode* d = cell(&vd, &rd);
  ExprNode* ab = op(eval_add, a, b, &rab);
  ExprNode* cd = op(eval_add, c, d, &rcd);
  ExprNode* mul = op(eval_mul, ab, cd, &rmul);

  expr_evaluate(mul);
  expr_evaluate(mul);
  EXPECT_EQ(mul->value.i64, 60);
  for (Runs* r : {&ra, &rb, &rc, &rd, &rab, &rcd, &rmul}) EXPECT_EQ(r->count, 1);
  EXPECT_NE(ab->operands[0].link, EXPR_NO_VALUE_LINK);

  va = 10;
  expr_invalidate(a);
  EXPECT_EQ(ab->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(mul->flags & EXPR_EVALUATED, 0u);
  EXPECT_NE(cd->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(ab->operands[0].link, EXPR_NO_VALUE_LINK);
  expr_evaluate(mul);
  expr_evaluate(mul);
  EXPECT_EQ(mul->value.i64, 156);
  EXPECT_EQ(ra.count, 2);
  EXPECT_EQ(rab.count, 2);
  EXPECT_EQ(rmul.count, 2);
  for (Runs* r : {&rb, &rc, &rd, &rcd}) EXPECT_EQ(r->count, 1);

  // Invalidating the dependents only (the operand itself stays current).
  expr_invalidate_dependents(d);
  EXPECT_NE(d->flags & EXPR_EVALUATED, 0u);
  expr_evaluate(mul);
  EXPECT_EQ(rd.count, 1);
  EXPECT_EQ(rcd.count, 2);
  EXPECT_EQ(rmul.count, 3);
}

// One operand used by several nodes, in different pair positions: a change reaches all.
TEST_F(ExprNodeTest, SharedOperandInvalidatesEveryDependent) {
  int64_t vx = 4, vy = 1;
  Runs rx, ry, r1, r2, r3;
  ExprNode* x = cell(&vx, &rx);
  ExprNode* y = cell(&vy, &ry);
  ExprNode* n1 = op(eval_add, x, y, &r1);
  ExprNode* n2 = op(eval_add, y, x, &r2);
  ExprNode* n3 = op(eval_mul, x, x, &r3);
  for (ExprNode* n : {n1, n2, n3}) expr_evaluate(n);
  EXPECT_EQ(n3->value.i64, 16);
  vx = 6;
  expr_invalidate(x);
  for (ExprNode* n : {n1, n2, n3}) {
    EXPECT_EQ(n->flags & EXPR_EVALUATED, 0u);
    expr_evaluate(n);
  }
  EXPECT_EQ(n1->value.i64, 7);
  EXPECT_EQ(n2->value.i64, 7);
  EXPECT_EQ(n3->value.i64, 36);
  EXPECT_EQ(rx.count, 2);
  EXPECT_EQ(ry.count, 1);
  for (Runs* r : {&r1, &r2, &r3}) EXPECT_EQ(r->count, 2);
}

TEST_F(ExprNodeTest, NullOperandStopsEvaluationWithoutRunningTheRoutine) {
  int64_t va = 1;
  Runs ra, rn, rsum, rtol;
  ExprNode* a = cell(&va, &ra);
  ExprNode* n = cell(nullptr, &rn);  // yields NULL
  ExprNode* sum = op(eval_add, a, n, &rsum);
  expr_evaluate(sum);
  EXPECT_EQ(sum->flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL | EXPR_EVALUATED);
  EXPECT_EQ(rsum.count, 0);
  EXPECT_EQ(ra.count, 0) << "pairs before the NULL one are not visited";
  EXPECT_EQ(sum->operands[0].link, EXPR_NO_VALUE_LINK);

  ExprNode* tolerant = op(eval_add, a, n, &rtol);
  tolerant->flags |= EXPR_NULL_TOLERANT;
  expr_evaluate(tolerant);
  EXPECT_EQ(rtol.count, 1);
  EXPECT_EQ(tolerant->flags & EXPR_NULL, 0u);
  EXPECT_EQ(ra.count, 1);
}

TEST_F(ExprNodeTest, LeafNodesEvaluateOnlyTheOperandsTheyAsk) {
  int64_t va = 1, vb = 2;
  Runs ra, rb;
  ExprNode* a = cell(&va, &ra);
  ExprNode* b = cell(&vb, &rb);
  ExprNode* pick = op(
      [](ExprNode* node) { node->value.i64 = expr_operand(&node->operands[1])->value.i64; }, a,
      b, nullptr);
  pick->flags |= EXPR_LEAF;
  expr_evaluate(pick);
  EXPECT_EQ(pick->value.i64, 2);
  EXPECT_EQ(ra.count, 0);
  EXPECT_EQ(rb.count, 1);
  vb = 9;
  expr_invalidate(b);
  expr_evaluate(pick);
  EXPECT_EQ(pick->value.i64, 9);
}

// A conditional's third operand carries the predicate's inputs: changing one of them
// invalidates the conditional through the carrier.
TEST_F(ExprNodeTest, CarrierThreadsPredicateInputs) {
  int64_t vp = 1;
  Runs rp, rcond;
  ExprNode* p = cell(&vp, &rp);
  expr_evaluate(p);
  ExprNode* carrier = keep(g_default_expr_builder.new_node(1));
  val_init_type(&carrier->type, TYPE_BIGINT, 0);
  carrier->operands[0].operand = p;
  ExprNode* cond = keep(g_default_expr_builder.new_node(3));
  val_init_type(&cond->type, TYPE_BIGINT, 0);
  cond->operands[0].operand = p;
  cond->operands[1].operand = p;
  expr_pair(cond, 2)->operand = carrier;
  cond->flags |= EXPR_LEAF;
  cond->plan_object = &rcond;
  cond->routine = [](ExprNode* node) {
    counted_run(node);
    expr_thread_carrier(node);
    node->value.i64 = expr_pair(node, 2)->operand->operands[0].operand->value.i64;
  };
  expr_evaluate(cond);
  EXPECT_NE(carrier->flags & EXPR_EVALUATED, 0u);
  expr_evaluate(cond);
  EXPECT_EQ(rcond.count, 1);
  vp = 5;
  expr_invalidate(p);
  EXPECT_EQ(carrier->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(cond->flags & EXPR_EVALUATED, 0u);
  expr_evaluate(p);
  expr_evaluate(cond);
  EXPECT_EQ(cond->value.i64, 5);
  EXPECT_EQ(rcond.count, 2);
}

// Freeing a dependent takes its pairs out of the operand's list: invalidating the operand
// later must not touch the freed block (ASan checks that).
TEST_F(ExprNodeTest, FreeUnthreadsFromOperands) {
  int64_t vx = 3;
  Runs rx;
  ExprNode* x = cell(&vx, &rx);
  ExprNode* first = op(eval_add, x, x, nullptr);
  ExprNode* middle = op(eval_mul, x, x, nullptr);
  ExprNode* last = op(eval_add, x, x, nullptr);
  for (ExprNode* n : {first, middle, last}) expr_evaluate(n);
  nodes_.erase(std::find(nodes_.begin(), nodes_.end(), middle));
  expr_free(middle);
  int listed = 0;
  for (uintptr_t* l = x->dependents; l != nullptr; l = reinterpret_cast<uintptr_t*>(*l)) {
    ExprNode* dep = expr_node_of_link(l);
    EXPECT_TRUE(dep == first || dep == last);
    ++listed;
  }
  EXPECT_EQ(listed, 4);
  expr_invalidate(x);
  EXPECT_EQ(first->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(last->flags & EXPR_EVALUATED, 0u);
  expr_free(nullptr);
}

TEST_F(ExprNodeTest, MakeConstantFreesSingleOperandChainsOnly) {
  int64_t v = 8;
  // copy(copy(cell)): a chain of single operands ending at a count-0 node.
  ExprNode* leaf = g_default_expr_builder.new_node(0);
  val_init_type(&leaf->type, TYPE_BIGINT, 0);
  leaf->source = &v;
  leaf->routine = eval_cell;
  auto one = [](ExprNode* below) {
    ExprNode* n = g_default_expr_builder.new_node(1);
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->operands[0].operand = below;
    n->routine = [](ExprNode* node) { node->value.i64 = node->operands[0].operand->value.i64; };
    return n;
  };
  ExprNode* top = keep(one(one(leaf)));
  long before = test_heap_live_blocks();
  expr_make_constant(top);
  EXPECT_EQ(top->routine, &expr_eval_constant);
  EXPECT_EQ(top->operand_count, 0u);
  EXPECT_EQ(top->value.i64, 8);
  // The single-operand node below is freed; the count-0 leaf ends the chain and stays.
  EXPECT_EQ(test_heap_live_blocks(), before - 1);
  expr_free(leaf);

  int64_t w = 2;
  Runs r;
  ExprNode* a = cell(&w, &r);
  ExprNode* sum = op(eval_add, a, a, nullptr);
  before = test_heap_live_blocks();
  expr_make_constant(sum);
  EXPECT_EQ(sum->value.i64, 4);
  EXPECT_EQ(test_heap_live_blocks(), before);
  // The constant left a's dependents list: a change of a no longer resets it.
  EXPECT_EQ(a->dependents, nullptr);
  w = 3;
  expr_invalidate(a);
  EXPECT_NE(sum->flags & EXPR_EVALUATED, 0u);
  EXPECT_EQ(sum->value.i64, 4);
  free_all();
}

// A BIGINT stand-in that records the nodes whose values are released, and whether each
// node's operands were already given back to the heap (a freed block's tag is 0) at that
// moment.
class ReleaseRecordingType final : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  void release_value(ExprNode* node) const override {
    bool operands_freed = true;
    for (uint32_t i = 0; i < node->operand_count; ++i)
      operands_freed = operands_freed && heap_block_tag(expr_pair(node, i)->operand) == 0;
    released.push_back({node, operands_freed});
    TypeDescriptor::release_value(node);
  }
  struct Release {
    ExprNode* node;
    bool operands_freed;
  };
  mutable std::vector<Release> released;
};

TEST_F(ExprNodeTest, FreeTreeFreesOperandsFirst) {
  ReleaseRecordingType recording("recording", TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, 0, 0, 0, 0, 0);
  ExprNode* a = g_default_expr_builder.new_node(0);
  ExprNode* b = g_default_expr_builder.new_node(0);
  ExprNode* c = g_default_expr_builder.new_node(0);
  ExprNode* inner = g_default_expr_builder.new_node(2);
  ExprNode* root = g_default_expr_builder.new_node(2);
  for (ExprNode* n : {a, b, c, inner, root}) n->type.descriptor = &recording;
  inner->operands[0].operand = a;
  inner->operands[1].operand = b;
  root->operands[0].operand = inner;
  root->operands[1].operand = c;
  expr_free_tree(root);
  ASSERT_EQ(recording.released.size(), 5u);
  std::vector<ExprNode*> order;
  for (const auto& r : recording.released) {
    order.push_back(r.node);
    EXPECT_TRUE(r.operands_freed) << "a node was released before its operands were freed";
  }
  EXPECT_EQ(order, (std::vector<ExprNode*>{a, b, inner, c, root}));
}

// The node's reference to its value goes with it: a buffer still held elsewhere stays, one
// held by the node alone goes (the fixture's leak check sees both blocks back).
TEST_F(ExprNodeTest, FreeWithValueDropsTheNodesReference) {
  ValueBuffer* shared = vbuf_new_from_bytes("shared", 6, nullptr);
  ExprNode* a = g_default_expr_builder.new_node(0);
  val_init_type(&a->type, TYPE_VARCHAR, 0);
  vbuf_add_ref(shared);
  val_take_buffer(a, shared);
  expr_free_with_value(a);
  EXPECT_EQ(shared->ref_count, 1);
  ref_release(shared);
  ExprNode* b = g_default_expr_builder.new_node(0);
  val_init_type(&b->type, TYPE_VARCHAR, 0);
  val_take_buffer(b, vbuf_new_from_bytes("alone", 5, nullptr));
  expr_free_with_value(b);
  expr_free_with_value(nullptr);
}

TEST_F(ExprNodeTest, NodeTestsAndBuildTimeValues) {
  ExprNode* n = keep(g_default_expr_builder.new_null(TYPE_INT));
  EXPECT_TRUE(expr_is_constant_marker(n));
  EXPECT_EQ(n->flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL | EXPR_EVALUATED);
  n->routine = expr_eval_iterator_fed;
  EXPECT_TRUE(expr_is_iterator_fed(n));
  EXPECT_FALSE(expr_is_constant_marker(n));
  n->routine = expr_eval_shared_constant;
  EXPECT_TRUE(expr_is_shared_constant(n));
  EXPECT_FALSE(expr_is_routine_word_a(n));

  ExprNode* column = keep(g_default_expr_builder.new_node(0));
  val_init_type(&column->type, TYPE_INT, 0);
  column->flags |= EXPR_COLUMN_REF;
  ExprNode* var = keep(g_default_expr_builder.new_node(0));
  val_init_type(&var->type, TYPE_INT, 0);
  var->flags |= EXPR_PER_EXECUTION;
  ExprNode* sum = keep(g_default_expr_builder.new_node(2));
  val_init_type(&sum->type, TYPE_INT, 0);
  sum->operands[0].operand = var;
  sum->operands[1].operand = n;
  EXPECT_TRUE(expr_is_build_time_value(sum));
  EXPECT_FALSE(expr_uses_column(sum));
  sum->operands[1].operand = column;
  EXPECT_FALSE(expr_is_build_time_value(sum));
  EXPECT_TRUE(expr_uses_column(sum));
  sum->operands[1].operand = nullptr;
  sum->operand_count = 0;
  EXPECT_FALSE(expr_is_build_time_value(sum));

  ExprNode* sub = keep(g_default_expr_builder.new_node(0));
  val_init_type(&sub->type, TYPE_INT, 0);
  expr_mark_nullable(var);
  expr_set_substitute(var, sub);
  EXPECT_EQ(expr_substitute(var), sub);
  EXPECT_EQ(sub->flags & (EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN),
            EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN);
  expr_set_substitute(var, nullptr);
  expr_mark_not_null(var);
  EXPECT_EQ(var->flags & (EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN), EXPR_NULLABILITY_KNOWN);

  void* link[3] = {nullptr, &link[1], &link[2]};
  expr_set_source(var, link);
  EXPECT_NE(var->flags & EXPR_HAS_SOURCE, 0u);
  EXPECT_EQ(expr_source_owner(var), &link[1]);
  EXPECT_EQ(expr_source_item(var), &link[2]);
  expr_set_source(var, nullptr);
  EXPECT_EQ(var->flags & EXPR_HAS_SOURCE, 0u);
}

// Folding: the candidate flags are narrowed by the operands, the node is evaluated at
// build time, and a per-execution node's fold error is withdrawn while a constant's stays.
TEST_F(ExprNodeTest, FoldingAndErrorWithdrawal) {
  run_in_package(TaskMode::Thread, [this] {
    TaskGroup group(1);
    group.spawn([this] {
      FoldingContext ctx;
      ExprBuilder b(&ctx);
      int64_t v = 5;
      Runs rv, rc, rf, rp, rk;

      ExprNode* constant = cell(&v, &rv);
      constant->flags |= EXPR_CONSTANT;
      ExprNode* var = cell(&v, &rc);
      var->flags |= EXPR_PER_EXECUTION;

      // constant + constant folds and stays constant.
      ExprNode* c2 = op(eval_add, constant, constant, &rf);
      c2->flags |= EXPR_CONSTANT;
      EXPECT_EQ(b.finish_and_fold(c2), c2);
      EXPECT_NE(c2->flags & EXPR_CONSTANT, 0u);
      EXPECT_NE(c2->flags & EXPR_EVALUATED, 0u);
      EXPECT_EQ(c2->value.i64, 10);

      // constant + variable becomes per-execution and is folded as well.
      ExprNode* pe = op(eval_add, constant, var, &rp);
      pe->flags |= EXPR_CONSTANT;
      b.finish_and_fold(pe);
      EXPECT_EQ(pe->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION), EXPR_PER_EXECUTION);
      EXPECT_EQ(rp.count, 1);

      // An operand that is neither clears both flags: nothing is evaluated.
      ExprNode* plain = cell(&v, nullptr);
      ExprNode* mixed = op(eval_add, constant, plain, &rk);
      mixed->flags |= EXPR_CONSTANT;
      b.finish_and_fold(mixed);
      EXPECT_EQ(mixed->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION | EXPR_EVALUATED), 0u);
      EXPECT_EQ(rk.count, 0);

      // A per-execution node whose folding raises an error: withdrawn, evaluated later.
      Runs rfail;
      ExprNode* failing = op(eval_failing, constant, var, &rfail);
      failing->flags |= EXPR_CONSTANT;
      b.finish_and_fold(failing);
      EXPECT_EQ(rfail.count, 1);
      EXPECT_FALSE(err_pending());
      EXPECT_EQ(failing->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION | EXPR_EVALUATED), 0u);

      // A constant node whose folding raises an error: the error stays.
      Runs rcfail;
      ExprNode* cfail = op(eval_failing, constant, constant, &rcfail);
      cfail->flags |= EXPR_CONSTANT;
      b.finish_and_fold(cfail);
      EXPECT_EQ(rcfail.count, 1);
      EXPECT_TRUE(err_pending());
      EXPECT_NE(cfail->flags & EXPR_CONSTANT, 0u);
      err_clear();

      // The default builder never folds: the candidate flags go.
      ExprNode* df = op(eval_add, constant, constant, nullptr);
      df->flags |= EXPR_CONSTANT;
      EXPECT_EQ(g_default_expr_builder.finish_and_fold(df), df);
      EXPECT_EQ(df->flags & (EXPR_CONSTANT | EXPR_EVALUATED), 0u);

      // Aggregates are handed to the context.
      ExprNode* agg = op(eval_add, constant, plain, nullptr);
      agg->flags |= EXPR_CONSTANT;
      b.finish_and_fold(agg, true);
      EXPECT_EQ(ctx.aggregates, 1);
      EXPECT_EQ(agg->flags & (EXPR_CONSTANT | EXPR_AGGREGATE), EXPR_AGGREGATE);
      free_all();
    });
    group.wait();
  });
}

TEST_F(ExprNodeTest, ValuesEqual) {
  ExprNode* a = keep(g_default_expr_builder.new_node(0));
  ExprNode* b = keep(g_default_expr_builder.new_node(0));
  val_init_type(&a->type, TYPE_BIGINT, 0);
  val_init_type(&b->type, TYPE_BIGINT, 0);
  EXPECT_EQ(expr_values_equal(a, a), 1);
  EXPECT_EQ(expr_values_equal(a, b), 0) << "not evaluated";
  a->flags = b->flags = EXPR_EVALUATED;
  val_init_type(&b->type, TYPE_STRING, 0);
  EXPECT_EQ(expr_values_equal(a, b), 0) << "other base type";
  b->flags |= EXPR_NULL;
  EXPECT_EQ(expr_values_equal(b, b), 1);
}

}  // namespace
