// The second stage's reduction of UPDATE and DELETE bodies seen from SQL text: keyed IN and
// EXISTS subqueries become part of the FROM tree the change runs over, a parent reached only
// through a foreign key goes, and (DELETE only) a second reference of the target's table
// equated with it on a key goes; the target never does. The printed change names its
// rewritten FROM tree, binds again, and prints the same (tests/sql/rewrite_sqlite_oracle.py
// checks the rows such changes reach in SQLite).
#include <string>

#include "bind_test_support.h"
#include "sql/bind_rewrite.h"

namespace bind_change_reduction_test {

class ChangeReduction : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    options_ = test_options(OPTION_ANSI_NULL_COMPARISON);
    bind_options_ = &options_;
    TestTable* t1 = catalog_.add_table("t1", {{"k"}, {"a"}, {"b"}});
    t1->keys_ = {{0}};
    TestTable* t2 = catalog_.add_table("t2", {{"k"}, {"a"}, {"b"}});
    t2->keys_ = {{0}};
    t2->foreign_keys_ = {{t1, "", {{1, 0}}}};  // t2.a references t1.k
    catalog_.add_table("t3", {{"a"}, {"b"}, {"c"}});
    catalog_.add_view("v3", "select a, b from t3");
  }
  // The change bound and finished, printed on one line; "error N" when either fails.
  std::string finished(const std::string& sql, StatementRecord** out = nullptr) {
    BindOutcome o = bind(sql);
    if (o.row != ERR_SUCCESS) return "error " + std::to_string(o.row);
    RecordedError e{};
    if (finish_bound(o.statement, &e) != COM_OK) return "error " + std::to_string(e.row);
    if (out != nullptr) *out = o.statement;
    std::string text = test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text;
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    return text;
  }
  struct Case {
    const char* sql;
    const char* printed;  // after both stages
  };
  // Each statement prints as expected after both stages and, unless it is refused, what
  // is printed binds again to a change that prints the same.
  template <size_t N>
  void expect_printed(const Case (&cases)[N]) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.sql);
      const std::string text = finished(k.sql);
      EXPECT_EQ(text, k.printed);
      if (text.rfind("error", 0) == 0) continue;
      EXPECT_EQ(finished(text), text);
    }
  }
  ParseOptions options_{};
};

TEST_F(ChangeReduction, BodiesAreReducedAndPrintTheirRewrittenFrom) {
  const Case cases[] = {
      // A keyed IN subquery joins the FROM tree: the target is named in it again.
      {"delete from t3 where a in (select k from t1 where b = 2)", "delete from t3 from t3,t1 where t3.a=t1.k and t1.b=2"},
      {"update t3 set c = 2 where exists (select 1 from t1 where t1.k = t3.a)",
       "update t3 set t3.c=2 from t3,t1 where t1.k=t3.a"},
      {"update t3 set c = 2 where a in (select k from t1) and b in (select k from t2)",
       "update t3 set t3.c=2 from(t3,t1),t2 where t3.a=t1.k and t3.b=t2.k"},
      // The parent reached only through the foreign key goes: the join is the test that the
      // key is not null, in a FROM list and after flattening alike.
      {"delete from t2 from t2, t1 where t2.a = t1.k", "delete from t2 where t2.a is not null"},
      {"update t2 set b = t1.k from t2, t1 where t2.a = t1.k", "update t2 set t2.b=t2.a where t2.a is not null"},
      {"update t2 set b = 1 from t1 where t2.a = t1.k", "update t2 set t2.b=1 where t2.a is not null"},
      {"delete from t2 where a in (select k from t1)", "delete from t2 where t2.a is not null"},
      // DELETE: a second reference of the target's table equated with it on the key goes,
      // the target stays (also when the subquery brought the second reference).
      {"delete from t1 from t1, t1 as x where t1.k = x.k and x.a = 2", "delete from t1 where t1.k=t1.k and t1.a=2"},
      {"delete from t1 where k in (select x.k from t1 as x where x.a = 2)", "delete from t1 where t1.k=t1.k and t1.a=2"},
      // ... not when the key does not equate them, nor in an UPDATE
      {"delete from t1 from t1, t1 as x where t1.a = x.a", "delete from t1 from t1,t1 as x where t1.a=x.a"},
      {"update t1 set a = 1 from t1, t1 as x where t1.k = x.k and x.b = 2",
       "update t1 set t1.a=1 from t1,t1 as x where t1.k=x.k and x.b=2"},
      // What stays as written: a subquery that is not keyed, one naming the target's own
      // table under its name, a parent whose other column is read, an outer join.
      {"delete from t3 where a in (select a from t3 as z)", "delete from t3 where t3.a=some(select z.a from t3 as z)"},
      {"delete from t1 where k in (select k from t1 where a = 2)",
       "delete from t1 where t1.k=some(select t1.k from t1 where t1.a=2)"},
      {"update t2 set b = t1.b from t2, t1 where t2.a = t1.k", "update t2 set t2.b=t1.b from t2,t1 where t2.a=t1.k"},
      {"delete from t3 from t3 left outer join t1 on t3.a = t1.k where t1.b = 2",
       "delete from t3 from t3 left outer join t1 on t3.a=t1.k where t1.b=2"},
      {"update t3 set c = 1 from t1 where t3.a = t1.a", "update t3 set t3.c=1 from t1 where t3.a=t1.a"},
      // A change through a plain view is a change of its table first.
      {"delete from v3 where a in (select k from t1)", "delete from t3 from t3,t1 where t3.a=t1.k"},
  };
  expect_printed(cases);
}

// A positioned change, the first word's bit 0 (no rewrites) and word 6 (stop after the
// joins) keep the body as written.
TEST_F(ChangeReduction, BodiesLeftAsWritten) {
  EXPECT_EQ(finished("update t3 set c = 2 where current of c1"), "update t3 set c=2 where current of c1");
  for (int word : {BIND_WORD_FIRST, BIND_WORD_STOP_AFTER_JOINS}) {
    SCOPED_TRACE(word);
    BindOutcome o = bind("delete from t2 from t2, t1 where t2.a = t1.k and t2.b in (select k from t1 as z)");
    ASSERT_EQ(o.row, ERR_SUCCESS);
    BindRequest request = bind_request();
    request.options = bind_options_;
    request.call_words[word] = 1;
    ASSERT_EQ(sql_bind_finish(request, o.statement, lists_.back()), COM_OK);
    err_clear();
    std::string text = test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text;
    EXPECT_EQ(text, "delete from t2 from t2,t1 where t2.a=t1.k and t2.b=some(select z.k from t1 as z)");
  }
}

// The target and the tables it reads stay in the table list; a removed reference leaves the
// body's table list and its columns name the kept one.
TEST_F(ChangeReduction, RemovedReferencesLeaveTheBody) {
  StatementRecord* s = nullptr;
  ASSERT_EQ(finished("delete from t1 from t1, t1 as x where t1.k = x.k and x.a = 2", &s),
            "delete from t1 where t1.k=t1.k and t1.a=2");
  auto* body = static_cast<DeleteBodyNode*>(s->detail);
  int tables = 0;
  for (ListCell* l = body->body.tables; l != nullptr; l = l->next) {
    auto* ref = static_cast<TableRefNode*>(l->element);
    ++tables;
    EXPECT_NE(ref->bound.marks & TREF_MARK_CHANGE_TARGET, 0u);
    for (ListCell* c = ref->bound.columns; c != nullptr; c = c->next) {
      EXPECT_EQ(static_cast<NameNode*>(c->element)->bound_table, ref);
    }
  }
  EXPECT_EQ(tables, 1);
  ASSERT_NE(body->common.inner, nullptr);
  EXPECT_EQ(body->common.inner->kind, PN_FROM_ITEM);
}

// IN over one element becomes an equality; an element that is itself a comparison or a
// predicate keeps the list's brackets, so the printed statement binds again (the binder
// fuzz target found a printed change that read as a chain of comparisons).
TEST_F(ChangeReduction, ASingleInOfAPredicateKeepsItsBrackets) {
  const Case cases[] = {
      {"delete from t3 where a in (b = c)", "delete from t3 where t3.a=(t3.b=t3.c)"},
      {"update t3 set c = 1 where a in (not b = 1)", "update t3 set t3.c=1 where t3.a=(not t3.b=1)"},
      {"select a from t3 where a in (b in (1, 2))", "select t3.a from t3 where t3.a=(t3.b in(1,2))"},
      {"select a from t3 where a in (b + 1)", "select t3.a from t3 where t3.a=t3.b+1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const std::string text = finished(k.sql);
    EXPECT_EQ(text, k.printed);
    EXPECT_EQ(finished(text), text);
  }
}

// A plain derived table or view of a change's FROM list merges into the change: its tables
// join the FROM tree, its condition the WHERE list, and its columns (in the WHERE list and
// in an UPDATE's SET values) the expressions they stand for. What would change which rows
// are changed or what they are set to stays as written.
TEST_F(ChangeReduction, PlainDerivedTablesAndViewsMergeIntoTheChange) {
  const Case cases[] = {
      {"delete from t3 from t3, (select k, a from t1 where b = 2) as d where t3.a = d.k", "delete from t3 from t3,t1 where t3.a=t1.k and t1.b=2"},
      {"update t3 set c = d.a + 1 from (select k, a from t1) as d where t3.a = d.k", "update t3 set t3.c=t1.a+1 from t1,t3 where t3.a=t1.k"},
      {"update t3 set c = d.x from (select k, a + b as x from t1) as d where t3.a = d.k and d.x > 1", 
       "update t3 set t3.c=(t1.a+t1.b) from t1,t3 where t3.a=t1.k and(t1.a+t1.b)>1"},
      // An ordering names the FROM tree as written: the tree stays (a parent dropped through
      // its foreign key left the printed ordering naming it).
      {"update t2 set b = 1 from t2, t1 where t2.a = t1.k order by t1.k",
       "update t2 set t2.b=1 from t2,t1 where t2.a=t1.k order by t1.k asc"},
      {"update t3 set c = 1 from (select k, a from t1) as d where t3.a = d.k order by d.a", 
       "update t3 set t3.c=1 from(select t1.k,t1.a from t1) as d where t3.a=d.k order by d.a asc"},
      {"delete from t1 from t1, v3 where t1.a = v3.b", "delete from t1 from t1,t3 where t1.a=t3.b"},
      {"update t1 set a = v3.b from v3 where t1.a = v3.a", "update t1 set t1.a=t3.b from t3,t1 where t1.a=t3.a"},
      // Kept as written: grouping, DISTINCT, an outer join, a row limit.
      {"update t3 set c = d.n from (select a, count(*) as n from t1 group by a) as d where t3.a = d.a", 
       "update t3 set t3.c=d.n from(select t1.a,count(*) as n from t1 group by t1.a) as d where t3.a=d.a"},
      {"delete from t3 from t3, (select distinct a from t1) as d where t3.a = d.a", 
       "delete from t3 from t3,(select distinct t1.a from t1) as d where t3.a=d.a"},
      {"delete from t3 from t3 left outer join (select k, a from t1) as d on t3.a = d.k where d.a is null", 
       "delete from t3 from t3 left outer join(select t1.k,t1.a from t1) as d on t3.a=d.k where d.a is null"},
      {"delete from t3 from t3, (select top 1 k from t1) as d where t3.a = d.k", 
       "delete from t3 from t3,(select top 1 t1.k from t1) as d where t3.a=d.k"},
      // A view in a subquery of the change stays when its table would read as one the change
      // names (the printed text read the change's column as the view's table's).
      {"delete from t3 where exists (select 1 from v3 where v3.a = t3.b)", "delete from t3 where exists(select 1 from v3 where v3.a=t3.b)"},
      // A derived table whose table would read as the target stays, and a WHERE condition
      // naming only it is copied into it.
      // EXISTS's all-columns item qualified by a merged derived table's name loses the
      // name (the printed text named a table no longer there).
      {"delete from t1 where exists (select d.* from (select a, b from t3) as d where d.a = t1.a)", 
       "delete from t1 where exists(select * from t3 where t3.a=t1.a)"},
      {"delete from t3 from t3, (select t3.a from t3) as d where t3.b = d.a and d.a > 1", 
       "delete from t3 from t3,(select t3.a from t3 where t3.a>1) as d where t3.b=d.a and d.a>1"},
  };
  expect_printed(cases);
}

// A WHERE condition naming one table expression that no outer join null-extends moves to
// it, as in a query block (it prints after the conditions left in the WHERE list); one
// naming a null-supplying side, or several tables, stays where it is.
TEST_F(ChangeReduction, WhereConditionsMoveIntoPreservedOperandsOnly) {
  const Case cases[] = {
      {"delete from t3 from t3, t1 where t1.b = 2 and t3.a = t1.a", "delete from t3 from t3,t1 where t3.a=t1.a and t1.b=2"},
      {"delete from t3 from t3 left outer join t1 on t3.a = t1.k where t3.b = 1 and t1.b is null",
       "delete from t3 from t3 left outer join t1 on t3.a=t1.k where t1.b is null and t3.b=1"},
      {"delete from t3 from t3 right outer join t1 on t3.a = t1.k where t1.b = 2 and t3.b = 1",
       "delete from t3 from t3 right outer join t1 on t3.a=t1.k where t3.b=1 and t1.b=2"},
      {"update t3 set c = 1 from t1 left outer join t3 on t3.a = t1.k where t1.b = 2 and t3.b = 1",
       "update t3 set t3.c=1 from t1 left outer join t3 on t3.a=t1.k where t3.b=1 and t1.b=2"},
      {"delete from t1 from t1 join t2 on t1.k = t2.b where t2.b = 3 and t1.a = 1",
       "delete from t1 from t1 join t2 on t1.k=t2.b where t1.a=1 and t2.b=3"},
      // With an ordering, conditions are placed and keyed subqueries flattened (each row
      // of the target still matches at most once), but no table of the FROM tree goes.
      {"update t2 set b = 1 from t2, t1 where t1.b = 2 and t2.a = t1.k order by t1.k",
       "update t2 set t2.b=1 from t2,t1 where t2.a=t1.k and t1.b=2 order by t1.k asc"},
      {"update t3 set c = 1 where a in (select k from t1 where b = 2) order by t3.b desc",
       "update t3 set t3.c=1 from t3,t1 where t3.a=t1.k and t1.b=2 order by t3.b desc"},
      {"update t2 set b = 1 where a in (select k from t1) order by t2.k",
       "update t2 set t2.b=1 from t2,t1 where t2.a=t1.k order by t2.k asc"},
  };
  expect_printed(cases);
  // Where the conditions stand: the preserved side's at its table expression, the
  // null-supplying side's still in the WHERE list.
  StatementRecord* s = nullptr;
  ASSERT_NE(finished("delete from t3 from t3 left outer join t1 on t3.a = t1.k where t3.b = 1 and t1.b is null", &s)
                .rfind("error", 0),
            0u);
  auto* body = static_cast<DeleteBodyNode*>(s->detail);
  ASSERT_NE(body->common.conditions, nullptr);
  EXPECT_EQ(body->common.conditions->next, nullptr);
  ParseNode* join = body->common.inner;
  ASSERT_NE(join, nullptr);
  ASSERT_EQ(join->kind, JOIN_LEFT);
  auto* left = reinterpret_cast<QueryCommon*>(reinterpret_cast<QueryCommon*>(join)->inner);
  ParseNode* right = left->right;
  ASSERT_EQ(left->header.kind, PN_FROM_ITEM);
  ASSERT_NE(left->conditions, nullptr);
  EXPECT_EQ(left->conditions->next, nullptr);
  EXPECT_EQ(reinterpret_cast<QueryCommon*>(right)->conditions, nullptr);
}

}  // namespace bind_change_reduction_test
