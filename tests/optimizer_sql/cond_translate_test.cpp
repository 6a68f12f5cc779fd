// Translation of bound search conditions: the shapes the rewrites give, and random
// conditions over nullable columns whose three-valued truth on random rows must equal
// SQLite's for the same rows.
#include <random>

#include "xlate_test_support.h"

#include "runtime/error_codes.h"

#include "exec/optimizer_entries.h"
#include "exec/statement_context.h"
#include "optimizer/optimizer.h"

namespace cond_translate_test {

using namespace xlate_test;

// Checks how bound WHERE conditions become predicate trees and what the optimizer does with them.
// The shape cases translate one text and inspect the resulting kinds, operand counts and
// estimates; the random case translates each condition once, then changes the row with set_row and
// evaluates again, comparing each answer with SQLite's for the same rows. The planner cases
// install a CountingServices through opt_set_services and take it out before it leaves scope. The
// error state is shared by the whole chain: a pending error stops later translation, planning and
// preparation, so it is cleared before work that must succeed.
class CondTranslateTest : public XlateSqlTest {
 protected:
  // SQLite's three-valued answer per row: 1, 0 or -1.
  static std::string truth_sql(const std::string& cond) {
    // Unknown satisfies neither the condition nor its NOT, so it falls through to -1. Ordering by
    // id makes answer i belong to row i of the caller's vector.
    return "select case when (" + cond + ") then 1 when not (" + cond + ") then 0 else -1 end from r order by id";
  }
};

TEST_F(CondTranslateTest, ComparisonsPutTheColumnLeftAndMirrorTheKind) {
  struct Case {
    const char* text;
    int kind;
  };
  // Moving the column to the left mirrors an ordering: 5 < c becomes c > 5, and 5 >= c becomes c
  // <= 5. Equality and inequality keep their kind, as does c > 5, which already has the column on
  // the left.
  const Case cases[] = {{"5 = c", CMP_KIND_EQ}, {"5 < c", CMP_KIND_GT}, {"5 >= c", CMP_KIND_LE},
                        {"c > 5", CMP_KIND_GT}, {"5 <> c", CMP_KIND_NE}};
  for (const Case& c : cases) {
    PredicateNode* p = condition(c.text);
    ASSERT_NE(p, nullptr) << c.text;
    ASSERT_EQ(p->kind(), PRED_KIND_COMPARISON) << c.text;
    auto* cmp = static_cast<CmpPred*>(p);
    EXPECT_EQ(cmp->compare_kind, c.kind) << c.text;
    EXPECT_EQ(cmp->left_column, columns_["c"].node) << c.text;
    EXPECT_NE(cmp->right_fitted, nullptr) << c.text;
  }
}

TEST_F(CondTranslateTest, AConstantThatDoesNotFitTheColumnIsNoSearchArgument) {
  // Column a is SMALLINT, so 40000 lies above its largest value, 32767, and cannot be fitted to
  // the column's type.
  PredicateNode* p = condition("a < 40000");
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(err_pending()) << err_current_number();
  ASSERT_EQ(p->kind(), PRED_KIND_COMPARISON);
  auto* cmp = static_cast<CmpPred*>(p);
  EXPECT_EQ(cmp->right_fitted, nullptr);
  EXPECT_EQ(cmp->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT, 0u);
  // Both ends of the SMALLINT range must satisfy the comparison, so the constant has to be
  // compared at its full value. Cut down to 16 bits, 40000 would be -25536 and the row with 0
  // would fail.
  for (int v : {-32768, -1, 0, 32767}) {
    set_row({{"a", Cell{false, v, ""}}});
    EXPECT_EQ(pred_evaluate(p), PRED_TRUE) << v;
  }
  // A NULL must still give unknown, so the condition may not be folded to constant true although
  // each non-null SMALLINT satisfies it.
  set_row({{"a", Cell{}}});
  EXPECT_EQ(pred_evaluate(p), PRED_UNKNOWN);
  PredicateNode* q = condition("a = 12");
  ASSERT_EQ(q->kind(), PRED_KIND_COMPARISON);
  EXPECT_NE(static_cast<CmpPred*>(q)->right_fitted, nullptr);
}

TEST_F(CondTranslateTest, ShapesOfBetweenInAndLike) {
  PredicateNode* between = condition("b between 1 and 5");
  ASSERT_EQ(between->kind(), PRED_KIND_AND);
  EXPECT_EQ(static_cast<JunctionPred*>(between)->count, 2u);

  // The constants 1 and 2 gather in one list predicate with two rows, while column c, whose value
  // changes by row, becomes an equality of its own. That gives the OR two operands, not three.
  PredicateNode* in = condition("b in (1, 2, c)");
  ASSERT_EQ(in->kind(), PRED_KIND_OR);
  auto* j = static_cast<JunctionPred*>(in);
  ASSERT_EQ(j->count, 2u);
  bool has_list = false;
  bool has_eq = false;
  for (PredicateNode* op = j->first; op != nullptr; op = op->operand_link) {
    if (op->kind() == PRED_KIND_IN_LIST) has_list = static_cast<InListPred*>(op)->row_count == 2;
    if (op->kind() == PRED_KIND_COMPARISON) has_eq = true;
  }
  EXPECT_TRUE(has_list);
  EXPECT_TRUE(has_eq);

  PredicateNode* prefix = condition("s like 'ab%'");
  ASSERT_EQ(prefix->kind(), PRED_KIND_AND);
  auto* pj = static_cast<JunctionPred*>(prefix);
  EXPECT_EQ(pj->count, 3u);
  // The LIKE stays as one of the three operands but carries selectivity 1.0, so as a factor it
  // leaves the estimate of the other two unchanged.
  for (PredicateNode* op = pj->first; op != nullptr; op = op->operand_link) {
    if (op->kind() == PRED_KIND_LIKE) {
      EXPECT_EQ(op->estimate.selectivity, 1.0);
    }
  }

  // LIKE '%': true for every value, unknown for NULL (a truth map over IS NULL; the NOT of
  // IS NULL that the rule names would be false for NULL, and NOT LIKE '%' true there).
  PredicateNode* any = condition("s like '%'");
  ASSERT_EQ(any->kind(), PRED_KIND_TRUTH_MAP);
  EXPECT_EQ(any->first_operand()->kind(), PRED_KIND_IS_NULL);
  PredicateNode* none = condition("not (s like '%')");
  set_row({{"s", Cell{}}});
  EXPECT_EQ(pred_evaluate(any), PRED_UNKNOWN);
  EXPECT_EQ(pred_evaluate(none), PRED_UNKNOWN);
  set_row({{"s", Cell{false, 0, "x"}}});
  EXPECT_EQ(pred_evaluate(any), PRED_TRUE);
  EXPECT_EQ(pred_evaluate(none), PRED_FALSE);
}

TEST_F(CondTranslateTest, ALikeWithoutWildcardKeepsTrailingBlanksApart) {
  // Equality of character values ignores trailing blanks where LIKE does not: a LIKE
  // without wildcards stays a LIKE, so 'abc  ' does not match 'abc'.
  PredicateNode* p = condition("s like 'abc'");
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(err_pending());
  set_row({{"s", Cell{false, 0, "abc  "}}});
  EXPECT_EQ(pred_evaluate(p), PRED_FALSE);
  set_row({{"s", Cell{false, 0, "abc"}}});
  EXPECT_EQ(pred_evaluate(p), PRED_TRUE);
  set_row({{"s", Cell{false, 0, "abd"}}});
  EXPECT_EQ(pred_evaluate(p), PRED_FALSE);
}

// Random conditions over a (SMALLINT), b, c (INT) and s (VARCHAR), every column nullable.
std::string random_condition(std::mt19937& rng, int depth) {
  static const char* cols[] = {"a", "b", "c"};
  static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  // Yields a column, an integer from -4 to 4, a special literal or a column plus one, so a
  // comparison can have constants on both sides, on one or on neither.
  auto value = [&]() -> std::string {
    switch (rng() % 4) {
      case 0: return cols[rng() % 3];
      case 1: return std::to_string(int(rng() % 9) - 4);
      case 2: {
        const uint32_t r = rng() % 6;
        // 40000 does not fit the SMALLINT column a, and null makes comparisons unknown; the other
        // four draws in six give a number from 0 to 4.
        return r == 0 ? "40000" : (r == 1 ? "null" : std::to_string(int(rng() % 5)));
      }
      default: return std::string(cols[rng() % 3]) + " + 1";
    }
  };
  // At depth 0 the picks stop at 5, the forms that do not recurse, which ends the recursion. Picks
  // 6 to 8 pass depth - 1, so a start at depth 2 nests at most two levels and holds at most four
  // simple conditions.
  const int pick = depth <= 0 ? int(rng() % 6) : int(rng() % 9);
  switch (pick) {
    case 0: return value() + " " + ops[rng() % 6] + " " + value();
    case 1: return value() + " between " + value() + " and " + value();
    case 2: {
      std::string e = value() + (rng() % 3 == 0 ? " not in (" : " in (") + value();
      const int n = int(rng() % 4);
      for (int i = 0; i < n; ++i) e += ", " + value();
      return e + ")";
    }
    case 3: {
      static const char* patterns[] = {"'a%'", "'ab%'", "'%'", "'a_c'", "'%b%'", "'b'", "''", "'ab'"};
      return std::string("s") + (rng() % 4 == 0 ? " not like " : " like ") + patterns[rng() % 8];
    }
    case 4: return std::string(rng() % 2 ? "s" : cols[rng() % 3]) + (rng() % 2 ? " is null" : " is not null");
    case 5: return std::to_string(int(rng() % 5)) + " " + ops[rng() % 6] + " " + cols[rng() % 3];
    case 6: return "(" + random_condition(rng, depth - 1) + " and " + random_condition(rng, depth - 1) + ")";
    case 7: return "(" + random_condition(rng, depth - 1) + " or " + random_condition(rng, depth - 1) + ")";
    default: return "not (" + random_condition(rng, depth - 1) + ")";
  }
}

TEST_F(CondTranslateTest, RandomConditionsKeepTheirThreeValuedTruth) {
  std::mt19937 rng(5757);
  Sqlite lite;
  lite.exec("create table r(id integer primary key, a int, b int, c int, s text)");
  std::vector<std::map<std::string, Cell>> rows;
  const char* texts[] = {"a", "ab", "abc", "b", "", "ba", "abd"};
  for (int i = 0; i < 40; ++i) {
    std::map<std::string, Cell> row;
    std::string values = std::to_string(i);
    for (const char* col : {"a", "b", "c"}) {
      Cell cell;
      if (rng() % 4 != 0) cell = Cell{false, int64_t(rng() % 9) - 4, ""};
      // Row 0 holds the SMALLINT maximum in all three columns, so a + 1 there needs 32768, which
      // SMALLINT cannot hold. The random draw above still takes place, so the override does not
      // shift the values of later rows.
      if (i == 0) cell = Cell{false, 32767, ""};
      row[col] = cell;
      values += ", " + (cell.null ? std::string("null") : std::to_string(cell.n));
    }
    Cell s;
    if (rng() % 5 != 0) s = Cell{false, 0, texts[rng() % 7]};
    row["s"] = s;
    values += ", " + (s.null ? std::string("null") : "'" + s.s + "'");
    lite.exec("insert into r values (" + values + ")");
    rows.push_back(row);
  }
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = random_condition(rng, 2);
    const std::vector<std::string> want = lite.column(truth_sql(text));
    ASSERT_EQ(want.size(), rows.size()) << text;
    err_clear();
    PredicateNode* p = condition(text);
    ASSERT_NE(p, nullptr) << text;
    ASSERT_FALSE(err_pending()) << text << ": row " << err_current_number();
    for (size_t r = 0; r < rows.size(); ++r) {
      set_row(rows[r]);
      const int got = pred_evaluate(p);
      // Comparing as text relies on PRED_TRUE, PRED_FALSE and PRED_UNKNOWN being 1, 0 and -1, the
      // numbers truth_sql produces.
      ASSERT_EQ(std::to_string(got), want[r]) << text << " on row " << r;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 400);
}

// A planner double: counts the plans built over it.
class CountingPlanner final : public Planner {
 public:
  // The answers are fixed and let planning proceed, so a refusal in these tests comes from the
  // optimizer's own checks. The kind stays DELETE even when a case prepares a SELECT.
  int planner_kind() override { return PLANNER_KIND_DELETE; }
  bool update_capable() override { return true; }
  int capability_e() override { return 0; }
  bool capability_f() override { return false; }
  bool capability_third() override { return false; }
  bool post_selection_check(int) override { return true; }
  bool final_preparation() override { return true; }
  bool enumerate(uint32_t) override { return true; }
};

class CountingServices final : public OptimizerServices {
 public:
  // Hands out the address of a member, so this object must outlive the optimizers that plan with
  // it.
  Planner* create_planner(QueryOptimizer*, ParseNode*) override { return &planner; }
  int build_plan(QueryOptimizer*) override {
    ++builds;
    return 1;
  }
  CountingPlanner planner;
  int builds = 0;
};

TEST_F(CondTranslateTest, AFailedConditionNeverRunsItsStatement) {
  CountingServices services;
  opt_set_services(&services);
  // The DELETE's WHERE names a column the context cannot translate: the condition becomes
  // the constant true predicate and error 391 is pending; no plan may be built over it.
  BindOutcome o = bind("delete from tx where b = 1");
  StatementRecord* s = o.statement;
  ASSERT_NE(s, nullptr);
  uint32_t flags = 0;
  QueryOptimizer* opt = opt_alloc_optimizer(nullptr, nullptr, s, &flags);
  ASSERT_NE(opt, nullptr);
  // Erased after the statement was bound: the binder still accepts b in where_of below, and the
  // failure arises in translation.
  ctx_->columns.erase("b");  // b is now unknown to the compile context
  std::vector<ParseNode*> conds = where_of("b = 1");
  ASSERT_EQ(conds.size(), 1u);
  PredicateNode* p = xlate_condition(ctx_->builder(), conds[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind(), PRED_KIND_CONSTANT);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NO_MATCHING_OPERATOR));
  // Selection, optimization and building are each called directly and must each refuse, since a
  // plan over the constant predicate would delete rows the WHERE was meant to spare.
  EXPECT_EQ(opt_select_planner(opt), 0);
  EXPECT_EQ(opt_optimize_statement(opt), 0);
  EXPECT_EQ(opt_build_plan(opt), 0);
  EXPECT_EQ(services.builds, 0);
  // Without the error the same optimizer plans and builds once.
  err_clear();
  EXPECT_EQ(opt_select_planner(opt), 1);
  // This call goes on to the build step itself, so builds reaches 1 without a call of
  // opt_build_plan.
  EXPECT_EQ(opt_optimize_statement(opt), 1);
  EXPECT_EQ(services.builds, 1);
  opt_delete_optimizer(opt);
  opt_set_services(nullptr);
}

TEST_F(CondTranslateTest, UserEstimatesWithinTheBoundsSetTheSelectivity) {
  struct Case {
    const char* estimate;
    double selectivity;  // < 0: error 491
  };
  // Estimates are percentages: 50 becomes 0.5, and both ends, 0 and 100, are accepted. 101 and -1
  // lie outside, and b is a column, not a constant.
  for (const Case& c : {Case{"50", 0.5}, Case{"0", 0.0}, Case{"100", 1.0}, Case{"101", -1}, Case{"-1", -1},
                        Case{"b", -1}}) {
    std::vector<ParseNode*> e = items_of(c.estimate);
    ASSERT_EQ(e.size(), 1u);
    ctx_->estimate = e[0];
    std::vector<ParseNode*> cond = where_of("b = 1");
    ASSERT_EQ(cond.size(), 1u);
    err_clear();
    PredicateNode* p = xlate_condition(ctx_->builder(), cond[0]);
    ASSERT_NE(p, nullptr);
    if (c.selectivity >= 0) {
      EXPECT_FALSE(err_pending()) << c.estimate;
      EXPECT_EQ(p->estimate.selectivity, c.selectivity) << c.estimate;
      EXPECT_EQ(p->estimate.source, EST_SOURCE_USER) << c.estimate;
    } else {
      EXPECT_EQ(err_current_number(), ERR_USER_ESTIMATE_UNUSABLE) << c.estimate;
      EXPECT_NE(p->estimate.source, EST_SOURCE_USER) << c.estimate;
    }
    // Cleared here as well because items_of and where_of for the next case run before its own
    // err_clear.
    err_clear();
  }
  ctx_->estimate = nullptr;
}

TEST_F(CondTranslateTest, SubqueryConditionsAreTheContextsPredicates) {
  // EXISTS and quantified comparisons stay sub-query nodes that the compile context
  // answers; without an answer the condition is reported.
  for (const char* text : {"exists (select * from u)", "b = any (select d from u)", "b > all (select d from u)"}) {
    std::vector<ParseNode*> cond = where_of(text);
    ASSERT_EQ(cond.size(), 1u) << text;
    err_clear();
    PredicateNode* p = xlate_condition(ctx_->builder(), cond[0]);
    EXPECT_EQ(p->kind(), PRED_KIND_CONSTANT) << text;
    EXPECT_EQ(err_current_number(), uint32_t(ERR_NO_MATCHING_OPERATOR)) << text;
    err_clear();
    CondTranslator t;
    cond_translator_init(&t, ctx_->builder());
    ctx_->subquery_answer = xlate_constant_predicate(&t, 0);
    PredicateNode* q = xlate_condition(ctx_->builder(), cond[0]);
    EXPECT_FALSE(err_pending()) << text;
    EXPECT_EQ(q, ctx_->subquery_answer) << text;
    EXPECT_GT(ctx_->subquery_questions, 0) << text;
    // The next text must again start without an answer, or its first translation would not report
    // the error.
    ctx_->subquery_answer = nullptr;
  }
}

TEST_F(CondTranslateTest, StatementEntriesAttachAnOptimizerAndChooseItsPlanner) {
  CountingServices services;
  opt_set_services(&services);
  BindOutcome o = bind("select b from tx where c = 1");
  ASSERT_NE(o.statement, nullptr);
  StatementContext* context = opt_prepare_statement(nullptr, o.statement);
  ASSERT_NE(context, nullptr);
  QueryOptimizer* optimizer = opt_statement_optimizer(context);
  ASSERT_NE(optimizer, nullptr);
  EXPECT_EQ(optimizer->root_planner, &services.planner);
  EXPECT_NE(optimizer->state & OPT_STATE_SELECTED, 0u);
  EXPECT_EQ(context->expr_builder, optimizer->builder());
  EXPECT_EQ(opt_replan_statement(context, o.statement, true), 1);
  EXPECT_EQ(opt_replan_statement(context, o.statement, false), 1);
  EXPECT_NE(opt_statement_optimizer(context), nullptr);
  opt_destroy_statement(context);

  // A top construct without a planner: error 318 and no context.
  std::vector<ParseNode*> literal = items_of("1");
  StatementRecord other{};
  other.detail = literal[0];
  err_clear();
  EXPECT_EQ(opt_prepare_statement(nullptr, &other), nullptr);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NEEDS_NEWER_FORMAT));
  // A pending error prepares nothing.
  EXPECT_EQ(opt_prepare_statement(nullptr, o.statement), nullptr);
  err_clear();
  opt_set_services(nullptr);
}

}  // namespace cond_translate_test
