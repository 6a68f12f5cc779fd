// The iterator protocol's wrappers over a scripted node: states, the first/next choice,
// the end rule, the pending-error rule and closing; the plan class root's kind tests,
// visitor defaults and per-call expressions.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "exec/plan_protocol.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_iterator.h"

namespace plan_protocol_test {

// A node whose do_* operations answer what the test scripts and log which ran.
class ScriptNode final : public PlanIterator {
 public:
  // Holds for one do_* call: answer() puts it back to IT_OK once read, so when a scripted IT_ERROR
  // makes the wrapper close the node, that do_close answers IT_OK.
  int next_result = IT_OK;
  bool raise_in_call = false;  // records an error in the task during the next call
  std::vector<std::string> calls;
  int close_calls = 0;

  // Builds the node by placement new in plan_alloc memory, so the tests end it with destroy(1) and
  // not with delete.
  static ScriptNode* make() {
    void* block = plan_alloc(sizeof(ScriptNode), nullptr, HEAP_TAG_PLAN_FILTER);
    return new (block) ScriptNode();
  }

  int do_open(int) override { return answer("open"); }
  int do_rewind(int) override { return answer("rewind"); }
  int do_first(int) override { return answer("first"); }
  int do_next(int) override { return answer("next"); }
  int do_refetch(int) override { return answer("refetch"); }
  int do_close() override {
    ++close_calls;
    return answer("close");
  }

 private:
  // Shared body of the do_* methods: logs the name, raises the scripted error if asked, then hands
  // out the scripted answer. A call can therefore record an error and still answer IT_OK, which is
  // what the pending-error cases need.
  int answer(const char* what) {
    calls.push_back(what);
    if (raise_in_call) {
      // Cleared before raising, so that the do_close which follows a failed call does not raise a
      // second error.
      raise_in_call = false;
      err_raise(ERR_OUT_OF_MEMORY);
    }
    const int r = next_result;
    next_result = IT_OK;
    return r;
  }
};

enum Op { OPEN, REWIND, FETCH, REFETCH, CLOSE };

// One wrapper call with its script and its expected outcome. node_result and want_result may
// differ: in a pending-error step the node answers IT_OK while the wrapper must return IT_ERROR.
struct Step {
  Op op;
  int direction;
  // Has no effect when the wrapper does not reach the node. The CLOSE rows with IT_ERROR here and
  // IT_OK wanted rely on that: getting IT_ERROR back would show that do_close had run.
  int node_result;    // what the node answers
  bool raise;         // the node records an error during the call
  int want_result;
  uint32_t want_state;
  // Only the last call counts: a failing open runs do_open and then do_close, so its row wants
  // "close".
  const char* want_call;  // the do_* operation that ran last ("" for none)
};

struct ProtocolCase {
  const char* name;
  std::vector<Step> steps;
};

int run_op(PlanIterator* n, Op op, int direction) {
  switch (op) {
    case OPEN: return it_open(n, direction);
    case REWIND: return it_rewind(n, direction);
    case FETCH: return it_fetch(n, direction);
    case REFETCH: return it_refetch(n, direction);
    case CLOSE: return it_close(n);
  }
  return -1;
}

constexpr int F = IT_FORWARD;
constexpr int B = IT_BACKWARD;

// After each step the wrapper's result, the node's state and the last do_* call are checked. The
// call log tells a wrapper that answered by itself from one that asked the node: a forward fetch
// after the last row wants IT_NO_ROW and an empty call, although the node was scripted to answer
// IT_OK.
TEST(PlanProtocolTest, EdgeCasesOverAScriptedNode) {
  const std::vector<ProtocolCase> cases = {
      {"forward fetch after the last row does not call the node; backward does",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_NO_ROW, false, IT_NO_ROW, IT_STATE_AFTER_LAST, "first"},
        {FETCH, F, IT_OK, false, IT_NO_ROW, IT_STATE_AFTER_LAST, ""},
        {FETCH, B, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "next"}}},
      {"backward fetch before the first row does not call the node",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, B, IT_OK, false, IT_NO_ROW, IT_STATE_BEFORE_FIRST, ""},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"}}},
      {"open backward stands after the last row",
       {{OPEN, B, IT_OK, false, IT_OK, IT_STATE_AFTER_LAST, "open"},
        {FETCH, B, IT_NO_ROW, false, IT_NO_ROW, IT_STATE_BEFORE_FIRST, "first"}}},
      {"first fetch after open, next afterwards; rewind keeps the choice, open resets it",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "next"},
        {REWIND, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "rewind"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "next"},
        {CLOSE, F, IT_OK, false, IT_OK, IT_STATE_CLOSED, "close"},
        {OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"}}},
      {"a rewind before any fetch leaves the first fetch to come",
       {{REWIND, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "rewind"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"}}},
      {"close of a never-opened node answers 0 without the node; closed twice likewise",
       {{CLOSE, F, IT_ERROR, false, IT_OK, IT_STATE_IDLE, ""},
        {OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {CLOSE, F, IT_OK, false, IT_OK, IT_STATE_CLOSED, "close"},
        {CLOSE, F, IT_ERROR, false, IT_OK, IT_STATE_CLOSED, ""}}},
      {"a failing close leaves the node failed; close of a failed node answers 3 only",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {CLOSE, F, IT_ERROR, false, IT_ERROR, IT_STATE_FAILED, "close"},
        {CLOSE, F, IT_OK, false, IT_ERROR, IT_STATE_FAILED, ""}}},
      {"a failing open closes the node",
       {{OPEN, F, IT_ERROR, false, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"an open answer other than 0 and 3 is returned with the state unchanged",
       {{OPEN, F, 7, false, 7, IT_STATE_IDLE, "open"}}},
      {"a failing fetch closes the node",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_ERROR, false, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"refetch: row again keeps the answer, no row goes past the end of the direction",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"},
        {REFETCH, F, IT_ROW_AGAIN, false, IT_ROW_AGAIN, IT_STATE_ON_ROW, "refetch"},
        {REFETCH, B, IT_NO_ROW, false, IT_NO_ROW, IT_STATE_BEFORE_FIRST, "refetch"},
        {REFETCH, F, IT_NO_ROW, false, IT_NO_ROW, IT_STATE_AFTER_LAST, "refetch"},
        {REFETCH, F, IT_ERROR, false, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"a fetch that finds a row while an error is recorded fails the node",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_OK, true, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"a fetch that finds no row while an error is recorded fails the node",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_NO_ROW, true, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"a refetch that succeeds while an error is recorded fails the node",
       {{OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {REFETCH, F, IT_ROW_AGAIN, true, IT_ERROR, IT_STATE_FAILED, "close"}}},
      {"a failed node may be opened again",
       {{OPEN, F, IT_ERROR, false, IT_ERROR, IT_STATE_FAILED, "close"},
        {OPEN, F, IT_OK, false, IT_OK, IT_STATE_BEFORE_FIRST, "open"},
        {FETCH, F, IT_OK, false, IT_OK, IT_STATE_ON_ROW, "first"}}},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An error left by earlier code could turn a successful call of this case into IT_ERROR.
    err_clear();
    ScriptNode* n = ScriptNode::make();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const size_t calls_before = n->calls.size();
      // Set anew in every step, which also overwrites an answer left unread because the previous
      // wrapper did not call the node.
      n->next_result = s.node_result;
      n->raise_in_call = s.raise;
      EXPECT_EQ(run_op(n, s.op, s.direction), s.want_result);
      EXPECT_EQ(n->state(), s.want_state);
      // The size check keeps an older step's call from being taken for this one's. It also keeps
      // back() off an empty log, as when the first step closes a never-opened node.
      const std::string last = n->calls.size() > calls_before ? n->calls.back() : "";
      EXPECT_EQ(last, s.want_call);
      // Drops the error the step raised but not the node's state, so a later step sees a failed
      // node without a pending error.
      err_clear();
    }
    n->destroy(1);
  }
}

// The node answers IT_OK to the open but records an error meanwhile. The wrapper must notice it,
// close the node once and report IT_ERROR.
TEST(PlanProtocolTest, OpenSucceedingWhileAnErrorIsPendingClosesOnce) {
  err_clear();
  ScriptNode* n = ScriptNode::make();
  n->raise_in_call = true;
  EXPECT_EQ(it_open(n, IT_FORWARD), IT_ERROR);
  EXPECT_EQ(n->state(), IT_STATE_FAILED);
  EXPECT_EQ(n->close_calls, 1);
  // The close made by the wrapper leaves the recorded error in place for the caller.
  EXPECT_EQ(err_current_number(), uint32_t(ERR_OUT_OF_MEMORY));
  // Closing the failed node again does not reach it.
  err_clear();
  // The error was cleared just before, so this IT_ERROR comes from the failed state alone.
  EXPECT_EQ(it_close(n), IT_ERROR);
  EXPECT_EQ(n->close_calls, 1);
  n->destroy(1);
}

// An expression registered with add_expression must lose EXPR_EVALUATED in each of the five
// wrapper calls, so that a value computed for an earlier call is not taken as current.
TEST(PlanProtocolTest, PerCallExpressionsAreInvalidatedByEveryCall) {
  err_clear();
  ScriptNode* n = ScriptNode::make();
  ExprNode* e = g_default_expr_builder.new_literal_int(5, TYPE_INT, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(n->add_expression(e));
  // A repeat is reported as success but adds no second entry, so the count stays 1.
  EXPECT_TRUE(n->add_expression(e));  // once per node
  ASSERT_NE(n->expressions(), nullptr);
  EXPECT_EQ(n->expressions()->count, 1u);
  EXPECT_NE(n->state_word() & IT_HAS_EXPRESSIONS, 0u);
  const std::vector<Op> ops = {OPEN, FETCH, REFETCH, REWIND, CLOSE};
  for (Op op : ops) {
    // Set again before each call because the previous call cleared it; otherwise the check below
    // would pass without the wrapper doing anything.
    e->flags |= EXPR_EVALUATED;
    run_op(n, op, IT_FORWARD);
    EXPECT_EQ(e->flags & EXPR_EVALUATED, 0u) << "op " << int(op);
  }
  // The node goes first, while the expression its list refers to still exists; the test then frees
  // the expression itself.
  n->destroy(1);
  expr_free(e);
}

// An iterator of a chosen kind over UnaryIterator, for the kind tests and the visitor.
class KindNode final : public UnaryIterator {
 public:
  KindNode(const NodeSpec* shape, int k) : UnaryIterator(shape), k_(k) {}
  int kind() const override { return k_; }
  // The chosen kind is tested first and the rest is left to UnaryIterator, so a node made as
  // PLAN_KIND_FILTER is a filter, a unary and an iterator, but not a statement.
  int is_kind(int k) const override { return k == k_ ? 1 : UnaryIterator::is_kind(k); }
  // Passes the chosen kind on, so the visitor's fallback starts from that kind and not from the
  // C++ class.
  intptr_t accept(PlanVisitor* v) override { return v->visit_kind(this, k_); }
  int do_open(int) override { return IT_OK; }
  int do_rewind(int) override { return IT_OK; }
  int do_next(int) override { return IT_NO_ROW; }
  int do_refetch(int) override { return IT_NO_ROW; }
  int do_close() override { return IT_OK; }

 private:
  int k_;
};

TEST(PlanProtocolTest, KindTestsDisplayNamesAndVisitorDefaults) {
  // The kind test follows the base classes: a filter is a single-input iterator, not a
  // statement root; a guard is a filter.
  EXPECT_EQ(plan_kind_is(PLAN_KIND_FILTER, PLAN_KIND_UNARY), 1);
  EXPECT_EQ(plan_kind_is(PLAN_KIND_FILTER, PLAN_KIND_STATEMENT), 0);
  EXPECT_EQ(plan_kind_is(PLAN_KIND_GUARD, PLAN_KIND_FILTER), 1);
  EXPECT_EQ(plan_kind_is(PLAN_KIND_KEYSET_CURSOR, PLAN_KIND_STATEMENT), 1);
  EXPECT_EQ(plan_kind_is(PLAN_KIND_MERGE_SIDE, PLAN_KIND_NODE), 0);

  ScriptNode* leaf = ScriptNode::make();
  NodeSpec shape;
  shape.input = static_cast<PlanNode*>(leaf);
  void* block = plan_alloc(sizeof(KindNode), nullptr, HEAP_TAG_PLAN_FILTER);
  auto* filter = new (block) KindNode(&shape, PLAN_KIND_FILTER);
  EXPECT_EQ(filter->is_kind(PLAN_KIND_UNARY), 1);
  EXPECT_EQ(filter->is_kind(PLAN_KIND_ITERATOR), 1);
  EXPECT_EQ(filter->is_kind(PLAN_KIND_STATEMENT), 0);
  EXPECT_EQ(leaf->is_kind(PLAN_KIND_NODE), 1);
  EXPECT_EQ(leaf->is_kind(PLAN_KIND_UNARY), 0);
  EXPECT_STREQ(filter->name_text(), "filter");
  EXPECT_EQ(filter->child_count(), 1u);
  // The index is not held against child_count: with one child, 5 still gives the leaf.
  EXPECT_EQ(filter->child(5), leaf);

  // A visitor that knows only single-input iterators and plain iterators.
  struct Counting final : PlanVisitor {
    // The offset of 100 tells which method answered: 1 and 2 come from visit_unary, 101 and 102
    // from visit_iterator.
    int unary = 0, iterator = 0;
    intptr_t visit_unary(PlanElement*) override { return ++unary; }
    intptr_t visit_iterator(PlanElement*) override { return 100 + ++iterator; }
  } v;
  EXPECT_EQ(filter->accept(&v), 1);               // filter -> unary
  EXPECT_EQ(v.visit_kind(filter, PLAN_KIND_GUARD), 2);  // guard -> filter -> unary
  EXPECT_EQ(v.visit_kind(filter, PLAN_KIND_TABLE_SCAN), 101);  // scan -> table access -> iterator
  // The result of the leaf's visit is handed back. It is 102 because the table scan check above
  // already raised the iterator count to 1.
  EXPECT_EQ(filter->visit_children(&v), 102);     // the leaf is a plain iterator
  filter->destroy(1);  // destroys the leaf too
}

}  // namespace plan_protocol_test
