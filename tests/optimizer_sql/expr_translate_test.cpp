// Translation of bound SQL expressions: literal typing, long texts, shared constants, the
// two forms of a simple CASE, and generated expressions evaluated against SQLite.
#include <random>

#include "xlate_test_support.h"

#include "values/aggregate_functions.h"

namespace expr_translate_test {

using namespace xlate_test;

// Checks how bound SQL expressions become value nodes, by type, by node identity and by value. The
// cases bind a text, translate it and mostly read the result with value_text; where columns
// matter, set_row changes the row under the same node before it is evaluated again. Identity
// matters because equal expressions translated through one builder share a node, up to a limit on
// registered constants. The long CASE and the generated expressions also run in SQLite and are
// compared as text. A pending error blocks later translations, so it must be cleared before the
// next one.
class ExprTranslateTest : public XlateSqlTest {};

TEST_F(ExprTranslateTest, LiteralsGetTheirTypesAndValues) {
  struct Case {
    const char* text;
    int type_code;
    const char* value;
    bool literal;  // a plain constant node (no operands)
  };
  const Case cases[] = {
      {"-32768", TYPE_SMALLINT, "-32768", true},   // negation of 32768: the SMALLINT literal
      {"32767", TYPE_SMALLINT, "32767", true},
      {"-32767", TYPE_INT, "-32767", false},       // 0 - 32767 (SMALLINT arithmetic gives INT)
      {"32768", TYPE_INT, "32768", true},
      {"-32769", TYPE_INT, "-32769", false},       // 0 - 32769 over an INT
      {"0", TYPE_SMALLINT, "0", true},
      {"2147483647", TYPE_INT, "2.14748e+09", true},
      {"'abc'", TYPE_FIXCHAR, "abc", true},
      {"null", TYPE_NONE, "NULL", true},
      {"1 + 2 * 3", TYPE_INT, "7", false},
  };
  for (const Case& c : cases) {
    err_clear();
    ExprNode* n = expression(c.text);
    ASSERT_NE(n, nullptr) << c.text;
    EXPECT_FALSE(err_pending()) << c.text << " row " << err_current_number();
    EXPECT_EQ(op_type_code(n), c.type_code) << c.text;
    // value_text gives numbers at most six significant digits here, which is why the expected text
    // of 2147483647 is 2.14748e+09 while 32768 appears in full.
    EXPECT_EQ(value_text(n), c.value) << c.text;
    if (c.literal) {
      EXPECT_EQ(n->operand_count, 0u) << c.text;
    } else {
      EXPECT_GT(n->operand_count, 0u) << c.text;
    }
  }
}

TEST_F(ExprTranslateTest, TextLiteralsOf254BytesAreShortAnd255Long) {
  const std::string t254(254, 'x');
  const std::string t255(255, 'y');
  ExprNode* a = expression("'" + t254 + "'");
  ExprNode* b = expression("'" + t255 + "'");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(op_type_code(a), TYPE_FIXCHAR);
  EXPECT_EQ(op_type_code(b), TYPE_STRING);
  // The long type records the length in its parameter: 255 bytes, without the quotes.
  EXPECT_EQ(b->type.param, 255);
  EXPECT_EQ(value_text(a), t254);
  EXPECT_EQ(value_text(b), t255);
}

TEST_F(ExprTranslateTest, EqualConstantsAndExpressionsAreSharedUpToThe256thConstant) {
  // b + 1 twice, then distinct constants until 255 are registered; the next one is the
  // 256th: translated again it is shared; the 257th translated again is not.
  std::string list = "b + 1, b + 1";
  for (int i = 0; i < 300; ++i) list += ", " + std::to_string(1000 + i);
  std::vector<ParseNode*> items = items_of(list);
  ASSERT_EQ(items.size(), 302u);
  ExprNode* first = xlate_node(ctx_->builder(), items[0]);
  ExprNode* second = xlate_node(ctx_->builder(), items[1]);
  EXPECT_EQ(first, second) << "two translations of one expression are one node";
  size_t k = 2;
  while (k < items.size() && scope_->constant_count < 255) xlate_node(ctx_->builder(), items[k++]);
  // k now points at the first untranslated item. Each new number registers one constant, so at
  // most 255 of the 300 are used up and items[k + 1] still exists.
  ASSERT_EQ(scope_->constant_count, 255u);
  ExprNode* c256 = xlate_node(ctx_->builder(), items[k]);
  EXPECT_EQ(scope_->constant_count, 256u);
  EXPECT_EQ(xlate_node(ctx_->builder(), items[k]), c256) << "the 256th constant is still shared";
  ExprNode* c257 = xlate_node(ctx_->builder(), items[k + 1]);
  EXPECT_EQ(scope_->constant_count, 257u);
  ExprNode* again = xlate_node(ctx_->builder(), items[k + 1]);
  EXPECT_NE(again, c257) << "beyond it constants are no longer compared";
  // Past the limit sharing is lost but not correctness: the separate nodes hold equal values.
  EXPECT_EQ(value_text(again), value_text(c257));
  ASSERT_FALSE(err_pending());
  // A copy made with builder flag 1 is never shared.
  ctx_->builder()->set_flags(1);
  // items[0] gave the shared node twice above, so a different node here is due to the flag.
  ExprNode* copy = xlate_node(ctx_->builder(), items[0]);
  ctx_->builder()->set_flags(0);
  EXPECT_NE(copy, first);
}

TEST_F(ExprTranslateTest, SimpleCaseUsesTheLookupFormUpTo99Values) {
  Sqlite lite;
  lite.exec("create table r(b int)");
  // The values sit on both sides of the first WHEN and of the limit. For b = 100, 99 WHENs give
  // the ELSE value -1, while 100 WHENs give 1000.
  for (int v : {-1, 0, 1, 50, 98, 99, 100, 101}) lite.exec("insert into r values (" + std::to_string(v) + ")");
  lite.exec("insert into r values (null)");
  for (int n : {99, 100}) {
    std::string text = "case b";
    for (int i = 1; i <= n; ++i) text += " when " + std::to_string(i) + " then " + std::to_string(i * 10);
    text += " else -1 end";
    ExprNode* e = expression(text);
    ASSERT_NE(e, nullptr);
    ASSERT_FALSE(err_pending()) << err_current_number();
    if (n == 99) {
      EXPECT_EQ(e->routine, bif_argn) << "lookup form";
    } else {
      EXPECT_EQ(e->routine, bif_eval_case) << "nested conditionals";
    }
    const std::vector<std::string> want = lite.column("select " + text + " from r");
    std::vector<std::string> got;
    for (const char* v : {"-1", "0", "1", "50", "98", "99", "100", "101"}) {
      set_row({{"b", Cell{false, std::stoll(v), ""}}});
      got.push_back(value_text(e));
    }
    // The NULL row was inserted last, so its result is appended last to line up with SQLite's
    // list. NULL equals no WHEN value and takes the ELSE, -1.
    set_row({{"b", Cell{}}});
    got.push_back(value_text(e));
    EXPECT_EQ(got, want) << n << " WHEN values";
  }
}

TEST_F(ExprTranslateTest, CaseWithoutElseIsNullWhenNothingMatches) {
  for (const char* text : {"case b when 1 then 10 end", "case when b = 1 then 10 end", "case c when 1 then 10 end"}) {
    ExprNode* e = expression(text);
    ASSERT_NE(e, nullptr) << text;
    set_row({{"b", Cell{false, 2, ""}}, {"c", Cell{false, 2, ""}}});
    EXPECT_EQ(value_text(e), "NULL") << text;
    // The same node is evaluated a second time with another row, so the NULL from before must not
    // stick.
    set_row({{"b", Cell{false, 1, ""}}, {"c", Cell{false, 1, ""}}});
    EXPECT_EQ(value_text(e), "10") << text;
  }
}

// Random expressions over small integer literals and NULL, in the forms both engines give
// the same meaning: + - *, CASE in both forms, COALESCE, NULLIF, comparisons in WHEN.
std::string random_expression(std::mt19937& rng, int depth) {
  // At depth 0 just the two literal forms remain, which ends the recursion; above it all nine
  // forms can be drawn and sub() goes one level down.
  const int pick = depth <= 0 ? int(rng() % 2) : int(rng() % 9);
  auto sub = [&]() { return random_expression(rng, depth - 1); };
  switch (pick) {
    case 0: return std::to_string(rng() % 10);
    case 1: return rng() % 4 == 0 ? "null" : std::to_string(rng() % 7);
    case 2: return "(" + sub() + " + " + sub() + ")";
    case 3: return "(" + sub() + " - " + sub() + ")";
    case 4: return "(" + sub() + " * " + sub() + ")";
    case 5: {
      static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
      std::string e = "case when " + sub() + " " + ops[rng() % 6] + " " + sub() + " then " + sub();
      // Without an ELSE, a false or unknown comparison makes the CASE NULL, and that NULL flows
      // into an enclosing expression.
      if (rng() % 2) e += " else " + sub();
      return e + " end";
    }
    case 6: {
      std::string e = "case " + sub();
      const int n = 1 + int(rng() % 3);
      for (int i = 0; i < n; ++i) e += " when " + sub() + " then " + sub();
      if (rng() % 2) e += " else " + sub();
      return e + " end";
    }
    case 7: return "coalesce(" + sub() + ", " + sub() + ", " + sub() + ")";
    default: return "nullif(" + sub() + ", " + sub() + ")";
  }
}

TEST_F(ExprTranslateTest, GeneratedExpressionsEvaluateToSqlitesValues) {
  Sqlite lite;
  std::mt19937 rng(57);
  int compared = 0;
  for (int i = 0; i < 300; ++i) {
    // Depth 3 multiplies at most eight literals of at most 9, and 9^8 = 43046721, so results stay
    // within INT.
    const std::string text = random_expression(rng, 3);
    const std::vector<std::string> want = lite.column("select " + text);
    ASSERT_EQ(want.size(), 1u) << text;
    err_clear();
    std::vector<ParseNode*> items = items_of(text);
    // A text that does not come back as one item is skipped; the bound of 250 after the loop keeps
    // such skips from emptying the test.
    if (items.size() != 1) continue;
    ExprNode* e = xlate_node(ctx_->builder(), items[0]);
    ASSERT_FALSE(err_pending()) << text << ": row " << err_current_number();
    EXPECT_EQ(value_text(e), want[0]) << text;
    ++compared;
  }
  EXPECT_GT(compared, 250);
}

TEST_F(ExprTranslateTest, AnUntranslatableNodeIsReportedOnceWithItsText) {
  // Column d of table u exists for the binder, not for the test context.
  std::vector<ParseNode*> items;
  QuerySpecNode* q = bind_query("select b + d, c from tx, u");
  ASSERT_NE(q, nullptr);
  // Each select list element wraps its expression, which is operand 0 of an operator node.
  for (ListCell* c = q->select_list; c != nullptr; c = c->next)
    items.push_back(reinterpret_cast<OperatorNode*>(c->element)->operand[0]);
  ExprNode* e = xlate_node(ctx_->builder(), items[0]);
  EXPECT_EQ(e, ctx_->null_node());
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NO_MATCHING_OPERATOR));
  char text[256];
  err_format_text(err_current_state(), text, sizeof text);
  EXPECT_NE(std::string(text).find("d"), std::string::npos) << text;
  // The first error wins: the next node is not translated and nothing else is reported.
  ExprNode* f = xlate_node(ctx_->builder(), items[1]);
  EXPECT_EQ(f, ctx_->null_node());
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NO_MATCHING_OPERATOR));
}

}  // namespace expr_translate_test
