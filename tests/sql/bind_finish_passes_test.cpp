// Second-stage passes seen from SQL text: which reference of a self-join through a key goes
// (in the top block only one a merged view or derived table brought, unless the block
// cannot be updated through), and the upward looks of the grouping and ORDER BY checks,
// which this binder makes from the block down (its nodes keep no parent links).
#include <iterator>
#include <regex>
#include <string>

#include "bind_test_support.h"

namespace bind_finish_passes_test {

class FinishPasses : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    catalog_.find("t")->keys_ = {{0}};  // t.a is t's key
    catalog_.add_view("vt", "select a, c from t");
  }
  // The statement bound and finished, printed on one line; "error N" when either fails.
  std::string finished(const std::string& sql) {
    BindOutcome o = bind(sql);
    if (o.row != ERR_SUCCESS) return "error " + std::to_string(o.row);
    RecordedError e{};
    if (finish_bound(o.statement, &e) != COM_OK) return "error " + std::to_string(e.row);
    std::string text = test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text;
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    return text;
  }
  // How many FROM items name the table t (after FROM, a comma or JOIN).
  static int references_of_t(const std::string& text) {
    static const std::regex item("(from |,|join )t( |,|\\)|$)");
    return int(std::distance(std::sregex_iterator(text.begin(), text.end(), item), std::sregex_iterator()));
  }
};

TEST_F(FinishPasses, SelfJoinThroughAKeyLosesAReferenceWhereNoCursorCanUpdateThroughIt) {
  struct Case {
    const char* sql;
    int from_t;          // references of t left in the printed statement ("from t" or ", t" forms)
    const char* absent;  // a correlation name that must be gone, or ""
  };
  const Case cases[] = {
      // An updatable top block keeps both: a cursor may update through either.
      {"select t1.b, t2.c from t as t1, t as t2 where t1.a = t2.a", 2, ""},
      // Not updatable (DISTINCT): the second goes and its columns name the first.
      {"select distinct t1.b, t2.c from t as t1, t as t2 where t1.a = t2.a", 1, "t2"},
      // A reference a merged derived table or view brought goes, also in the top block.
      {"select t1.b, d.c from t as t1, (select a, c from t) as d where t1.a = d.a", 1, ""},
      {"select t1.b, vt.c from t as t1, vt where t1.a = vt.a", 1, ""},
      // Joined on a column that is not the key: both stay.
      {"select distinct t1.b from t as t1, t as t2 where t1.b = t2.b", 2, ""},
      // An outer join between them: both stay.
      {"select distinct t1.b from t as t1 left outer join t as t2 on t1.a = t2.a", 2, ""},
      // Below the top block, as before.
      {"select x from w where exists (select 1 from t as t1, t as t2 where t1.a = t2.a and t2.b = w.y)", 1, "t2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const std::string text = finished(k.sql);
    ASSERT_EQ(text.rfind("error", 0), std::string::npos) << text;
    EXPECT_EQ(references_of_t(text), k.from_t) << text;
    if (*k.absent != '\0') {
      EXPECT_EQ(text.find(k.absent), std::string::npos) << text;
    }
  }
}

TEST_F(FinishPasses, GroupingAndOrderingChecksLookUpFromTheBlockDown) {
  struct Case {
    const char* sql;
    uint32_t row;  // of the bind and second stage together
  };
  const Case cases[] = {
      {"select a + 1 from t group by a + 1", ERR_SUCCESS},
      {"select (a + 1) * 2 from t group by a + 1", ERR_SUCCESS},
      {"select a from t group by a + 1", ERR_NOT_IN_GROUP_BY},
      {"select count(*) from t group by a + 1 order by a + 1", ERR_SUCCESS},
      {"select a + 1 from t group by a + 1 having (a + 1) > 2", ERR_SUCCESS},
      {"select b from t group by a + 1", ERR_NOT_IN_GROUP_BY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const std::string text = finished(k.sql);
    if (k.row == ERR_SUCCESS) {
      EXPECT_EQ(text.rfind("error", 0), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "error " + std::to_string(k.row));
    }
  }
}

// The rewrites that look "up" from a column (is it equated with the other table's column,
// through an alias or brackets; does it stand as a select item, whose output name it must
// keep) look from the block down: a parent reached only through a foreign key goes in a
// block that cannot be updated through, whatever wraps the equality or the column.
TEST_F(FinishPasses, KeyJoinRewritesLookThroughAliasesAndBracketsFromTheBlockDown) {
  catalog_.find("t")->columns_[0].type_code = TYPE_INT;
  catalog_.find("u")->foreign_keys_ = {{catalog_.find("t"), "", {{1, 0}}}};  // u.d references t.a
  struct Case {
    const char* sql;
    const char* printed;
  };
  const Case cases[] = {
      {"select distinct u.e from u, t where (u.d = t.a)", "select distinct u.e from u where u.d is not null"},
      {"select distinct u.e as x, t.a as y from u, t where u.d = y",
       "select distinct u.e as x,u.d as y from u where u.d is not null"},
      {"select distinct u.e, t.a from u, t where u.d = t.a", "select distinct u.e,u.d as a from u where u.d is not null"},
      {"select w.x from w where exists (select 1 from u, t where u.d = t.a and u.e = w.y)",
       "select w.x from w where exists(select 1 from u where u.d is not null and u.e=w.y)"},
      // a column of the parent that is not the key keeps the parent
      {"select distinct u.e, t.b from u, t where u.d = t.a", "select distinct u.e,t.b from u,t where u.d=t.a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const std::string text = finished(k.sql);
    EXPECT_EQ(text, k.printed);
    if (text.rfind("error", 0) != 0) {
      EXPECT_EQ(finished(text), text);
    }
  }
}

// Stored expressions (a table's check condition) are copied into the statement and bound
// there when the statement is bound: whatever later stages do works on the statement's copy,
// never on the catalog's tree, so the second stage has no copying pass of its own.
TEST_F(FinishPasses, StoredExpressionsAreTheStatementsOwnCopies) {
  TestTable* t = catalog_.find("t");
  t->check_ = catalog_.stored("t", "not (b <> 7)");
  auto print = [&](const ParseNode* e) { return test_print(heap_, const_cast<ParseNode*>(e), SQLGEN_MODE_EXPRESSION, 0).text; };
  const std::string stored = print(t->check_);
  EXPECT_EQ(stored, "not(b<>7)");
  BindOutcome o = bind("delete from t where a in (select d from u where u.e > 1)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  RecordedError e{};
  ASSERT_EQ(finish_bound(o.statement, &e), COM_OK) << e.row;
  auto* body = static_cast<DeleteBodyNode*>(o.statement->detail);
  TableRefNode* target = reinterpret_cast<FromItemNode*>(body->target)->table;
  ASSERT_NE(target->bound.check, nullptr);
  EXPECT_NE(target->bound.check, t->check_);
  EXPECT_EQ(print(target->bound.check), "not(t.b<>7)");  // the statement's copy, bound
  EXPECT_EQ(print(t->check_), stored);
}

}  // namespace bind_finish_passes_test
