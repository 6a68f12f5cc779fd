// The rewrite passes of a search condition against an independent three-valued evaluator:
// random predicate lists over nullable columns (comparisons, ranges with strict and
// inclusive bounds, IN lists of one and two columns, IS NULL, NOT, truth tests, AND and OR,
// constants, the null-safe equality form) are described once as trees, evaluated by the
// oracle on random rows, built as predicates, rewritten under every combination of the
// switches, and evaluated again: a row passes the list before exactly when it passes after.
// Then the shapes the passes produce, as a table of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../common/scale_test_support.h"
#include "optimizer/predicate_rewrite.h"
#include "predicate_test_support.h"
#include "runtime/error_state.h"

namespace predicate_rewrite_test {

using namespace pred_test;

// ---- Conditions as trees -------------------------------------------------------------------

constexpr int kColumns = 4;
// The position of a name is the column number used throughout: 0 is x, 1 is y, 2 is a, 3 is b. The
// expected texts are sorted by these names, so renaming a column can also change the order of
// operands in them.
const char* const kColumnNames[kColumns] = {"x", "y", "a", "b"};

// One side of a condition: a column number of 0 or more reads the row, anything below reads the
// constant d.
struct Operand {
  int column = -1;  // -1: the constant d
  Datum d;
};
Operand col(int c) { return Operand{c, {}}; }
Operand num(int64_t v) {
  Operand o;
  o.d.null = false;
  o.d.n = v;
  return o;
}
// Relies on a default Datum being NULL, which is also why num() has to clear the null flag before
// it stores a number.
Operand null_value() { return Operand{}; }

// IS_TRUE, IS_FALSE and IS_UNKNOWN must stay adjacent and in this order, because the generator
// picks one by adding 0 to 2 to IS_TRUE.
enum Op { CMP, RANGE, IN, IS_NULL, NOT, IS_TRUE, IS_FALSE, IS_UNKNOWN, AND, OR, CONST, NULL_SAFE };

// One struct serves all the operations, and op decides which fields mean anything. It holds no
// expression or predicate nodes, so one tree can be evaluated by the oracle and built again in a
// new World for each rewrite.
struct Tree {
  Op op = CONST;
  int kind = 0;  // comparison kind; range low kind
  int high_kind = 0;
  Operand l, r, hi;  // comparison sides; range value l, bounds r and hi; IS NULL l
  std::vector<int> in_columns;
  // Each row holds one value per entry of in_columns, in the same order; the oracle indexes both
  // with the same position.
  std::vector<std::vector<Datum>> in_rows;
  std::vector<Tree> kids;
  bool truth = true;
};

Tree cmp(Operand l, int kind, Operand r) {
  Tree t;
  t.op = CMP;
  t.l = l;
  t.kind = kind;
  t.r = r;
  return t;
}
// Both kinds are read with the column on the left: range(x, 1, GT, 3, LT) means x > 1 and x < 3.
// The low kind is therefore GT or GE and the high kind LT or LE.
Tree range(int c, Operand low, int low_kind, Operand high, int high_kind) {
  Tree t;
  t.op = RANGE;
  t.l = col(c);
  t.r = low;
  t.kind = low_kind;
  t.hi = high;
  t.high_kind = high_kind;
  return t;
}
Tree in_list(std::vector<int> columns, std::vector<std::vector<Datum>> rows) {
  Tree t;
  t.op = IN;
  t.in_columns = std::move(columns);
  t.in_rows = std::move(rows);
  return t;
}
Tree is_null(Operand o) {
  Tree t;
  t.op = IS_NULL;
  t.l = o;
  return t;
}
Tree unary(Op op, Tree kid) {
  Tree t;
  t.op = op;
  t.kids.push_back(std::move(kid));
  return t;
}
Tree junction(Op op, std::vector<Tree> kids) {
  Tree t;
  t.op = op;
  t.kids = std::move(kids);
  return t;
}
Tree constant(bool truth) {
  Tree t;
  t.op = CONST;
  t.truth = truth;
  return t;
}
// (column = value) OR (column IS NULL AND value IS NULL), the two tests on the same nodes.
Tree null_safe(int c, Operand value) {
  Tree t;
  t.op = NULL_SAFE;
  t.l = col(c);
  t.r = value;
  return t;
}

// ---- The oracle --------------------------------------------------------------------------------

using Row = std::vector<Datum>;

// Returns a reference into the row or the operand, so both must outlive the use of the result.
const Datum& value_of(const Operand& o, const Row& row) { return o.column >= 0 ? row[size_t(o.column)] : o.d; }

// FALSE is tested first because it outweighs UNKNOWN: FALSE AND UNKNOWN is FALSE, while TRUE AND
// UNKNOWN is UNKNOWN.
int and3(int a, int b) {
  if (a == PRED_FALSE || b == PRED_FALSE) return PRED_FALSE;
  return a == PRED_UNKNOWN || b == PRED_UNKNOWN ? PRED_UNKNOWN : PRED_TRUE;
}
// The mirror image of and3: TRUE outweighs UNKNOWN, and FALSE OR UNKNOWN is UNKNOWN.
int or3(int a, int b) {
  if (a == PRED_TRUE || b == PRED_TRUE) return PRED_TRUE;
  return a == PRED_UNKNOWN || b == PRED_UNKNOWN ? PRED_UNKNOWN : PRED_FALSE;
}
// UNKNOWN stays UNKNOWN when negated. This is why a rewrite that turns UNKNOWN into FALSE is
// harmless at the top of a list but not below a NOT.
int not3(int a) { return a == PRED_UNKNOWN ? a : (a == PRED_TRUE ? PRED_FALSE : PRED_TRUE); }

// Computes the result by recursion over the tree and the row alone. It never looks at the built
// predicates, so a mistake in building or rewriting them cannot also change the expected answer.
int oracle(const Tree& t, const Row& row) {
  switch (t.op) {
    case CMP: return oracle_compare(TC_INT, t.kind, value_of(t.l, row), value_of(t.r, row));
    case RANGE:
      return and3(oracle_compare(TC_INT, t.kind, value_of(t.l, row), value_of(t.r, row)),
                  oracle_compare(TC_INT, t.high_kind, value_of(t.l, row), value_of(t.hi, row)));
    case IN: {
      // The list is an OR over its rows, and each row an AND over its columns. Starting from FALSE
      // makes a list without rows FALSE. One UNKNOWN row keeps the result from being FALSE, but a
      // later matching row still makes it TRUE.
      int result = PRED_FALSE;
      for (const auto& r : t.in_rows) {
        int m = PRED_TRUE;
        for (size_t c = 0; c < t.in_columns.size(); ++c)
          m = and3(m, oracle_compare(TC_INT, CMP_KIND_EQ, row[size_t(t.in_columns[c])], r[c]));
        result = or3(result, m);
      }
      return result;
    }
    case IS_NULL: return value_of(t.l, row).null ? PRED_TRUE : PRED_FALSE;
    case NOT: return not3(oracle(t.kids[0], row));
    // The three truth tests turn UNKNOWN into a definite answer, so their result is only TRUE or
    // FALSE.
    case IS_TRUE: return oracle(t.kids[0], row) == PRED_TRUE ? PRED_TRUE : PRED_FALSE;
    case IS_FALSE: return oracle(t.kids[0], row) == PRED_FALSE ? PRED_TRUE : PRED_FALSE;
    case IS_UNKNOWN: return oracle(t.kids[0], row) == PRED_UNKNOWN ? PRED_TRUE : PRED_FALSE;
    case AND: {
      // TRUE is the neutral start for and3, as FALSE is for or3 in the OR case below; a junction
      // without operands returns that start value.
      int r = PRED_TRUE;
      for (const Tree& k : t.kids) r = and3(r, oracle(k, row));
      return r;
    }
    case OR: {
      int r = PRED_FALSE;
      for (const Tree& k : t.kids) r = or3(r, oracle(k, row));
      return r;
    }
    case CONST: return t.truth ? PRED_TRUE : PRED_FALSE;
    case NULL_SAFE: {
      const Datum& v = value_of(t.l, row);
      // With both sides NULL the second half is TRUE and decides the OR whatever the equality
      // gives. With at most one side NULL the second half is FALSE and the result of the equality
      // stands, UNKNOWN included.
      return or3(oracle_compare(TC_INT, CMP_KIND_EQ, v, t.r.d), and3(v.null ? PRED_TRUE : PRED_FALSE,
                                                                       t.r.d.null ? PRED_TRUE : PRED_FALSE));
    }
  }
  // Each Op returns inside the switch; this line only gives the function a result on the path
  // after it.
  return PRED_UNKNOWN;
}

// ---- Building the predicates --------------------------------------------------------------------

// A context whose built nodes are freed with it.
class TestExprContext final : public ExprContext {
 public:
  ~TestExprContext() override {
    for (ExprNode* n : nodes_) expr_free_with_value(n);
  }
  void* statement() override { return nullptr; }
  void* node_heap() override { return nullptr; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override { return node; }
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  // Records the finished node so that the destructor can free it. A node must arrive here once
  // only, or it would be freed twice.
  ExprNode* finish_node(ExprNode* node) override {
    nodes_.push_back(node);
    return node;
  }

 private:
  std::vector<ExprNode*> nodes_;
};

// Holds what one list needs: the contexts, the column nodes, and the functions that build, fill
// and print. Rewriting changes the list in place, so the tests make a new World for each rewrite.
struct World {
  TestPredContext predicates;
  NodePool pool;
  TestExprContext exprs;
  // Keeps a pointer to exprs. Being declared after it, the builder is constructed later and
  // destroyed earlier than the context it points to.
  ExprBuilder builder{&exprs};
  ExprNode* columns[kColumns] = {};
  // Keyed by node address and filled with the column nodes only, so text() can tell a column from
  // any other expression by looking here.
  std::map<const ExprNode*, std::string> names;

  // The choice applies to all the columns. With nullable false the nodes carry a promise the
  // rewrite may use, so rows containing NULL must not be evaluated in such a World.
  explicit World(bool nullable = true) {
    for (int c = 0; c < kColumns; ++c) {
      columns[c] = pool.variable(TC_INT);
      columns[c]->flags |= EXPR_COLUMN_REF;
      if (nullable) expr_mark_nullable(columns[c]);
      else expr_mark_not_null(columns[c]);
      names[columns[c]] = kColumnNames[c];
    }
  }
  // A column yields the same node each time, so all predicates on x share one node. Naming by
  // address and filling a row by set_row both depend on this.
  ExprNode* node(const Operand& o) { return o.column >= 0 ? columns[o.column] : pool.constant(TC_INT, o.d); }
  // Writes the row into the shared column nodes, so a list that is already built and rewritten can
  // be evaluated on row after row without being rebuilt.
  void set_row(const Row& row) {
    for (int c = 0; c < kColumns; ++c) NodePool::set(columns[c], TC_INT, row[size_t(c)]);
  }

  PredicateNode* build(const Tree& t) {
    PredicateContext* ctx = &predicates;
    switch (t.op) {
      case CMP: {
        ExprNode* l = node(t.l);
        ExprNode* r = node(t.r);
        ExprNode* lc = t.l.column >= 0 ? l : nullptr;
        ExprNode* rc = t.r.column >= 0 ? r : nullptr;
        // The last four arguments are the column on the left, the column on the right, the value
        // facing the right column and the value facing the left one. For x > 5 they are x, null,
        // null, 5; for 5 < x they are null, x, 5, null; for x = y all four are set, and for 1 = 2
        // none is.
        return pred_new_comparison(ctx, t.kind, l, r, lc, rc, rc != nullptr ? l : nullptr, lc != nullptr ? r : nullptr);
      }
      case RANGE: {
        ExprNode* v = node(t.l);
        ExprNode* lo = node(t.r);
        ExprNode* hi = node(t.hi);
        return pred_new_range(ctx, v, lo, hi, v, lo, hi, t.kind, t.high_kind);
      }
      case IN: {
        std::vector<ExprNode*> values;
        for (int c : t.in_columns) values.push_back(columns[c]);
        InListPred* p = pred_new_in_list(ctx, values.data(), uint32_t(values.size()));
        for (const auto& r : t.in_rows) {
          std::vector<ExprNode*> nodes;
          for (const Datum& d : r) nodes.push_back(pool.constant(TC_INT, d));
          // A refused row would leave the built list different from its tree, so it is reported
          // here and not only as a wrong result later.
          EXPECT_TRUE(pred_in_list_add_row(p, nodes.data()));
        }
        pred_in_list_finish(p);
        return p;
      }
      case IS_NULL: return pred_new_is_null(ctx, node(t.l));
      case NOT: return pred_new_not(ctx, build(t.kids[0]));
      case IS_TRUE: return pred_new_is_true(ctx, build(t.kids[0]));
      case IS_FALSE: return pred_new_is_false(ctx, build(t.kids[0]));
      case IS_UNKNOWN: return pred_new_is_unknown(ctx, build(t.kids[0]));
      case AND:
      case OR: {
        JunctionPred* j = t.op == AND ? pred_new_and(ctx, nullptr, nullptr) : pred_new_or(ctx, nullptr, nullptr);
        for (const Tree& k : t.kids) EXPECT_TRUE(pred_junction_add(j, build(k)));
        // The junction was created without operands, so its estimate is computed once they have
        // all been added.
        j->compute_estimate();
        return j;
      }
      // The truth value becomes an integer constant, 1 for true and 0 for false.
      case CONST: return pred_new_constant(ctx, pool.constant(TC_INT, num(t.truth ? 1 : 0).d));
      case NULL_SAFE: {
        // Indexes columns directly, so the left side must be a column; null_safe() ensures that by
        // wrapping its argument in col(). The equality and the two IS NULL tests share the nodes v
        // and k.
        ExprNode* v = columns[t.l.column];
        ExprNode* k = pool.constant(TC_INT, t.r.d);
        CmpPred* eq = pred_new_comparison(ctx, CMP_KIND_EQ, v, k, v, nullptr, nullptr, k);
        JunctionPred* both = pred_new_and(ctx, pred_new_is_null(ctx, v), pred_new_is_null(ctx, k));
        return pred_new_or(ctx, eq, both);
      }
    }
    return nullptr;
  }

  // One entry per tree, and the entries count as joined by AND. The caller releases the list with
  // optlist_delete.
  OptPtrList* build_list(const std::vector<Tree>& trees) {
    OptPtrList* list = optlist_new(nullptr, 0, false);
    for (const Tree& t : trees) optlist_append(list, build(t));
    return list;
  }

  // ---- Text of a rewritten list (operands of AND and OR, and IN rows, sorted) ----

  std::string text(ExprNode* n) {
    auto it = names.find(n);
    if (it != names.end()) return it->second;
    // What is not a column is evaluated first, since its flags and value are read only afterwards.
    // The printed value is the 32-bit integer member, which fits because the tests build integer
    // nodes only.
    expr_evaluate(n);
    if ((n->flags & EXPR_NULL) != 0) return "NULL";
    return std::to_string(n->value.i32);
  }
  static const char* op_text(int kind) {
    switch (kind) {
      case CMP_KIND_GT: return ">";
      case CMP_KIND_EQ: return "=";
      case CMP_KIND_GE: return ">=";
      case CMP_KIND_LT: return "<";
      case CMP_KIND_NE: return "<>";
      default: return "<=";
    }
  }
  std::string text(PredicateNode* p) {
    switch (p->kind()) {
      case PRED_KIND_COMPARISON: {
        auto* c = static_cast<CmpPred*>(p);
        // A column on the right facing something that is not a column is printed with the sides
        // swapped and the operator mirrored: 9 > x prints as x < 9. The expected texts thus do not
        // depend on the side where a rewrite leaves the constant. Two columns or two constants
        // keep their order.
        if (names.count(c->right) != 0 && names.count(c->left) == 0)
          return text(c->right) + " " + op_text(cmp_kind_mirror(c->compare_kind)) + " " + text(c->left);
        return text(c->left) + " " + op_text(c->compare_kind) + " " + text(c->right);
      }
      case PRED_KIND_RANGE: {
        auto* r = static_cast<RangePred*>(p);
        // The low bound is printed before the value, so its operator appears reversed: x > 1 with
        // a high bound prints as 1 < x.
        return text(r->low) + (r->low_kind == CMP_KIND_GT ? " < " : " <= ") + text(r->value) +
               (r->high_kind == CMP_KIND_LT ? " < " : " <= ") + text(r->high);
      }
      case PRED_KIND_IN_LIST: {
        auto* l = static_cast<InListPred*>(p);
        std::vector<uint32_t> order(l->column_count);
        for (uint32_t i = 0; i < l->column_count; ++i) order[i] = i;
        // Sorts column positions by name instead of moving the columns, so that one order serves
        // the heading and the rows. (b, a) IN ((3, 4)) prints as (a, b) IN ((4, 3)), with each
        // value still under its column.
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return text(l->values[a]) < text(l->values[b]); });
        auto tuple = [&](ExprNode* const* nodes) {
          std::string s = l->column_count > 1 ? "(" : "";
          for (uint32_t i = 0; i < l->column_count; ++i) s += (i ? ", " : "") + text(nodes[order[i]]);
          return s + (l->column_count > 1 ? ")" : "");
        };
        std::vector<std::string> rows;
        for (uint32_t r = 0; r < l->row_count; ++r) rows.push_back(tuple(l->row(r)));
        // The sort is by text and not by number: 10 would come before 9, and NULL comes after the
        // digits. Expected strings must be written in that order.
        std::sort(rows.begin(), rows.end());
        std::string s = tuple(l->values) + " IN (";
        for (size_t i = 0; i < rows.size(); ++i) s += (i ? ", " : "") + rows[i];
        return s + ")";
      }
      case PRED_KIND_IS_NULL: return text(static_cast<IsNullPred*>(p)->value) + " IS NULL";
      case PRED_KIND_NOT: return "NOT (" + text(p->first_operand()) + ")";
      // A constant that is not decided as TRUE prints as FALSE, so an UNKNOWN constant would look
      // the same.
      case PRED_KIND_CONSTANT: return p->decided() == PRED_TRUE ? "TRUE" : "FALSE";
      case PRED_KIND_AND_CLASS:
      case PRED_KIND_OR_CLASS: {
        std::vector<std::string> parts;
        for (PredicateNode* op = p->first_operand(); op != nullptr; op = op->operand_link) parts.push_back(text(op));
        // Sorting hides the order in which the passes leave the operands. Capitals sort before
        // small letters, so NOT (x IS NULL) stands before a IS NULL. The junction adds its own
        // parentheses, which is why a junction under NOT shows two pairs.
        std::sort(parts.begin(), parts.end());
        std::string s = "(";
        for (size_t i = 0; i < parts.size(); ++i)
          s += (i ? (p->kind() == PRED_KIND_AND_CLASS ? " AND " : " OR ") : "") + parts[i];
        return s + ")";
      }
      // Kinds without a case here, such as the truth tests, show only their class name and not
      // their operand.
      default: return p->class_name();
    }
  }
  // Empty slots of the list are skipped. A list with no entries left prints as an empty string,
  // which stands for a condition that passes all rows.
  std::string text(const OptPtrList* list) {
    std::vector<std::string> parts;
    for (uint32_t i = 0; i < optlist_count(list); ++i)
      if (OptElement* e = optlist_get(list, i)) parts.push_back(text(static_cast<PredicateNode*>(e)));
    std::sort(parts.begin(), parts.end());
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? "; " : "") + parts[i];
    return s;
  }
};

// The list as a filter: the three-valued AND of its entries.
int list_result(const OptPtrList* list) {
  // Starting from TRUE makes an empty list pass every row, and null slots are skipped, as in
  // text().
  int r = PRED_TRUE;
  for (uint32_t i = 0; i < optlist_count(list); ++i)
    if (OptElement* e = optlist_get(list, i)) r = and3(r, pred_evaluate(static_cast<PredicateNode*>(e)));
  return r;
}
// The same AND over the trees as list_result takes over the predicates, so the two results can be
// compared directly.
int trees_result(const std::vector<Tree>& trees, const Row& row) {
  int r = PRED_TRUE;
  for (const Tree& t : trees) r = and3(r, oracle(t, row));
  return r;
}

// The fields are filled by position in the tables below: {true, false, false} leaves only or_to_in
// on.
struct Switches {
  bool or_to_in, range_merge, or_union;
};
// Sets the global switches for one scope and resets them on any exit, including the early return
// of a failed ASSERT.
class SwitchGuard {
 public:
  explicit SwitchGuard(Switches s) {
    g_rewrite_or_to_in = s.or_to_in;
    g_rewrite_range_merge = s.range_merge;
    g_rewrite_or_union = s.or_union;
  }
  // Sets all three to true and does not bring back earlier values, so guards must not be nested.
  ~SwitchGuard() { g_rewrite_or_to_in = g_rewrite_range_merge = g_rewrite_or_union = true; }
};

std::string row_text(const Row& row) {
  std::string s;
  for (int c = 0; c < kColumns; ++c)
    s += std::string(c ? " " : "") + kColumnNames[c] + "=" + (row[size_t(c)].null ? "NULL" : std::to_string(row[size_t(c)].n));
  return s;
}

// Starts each test with a clean error state and fails it if an error is pending at the end. The
// second clear keeps such an error from reaching the next test.
class PredicateRewrite : public ::testing::Test {
 protected:
  void SetUp() override { err_clear(); }
  void TearDown() override {
    EXPECT_FALSE(err_pending()) << "an error was left pending";
    err_clear();
  }
};

// ---- Random lists ------------------------------------------------------------------------------

class Generator {
 public:
  // All choices come from this one engine, so in the same build a seed printed by a failure gives
  // the same list and rows again, provided list() and row() are called in the same order.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Datum value(double null_rate) {
    Datum d;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < null_rate) return d;
    d.null = false;
    // Gives -2 to 2. The cast comes before the subtraction because the remainder is unsigned, and
    // 0 - 2 would wrap. So few values make equal and touching bounds frequent.
    d.n = int64_t(rng_() % 5) - 2;
    return d;
  }
  Operand constant_operand() { return Operand{-1, value(0.08)}; }
  // Columns x and y most of the time, so that restrictions meet.
  int column() { return rng_() % 4 == 0 ? 2 + int(rng_() % 2) : int(rng_() % 2); }
  int bound_kind(bool low) { return low ? (rng_() % 2 ? CMP_KIND_GT : CMP_KIND_GE) : (rng_() % 2 ? CMP_KIND_LT : CMP_KIND_LE); }

  // Of the 16 equally likely draws, six give a comparison of a column with a constant and two give
  // a range; each other shape has one. The default branch is reached by 15 alone.
  Tree leaf() {
    switch (rng_() % 16) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        // Takes the comparison kinds to be numbered 1 to 6 without gaps.
        const int kind = 1 + int(rng_() % 6);
        if (rng_() % 6 == 0) return cmp(constant_operand(), kind, col(column()));
        return cmp(col(column()), kind, constant_operand());
      }
      case 6: return cmp(constant_operand(), 1 + int(rng_() % 6), constant_operand());
      case 7: return cmp(col(column()), 1 + int(rng_() % 6), col(column()));
      case 8: case 9: {
        // The bounds are drawn independently, so the low one may exceed the high one and the range
        // is then empty.
        Operand low{-1, value(0.05)};
        Operand high{-1, value(0.05)};
        return range(column(), low, bound_kind(true), high, bound_kind(false));
      }
      case 10: {
        std::vector<std::vector<Datum>> rows;
        const uint32_t n = 1 + rng_() % 3;
        for (uint32_t i = 0; i < n; ++i) rows.push_back({value(0.1)});
        return in_list({column()}, rows);
      }
      case 11: {
        std::vector<std::vector<Datum>> rows;
        const uint32_t n = 1 + rng_() % 2;
        for (uint32_t i = 0; i < n; ++i) rows.push_back({value(0.05), value(0.05)});
        return in_list({2, 3}, rows);
      }
      case 12: return is_null(col(column()));
      case 13: return unary(NOT, is_null(col(column())));
      // NULL is drawn more often here than in other leaves, since a NULL value is what sets this
      // form apart from plain equality.
      case 14: return null_safe(column(), Operand{-1, value(0.3)});
      default: return constant(rng_() % 2 == 0);
    }
  }

  // Depth bounds the recursion: at 0 the result is a leaf, and above 0 one draw in three stops
  // early, so trees have uneven shapes.
  Tree tree(int depth) {
    if (depth == 0 || rng_() % 3 == 0) return leaf();
    switch (rng_() % 10) {
      case 0: case 1: return unary(NOT, tree(depth - 1));
      case 2: return unary(Op(IS_TRUE + int(rng_() % 3)), tree(depth - 1));
      case 3: {
        // An AND of equalities on a and b: the disjuncts of a two-column IN list.
        std::vector<Tree> kids;
        // One to three disjuncts; with one, the OR has a single operand, which the passes must
        // handle too.
        for (uint32_t i = 0, n = 1 + rng_() % 3; i < n; ++i)
          kids.push_back(junction(AND, {cmp(col(2), CMP_KIND_EQ, Operand{-1, value(0.05)}),
                                        cmp(col(3), CMP_KIND_EQ, Operand{-1, value(0.05)})}));
        return junction(OR, kids);
      }
      default: {
        std::vector<Tree> kids;
        for (uint32_t i = 0, n = 2 + rng_() % 3; i < n; ++i) kids.push_back(tree(depth - 1));
        return junction(rng_() % 2 == 0 ? AND : OR, kids);
      }
    }
  }

  // A bound or a range of one column (strict or inclusive ends, sometimes empty).
  Tree interval(int c) {
    const int kind = 1 + int(rng_() % 6);
    // NE is replaced by EQ because x <> 3 leaves two pieces, one on each side of 3, and is not one
    // interval.
    if (rng_() % 2 == 0) return cmp(col(c), kind == CMP_KIND_NE ? CMP_KIND_EQ : kind, Operand{-1, value(0.02)});
    return range(c, Operand{-1, value(0.02)}, bound_kind(true), Operand{-1, value(0.02)}, bound_kind(false));
  }

  std::vector<Tree> list() {
    std::vector<Tree> trees;
    for (uint32_t i = 0, n = 1 + rng_() % 5; i < n; ++i) trees.push_back(tree(3));
    // A disjunction of intervals of one column, which the union pass merges.
    if (rng_() % 2 == 0) {
      const int c = column();
      std::vector<Tree> kids;
      for (uint32_t i = 0, n = 2 + rng_() % 3; i < n; ++i) kids.push_back(interval(c));
      // Sometimes a leaf that may concern another column or be no interval at all joins in, so
      // that the union has to leave an operand beside it.
      if (rng_() % 4 == 0) kids.push_back(leaf());
      trees.push_back(junction(OR, kids));
    }
    return trees;
  }

  // Row values run from -3 to 3 while the constants stop at -2 and 2, so there are values beyond
  // the outermost bounds on both sides.
  Row row() {
    Row r;
    for (int c = 0; c < kColumns; ++c) {
      Datum d = value(0.2);
      if (!d.null) d.n = int64_t(rng_() % 7) - 3;
      r.push_back(d);
    }
    return r;
  }

 private:
  std::mt19937 rng_;
};

// For each seed the trees and the 120 rows are fixed, and the list is built and rewritten 16
// times: eight switch settings, each with the single-column flag off and on.
TEST_F(PredicateRewrite, RandomListsPassTheSameRowsUnderEverySwitchSetting) {
  const uint64_t lists = rowan_test::scaled(1500, 100);
  const Switches settings[] = {{true, true, true},  {false, false, false}, {true, false, false}, {false, true, false},
                               {false, false, true}, {true, true, false},  {true, false, true},  {false, true, true}};
  for (uint64_t i = 0; i < lists; ++i) {
    const uint32_t seed = uint32_t(1000 + i);
    Generator gen(seed);
    const std::vector<Tree> trees = gen.list();
    std::vector<Row> rows;
    for (int r = 0; r < 120; ++r) rows.push_back(gen.row());
    for (size_t s = 0; s < std::size(settings); ++s) {
      for (bool single_column : {false, true}) {
        SwitchGuard guard(settings[s]);
        // Every fifth seed marks the columns as never NULL, which allows rewrites that would be
        // wrong for nullable ones.
        World w(seed % 5 != 0);
        OptPtrList* list = w.build_list(trees);
        RewriteContext ctx;
        ctx.predicates = &w.predicates;
        ctx.builder = &w.builder;
        ctx.single_column_in = single_column;
        opt_rewrite_predicates(&ctx, list);
        for (const Row& row : rows) {
          // Rows with a NULL would break that promise, so they are skipped. With a NULL rate of
          // 0.2 in four columns about 0.41 of the rows remain, some 49 of 120.
          if (seed % 5 == 0 && std::any_of(row.begin(), row.end(), [](const Datum& d) { return d.null; })) continue;
          w.set_row(row);
          const int want = trees_result(trees, row);
          const int got = list_result(list);
          // Only TRUE is compared, because FALSE and UNKNOWN both reject a row. The passes may
          // exchange those two at the top level, as when NULL = 1 becomes FALSE.
          ASSERT_EQ(got == PRED_TRUE, want == PRED_TRUE)
              << "seed " << seed << " switches " << s << " single-column " << single_column << " row "
              << row_text(row) << "\nrewritten: " << w.text(list);
        }
        EXPECT_EQ(w.predicates.failed, 0);
        optlist_delete(list);
        ASSERT_FALSE(err_pending()) << "seed " << seed;
      }
    }
  }
}

// ---- Shapes ------------------------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  std::vector<Tree> list;
  // In the form World::text gives, with entries, operands and IN rows sorted as text; an empty
  // string means no condition is left.
  std::string want;
  Switches switches = {true, true, true};
  bool single_column = false;
  bool nullable = true;
};

// Checks each case twice: the exact text of the rewritten list, then the rows it passes. The text
// shows that a pass did its work, the rows that the work was correct.
TEST_F(PredicateRewrite, ShapesOfTheRewrittenLists) {
  const int x = 0, a = 2, b = 3;
  auto eq = [](int c, int64_t v) { return cmp(col(c), CMP_KIND_EQ, num(v)); };
  // Some results turn on NULL. The union of x < 3, x > 5 and 2 <= x <= 6 covers every number, yet
  // a NULL x must still fail, so NOT (x IS NULL) remains unless the column is never NULL. A
  // contradiction such as x > 5 AND x < 3 becomes FALSE at the top but stays under NOT: for a NULL
  // x it is UNKNOWN, and so is its negation, whereas NOT FALSE would pass the row.
  const std::vector<ShapeCase> cases = {
      {"equalities become an IN list", {junction(OR, {eq(x, 1), eq(x, 2), eq(x, 3)})}, "x IN (1, 2, 3)"},
      {"two-column IN list, columns in either order",
       {junction(OR, {junction(AND, {eq(a, 1), eq(b, 2)}), junction(AND, {eq(b, 3), eq(a, 4)})})},
       "(a, b) IN ((1, 2), (4, 3))"},
      {"single-column flag keeps the OR",
       {junction(OR, {junction(AND, {eq(a, 1), eq(b, 2)}), junction(AND, {eq(b, 3), eq(a, 4)})})},
       "((a = 1 AND b = 2) OR (a = 4 AND b = 3))", {true, true, true}, true},
      {"different columns stay an OR", {junction(OR, {eq(x, 1), eq(1, 2)})}, "(x = 1 OR y = 2)"},
      {"IN lists and equalities of one column join", {junction(OR, {in_list({x}, {{num(5).d}, {num(1).d}}), eq(x, 3)})},
       "x IN (1, 3, 5)"},
      {"an IN row with NULL stays a row", {junction(OR, {eq(x, 1), cmp(col(x), CMP_KIND_EQ, null_value())})},
       "x IN (1, NULL)"},
      {"disjoint bounds", {cmp(col(x), CMP_KIND_GT, num(5)), cmp(col(x), CMP_KIND_LT, num(3))}, "FALSE"},
      {"touching inclusive bounds", {cmp(col(x), CMP_KIND_GE, num(4)), cmp(col(x), CMP_KIND_LE, num(4))}, "x = 4"},
      {"touching strict bound", {cmp(col(x), CMP_KIND_GE, num(4)), cmp(col(x), CMP_KIND_LT, num(4))}, "FALSE"},
      {"tightest bounds", {cmp(col(x), CMP_KIND_GT, num(1)), cmp(col(x), CMP_KIND_GE, num(3)),
                          cmp(num(9), CMP_KIND_GT, col(x)), cmp(col(x), CMP_KIND_LE, num(7))},
       "3 <= x <= 7"},
      {"equal bound values, strict wins", {cmp(col(x), CMP_KIND_GE, num(3)), cmp(col(x), CMP_KIND_GT, num(3))}, "x > 3"},
      {"exact value inside the bounds", {eq(x, 3), cmp(col(x), CMP_KIND_GT, num(1))}, "x = 3"},
      {"exact value on a strict bound", {eq(x, 3), cmp(col(x), CMP_KIND_GT, num(3))}, "FALSE"},
      {"two exact values", {eq(x, 3), eq(x, 4)}, "FALSE"},
      {"range and IS NULL", {cmp(col(x), CMP_KIND_GT, num(1)), is_null(col(x))}, "FALSE"},
      {"range implies NOT IS NULL", {cmp(col(x), CMP_KIND_GT, num(1)), unary(NOT, is_null(col(x)))}, "x > 1"},
      {"IS NULL of another column stays", {cmp(col(x), CMP_KIND_GT, num(1)), is_null(col(a))}, "a IS NULL; x > 1"},
      {"different constants", {cmp(num(1), CMP_KIND_EQ, num(2))}, "FALSE"},
      {"constant equal to itself", {cmp(num(1), CMP_KIND_EQ, num(1)), cmp(col(x), CMP_KIND_GT, num(0))}, "x > 0"},
      {"NULL constant compared", {cmp(null_value(), CMP_KIND_EQ, num(1))}, "FALSE"},
      {"unknown under NOT is kept", {unary(NOT, cmp(null_value(), CMP_KIND_EQ, num(1)))}, "NOT (NULL = 1)"},
      {"contradiction under NOT is kept",
       {unary(NOT, junction(AND, {cmp(col(x), CMP_KIND_GT, num(5)), cmp(col(x), CMP_KIND_LT, num(3))}))},
       "NOT ((x < 3 AND x > 5))"},
      {"exact merge under NOT", {unary(NOT, junction(AND, {cmp(col(x), CMP_KIND_GE, num(4)), cmp(col(x), CMP_KIND_LE, num(4))}))},
       "NOT (x = 4)"},
      {"FALSE operand decides an AND", {junction(OR, {junction(AND, {constant(false), eq(x, 1)}), eq(a, 2)})}, "a = 2"},
      {"nested ANDs flatten", {junction(AND, {eq(x, 1), junction(AND, {eq(a, 2), eq(b, 3)})})}, "a = 2; b = 3; x = 1"},
      {"duplicate equality through the union", {junction(OR, {eq(x, 1), eq(x, 1)})}, "x = 1", {false, false, true}},
      {"a strict range keeps its bounds",
       {junction(OR, {range(x, num(1), CMP_KIND_GT, num(3), CMP_KIND_LT), eq(x, 5)})}, "(1 < x < 3 OR x = 5)"},
      {"strict ranges unite strictly",
       {junction(OR, {range(x, num(1), CMP_KIND_GT, num(3), CMP_KIND_LT), range(x, num(2), CMP_KIND_GE, num(4), CMP_KIND_LT)})},
       "1 < x < 4"},
      {"a point closes a strict end", {junction(OR, {range(x, num(1), CMP_KIND_GT, num(3), CMP_KIND_LT), eq(x, 3)})},
       "1 < x <= 3"},
      {"a point opens a strict start", {junction(OR, {range(x, num(1), CMP_KIND_GT, num(3), CMP_KIND_LT), eq(x, 1)})},
       "1 <= x < 3"},
      {"a gap at a strict meeting point", {junction(OR, {cmp(col(x), CMP_KIND_LT, num(3)), cmp(col(x), CMP_KIND_GT, num(3))})},
       "(x < 3 OR x > 3)"},
      {"half-open intervals unite", {junction(OR, {cmp(col(x), CMP_KIND_LT, num(3)), cmp(col(x), CMP_KIND_GT, num(5)),
                                                  range(x, num(2), CMP_KIND_GE, num(6), CMP_KIND_LE)})},
       "NOT (x IS NULL)"},
      {"everything of a column that is never NULL", {junction(OR, {cmp(col(x), CMP_KIND_LE, num(3)), cmp(col(x), CMP_KIND_GT, num(3))})},
       "", {true, true, true}, false, false},
      {"other operands stay beside the union",
       {junction(OR, {cmp(col(x), CMP_KIND_LE, num(3)), cmp(col(x), CMP_KIND_GE, num(2)), is_null(col(a))})},
       "(NOT (x IS NULL) OR a IS NULL)"},
      {"null-safe equality with a value", {null_safe(x, num(3))}, "x = 3"},
      {"null-safe equality with NULL", {null_safe(x, null_value())}, "x IS NULL"},
      {"switches off leave the OR", {junction(OR, {eq(x, 1), eq(x, 2)})}, "(x = 1 OR x = 2)", {false, false, false}},
  };
  for (const ShapeCase& c : cases) {
    SwitchGuard guard(c.switches);
    World w(c.nullable);
    OptPtrList* list = w.build_list(c.list);
    RewriteContext ctx;
    ctx.predicates = &w.predicates;
    ctx.builder = &w.builder;
    ctx.single_column_in = c.single_column;
    opt_rewrite_predicates(&ctx, list);
    // EXPECT and not ASSERT, so that after a text mismatch the rows are still compared and show
    // whether the result is also wrong or merely of another shape.
    EXPECT_EQ(w.text(list), c.want) << c.name;
    // And the rows it passes, over every value of x and a few of the others.
    Generator gen(7);
    for (int r = 0; r < 200; ++r) {
      Row row = gen.row();
      // NULLs become 0 here instead of the row being skipped, so all 200 rows are used while the
      // promise made by the column flags holds.
      if (!c.nullable)
        for (Datum& d : row)
          if (d.null) d = num(0).d;
      w.set_row(row);
      ASSERT_EQ(list_result(list) == PRED_TRUE, trees_result(c.list, row) == PRED_TRUE) << c.name << " " << row_text(row);
    }
    optlist_delete(list);
  }
}

}  // namespace predicate_rewrite_test
