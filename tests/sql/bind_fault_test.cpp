// Faults found by binding real queries from outside the project: each case binds (and
// finishes the second stage of) a statement that once failed, looped, crashed or was
// accepted with a wrong meaning.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bind_test_support.h"
#include "runtime/error_table.h"
#include "sql/bind_rewrite.h"

namespace bind_fault_test {

class BindFaultTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    options_ = test_options(OPTION_ANSI_NULL_COMPARISON);
    bind_options_ = &options_;
    catalog_.add_table("one", {{"z"}});
    catalog_.add_view("v1", "select a, b from t");
    catalog_.add_view("vj", "select t.a, u.d from t, u where t.a = u.a");
    catalog_.add_view("vx", "select a + 1 as a1, b from t");
    catalog_.add_view("vaa", "select a, a as a2, b from t");
  }
  struct Outcome {
    uint32_t row;     // the bind's row, or the second stage's when the bind succeeded
    std::string text1;
    std::string printed;  // after both stages
    StatementRecord* statement;
  };
  // Binds and finishes a statement; the row is the first failure's.
  Outcome run(const std::string& sql) {
    BindOutcome o = bind(sql);
    if (o.row != ERR_SUCCESS) return {o.row, o.text1, "", o.statement};
    RecordedError e{};
    ComResult r = finish_bound(o.statement, &e);
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS) << sql;
    std::string printed = r == COM_OK ? test_print(heap_, o.statement, SQLGEN_MODE_STATEMENT, 0).text : "";
    return {e.row, e.text1, printed, o.statement};
  }
  struct Case {
    const char* sql;
    uint32_t row;
  };
  void expect_rows(std::initializer_list<Case> cases) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.sql);
      Outcome o = run(k.sql);
      EXPECT_EQ(o.row, k.row) << o.text1;
      if (k.row == ERR_SUCCESS) {
        EXPECT_FALSE(o.printed.empty());
      }
    }
  }
  ParseOptions options_{};
};

// An absent ELSE is ELSE NULL: the CASE binds, finishes, and prints back to a statement
// that binds the same way.
TEST_F(BindFaultTest, CaseWithoutElseBinds) {
  expect_rows({
      {"select case 64 when 89 then 61 end", ERR_SUCCESS},
      {"select case when a > 1 then b end from t", ERR_SUCCESS},
      {"select case a when 1 then 'x' when 2 then 'y' end from t", ERR_SUCCESS},
      {"select a from t where case when a = 1 then 1 end = 1", ERR_SUCCESS},
      {"select case a when 1 then (select max(d) from u where u.a = t.a) end from t", ERR_SUCCESS},
      {"select sum(case when a > 0 then b end) from t group by c", ERR_SUCCESS},
      {"select case when a > 1 then 1 else 2 end from t", ERR_SUCCESS},
      // what is inside is still bound
      {"select case when nosuch > 1 then 1 end from t", ERR_COLUMN_NOT_FOUND},
      {"select case when a > 1 then nosuch end from t", ERR_COLUMN_NOT_FOUND},
      {"select case when a > 1 then b end from t group by a", ERR_NOT_IN_GROUP_BY},
  });
  Outcome o = run("select case when a > 1 then b end from t");
  ASSERT_EQ(o.row, ERR_SUCCESS);
  EXPECT_EQ(run(o.printed).row, ERR_SUCCESS) << o.printed;
}

// EXISTS reads no column: a lone all-columns item stays as written (its qualifier must
// still name a table in scope); any other star is expanded.
TEST_F(BindFaultTest, ExistsWithAStarBinds) {
  expect_rows({
      {"select a from t where exists (select * from u)", ERR_SUCCESS},
      {"select a from t where exists (select u.* from u)", ERR_SUCCESS},
      {"select a from t where exists (select t.* from u)", ERR_SUCCESS},
      {"select a from t where not exists (select * from u where u.a = t.a)", ERR_SUCCESS},
      {"select a from t where exists (select * from u, w where u.a = w.x)", ERR_SUCCESS},
      {"select a from t where exists (select * from v1 where v1.b = t.b)", ERR_SUCCESS},
      {"select a from t where exists (select * from (select d from u) as x)", ERR_SUCCESS},
      {"select a from t where exists (select * from u union select * from w)", ERR_SUCCESS},
      {"delete from t where exists (select * from u where u.a = t.a)", ERR_SUCCESS},
      {"select a from t where exists (select nosuch.* from u)", ERR_CORRELATION_NOT_FOUND},
      {"select a from t where exists (select * from nosuch)", ERR_TABLE_NOT_FOUND},
  });
  // The star reads no column: a user who may read one column of u may ask whether u has rows.
  connection_.user_ = 2;
  catalog_.grant(2, "t", BIND_PERM_SELECT);
  catalog_.grant_column(2, "u", 0, BIND_PERM_SELECT);
  EXPECT_EQ(run("select a from t where exists (select * from u where u.a = 1)").row, ERR_SUCCESS);
  EXPECT_EQ(run("select a from t where exists (select * from u where u.d = 1)").row, ERR_MESSAGE);
}

// A window's ordering is bound as every other expression of its block: its names resolve
// (or fail), its subqueries are bound and linked, and the grouping check sees it.
TEST_F(BindFaultTest, WindowOrderingIsBound) {
  expect_rows({
      {"select sum(a) over (order by b) from t", ERR_SUCCESS},
      {"select sum(a) over (order by b desc) from t", ERR_SUCCESS},
      {"select max(a) over (order by b) from v1", ERR_SUCCESS},
      {"select count(*) over (order by t.b) from t", ERR_SUCCESS},
      {"select sum(a) over (order by (select max(d) from u where u.a = t.a)) from t", ERR_SUCCESS},
      {"select a from t where a = (select max(d) over (order by t.b) from u)", ERR_SUCCESS},
      {"select sum(a) over (order by nosuch) from t", ERR_COLUMN_NOT_FOUND},
      {"select sum(a) over (order by u.d) from t", ERR_CORRELATION_NOT_FOUND},
      {"select sum(a) over (order by (select nosuch from u)) from t", ERR_COLUMN_NOT_FOUND},
      // the ordering belongs to the aggregate, which reads its group's rows in that order
      {"select sum(a) over (order by b) from t group by c", ERR_SUCCESS},
      {"select c, sum(a) over (order by b) from t group by c", ERR_SUCCESS},
      {"select b, sum(a) over (order by b) from t group by c", ERR_NOT_IN_GROUP_BY},
  });
  // The ordering's subquery is one of the block's subqueries.
  Outcome o = run("select sum(a) over (order by (select max(d) from u)) from t");
  ASSERT_EQ(o.row, ERR_SUCCESS);
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  int subqueries = 0;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) ++subqueries;
  EXPECT_EQ(subqueries, 1);
  EXPECT_NE(o.printed.find("over"), std::string::npos) << o.printed;
}

// The second stage runs on the subqueries of every statement that holds them: an INSERT's
// VALUES, a variable's assignment and a statement of one expression.
TEST_F(BindFaultTest, SecondStageReachesValuesAndExpressionStatements) {
  expect_rows({
      {"insert into t (a) values ((select e from u group by d))", ERR_NOT_IN_GROUP_BY},
      {"insert into t (a, b) values (1, (select max(d) from u where exists (select y from w group by x)))",
       ERR_NOT_IN_GROUP_BY},
      {"insert into t (a) values ((select max(d) from u group by d))", ERR_SUCCESS},
      {"insert into t (a) values ((select max(t.a) from t, u, w where t.a *= u.a and w.x *= u.a))",
       ERR_TABLE_NULL_SUPPLYING_TWICE},
      {"insert into t (a) values ((select max(t.a) from t, u where t.a *= u.a))", ERR_SUCCESS},
      {"set v_local = (select e from u group by d)", ERR_NOT_IN_GROUP_BY},
      {"set v_local = (select max(t.a) from t, u, w where t.a *= u.a and w.x *= u.a)", ERR_TABLE_NULL_SUPPLYING_TWICE},
      {"set v_local = (select max(d) from u group by d)", ERR_SUCCESS},
  });
  // The old-style join became a join tree in the VALUES subquery.
  Outcome o = run("insert into t (a) values ((select max(t.a) from t, u where t.a *= u.a))");
  ASSERT_EQ(o.row, ERR_SUCCESS);
  EXPECT_EQ(o.printed.find("*="), std::string::npos) << o.printed;
  EXPECT_NE(o.printed.find("left"), std::string::npos) << o.printed;
}

// A statement of one expression (kind 141, as a procedure's condition is): its queries get
// the second stage too.
TEST_F(BindFaultTest, SecondStageReachesAStatementOfOneExpression) {
  for (const Case& k : {Case{"select (select e from u group by d)", ERR_NOT_IN_GROUP_BY},
                        Case{"select (select max(t.a) from t, u, w where t.a *= u.a and w.x *= u.a)", ERR_TABLE_NULL_SUPPLYING_TWICE},
                        Case{"select (select d from u group by d)", ERR_SUCCESS}}) {
    SCOPED_TRACE(k.sql);
    std::string error;
    StatementRecord* parsed = bind_test_parse(heap_, k.sql, &error);
    ASSERT_NE(parsed, nullptr) << error;
    auto* q = static_cast<QuerySpecNode*>(parsed->detail);
    StatementRecord* s = static_cast<StatementRecord*>(heap_->alloc(sizeof(StatementRecord), TAG_PARSE_BUFFER));
    std::memset(s, 0, sizeof *s);
    s->kind = STMT_EXPRESSION;
    s->detail = bind_strip_wrappers(static_cast<ParseNode*>(q->select_list->element));
    BindRequest request = bind_request();
    request.options = bind_options_;
    BoundTableList* list = nullptr;
    ASSERT_EQ(bind_parsed(request, s, &list), COM_OK) << test_recorded_error().row;
    ComResult r = sql_bind_finish(request, s, list);
    RecordedError e = test_recorded_error();
    err_clear();
    EXPECT_EQ(r == COM_OK, e.row == ERR_SUCCESS);
    EXPECT_EQ(e.row, k.row) << e.text1;
  }
}

// INSERT through a view: onto its table when the view is a plain block over one table
// whose inserted columns are plain columns; otherwise refused.
TEST_F(BindFaultTest, InsertThroughAViewGoesToItsTableOrIsRefused) {
  expect_rows({
      {"insert into vj (a, d) values (1, 2)", ERR_VIEW_NOT_UPDATABLE},
      {"insert into vx (a1, b) values (1, 2)", ERR_VIEW_NOT_UPDATABLE},
      {"insert into vx (b) values (2)", ERR_SUCCESS},
      // one column of the table given two values
      {"insert into vaa (a, a2) values (1, 2)", ERR_VIEW_NOT_UPDATABLE},
      {"insert into vaa values (1, 2, 3)", ERR_VIEW_NOT_UPDATABLE},
      {"insert into vaa (a2, b) values (1, 2)", ERR_SUCCESS},
  });
  // the query form goes the same way
  Outcome query = run("insert into v1 (b) select d from u where u.a > 1");
  ASSERT_EQ(query.row, ERR_SUCCESS) << query.text1;
  EXPECT_STREQ(static_cast<InsertBodyNode*>(query.statement->detail)->target->table, "t");
  EXPECT_EQ(run("insert into vj (a) select d from u").row, ERR_VIEW_NOT_UPDATABLE);
  Outcome o = run("insert into v1 (b) values (5)");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* body = static_cast<InsertBodyNode*>(o.statement->detail);
  ASSERT_NE(body->target, nullptr);
  EXPECT_STREQ(body->target->table, "t");
  ASSERT_NE(body->columns, nullptr);
  auto* column = static_cast<NameNode*>(body->columns->element);
  EXPECT_EQ(column->bound_table, body->target);
  EXPECT_EQ(column->column_handle, 1);  // b is t's second column
  // Without a column list the view's columns are the ones inserted, in the view's order.
  Outcome all = run("insert into v1 values (1, 2)");
  ASSERT_EQ(all.row, ERR_SUCCESS) << all.text1;
  auto* b2 = static_cast<InsertBodyNode*>(all.statement->detail);
  std::vector<int32_t> handles;
  for (ListCell* l = b2->columns; l != nullptr; l = l->next) handles.push_back(static_cast<NameNode*>(l->element)->column_handle);
  EXPECT_EQ(handles, (std::vector<int32_t>{0, 1}));
  EXPECT_STREQ(b2->target->table, "t");
}

// A subquery compared with one value has one column, also after its star is expanded.
TEST_F(BindFaultTest, SubqueryWidthIsCheckedAfterTheStarIsExpanded) {
  expect_rows({
      {"select a from t where a in (select * from u)", ERR_SUBQUERY_WIDTH},
      {"select a from t where a > all (select * from w)", ERR_SUBQUERY_WIDTH},
      {"select a from t where a = any (select u.* from u)", ERR_SUBQUERY_WIDTH},
      {"select a from t where a = (select * from w)", ERR_SUBQUERY_WIDTH},
      {"select (select * from u) from t", ERR_SUBQUERY_WIDTH},
      {"select a from t where a in (select * from one)", ERR_SUCCESS},
      {"select a from t where a > all (select * from one)", ERR_SUCCESS},
      {"select a from t where a in (select * from one union select z from one)", ERR_SUCCESS},
      {"select a from t where a in (select z from one union select * from w)", ERR_SELECT_LIST_WIDTH},
      {"select a from t where exists (select * from w)", ERR_SUCCESS},
  });
}

// One table named twice in one FROM without correlation names is ambiguous; a change's
// target named again in its FROM list is the same reference.
TEST_F(BindFaultTest, OneTableTwiceUnderOneName) {
  expect_rows({
      {"select * from t, t", ERR_TABLE_AMBIGUOUS},
      {"select a from u, t, t", ERR_TABLE_AMBIGUOUS},
      {"select 1 from t join t on 1 = 1", ERR_TABLE_AMBIGUOUS},
      {"select * from t x, t y", ERR_SUCCESS},
      {"select * from t, t x", ERR_SUCCESS},
      {"delete from t from t", ERR_SUCCESS},
      {"update t set a = 1 from t", ERR_SUCCESS},
      {"delete from t from t, u where t.a = u.a", ERR_SUCCESS},
  });
}

// UPDATE that assigns no column of a table has a row of its own (not 417, out of memory):
// the user reads what is wrong, under an SQLSTATE of the syntax-or-access class.
TEST_F(BindFaultTest, UpdateAssigningNoTableColumn) {
  expect_rows({
      {"update t set v_local = 1", ERR_UPDATE_ASSIGNS_NO_COLUMN},
      {"update t set v_local = 1, a = 2", ERR_SUCCESS},
  });
  EXPECT_NE(uint32_t(ERR_UPDATE_ASSIGNS_NO_COLUMN), uint32_t(ERR_OUT_OF_MEMORY));
  for (const char* sql : {"update t set v_local = 1", "update t set a = 1 from t, u where current of c1"}) {
    SCOPED_TRACE(sql);
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error);
    ASSERT_NE(s, nullptr) << error;
    BoundTableList* list = nullptr;
    EXPECT_EQ(bind_parsed(bind_request(), s, &list), COM_E_FAIL);
    ASSERT_EQ(err_current_number(), uint32_t(ERR_UPDATE_ASSIGNS_NO_COLUMN));
    EXPECT_EQ(std::string(err_current_row()->sqlstate_text).substr(0, 2), "42");
    char text[256] = {};
    err_format_text(err_current_state(), text, sizeof text);
    EXPECT_STREQ(text, "The UPDATE assigns no column of a table, or a positioned UPDATE names more than one table");
    err_clear();
  }
}

// An old-style outer join in a subquery whose preserved table is the outer block's: no
// join of the subquery can say it, and nothing crashes.
TEST_F(BindFaultTest, OldStyleJoinWithAnOuterTable) {
  expect_rows({
      {"select 1 from t d where exists (select 1 from u where u.d =* d.a)", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t d where exists (select 1 from u where d.a *= u.d)", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t d where exists (select 1 from u, w where u.d =* d.a and u.a = w.x)", ERR_OLD_OUTER_JOIN_FORM},
      {"select 1 from t d where exists (select 1 from u, w where u.d *= w.x and u.a = d.a)", ERR_SUCCESS},
  });
}

// A change of a view named again in its FROM list ends (it used to spin in the ring of
// references): a change through a view joined with a FROM list is refused (368), as with
// any other FROM list; the same change of the view's table binds.
TEST_F(BindFaultTest, ChangeOfAViewNamedInItsFromList) {
  expect_rows({
      {"delete from v1 from v1", ERR_VIEW_NOT_UPDATABLE},
      {"update v1 set a = 1 from v1", ERR_VIEW_NOT_UPDATABLE},
      {"delete from v1 from v1 where v1.b = 2", ERR_VIEW_NOT_UPDATABLE},
      {"update v1 set b = 1 from v1, u where v1.a = u.a", ERR_VIEW_NOT_UPDATABLE},
      {"delete from v1 where v1.b = 2", ERR_SUCCESS},
      {"delete from t from t where t.b = 2", ERR_SUCCESS},
      {"update t set b = 1 from t, u where t.a = u.a", ERR_SUCCESS},
  });
}

// NULL and NOT NULL on one column contradict each other and are refused; every setting
// that is accepted prints back to a definition with the same null setting.
TEST_F(BindFaultTest, ContradictoryNullSettingsOfAColumn) {
  struct NullCase {
    const char* sql;
    bool accepted;
    uint32_t flags;  // the column's COLUMN_NULL / COLUMN_NOT_NULL bits when accepted
  };
  const NullCase cases[] = {
      {"create table x(a char(1) not null null)", false, 0},
      {"create table x(a char(1) null not null)", false, 0},
      {"create table x(a int null default 1 not null)", false, 0},
      {"create domain dm as int not null null", false, 0},
      {"create table x(a int not null not null)", true, COLUMN_NOT_NULL},
      {"create table x(a int null null)", true, COLUMN_NULL},
      {"create table x(a int null)", true, COLUMN_NULL},
      {"create table x(a int not null default 1)", true, COLUMN_NOT_NULL},
      {"create table x(a int null, primary key (a))", true, COLUMN_NOT_NULL},
  };
  auto column_flags = [](StatementRecord* s) -> uint32_t {
    auto* def = static_cast<TableDefinition*>(s->detail);
    auto* column = static_cast<ColumnItem*>(def->columns->element);
    return column->flags & (COLUMN_NULL | COLUMN_NOT_NULL);
  };
  for (const NullCase& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, k.sql, &error);
    EXPECT_EQ(s != nullptr, k.accepted) << error;
    if (!k.accepted) {
      EXPECT_EQ(error.substr(0, 3), std::to_string(ERR_SYNTAX)) << error;
      continue;
    }
    if (s == nullptr) continue;
    if (s->kind != STMT_CREATE_TABLE) continue;
    EXPECT_EQ(column_flags(s), k.flags);
    TestPrinted printed = test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0);
    ASSERT_FALSE(printed.text.empty());
    StatementRecord* again = bind_test_parse(heap_, printed.text, &error);
    ASSERT_NE(again, nullptr) << printed.text << ": " << error;
    EXPECT_EQ(column_flags(again), k.flags) << printed.text;
  }
}

// The called name of a call, in trees altered by hand (a procedure-style call in an
// expression has no text; RoutinesNamedWithTheirOwner binds dotted names from text): a
// procedure-style call needs a name the connection accepts, and a dotted name that binds
// to nothing is refused by what the connection allows (115, 116) or as an unknown
// qualifier (407).
TEST_F(BindFaultTest, CalledNamesThatNameNoRoutine) {
  auto call_in = [&](const std::string& sql) -> FunctionCallNode* {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return nullptr;
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    ParseNode* item = bind_strip_wrappers(static_cast<ParseNode*>(q->select_list->element));
    EXPECT_TRUE(item->kind == PN_BUILTIN_CALL || item->kind == PN_FUNCTION_CALL) << item->kind;
    return reinterpret_cast<FunctionCallNode*>(item);
  };
  // bind a statement whose call was altered; the row it ends with
  auto bind_altered = [&](const std::string& sql, const std::function<void(FunctionCallNode*)>& alter) -> RecordedError {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error);
    if (s == nullptr) return RecordedError{ERR_SYNTAX, error, ""};
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    alter(reinterpret_cast<FunctionCallNode*>(bind_strip_wrappers(static_cast<ParseNode*>(q->select_list->element))));
    BoundTableList* list = nullptr;
    BindRequest request = bind_request();
    bind_parsed(request, s, &list);
    RecordedError e = test_recorded_error();
    err_clear();
    return e;
  };
  // a dotted name nosuch.f: its candidate is the name f qualified by nosuch
  auto dotted = [&]() {
    auto* candidate = reinterpret_cast<NameNode*>(call_in("select f(nosuch.f) from t")->arguments->element);
    auto* q = static_cast<QualifiedNameNode*>(heap_->alloc(sizeof(QualifiedNameNode), TAG_QUALIFIED_NAME));
    std::memset(q, 0, sizeof *q);
    q->header.kind = PN_QUALIFIED_NAME;
    q->left = reinterpret_cast<ParseNode*>(call_in("select f(nosuch) from t")->arguments->element);
    q->right = reinterpret_cast<ParseNode*>(call_in("select f(f) from t")->arguments->element);
    q->equivalent = candidate;
    q->qflags = 0x1;
    return q;
  };
  const auto procedure_style = [](FunctionCallNode* call) { call->call_flags |= CALL_MARKED; };
  EXPECT_EQ(bind_altered("select f(1) from t", procedure_style).row, ERR_EXTERNAL_NAME_NOT_ALLOWED);
  EXPECT_EQ(bind_altered("select f(1) from t", [&](FunctionCallNode* call) { call->function_name = &dotted()->header; }).row,
            ERR_QUALIFIER_NOT_FOUND);
  RecordedError named = bind_altered("select f(1) from t", [&](FunctionCallNode* call) { call->function_name = &dotted()->header; });
  EXPECT_EQ(named.text1, "nosuch");
  // a dotted name that is a column of the statement is no routine
  EXPECT_EQ(bind_altered("select f(1) from t",
                         [&](FunctionCallNode* call) {
                           QualifiedNameNode* q = dotted();
                           q->equivalent->qualifier = "t";
                           q->equivalent->name = "a";
                           call->function_name = &q->header;
                         })
                .row,
            ERR_NO_MATCHING_OPERATOR);
  // where the connection allows members of external objects
  connection_.external_names_ = true;
  RecordedError dotted_refused =
      bind_altered("select f(1) from t", [&](FunctionCallNode* call) { call->function_name = &dotted()->header; });
  EXPECT_EQ(dotted_refused.row, ERR_DOTTED_NAME_NOT_ALLOWED);
  EXPECT_EQ(dotted_refused.text1, "nosuch.f");
  EXPECT_EQ(bind_altered("select f(1) from t",
                         [&](FunctionCallNode* call) {
                           call->function_name = &dotted()->header;
                           call->call_flags |= CALL_MARKED;
                         })
                .row,
            ERR_EXTERNAL_NAME_NOT_ALLOWED);
  connection_.accepted_ = {"f", "nosuch.f"};
  EXPECT_EQ(bind_altered("select f(1) from t", procedure_style).row, ERR_SUCCESS);
  EXPECT_EQ(bind_altered("select f(1) from t", [&](FunctionCallNode* call) { call->function_name = &dotted()->header; }).row,
            ERR_SUCCESS);
}

// A routine named with its owner, owner.name(...), is that user's routine: the dotted
// name keeps no candidate column. A first part that is no user is read as a qualifier as
// before (407, or 391 when the dotted name is a column). In a bind that leaves unknown
// names to the run (first word bit 0), a routine called by its name alone takes its owner
// from the catalog, and the printed owner.name binds back to the same routine.
TEST_F(BindFaultTest, RoutinesNamedWithTheirOwner) {
  parse_flags_ = POPT_ANY_FUNCTION;
  options_.option_flags |= POPT_ANY_FUNCTION;
  catalog_.routine_owners_ = {{"g", "owner1"}, {"f", "owner1"}};
  auto called = [](StatementRecord* s) {
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    ParseNode* item = bind_strip_wrappers(static_cast<ParseNode*>(q->select_list->element));
    return item->kind == PN_BUILTIN_CALL || item->kind == PN_FUNCTION_CALL
               ? reinterpret_cast<FunctionCallNode*>(item)->function_name
               : nullptr;
  };
  struct Case {
    const char* sql;
    uint32_t row;
    const char* text1;
  };
  const Case cases[] = {
      {"select owner1.g(a) from t", ERR_SUCCESS, ""},
      {"select user2.g(a, 1), b from t", ERR_SUCCESS, ""},
      {"select a from t where owner1.g(b) > 1", ERR_SUCCESS, ""},
      {"select nosuch.g(a) from t", ERR_QUALIFIER_NOT_FOUND, "nosuch"},
      {"select t.a(1) from t", ERR_NO_MATCHING_OPERATOR, "a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Outcome o = run(k.sql);
    EXPECT_EQ(o.row, k.row) << o.text1;
    if (*k.text1 != '\0') {
      EXPECT_EQ(o.text1, k.text1);
    }
    if (k.row != ERR_SUCCESS) continue;
    EXPECT_EQ(run(o.printed).row, ERR_SUCCESS) << o.printed;
  }
  Outcome o = run("select owner1.g(a) from t");
  ASSERT_EQ(o.row, ERR_SUCCESS);
  ParseNode* name = called(o.statement);
  ASSERT_EQ(name->kind, PN_QUALIFIED_NAME);
  auto* dotted = reinterpret_cast<QualifiedNameNode*>(name);
  EXPECT_NE(dotted->qflags & QNAME_OWNER_ROUTINE, 0u);
  EXPECT_EQ(dotted->equivalent, nullptr);
  EXPECT_NE(o.printed.find("owner1.g("), std::string::npos) << o.printed;
  // where the connection allows members of external objects, an unknown first part is 115
  connection_.external_names_ = true;
  Outcome external = run("select nosuch.g(a) from t");
  EXPECT_EQ(external.row, ERR_DOTTED_NAME_NOT_ALLOWED);
  EXPECT_EQ(external.text1, "nosuch.g");
  connection_.external_names_ = false;

  // A name alone, bound with first word bit 0: the catalog's routine owner becomes its
  // qualifier (a built-in function keeps its name as it is, as does a bind without the bit).
  auto bind_first_word = [&](const std::string& sql, uint32_t first) -> StatementRecord* {
    std::string error;
    StatementRecord* s = bind_test_parse(heap_, sql, &error, parse_flags_);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return nullptr;
    BindRequest request = bind_request();
    request.options = bind_options_;
    request.call_words[BIND_WORD_FIRST] = first;
    BoundTableList* list = nullptr;
    EXPECT_EQ(bind_parsed(request, s, &list), COM_OK) << test_recorded_error().row;
    err_clear();
    return s;
  };
  functions_ = TestFunctions{{{"f", 7, 1, 2, false}}};  // f is built in, g is not
  StatementRecord* s = bind_first_word("select g(a) from t", 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(called(s)->kind, PN_NAME);
  const char* qualifier = reinterpret_cast<NameNode*>(called(s))->qualifier;
  ASSERT_NE(qualifier, nullptr);
  EXPECT_STREQ(qualifier, "owner1");
  std::string printed = test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0).text;
  EXPECT_NE(printed.find("owner1.g("), std::string::npos) << printed;
  StatementRecord* again = bind_first_word(printed, 1);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(called(again)->kind, PN_QUALIFIED_NAME) << printed;
  EXPECT_NE(reinterpret_cast<QualifiedNameNode*>(called(again))->qflags & QNAME_OWNER_ROUTINE, 0u);
  s = bind_first_word("select g(a) from t", 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reinterpret_cast<NameNode*>(called(s))->qualifier, nullptr);
  s = bind_first_word("select f(a) from t", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reinterpret_cast<NameNode*>(called(s))->qualifier, nullptr);
}

// ---- depth ---------------------------------------------------------------------------------

// A nest of `depth` subqueries, each correlated with nothing but compared with the next:
// deeper than the parser's stacks allow, so the levels are parsed one by one and the
// innermost query of each level, (select 1), is replaced by the next level's query.
enum class Nest { kScalar, kIn, kDerived };

StatementRecord* nest(HeapAllocatorObject* heap, int depth, Nest kind) {
  bool in = kind == Nest::kIn;
  auto parse = [&](const std::string& sql) {
    std::string error;
    StatementRecord* s = bind_test_parse(heap, sql, &error);
    EXPECT_NE(s, nullptr) << sql << ": " << error;
    return s;
  };
  // the slot holding a level's (select 1): the compared operand, or the quantifier's query
  auto slot = [&](StatementRecord* s) -> ParseNode** {
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    if (kind == Nest::kDerived) {  // the derived table's query: FROM (select 1 as a) as dK
      auto* item = reinterpret_cast<FromItemNode*>(q->common.inner);
      auto** query = reinterpret_cast<ParseNode**>(&item->table->derived_query);
      EXPECT_EQ((*query)->kind, PN_QUERY_SPEC);
      return query;
    }
    auto* eq = static_cast<OperatorNode*>(q->common.conditions->element);
    ParseNode** operand = &eq->operand[1];
    if ((*operand)->kind == PN_SOME) operand = &reinterpret_cast<OperatorNode*>(*operand)->operand[0];
    EXPECT_EQ((*operand)->kind, PN_QUERY_SPEC);
    return operand;
  };
  StatementRecord* top = parse(kind == Nest::kDerived ? "select d.a from (select 1 as a) as d"
                               : in                   ? "select a from t where a in (select 1)"
                                                      : "select a from t where a = (select 1)");
  if (top == nullptr) return nullptr;
  ParseNode** hole = slot(top);
  for (int i = 0; i < depth; ++i) {
    std::string u = "u" + std::to_string(i);
    StatementRecord* level =
        parse(kind == Nest::kDerived ? "select " + u + ".a from (select 1 as a) as " + u + " where " + u + ".a > 0"
              : in                   ? "select " + u + ".a from u " + u + " where " + u + ".d in (select 1)"
                                     : "select max(" + u + ".a) from u " + u + " where " + u + ".d = (select 1)");
    if (level == nullptr) return nullptr;
    auto* q = static_cast<QuerySpecNode*>(level->detail);
    q->common.paren_count = reinterpret_cast<QueryCommon*>(*hole)->paren_count;
    *hole = &q->common.header;
    hole = slot(level);
  }
  return top;
}

// Both stages visit each node a bounded number of times: the walks counted over a nest of
// 100 subqueries are about twice those of a nest of 50 (an exponential walk would be 2^50
// times more), and both nests bind and finish.
TEST_F(BindFaultTest, DeepNestsOfSubqueriesAreLinear) {
  for (Nest kind : {Nest::kScalar, Nest::kIn, Nest::kDerived}) {
    const char* what = kind == Nest::kScalar ? "scalar" : kind == Nest::kIn ? "IN" : "derived-table";
    SCOPED_TRACE(what);
    uint64_t visits[2] = {};
    const int depths[2] = {50, 100};
    for (int i = 0; i < 2; ++i) {
      StatementRecord* s = nest(heap_, depths[i], kind);
      ASSERT_NE(s, nullptr);
      bind_walk_visits_reset();
      BindRequest request = bind_request();
      request.options = bind_options_;
      BoundTableList* list = nullptr;
      ComResult r = bind_parsed(request, s, &list);
      RecordedError e = test_recorded_error();
      err_clear();
      if (e.row == ERR_STATEMENT_TOO_COMPLEX) GTEST_SKIP() << "this build's frames are too large for depth " << depths[i];
      ASSERT_EQ(r, COM_OK) << e.row << " " << e.text1;
      r = sql_bind_finish(request, s, list);
      e = test_recorded_error();
      err_clear();
      if (e.row == ERR_STATEMENT_TOO_COMPLEX) GTEST_SKIP() << "this build's frames are too large for depth " << depths[i];
      ASSERT_EQ(r, COM_OK) << e.row << " " << e.text1;
      visits[i] = bind_walk_visits_reset();
      EXPECT_GT(visits[i], uint64_t(depths[i]));
      EXPECT_FALSE(test_print(heap_, s, SQLGEN_MODE_STATEMENT, 0).text.empty());
    }
    if (std::getenv("BIND_FAULT_TRACE") != nullptr) {
      std::printf("%s nest: %llu visits at depth 50, %llu at depth 100\n", what,
                  static_cast<unsigned long long>(visits[0]), static_cast<unsigned long long>(visits[1]));
    }
    // linear: twice the depth, about twice the visits (quadratic would be four times)
    EXPECT_LT(visits[1], visits[0] * 5 / 2) << visits[0] << " " << visits[1];
  }
}

}  // namespace bind_fault_test
