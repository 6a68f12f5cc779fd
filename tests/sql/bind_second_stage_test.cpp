// The second binding stage: ORDER BY checks, old-style outer joins, condition placement
// and outer-join simplification, DISTINCT elimination; each statement is bound, finished
// and printed back.
#include <set>

#include "bind_test_support.h"
#include "common/scale_test_support.h"
#include "grammar_corpus.h"
#include "sql/bind_rewrite.h"

namespace bind_second_stage_test {

std::string squeezed(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ') out += ch;
  }
  return out;
}

class SecondStageTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    options_ = test_options(OPTION_ANSI_NULL_COMPARISON);
    bind_options_ = &options_;
    catalog_.add_table("k", {{"pk"}, {"x"}, {"y"}})->keys_ = {{0}};
    catalog_.add_table("k2", {{"id1"}, {"id2"}, {"v"}})->keys_ = {{0, 1}};
  }
  struct Finished {
    uint32_t row;
    std::string text1;
    std::string printed;
    StatementRecord* statement;
  };
  Finished finish(const std::string& sql, uint32_t nested = 0) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, ERR_SUCCESS) << sql << ": " << o.text1;
    if (o.row != ERR_SUCCESS) return {o.row, o.text1, "", nullptr};
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e, nested);
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS) << sql;
    std::string printed = r == COM_OK ? test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text : "";
    return {e.row, e.text1, printed, o.statement};
  }
  void expect_printed(const std::string& sql, const std::string& expected) {
    SCOPED_TRACE(sql);
    Finished f = finish(sql);
    EXPECT_EQ(f.row, ERR_SUCCESS) << f.text1;
    EXPECT_EQ(squeezed(f.printed), squeezed(expected)) << f.printed;
  }
  // A statement the first stage binds and the second refuses with its error row.
  struct Refused {
    const char* sql;
    uint32_t row;
  };
  void expect_refused(std::initializer_list<Refused> cases) {
    for (const Refused& k : cases) {
      SCOPED_TRACE(k.sql);
      EXPECT_EQ(finish(k.sql).row, k.row);
    }
  }
  ParseOptions options_{};
};

TEST_F(SecondStageTest, OrderByItemsAreCheckedAgainstTheSelectList) {
  struct Case {
    const char* sql;
    uint32_t row;
    const char* name;
  };
  const Case cases[] = {
      {"select a, b from t order by 3", ERR_INVALID_ORDER_ITEM, ""},
      {"select a, b from t order by 0", ERR_INVALID_ORDER_ITEM, ""},
      {"select a, b from t order by 2", ERR_SUCCESS, ""},
      {"select a from t union select d from u order by 2", ERR_INVALID_ORDER_ITEM, ""},
      {"select a from t union select d from u order by 1", ERR_SUCCESS, ""},
      {"select distinct a from t order by b", ERR_AGGREGATE_IN_ORDER_BY, "b"},
      {"select distinct a from t order by a + 1", ERR_SUCCESS, ""},
      {"select distinct a from t order by (select max(x) from w)", ERR_INVALID_ORDER_ITEM, ""},
      {"select a from t order by b", ERR_SUCCESS, ""},
      {"select a, count(*) from t group by a order by a", ERR_SUCCESS, ""},
      {"select a, count(*) from t group by b", ERR_NOT_IN_GROUP_BY, "a"},
      {"select a + 1, count(*) from t group by a + 1", ERR_SUCCESS, ""},
      {"select a, count(*) from t", ERR_NOT_IN_GROUP_BY, "a"},
      {"select b from t group by b having a > 1", ERR_NOT_IN_GROUP_BY, "a"},
      {"select b, max(a) from t group by b having max(a) > 1", ERR_SUCCESS, ""},
      {"select b, (select max(x) from w where w.y = t.b) from t group by b", ERR_SUCCESS, ""},
      // A grouped query's ORDER BY sub-query stands only as a select item.
      {"select b, count(*) from t group by b order by (select max(x) from w where w.y = t.b)", ERR_INVALID_ORDER_ITEM, ""},
      {"select b from t group by b order by exists (select 1 from w where w.y = t.b), b", ERR_INVALID_ORDER_ITEM, ""},
      {"select b, (select max(x) from w where w.y = t.b) from t group by b order by (select max(x) from w where w.y = t.b)",
       ERR_INVALID_ORDER_ITEM, ""},
      {"select distinct b from t group by b order by (select max(x) from w)", ERR_INVALID_ORDER_ITEM, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Finished f = finish(k.sql);
    EXPECT_EQ(f.row, k.row) << f.text1;
    if (k.row != ERR_SUCCESS && k.name[0] != 0) {
      EXPECT_EQ(f.text1, k.name);
    }
  }
  // A nested bind checks too, and rewrites nothing.
  Finished f = finish("select a, b from t order by 3", 1);
  EXPECT_EQ(f.row, ERR_INVALID_ORDER_ITEM);
}

TEST_F(SecondStageTest, OldStyleOuterJoinsBecomeLeftOuterJoins) {
  expect_printed("select t.b from t, u where t.a *= u.a", "select t.b from t left outer join u on t.a = u.a");
  expect_printed("select t.b from t, u where u.a =* t.a and t.b = 2",
                 "select t.b from t left outer join u on u.a = t.a where t.b = 2");
  expect_printed("select t.b from t, u, w where t.a *= u.a and t.b *= w.x and t.a = 1",
                 "select t.b from t left outer join u on t.a = u.a left outer join w on t.b = w.x where t.a = 1");
  expect_printed("select t.b from w, t, u where t.a *= u.a and w.x = t.a",
                 "select t.b from (w, t) left outer join u on t.a = u.a where w.x = t.a");
  expect_refused({
      {"select 1 from t, u, w where t.a *= u.a and w.x *= u.d", ERR_TABLE_NULL_SUPPLYING_TWICE},
      {"select 1 from t, u where t.a *= t.b", ERR_TABLE_NULL_SUPPLYING_TWICE},
      {"select 1 from t, u, w where t.a *= u.a and u.d *= w.x", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t, u where t.a + u.a *= u.d", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t, u where t.a *= u.a or t.b = 1", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t join u on t.a *= u.a", ERR_OLD_OUTER_JOIN_IN_ON},
  });
}

TEST_F(SecondStageTest, ATableCannotBePreservedAndNullSupplyingByOneJoin) {
  // An ON condition inside the null-supplying side that names the preserved table ties
  // that side to the very row it is to be null-extended for.
  expect_refused({
      {"select 1 from t left outer join (u left outer join w on w.x = t.a) on t.b = u.a", ERR_OUTER_JOIN_CONFLICT},
      {"select 1 from t left outer join (u join w on w.x = t.a) on t.b = u.a", ERR_OUTER_JOIN_CONFLICT},
      {"select 1 from t full outer join (u left outer join w on w.x = t.a) on t.b = u.a", ERR_OUTER_JOIN_CONFLICT},
      {"select 1 from t left outer join (u left outer join w on w.x = (select k.x from k where k.pk = t.b)) on t.b = u.a",
       ERR_OUTER_JOIN_CONFLICT},
  });
  Finished f = finish("select 1 from t left outer join (u left outer join w on w.x = t.a) on t.b = u.a");
  EXPECT_EQ(f.text1, "t");
  // Naming a table beside the join, or one inside the same side, is fine.
  expect_printed("select 1 from t, u left outer join w on w.x = t.a", "select 1 from t, u left outer join w on w.x = t.a");
  expect_printed("select 1 from t left outer join (u left outer join w on w.x = u.a) on t.b = u.a",
                 "select 1 from t left outer join (u left outer join w on w.x = u.a) on t.b = u.a");
}

TEST_F(SecondStageTest, NullRejectingConditionsTurnOuterJoinsInner) {
  // b.y = 1 cannot hold on a null-extended row: the left join is an inner join.
  expect_printed("select t.b from t left outer join u on t.a = u.a where u.d = 1",
                 "select t.b from t, u where t.a = u.a and u.d = 1");
  // IS NULL accepts the null-extended rows: the outer join stays.
  expect_printed("select t.b from t left outer join u on t.a = u.a where u.d is null",
                 "select t.b from t left outer join u on t.a = u.a where u.d is null");
  // Not certain to reject (a disjunction with a side that accepts NULL): stays.
  expect_printed("select t.b from t left outer join u on t.a = u.a where u.d = 1 or t.b = 2",
                 "select t.b from t left outer join u on t.a = u.a where u.d = 1 or t.b = 2");
  expect_printed("select t.b from t left outer join u on t.a = u.a where u.d = 1 or u.a > 2",
                 "select t.b from t, u where t.a = u.a and (u.d = 1 or u.a > 2)");
  // NOT BETWEEN holds with one NULL bound when the other bound fails: the join stays.
  expect_printed("select t.b from t left outer join u on t.a = u.a where t.b not between u.d and t.a",
                 "select t.b from t left outer join u on t.a = u.a where t.b not between u.d and t.a");
  expect_printed("select t.b from t left outer join u on t.a = u.a where u.d not between t.b and t.a",
                 "select t.b from t, u where u.d not between t.b and t.a and t.a = u.a");
  // A full join filtered on its right side keeps only the right side preserved; filtered
  // on both sides it ends inner.
  expect_printed("select t.b from t full outer join u on t.a = u.a where u.d = 1",
                 "select t.b from t right outer join u on t.a = u.a where u.d = 1");
  expect_printed("select t.b from t full outer join u on t.a = u.a where u.d = 1 and t.b = 3",
                 "select t.b from t, u where t.a = u.a and t.b = 3 and u.d = 1");
  // A right join whose preserved side only is filtered stays.
  expect_printed("select t.b from t right outer join u on t.a = u.a where u.d = 1",
                 "select t.b from t right outer join u on t.a = u.a where u.d = 1");
  // Nested: the WHERE reaches the inner left join through the preserved side only.
  expect_printed("select 1 from (t left outer join u on t.a = u.a) left outer join w on t.b = w.x where u.d = 1",
                 "select 1 from (t, u) left outer join w on t.b = w.x where t.a = u.a and u.d = 1");
  expect_printed("select 1 from w left outer join (t left outer join u on t.a = u.a) on t.b = w.x where u.d = 1",
                 "select 1 from w, (t, u) where t.b = w.x and t.a = u.a and u.d = 1");
}

TEST_F(SecondStageTest, OnConditionsMoveOnlyWhereTheyFilterTheSameRows) {
  // An ON condition on the null-supplying side filters that side before the join.
  Finished f = finish("select 1 from t left outer join u on t.a = u.a and u.d > 0 and t.b > 0");
  ASSERT_EQ(f.row, ERR_SUCCESS);
  auto* q = static_cast<QuerySpecNode*>(f.statement->detail);
  auto* join = reinterpret_cast<JoinNode*>(q->common.inner);
  ASSERT_EQ(join->common.header.kind, JOIN_LEFT);
  ParseNode* right = reinterpret_cast<QueryCommon*>(join->common.inner)->right;
  ASSERT_NE(right, nullptr);
  EXPECT_NE(reinterpret_cast<QueryCommon*>(right)->conditions, nullptr);
  EXPECT_EQ(reinterpret_cast<QueryCommon*>(join->common.inner)->conditions, nullptr);  // t.b > 0 stays in ON
  // Printed, it stands in the ON clause again, never in WHERE.
  EXPECT_EQ(squeezed(f.printed), squeezed("select 1 from t left outer join u on t.a = u.a and t.b > 0 and u.d > 0"));
  // A full join's ON conditions stay in its ON list.
  expect_printed("select 1 from t full outer join u on t.a = u.a and u.d > 0",
                 "select 1 from t full outer join u on t.a = u.a and u.d > 0");
  // An inner join's ON conditions join the block's conditions.
  expect_printed("select 1 from t join u on t.a = u.a where t.b = 1", "select 1 from t, u where t.a = u.a and t.b = 1");
}

TEST_F(SecondStageTest, DistinctGoesOnlyWhereRowsAreProvablyUnique) {
  expect_printed("select distinct pk from k", "select k.pk from k");
  expect_printed("select distinct pk, x from k where y = 2", "select k.pk, k.x from k where k.y = 2");
  expect_printed("select distinct x from k", "select distinct k.x from k");
  expect_printed("select distinct x from k where pk = 1", "select k.x from k where k.pk = 1");
  // a.pk = 1 fixes a's row, so a.y is fixed, and b.pk = a.y fixes b's row.
  expect_printed("select distinct a.x from k as a, k as b where a.pk = 1 and b.pk = a.y",
                 "select a.x from k as a, k as b where b.pk = a.y and a.pk = 1");
  expect_printed("select distinct a.x from k as a, k as b where a.pk = 1 and b.x = a.y",
                 "select distinct a.x from k as a, k as b where b.x = a.y and a.pk = 1");
  // A key of two columns needs both.
  expect_printed("select distinct id1 from k2 where id2 = 3", "select k2.id1 from k2 where k2.id2 = 3");
  expect_printed("select distinct id1 from k2", "select distinct k2.id1 from k2");
  // Every grouping expression selected: one row per group.
  expect_printed("select distinct a, count(*) from t group by a", "select t.a, count(*) from t group by t.a");
  expect_printed("select distinct count(*) from t group by a", "select distinct count(*) from t group by t.a");
  // An outer join may null-extend: DISTINCT stays; a table without a known key, too.
  expect_printed("select distinct k.pk, u.a from k left outer join u on k.x = u.a",
                 "select distinct k.pk, u.a from k left outer join u on k.x = u.a");
  expect_printed("select distinct a from t", "select distinct t.a from t");
  // A grouped derived table has one row per group.
  expect_printed("select distinct g.a from (select a, count(*) as n from t group by a) as g",
                 "select g.a from (select t.a, count(*) as n from t group by t.a) as g");
  expect_printed("select distinct g.n from (select a, count(*) as n from t group by a) as g",
                 "select distinct g.n from (select t.a, count(*) as n from t group by t.a) as g");
  expect_printed("select distinct 1", "select 1");
  // An equality across types fixes nothing: '1' and '01' both equal 1.
  expect_printed("select distinct x from k where pk = '1'", "select distinct k.x from k where k.pk = '1'");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, KeyedSubqueriesFlattenIntoJoins) {
  // At most one row of k per value of t.a: the IN predicate becomes a join.
  expect_printed("select t.b from t where t.a in (select k.pk from k where k.x = 1)",
                 "select t.b from t, k where t.a = k.pk and k.x = 1");
  expect_printed("select t.b from t where exists (select 1 from k where k.pk = t.a)",
                 "select t.b from t, k where k.pk = t.a");
  // Not keyed, negated, or under OR: the subquery stays.
  expect_printed("select t.b from t where t.a in (select k.x from k)",
                 "select t.b from t where t.a = some (select k.x from k)");
  // Every ALL form ends as the negated ANY form; negated, its unknown must not pass for
  // false, so it reads as the subquery with the comparison, with a NULL item, and with rows.
  expect_printed("select t.b from t where t.a not in (select k.pk from k)",
                 "select t.b from t where not (exists (select k.pk from k where t.a = k.pk) or (exists (select k.pk "
                 "from k where k.pk is null) or (t.a is null and exists (select k.pk from k))))");
  expect_printed("select t.b from t where t.a > all (select k.x from k)",
                 "select t.b from t where not (exists (select k.x from k where t.a <= k.x) or (exists (select k.x "
                 "from k where k.x is null) or (t.a is null and exists (select k.x from k))))");
  expect_printed("select t.b from t where t.b = 1 or exists (select 1 from k where k.pk = t.a)",
                 "select t.b from t where t.b = 1 or exists (select 1 from k where k.pk = t.a)");
  // A compared type that may convert keeps the subquery ('1' and '01' both equal 1).
  expect_printed("select t.b from t where t.c in (select k.pk from k)",
                 "select t.b from t where t.c = some (select k.pk from k)");
  // An exposed name the block already uses keeps the subquery.
  expect_printed("select k.x from k where k.y in (select k.pk from k)",
                 "select k.x from k where k.y = some (select k.pk from k)");
}

TEST_F(SecondStageTest, SelfJoinsOnAKeyAreRemovedBelowTheTopBlock) {
  expect_printed(
      "select t.b from t where exists (select 1 from k as p, k as q where p.pk = q.pk and q.x = t.a and p.y = 2)",
      "select t.b from t where exists (select 1 from k as p where p.pk = p.pk and p.x = t.a and p.y = 2)");
  // Joined on a column that is not a key: both stay.
  expect_printed("select t.b from t where exists (select 1 from k as p, k as q where p.x = q.x and q.y = t.a)",
                 "select t.b from t where exists (select 1 from k as p, k as q where p.x = q.x and q.y = t.a)");
  // The top block may be a cursor updating through either reference: both stay.
  expect_printed("select p.x from k as p, k as q where p.pk = q.pk", "select p.x from k as p, k as q where p.pk = q.pk");
}

TEST_F(SecondStageTest, TransitivePredicatesAreAdded) {
  expect_printed("select 1 from t, u where t.a = u.a and t.a = 5", "select 1 from t, u where t.a = u.a and t.a = 5 and u.a = 5");
  expect_printed("select 1 from t, u, w where t.a = u.a and u.a = w.x",
                 "select 1 from t, u, w where t.a = u.a and u.a = w.x and t.a = w.x");
  // Different types: no copy.
  expect_printed("select 1 from t, u where t.a = u.a and t.c = 'x' and u.e = t.a",
                 "select 1 from t, u where t.a = u.a and u.e = t.a and t.c = 'x'");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

class JoinAnalysisTest : public SecondStageTest {
 protected:
  void SetUp() override {
    SecondStageTest::SetUp();
    TestTable* parent = catalog_.add_table("p", {{"id"}, {"name", TYPE_VARCHAR, 10}});
    parent->keys_ = {{0}};
    TestTable* child = catalog_.add_table("ch", {{"cid"}, {"pid"}, {"name", TYPE_VARCHAR, 10}});
    child->foreign_keys_ = {{parent, "", {{1, 0}}}};
    TestTable* two = catalog_.add_table("two", {{"a"}, {"b"}});
    two->foreign_keys_ = {{parent, "first", {{0, 0}}}, {parent, "second", {{1, 0}}}};
  }
};

TEST_F(JoinAnalysisTest, KeyJoinsTakeTheirConditionFromTheOneForeignKey) {
  expect_printed("select 1 from ch key join p", "select 1 from ch, p where ch.pid = p.id");
  expect_printed("select 1 from p join ch", "select 1 from p, ch where ch.pid = p.id");
  expect_printed("select 1 from p key left outer join ch", "select 1 from p left outer join ch on ch.pid = p.id");
  // Two keys: the one whose role names the other side's correlation name.
  expect_printed("select 1 from two key join p as second", "select 1 from two, p as second where two.b = second.id");
  expect_refused({
      {"select 1 from two key join p", ERR_AMBIGUOUS_KEY_JOIN},
      {"select 1 from t key join u", ERR_NO_KEY_JOIN_BETWEEN},
  });
}

TEST_F(JoinAnalysisTest, KeyJoinsLookThroughPlainViewsAndDerivedTables) {
  catalog_.add_view("pv", "select id, name from p");
  catalog_.add_view("cv", "select cid, pid from ch where cid > 0");
  catalog_.add_view("pvv", "select id as ident from pv");
  catalog_.add_view("pnv", "select name from p");
  catalog_.add_view("pg", "select id from p group by id");
  // The key's columns are named as the view selects them; the view then merges into the block.
  expect_printed("select 1 from pv key join ch", "select 1 from p, ch where ch.pid = p.id");
  expect_printed("select 1 from cv key join p", "select 1 from ch, p where ch.pid = p.id and ch.cid > 0");
  expect_printed("select 1 from pvv key join ch", "select 1 from p, ch where ch.pid = p.id");
  // The derived table brings p with nothing but its key: the key join then adds only the
  // test that the child's key column is set, and p goes (also from the top block).
  expect_printed("select 1 from (select id from p) as d key join ch", "select 1 from ch where ch.pid is not null");
  // An outer join keeps the views and names their columns.
  expect_printed("select 1 from pv key left outer join cv", "select 1 from pv left outer join cv on cv.pid = pv.id");
  Finished f = finish("select 1 from pvv key left outer join ch");
  EXPECT_EQ(squeezed(f.printed), squeezed("select 1 from pvv left outer join ch on ch.pid = pvv.ident"));
  expect_refused({
      // The view does not select the key's column, or selects it through an expression.
      {"select 1 from pnv key join ch", ERR_NO_KEY_JOIN_BETWEEN},
      {"select 1 from ch key join (select id + 0 as id from p) as d", ERR_NO_KEY_JOIN_BETWEEN},
      // A grouped view is no plain query: its rows are not its table's.
      {"select 1 from pg key join ch", ERR_NO_KEY_JOIN_BETWEEN},
      {"select 1 from (select a from t) as d key join ch", ERR_NO_KEY_JOIN_BETWEEN},
  });
}

TEST_F(JoinAnalysisTest, AKeyJoinOfATableWithItselfUnderOneNameIsRefused) {
  // The right table is the left operand's table under the same name: ambiguous.
  for (const char* sql : {"select 1 from (ch, p) key join ch", "select 1 from ch, p key join ch"}) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, ERR_TABLE_AMBIGUOUS) << sql;
    EXPECT_EQ(o.text1, "ch");
  }
  // Under two names it is two references, joined by the key.
  expect_printed("select 1 from ch c1, p key join ch c2", "select 1 from ch as c1, (p, ch as c2) where c2.pid = p.id");
}

TEST_F(JoinAnalysisTest, NaturalJoinsEquateColumnsOfTheSameName) {
  expect_printed("select 1 from t natural join u", "select 1 from t, u where t.a = u.a");
  expect_printed("select 1 from p natural left outer join ch", "select 1 from p left outer join ch on p.name = ch.name");
  expect_printed("select 1 from (select a, b from t) as d natural join u", "select 1 from t, u where t.a = u.a");
  EXPECT_EQ(finish("select 1 from t natural join w").row, ERR_NO_KEY_JOIN_BETWEEN);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(JoinAnalysisTest, ParentsReachedOnlyThroughAForeignKeyAreRemoved) {
  expect_printed("select t.b from t where t.a in (select p.id from ch, p where ch.pid = p.id)",
                 "select t.b from t where t.a = some (select ch.pid as id from ch where ch.pid is not null)");
  expect_printed("select t.b from t where exists (select 1 from ch key join p where ch.cid = t.a)",
                 "select t.b from t where exists (select 1 from ch where ch.cid = t.a and ch.pid is not null)");
  // A column of the parent beside its key: the parent stays.
  expect_printed("select t.b from t where exists (select 1 from ch, p where ch.pid = p.id and p.name = 'x')",
                 "select t.b from t where exists (select 1 from ch, p where ch.pid = p.id and p.name = 'x')");
  // Through an outer join: stays.
  expect_printed("select t.b from t where exists (select 1 from ch left outer join p on ch.pid = p.id where ch.cid = t.a)",
                 "select t.b from t where exists (select 1 from ch left outer join p on ch.pid = p.id where ch.cid = t.a)");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, ConditionsOnDerivedColumnsAreCopiedIntoTheirQuery) {
  // DISTINCT keeps the derived table a block of its own; the conditions are copied in.
  expect_printed("select d.s from (select distinct a + 1 as s, b from t) as d where d.s > 2 and d.b = 1",
                 "select d.s from (select distinct t.a+1 as s, t.b from t where (t.a+1) > 2 and t.b = 1) as d "
                 "where d.s > 2 and d.b = 1");
  // A subquery whose own table bears the name of the derived table's table would read
  // that name as its own: not merged.
  expect_printed("select 1 from (select a from t) as d where exists (select 1 from u as t where t.d = d.a)",
                 "select 1 from (select t.a from t) as d where exists (select 1 from u as t where t.d = d.a)");
  // A plain one is merged into the block; the result column keeps its name.
  expect_printed("select d.s from (select a + 1 as s, b from t) as d where d.s > 2 and d.b = 1",
                 "select (t.a+1) as s from t where (t.a+1) > 2 and t.b = 1");
  // On the null-supplying side the condition would change which rows are null-extended.
  expect_printed("select 1 from t left outer join (select d as x from u) as e on t.a = e.x where e.x is null",
                 "select 1 from t left outer join (select u.d as x from u) as e on t.a = e.x where e.x is null");
  // A grouped query, or a condition that names another table too: nothing is copied.
  expect_printed("select 1 from (select a, count(*) as n from t group by a) as g where g.a = 1",
                 "select 1 from (select t.a, count(*) as n from t group by t.a) as g where g.a = 1");
  expect_printed("select 1 from (select distinct a from t) as d, u where d.a = u.d",
                 "select 1 from (select distinct t.a from t) as d, u where d.a = u.d");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

// One table twice under one name in a query is ambiguous; a change's target named again in
// its FROM list is one reference, merged.
TEST_F(SecondStageTest, OneTableUnderOneNameIsOneReference) {
  for (const char* sql : {"select t.a from t, t where t.b = 1", "select t.a from t, u, t where t.b = u.a",
                          "select 1 from t, u left outer join t on u.a = t.a"}) {
    EXPECT_EQ(bind(sql).row, ERR_TABLE_AMBIGUOUS) << sql;
  }
  expect_printed("delete from t from t where t.b = 1", "delete from t from t where t.b = 1");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, DataChangesSimplifyTheirConditionsAndSubqueries) {
  expect_printed("update t set b = 1 where a = 1 and 1 = 1 and exists (select distinct k.pk from k where k.x = t.a)",
                 "update t set t.b = 1 where t.a = 1 and exists (select k.pk from k where k.x = t.a)");
  expect_printed("delete from t where not (a > 1 and b = 2)", "delete from t where t.a <= 1 or t.b <> 2");
  EXPECT_EQ(finish("delete from t where exists (select a, count(*) from u group by d)").row, ERR_NOT_IN_GROUP_BY);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, ChangesThroughASingleTableViewGoToItsTable) {
  catalog_.add_view("vt", "select a, b as bb from t where c = 'x'");
  catalog_.add_view("vs", "select a + 1 as s, b from t");
  catalog_.add_view("vj", "select t.a, u.d from t, u where t.a = u.a");
  catalog_.add_view("vd", "select distinct a from t");
  catalog_.add_view("vv", "select bb from vt where a > 0");
  expect_printed("update vt set bb = 1 where a = 2", "update t set t.b = 1 where t.a = 2 and t.c = 'x'");
  expect_printed("delete from vt where bb = 3", "delete from t where t.b = 3 and t.c = 'x'");
  // A column standing for an expression may be read, not assigned.
  expect_printed("update vs set b = s where s = 3", "update t set t.b = (t.a+1) where (t.a+1) = 3");
  expect_printed("update vv set bb = 1", "update t set t.b = 1 where t.a > 0 and t.c = 'x'");
  expect_refused({{"update vs set s = 1", ERR_VIEW_NOT_UPDATABLE},
                  {"update vj set d = 1", ERR_VIEW_NOT_UPDATABLE},
                  {"delete from vs where exists (select 1 from u where u.a = vs.s)", ERR_VIEW_NOT_UPDATABLE}});
  // The binder's first stage already refuses a change through a DISTINCT view.
  EXPECT_EQ(bind("delete from vd where a = 1").row, ERR_VIEW_NOT_UPDATABLE);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, OuterJoinsCarryTheRangesOfTheirSides) {
  Finished f = finish("select 1 from w, t left outer join u on t.a = u.a and w.x = u.d");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  auto* q = static_cast<QuerySpecNode*>(f.statement->detail);
  auto* comma = reinterpret_cast<QueryCommon*>(q->common.inner);
  ASSERT_EQ(comma->header.kind, JOIN_COMMA);
  auto* w_item = reinterpret_cast<QueryCommon*>(comma->inner);
  auto* join = reinterpret_cast<QueryCommon*>(w_item->right);
  ASSERT_EQ(join->header.kind, JOIN_LEFT);
  auto* preserved = static_cast<RangeSet*>(join->further[0]);
  auto* supplying = static_cast<RangeSet*>(join->further[1]);
  ASSERT_NE(preserved, nullptr);
  ASSERT_NE(supplying, nullptr);
  auto* t = reinterpret_cast<FromItemNode*>(join->inner)->table;
  auto* u = reinterpret_cast<FromItemNode*>(reinterpret_cast<QueryCommon*>(join->inner)->right)->table;
  auto* w = reinterpret_cast<FromItemNode*>(w_item)->table;
  EXPECT_TRUE(bind_range_set_contains(preserved, t->bound.range_number));
  EXPECT_FALSE(bind_range_set_contains(preserved, u->bound.range_number));
  EXPECT_TRUE(bind_range_set_contains(supplying, u->bound.range_number));
  // The ON condition names w outside the preserved side: w counts with the null-supplying side.
  EXPECT_TRUE(bind_range_set_contains(supplying, w->bound.range_number));
  EXPECT_FALSE(bind_range_set_contains(supplying, t->bound.range_number));
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, DuplicatesThatCannotMatterAreKept) {
  expect_printed("select 1 from t where exists (select distinct a from u union select x from w)",
                 "select 1 from t where exists (select u.a from u union all select w.x from w)");
  expect_printed("select 1 from t where t.a in (select distinct u.d from u)",
                 "select 1 from t where t.a = some (select u.d from u)");
  // EXCEPT ALL removes fewer rows than EXCEPT: kept.
  expect_printed("select 1 from t where exists (select a from u except select x from w)",
                 "select 1 from t where exists (select u.a from u except select w.x from w)");
  // In the select list, a subquery's DISTINCT still counts.
  expect_printed("select (select count(*) from (select distinct a from u) as d) from t",
                 "select (select count(*) from (select distinct u.a from u) as d) from t");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, ConditionsOnOneTableMoveToItsTableExpression) {
  Finished f = finish("select 1 from t, u where t.a = u.a and u.d = u.a and f(1) = 2");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  auto* q = static_cast<QuerySpecNode*>(f.statement->detail);
  auto* comma = reinterpret_cast<QueryCommon*>(q->common.inner);
  auto* u_item = reinterpret_cast<QueryCommon*>(reinterpret_cast<QueryCommon*>(comma->inner)->right);
  ASSERT_NE(u_item->conditions, nullptr);  // u.d = u.a
  EXPECT_EQ(u_item->conditions->next, nullptr);
  int kept = 0;
  for (ListCell* l = q->common.conditions; l != nullptr; l = l->next) ++kept;
  // The join condition, the transitive t.a = u.d, and the one that names no table.
  EXPECT_EQ(kept, 3);
}

// Each node of the FROM tree carries its table set; a subquery carries the one table of the
// block it names. A condition holding a subquery moves to the table expression only when
// the subquery names that table alone (or none), never-null-extended.
TEST_F(SecondStageTest, ConditionsHoldingSubqueriesMoveByTheirTableSet) {
  auto conditions_of = [](ParseNode* n) {
    int count = 0;
    for (ListCell* l = reinterpret_cast<QueryCommon*>(n)->conditions; l != nullptr; l = l->next) ++count;
    return count;
  };
  Finished f = finish(
      "select 1 from t, u where t.a = u.a and exists (select 1 from k where k.x = t.b) "
      "and exists (select 1 from k where k.x = t.b and k.y = u.d) and (t.b = 1 or exists (select 1 from w where w.y = 2))");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  auto* q = static_cast<QuerySpecNode*>(f.statement->detail);
  ParseNode* comma = q->common.inner;
  ParseNode* t_item = reinterpret_cast<QueryCommon*>(comma)->inner;
  ParseNode* u_item = reinterpret_cast<QueryCommon*>(t_item)->right;
  TableRefNode* t_ref = reinterpret_cast<FromItemNode*>(t_item)->table;
  EXPECT_EQ(bind_table_set_marker(t_item), t_ref->bound.range_number);
  EXPECT_EQ(bind_table_set_marker(comma), BIND_TABLE_SET_MIXED);
  std::vector<int32_t> markers;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) markers.push_back(bind_table_set_marker(static_cast<ParseNode*>(l->element)));
  EXPECT_EQ(markers, (std::vector<int32_t>{t_ref->bound.range_number, BIND_TABLE_SET_MIXED, BIND_TABLE_SET_NONE}));
  // The subquery on t alone and the uncorrelated one beside t move to t; the one on t and u stays.
  EXPECT_EQ(conditions_of(t_item), 2);
  EXPECT_EQ(conditions_of(u_item), 0);
  EXPECT_TRUE(bind_condition_placeable(static_cast<ParseNode*>(reinterpret_cast<QueryCommon*>(t_item)->conditions->element),
                                       &q->common.header, t_item));
  EXPECT_FALSE(bind_condition_placeable(static_cast<ParseNode*>(reinterpret_cast<QueryCommon*>(t_item)->conditions->element),
                                        &q->common.header, u_item));
  // On the null-supplying side of an outer join the condition stays in WHERE.
  f = finish("select 1 from t left outer join u on t.a = u.a where exists (select 1 from k where k.x = u.d)");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  q = static_cast<QuerySpecNode*>(f.statement->detail);
  EXPECT_EQ(conditions_of(&q->common.header), 1);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, HavingConditionsOnGroupingColumnsFilterRows) {
  expect_printed("select a, count(*) from t group by a having a > 1 and count(*) > 2",
                 "select t.a, count(*) from t where t.a > 1 group by t.a having count(*) > 2");
  // Without a GROUP BY list the block returns one row even from none: the condition stays.
  expect_printed("select count(*) from t having 1 = 0", "select count(*) from t having 1 = 0");
  // A column that is not grouped (inside an aggregate) stays.
  expect_printed("select a from t group by a having max(b) > 1", "select t.a from t group by t.a having max(t.b) > 1");
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

// Every statement of the grammar's corpus that binds goes through the second stage: it
// succeeds or fails with one of the stage's errors, and a finished statement prints (the
// ASan build runs the same test).
TEST_F(SecondStageTest, GrammarCorpusFinishesOrFailsWithAListedError) {
  catalog_.add_table("o", {{"a"}, {"b"}});
  catalog_.add_view("v", "select a, b from t where a > 0");
  const std::set<uint32_t> listed = {
      ERR_SUCCESS, ERR_INVALID_ORDER_ITEM, ERR_AGGREGATE_IN_ORDER_BY, ERR_NOT_IN_GROUP_BY, ERR_NO_KEY_JOIN,
      ERR_NO_KEY_JOIN_BETWEEN, ERR_AMBIGUOUS_KEY_JOIN, ERR_TABLE_NOT_REACHABLE, ERR_OLD_OUTER_JOIN_IN_ON,
      ERR_OLD_OUTER_JOIN_FORM, ERR_TABLE_NULL_SUPPLYING_TWICE, ERR_VIEW_NOT_UPDATABLE,
  };
  int finished = 0;
  for (const char* sql : kGrammarCorpus) {
    err_clear();
    BindOutcome o = bind(sql);
    if (o.row != ERR_SUCCESS) continue;
    SCOPED_TRACE(sql);
    std::string before = o.printed;
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e);
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS);
    EXPECT_EQ(listed.count(e.row), 1u) << e.row << " " << e.text1;
    if (r != COM_OK) continue;
    ++finished;
    TestPrinted printed = test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0);
    // What printed before the stage prints after it.
    if (!before.empty()) {
      EXPECT_FALSE(printed.text.empty()) << printed.row << " " << before;
    }
  }
  EXPECT_GT(finished, 0);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, UnloadedQueriesGoThroughTheChain) {
  Finished f = finish("unload select distinct pk from k where 1 = 1 to 'out.txt'");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  EXPECT_EQ(f.printed.find("distinct"), std::string::npos) << f.printed;
  EXPECT_EQ(f.printed.find("1=1"), std::string::npos) << f.printed;
  EXPECT_EQ(f.printed.find("1 = 1"), std::string::npos) << f.printed;
  EXPECT_EQ(finish("unload select distinct a from t where exists (select e from u group by d) to 'out.txt'").row,
            ERR_NOT_IN_GROUP_BY);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

// Long and deep conditions go through every pass without running off the stack: they
// finish, or stop with "statement too complex" (the sanitizer builds' frames are larger),
// and the normal forms keep to their budget (the statement finishes promptly).
TEST_F(SecondStageTest, LongAndDeepConditionsFinish) {
  std::string wide = "select 1 from t, u where t.a = u.a";
  for (int i = 0; i < 1500; ++i) wide += " and (t.b = " + std::to_string(i % 50) + " or u.d = " + std::to_string(i % 7) + ")";
  std::string deep = "select 1 from t where ";
  for (int i = 0; i < 150; ++i) deep += "not (t.a = " + std::to_string(i) + " or ";
  deep += "t.b = 1";
  for (int i = 0; i < 150; ++i) deep += ")";
  int finished = 0;
  for (const std::string& sql : {wide, deep}) {
    BindOutcome o = bind(sql);
    if (o.row == ERR_STATEMENT_TOO_COMPLEX) continue;
    ASSERT_EQ(o.row, ERR_SUCCESS);
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e);
    EXPECT_TRUE(r == COM_OK || e.row == ERR_STATEMENT_TOO_COMPLEX) << e.row;
    finished += r == COM_OK;
  }
  if (rowan_test::test_scale() >= 1.0) {
    EXPECT_GT(finished, 0);
  }
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

// A routine the catalog classes as belonging to the statement's own result rows may stand
// only as a whole select item of the statement's block, of an INSERT's query, or as a whole
// SET value; anywhere else error 17 names it.
TEST_F(SecondStageTest, ResultOnlyRoutinesStandAloneInTheResult) {
  parse_flags_ = POPT_ANY_FUNCTION;
  options_.option_flags |= POPT_ANY_FUNCTION;
  catalog_.routine_classes_["row_seq"] = BIND_ROUTINE_CLASS_RESULT_ONLY;
  catalog_.routine_classes_["plain_fn"] = 1;
  struct Case {
    const char* sql;
    uint32_t row;
  };
  const Case cases[] = {
      {"select row_seq(1), a from t", ERR_SUCCESS},
      {"select row_seq(1) as n, plain_fn(a) from t where plain_fn(b) = 1", ERR_SUCCESS},
      {"insert into u (a, d) select row_seq(1), b from t", ERR_SUCCESS},
      {"update t set b = row_seq(1) where a = 2", ERR_SUCCESS},
      {"select row_seq(1) + 1 from t", ERR_ROUTINE_CALL_MISPLACED},
      {"select distinct row_seq(1) from t", ERR_ROUTINE_CALL_MISPLACED},
      {"select a from t where row_seq(1) = 2", ERR_ROUTINE_CALL_MISPLACED},
      {"select a from t order by row_seq(1)", ERR_ROUTINE_CALL_MISPLACED},
      {"select a from t where exists (select row_seq(1) from u)", ERR_ROUTINE_CALL_MISPLACED},
      {"select x.n from (select row_seq(1) as n from t) as x", ERR_ROUTINE_CALL_MISPLACED},
      {"select row_seq(row_seq(1)) from t", ERR_ROUTINE_CALL_MISPLACED},
      {"select a from t union select row_seq(1) from u", ERR_ROUTINE_CALL_MISPLACED},
      {"update t set b = row_seq(1) + 1", ERR_ROUTINE_CALL_MISPLACED},
      {"delete from t where a = row_seq(1)", ERR_ROUTINE_CALL_MISPLACED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Finished f = finish(k.sql);
    EXPECT_EQ(f.row, k.row) << f.text1;
    if (k.row == ERR_ROUTINE_CALL_MISPLACED) {
      EXPECT_EQ(f.text1, "row_seq");
    }
  }
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

// Conditions of the operands whose rows reach a join unchanged are pulled up behind the
// join's own, from its boundary element on; at the end each goes back down to the operand
// where it may be evaluated.
TEST_F(SecondStageTest, ConditionsPullUpBehindTheBoundaryAndPushBackDown) {
  BindOutcome o = bind("select 1 from t left outer join u on t.a = u.a and u.d > 0 where u.d = 1");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  BindContext c{};
  c.classifier = test_ascii_classifier();
  c.statement_allocator = heap_;
  c.list_allocator = heap_;
  c.option_flags = options_.option_flags;
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  pred_simplify_tree(&c, &q->common.header);  // the ON condition's conjuncts become a list
  ASSERT_TRUE(oj_optimise_tree(&c, &q->common.header));
  ParseNode* join = q->common.inner;
  ASSERT_EQ(join->kind, JOIN_COMMA);  // u.d = 1 rejects u's NULLs: the join is inner
  auto* own = reinterpret_cast<QueryCommon*>(join)->conditions;
  ASSERT_NE(own, nullptr);
  ListCell* boundary = bind_boundary_element(join);
  ASSERT_NE(boundary, nullptr);
  EXPECT_NE(boundary, own);  // the ON condition t.a = u.a is the join's own
  EXPECT_EQ(boundary->next, nullptr);  // u.d > 0, placed in u while the join was outer, came up
  ParseNode* t_item = reinterpret_cast<QueryCommon*>(join)->inner;
  ParseNode* u_item = reinterpret_cast<QueryCommon*>(t_item)->right;
  EXPECT_EQ(reinterpret_cast<QueryCommon*>(u_item)->conditions, nullptr);

  bind_place_conditions_at_tables(&q->common.header);
  // u.d > 0 and u.d = 1 filter u; the join condition stays at the join.
  int on_u = 0;
  for (ListCell* l = reinterpret_cast<QueryCommon*>(u_item)->conditions; l != nullptr; l = l->next) ++on_u;
  EXPECT_EQ(on_u, 2);
  ASSERT_NE(reinterpret_cast<QueryCommon*>(join)->conditions, nullptr);
  EXPECT_EQ(reinterpret_cast<QueryCommon*>(join)->conditions->next, nullptr);
  EXPECT_EQ(bind_boundary_element(join), nullptr);
  EXPECT_EQ(reinterpret_cast<QueryCommon*>(t_item)->conditions, nullptr);
}

}  // namespace bind_second_stage_test

namespace bind_second_stage_test {

TEST_F(SecondStageTest, NegatedQuantifiedComparisonsReadTheirSubqueryThroughCopies) {
  Finished f = finish("select t.b from t where t.a not in (select w.x from w where w.y > 1)");
  ASSERT_EQ(f.row, ERR_SUCCESS) << f.text1;
  auto* q = static_cast<QuerySpecNode*>(f.statement->detail);
  std::vector<QuerySpecNode*> subqueries;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) subqueries.push_back(static_cast<QuerySpecNode*>(l->element));
  ASSERT_EQ(subqueries.size(), 3u);
  // The original records the copy with the NULL test, which records the plain one.
  EXPECT_EQ(bind_quantified_copy(subqueries[0]), subqueries[1]);
  EXPECT_EQ(bind_quantified_copy(subqueries[1]), subqueries[2]);
  EXPECT_EQ(bind_quantified_copy(subqueries[2]), nullptr);
  EXPECT_EQ(subqueries[0]->common.query_flags & QUERY_FLAG_QUANTIFIED_COPY, 0u);
  EXPECT_NE(subqueries[1]->common.query_flags & QUERY_FLAG_QUANTIFIED_COPY, 0u);
  EXPECT_NE(subqueries[0]->bind_flags & SCOPE_CORRELATED, 0u);  // it now reads t.a
  // Each copy has table references of its own, with range numbers of their own, and its
  // columns belong to them.
  std::set<const void*> refs;
  std::set<int32_t> ranges;
  for (QuerySpecNode* s : subqueries) {
    auto* item = reinterpret_cast<FromItemNode*>(s->common.inner);
    ASSERT_EQ(item->common.header.kind, PN_FROM_ITEM);
    refs.insert(item->table);
    ranges.insert(item->table->bound.range_number);
    for (ListCell* l = item->table->bound.columns; l != nullptr; l = l->next) {
      EXPECT_EQ(static_cast<NameNode*>(l->element)->bound_table, item->table);
    }
  }
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(ranges.size(), 3u);
  // Where unknown already acts as false, or must stay unknown, the comparison stays.
  expect_printed("select t.b from t where t.a in (select w.x from w)", "select t.b from t where t.a = some (select w.x from w)");
  expect_printed("select t.b from t where (t.a not in (select w.x from w)) is true",
                 "select t.b from t where (not (t.a = some (select w.x from w))) is true");
  // A subquery that cannot be copied exactly (grouped) stays.
  expect_printed("select t.b from t where t.a not in (select max(w.x) from w group by w.y)",
                 "select t.b from t where not (t.a = some (select max(w.x) from w group by w.y))");
}

}  // namespace bind_second_stage_test
