// The statement grammar: statement kinds and tree shapes of accepted texts (printed with the
// tree-dump helper), syntax errors with the position and text of the offending token, and
// the parse modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/statement_kinds.h"
#include "sql_test_support.h"
#include "tree_dump.h"
#include "grammar_fixture.h"
#include "values/value_buffer.h"

namespace {

// A statement text and the exact dump expected for it; tests compare the whole string, so spacing
// and order in the dump count. An empty tree means "no expectation" only in the query test, which
// skips such rows. The test over kDataChanges has no such skip and would compare against the empty
// string.
struct TreeCase {
  const char* sql;
  const char* tree;  // statement kind, then the detail
};

// The rows pin down precedence and associativity through nesting. In "a = 1 and b <> 2 or not c >=
// 3" the "or" ends up outermost, so "and" binds tighter. A chain of unions nests to the left,
// while "intersect" is grouped before "except", and a trailing "order by" belongs to the outermost
// set operation. Brackets around a query show as parens:1 on the select, but brackets around an
// expression give a paren node of their own.
const TreeCase kQueries[] = {
    {"select 1", "17 (select [1])"},
    {"select a, b as x, c y, 'lit' as \"z\" from t",
     "17 (select [a (as b x) (as c y) (as 'lit' 'z')] from:(table t))"},
    {"select * from o.t as u", "17 (select [*] from:(table o.t as u))"},
    {"select t.* from t", "17 (select [t.*] from:(table t))"},
    {"select distinct top 5 a from t", "17 (select distinct top:5 [a] from:(table t))"},
    {"select a from t where a = 1 and b <> 2 or not c >= 3",
     "17 (select [a] from:(table t) where:[(or (and (eq a 1) (ne b 2)) (not (ge c 3)))])"},
    {"select a + b * c - -d, (a + b) * c, a || b from t",
     "17 (select [(subtract (add a (multiply b c)) (negate d)) (multiply (paren (add a b)) c) (concat a b)] "
     "from:(table t))"},
    {"select a from t, u", "17 (select [a] from:(join64 (table t) (table u)))"},
    {"select a from t join u on t.x = u.x",
     "17 (select [a] from:(join66 (table t) (table u) on:(eq t.x u.x)))"},
    {"select a from t left outer join u on 1 = 1 right join v on 2 = 2",
     "17 (select [a] from:(join72 (join69 (table t) (table u) on:(eq 1 1)) (table v) on:(eq 2 2)))"},
    {"select a from t full join u on x = y cross join v",
     "17 (select [a] from:(join65 (join78 (table t) (table u) on:(eq x y)) (table v)))"},
    {"select a from t natural join u key left outer join v",
     "17 (select [a] from:(join71 (join67 (table t) (table u)) (table v)))"},
    {"select a from t inner join (u join v on p = q) on r = s",
     "17 (select [a] from:(join66 (table t) (join66 (table u) (table v) on:(eq p q) parens:1) on:(eq r s)))"},
    {"select a from (select b from u) as d",
     "17 (select [a] from:(table (select [b] from:(table u) parens:1) as d))"},
    {"select a, count(*) from t where b > 0 group by a having count(*) > 1 order by a desc, 2",
     "17 (select [a (builtin count [])] from:(table t) where:[(gt b 0)] group:[a] having:[(gt (builtin count []) 1)] "
     "order:[a desc, 2 asc])"},
    {"select count(distinct a) from t", "17 (select [(builtin count [(distinct a)])] aggregate from:(table t))"},
    {"select f(a, 2) from t", "17 (select [(builtin f [a 2])] from:(table t))"},
    {"select a from t union select b from u union all select c from v",
     "17 (union all (union (select [a] from:(table t)) (select [b] from:(table u))) (select [c] from:(table v)))"},
    {"select a from t except select b from u intersect select c from v order by 1",
     "17 (except (select [a] from:(table t)) (intersect (select [b] from:(table u)) (select [c] from:(table v))) "
     "order:[1 asc])"},
    {"(select a from t) union (select b from u)",
     "17 (union (select [a] from:(table t) parens:1) (select [b] from:(table u) parens:1))"},
    {"select a from t where a in (1, 2, 3) and b not in (select c from u)",
     "17 (select [a] from:(table t) where:[(and (in_list a [1 2 3]) (not (eq b (some (select [c] from:(table u) "
     "parens:1)))))])"},
    {"select a from t where exists (select * from u where u.k = t.k)",
     "17 (select [a] from:(table t) where:[(exists (select [*] from:(table u) where:[(eq u.k t.k)] parens:1))])"},
    {"select a from t where a > all (select b from u) and a = any (select c from v)",
     "17 (select [a] from:(table t) where:[(and (gt a (all (select [b] from:(table u) parens:1))) (eq a (some (select "
     "[c] from:(table v) parens:1))))])"},
    {"select a from t where a between 1 and 2 and b not between 3 and 4",
     "17 (select [a] from:(table t) where:[(and (between a 1 2) (not (between b 3 4)))])"},
    {"select a from t where a like 'x%' escape '!' and b not like 'y'",
     "17 (select [a] from:(table t) where:[(and (like a 'x%' '!') (not (like b 'y' -)))])"},
    {"select a from t where a is null or b is not null or c is true",
     "17 (select [a] from:(table t) where:[(or (or (is_null a) (not (is_null b))) (is_true c))])"},
    {"select case when a = 1 then 'one' when a = 2 then 'two' else 'many' end from t",
     "17 (select [(case (when (eq a 1) 'one') (when (eq a 2) 'two') else:'many')] from:(table t))"},
    {"select case a when 1 then 'one' end from t",
     "17 (select [(simple_case a (case (when 1 'one') else:-))] from:(table t))"},
    {"select cast(a as varchar(10)), cast(b as decimal(10, 2)), cast(c as int) from t",
     "17 (select [(cast a type:9/10) (cast b type:3/522) (cast c type:2/0)] from:(table t))"},
    {"select (select max(b) from u) from t", ""},  // replaced below: max is no function of the double
    {"select a from t where x = ? and y = :h", "17 (select [a] from:(table t) where:[(and (eq x ?0) (eq y ?1))])"},
    {"select current date, current timestamp, null, 1.5", "17 (select [current_date current_timestamp null dec:1.5])"},
    {"select action, key_ from t", ""},
};

// Runs each row through the fixture's parse and checks result code and dump together. The checks
// are EXPECT, not ASSERT, so one broken row still lets the later rows report; the SQL text in the
// message tells which row failed.
TEST_F(GrammarTest, QueriesGiveKindSelectAndTheirTrees) {
  for (const TreeCase& c : kQueries) {
    // Rows without an expected tree are passed over before parsing, so neither their result code
    // nor their dump is checked.
    if (c.tree[0] == '\0') continue;
    Outcome o = parse(c.sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text;
    EXPECT_EQ(o.tree, c.tree) << c.sql;
  }
}

// Words such as action, abort, admin and active must work in each name position: column, table,
// alias and operand of a condition. Adding a word to the reserved set would break statements like
// this one.
TEST_F(GrammarTest, NonReservedKeywordsStandAsNames) {
  Outcome o = parse("select action from abort as admin where active = 1");
  // ASSERT ends the test here because comparing the tree of a failed parse would only add noise to
  // the real error.
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.tree, "17 (select [action] from:(table abort as admin) where:[(eq active 1)])");
  // A reserved keyword where a name is expected is a syntax error at that keyword.
  o = parse("select a from select");
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.text, "select");
}

// One pair of brackets makes a scalar subquery and is recorded on the select itself as parens:1. A
// second pair is not counted there: it wraps the select in a paren node, and the select keeps
// parens:1.
TEST_F(GrammarTest, ScalarSubqueriesAndBracketedQueries) {
  Outcome o = parse("select (select f(b) from u), ((select c from v)) from t");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.tree,
            "17 (select [(select [(builtin f [b])] from:(table u) parens:1) (paren (select [c] from:(table v) "
            "parens:1))] from:(table t))");
}

// The target after INTO decides the statement kind. A #name turns the select into an insert of
// kind 108 whose query is the original select, while plain names keep kind 17 and are stored as an
// into list on the select.
TEST_F(GrammarTest, SelectIntoTemporaryTableAndVariables) {
  Outcome o = parse("select a into #tmp from t");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.tree, "108 (insert (table #tmp) query:(select [a] from:(table t)))");
  o = parse("select a, b into x, y from t");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.tree, "17 (select [a b] into:[x y] from:(table t))");
}

// Inspects the query node directly, since the flags and the kind of the innermost node are checked
// here as values and not through the dump.
TEST_F(GrammarTest, GroupingAndAggregateFlags) {
  // HAVING without GROUP BY must still mark the query as grouped and give it a grouping node,
  // although there is no group list.
  Outcome o = parse("select a from t having a > 1");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // The cast relies on the statement being a plain select, whose detail is a query specification.
  // A failed parse leaves the statement null, so the ASSERT on the result code has to come first.
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  // Equality, not a bit test: the query must carry this flag and no other in second_flags.
  EXPECT_EQ(q->second_flags, QSPEC_GROUPED);
  ASSERT_NE(q->common.inner, nullptr);
  EXPECT_EQ(q->common.inner->kind, PN_GROUPING);
  // The count sits below an addition, so the aggregate flag has to reach the query from inside an
  // expression, not just from a top-level select item.
  o = parse("select count(*) + 1 from t");
  q = static_cast<QuerySpecNode*>(o.statement->detail);
  EXPECT_EQ(q->second_flags, QSPEC_AGGREGATES);
  // An aggregate alone adds no grouping node: the inner node is the from item directly.
  EXPECT_EQ(q->common.inner->kind, PN_FROM_ITEM);
}

// The leading number separates statements whose detail looks alike: dropping a table, a view or an
// index prints a table node each time, under kinds 7, 11 and 10. A dash stands for a statement
// without detail, such as commit. The optional words INTO and WORK and a closing semicolon leave
// no trace in the tree.
const TreeCase kDataChanges[] = {
    {"insert into t values (1, 'a', null)", "16 (insert (table t) values:[1 'a' null])"},
    {"insert t (a, b) values (?, ?)", "16 (insert (table t) cols:[a b] values:[?0 ?1])"},
    {"insert into o.t (a) select b from u union select c from v order by 1",
     "16 (insert (table o.t) cols:[a] query:(union (select [b] from:(table u)) (select [c] from:(table v)) "
     "order:[1 asc]))"},
    {"update t set a = 1, t.b = b + 1 where c = 2",
     "18 (update (table t) set:[(assign_target a 1) (assign_target t.b (add b 1))] where:[(eq c 2)])"},
    {"update t as x set a = u.a from t as x join u on x.k = u.k",
     "18 (update (table t as x) set:[(assign_target a u.a)] from:(join66 (table t as x) (table u) on:(eq x.k u.k)))"},
    {"delete from t where a < 0", "6 (delete (table t) where:[(lt a 0)])"},
    {"delete t from t, u where t.k = u.k", "6 (delete (table t) from:(join64 (table t) (table u)) where:[(eq t.k u.k)])"},
    {"drop table o.t", "7 (table o.t)"},
    {"drop view v;", "11 (table v)"},
    {"drop index t.i", "10 (table t.i)"},
    {"commit", "20 -"},
    {"commit work", "20 -"},
    {"rollback work;", "19 -"},
    {"savepoint s1", "22 s1"},
    {"checkpoint", "25 -"},
};

// Works like the query test but without a skip, so each row added to the table needs its full
// dump.
TEST_F(GrammarTest, DataChangingDropAndTransactionStatements) {
  for (const TreeCase& c : kDataChanges) {
    Outcome o = parse(c.sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text;
    EXPECT_EQ(o.tree, c.tree) << c.sql;
  }
}

// The expected report for a rejected text. Lines count from 1, whereas offsets count from 0 over
// the whole text and do not restart on a new line.
struct ErrorCase {
  const char* sql;
  uint32_t row;
  uint16_t line;
  // Compared only when row is ERR_SYNTAX; the rows with other codes carry 0 here as a filler.
  uint32_t offset;  // where the offending token starts
  const char* text;
};

const ErrorCase kErrors[] = {
    {"select from t", ERR_SYNTAX, 1, 7, "from"},
    {"select a\nfrom t\nwhere a = = 1", ERR_SYNTAX, 3, 26, "="},
    {"select a from t where", ERR_SYNTAX, 1, 21, "the end of the statement"},  // message 5049
    {"select a b c from t", ERR_SYNTAX, 1, 11, "c"},
    {"select a from t order a", ERR_SYNTAX, 1, 22, "a"},
    {"insert into t values 1", ERR_SYNTAX, 1, 21, "1"},
    {"select g(1)", ERR_FUNCTION_NOT_FOUND, 1, 0, "g"},
    {"select f()", ERR_WRONG_ARGUMENT_COUNT, 1, 0, "f"},
    {"select a; select b", ERR_SYNTAX, 1, 10, "select"},
    {"select a\n  /* note */ from t t2 t3", ERR_SYNTAX, 2, 32, "t3"},
    {"select 'one' 'two'", ERR_SYNTAX, 1, 13, "two"},
    {"select a from t\r\nwhere (a = 1", ERR_SYNTAX, 2, 29, "the end of the statement"},
};

TEST_F(GrammarTest, TheFirstErrorEndsTheParseAtItsToken) {
  for (const ErrorCase& c : kErrors) {
    Outcome o = parse(c.sql);
    EXPECT_EQ(o.row, c.row) << c.sql;
    // A failed parse must hand back no statement at all, so callers never see a half-built tree.
    EXPECT_EQ(o.statement, nullptr) << c.sql;
    EXPECT_EQ(o.line, c.line) << c.sql;
    // Lookup and argument-count errors are checked by code, line and text only.
    if (c.row == uint32_t(ERR_SYNTAX)) {
      EXPECT_EQ(o.offset, c.offset) << c.sql;
    }
    EXPECT_EQ(o.text, c.text) << c.sql;
  }
}

// The brackets are balanced in both texts, so depth is the only thing that can make the first one
// fail. Any nesting limit has to stay between the two: 100 levels must parse, 3000 must be refused
// as an ordinary syntax error.
TEST_F(GrammarTest, DeepNestingFailsWithASyntaxErrorNotACrash) {
  std::string deep = "select " + std::string(3000, '(') + "1" + std::string(3000, ')');
  Outcome o = parse(deep);
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.statement, nullptr);
  std::string fine = "select " + std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(parse(fine).row, uint32_t(ERR_SUCCESS));
}

TEST_F(GrammarTest, ParseModes) {
  // An empty text and a text of only a comment are accepted in mode 0.
  Outcome o = parse("");
  EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS));
  // Empty input still yields a statement object, of kind STMT_NONE, so a successful parse and a
  // non-null statement go together here.
  EXPECT_EQ(o.statement->kind, STMT_NONE);
  o = parse("-- nothing here\n");
  EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS));
  ASSERT_NE(o.statement, nullptr);
  // The comment text is kept on the statement even when there is nothing else in it.
  EXPECT_NE(o.statement->comments, nullptr);
  // Mode 1 parses one expression; the dialect modes take statements.
  o = parse("a + 1 > f(b)", PARSE_MODE_EXPRESSION);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // An expression is wrapped in a statement of its own kind, 141, so it can be dumped like the
  // others. The addition lies below the comparison because it binds tighter.
  EXPECT_EQ(o.tree, "141 (gt (add a 1) (builtin f [b]))");
  // A full select is refused in expression mode, even though the same text is valid in the default
  // mode.
  EXPECT_EQ(parse("select a from t", PARSE_MODE_EXPRESSION).row, uint32_t(ERR_SYNTAX));
  for (int32_t mode : {PARSE_MODE_DIALECT4, PARSE_MODE_DIALECT5, PARSE_MODE_DIALECT6}) {
    o = parse("select a from t", mode);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << mode;
    // The second dialect's statements carry marker 1 (printed as ').
    EXPECT_EQ(o.tree, mode == PARSE_MODE_DIALECT4 ? "17 (select [a] from:(table t))" : "17' (select [a] from:(table t))")
        << mode;
  }
  // Modes 2 and 3 have no statements yet.
  EXPECT_EQ(parse("select a", PARSE_MODE_2).row, uint32_t(ERR_SYNTAX));
}

}  // namespace
