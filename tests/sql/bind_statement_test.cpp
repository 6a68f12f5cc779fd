// Binding statements from SQL text: error cases, the bound tree printed back, types.
#include "bind_test_support.h"

namespace {

struct ErrorCase {
  const char* sql;
  uint32_t row;
  const char* text1;
};

TEST_F(BindTest, ErrorsFromSqlText) {
  const ErrorCase cases[] = {
      {"select a from t, u", ERR_AMBIGUOUS_COLUMN, "a"},
      {"select t.a from t, u where a = 1", ERR_AMBIGUOUS_COLUMN, "a"},
      {"select zz from t", ERR_COLUMN_NOT_FOUND, "zz"},
      {"select a from t where q.a = 1", ERR_CORRELATION_NOT_FOUND, "q"},
      {"select t.a from t, u as t", ERR_TABLE_AMBIGUOUS, "t"},
      {"select 1 from t x, w x", ERR_TABLE_AMBIGUOUS, "x"},
      {"select a as k, b as k from t", ERR_DUPLICATE_ALIAS, "k"},
      {"select a from t where count(*) > 1", ERR_AGGREGATE_INVALID, ""},
      {"select a from t group by count(*)", ERR_AGGREGATE_INVALID, ""},
      {"select a, b from t union select a from u", ERR_SELECT_LIST_WIDTH, ""},
      {"select a from t except select a, d from u", ERR_SELECT_LIST_WIDTH, ""},
      {"select a from nothing", ERR_TABLE_NOT_FOUND, "nothing"},
      {"select count(max(a)) from t", ERR_NO_MATCHING_OPERATOR, "max"},
      {"select a from t order by max(b)", ERR_AGGREGATE_IN_ORDER_BY, "max"},
      {"select x.a from (select a + 1 from t) x", ERR_VIEW_COLUMN_UNNAMED, "x"},
      {"select nobody.t.a from t", ERR_OWNER_MISMATCH, "nobody"},
      {"select owner1.t.a from t as k", ERR_CORRELATION_NOT_FOUND, "t"},
      {"update t set a = 1, a = 2", ERR_COLUMN_ASSIGNED_TWICE, "a"},
      {"insert into t (a, zz) values (1, 2)", ERR_COLUMN_NOT_FOUND, "zz"},
      {"delete from t where zz = 1", ERR_COLUMN_NOT_FOUND, "zz"},
      {"select a as x, x as a from t", ERR_SELECT_ITEM_NESTING, ""},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.sql);
    BindOutcome o = bind(e.sql);
    EXPECT_EQ(o.row, e.row);
    if (e.text1[0] != 0) {
      EXPECT_EQ(o.text1, e.text1);
    }
  }
}

// Aggregate levels: an aggregate of the current block, of an enclosing block, and one
// that mixes both or reaches two blocks out.
TEST_F(BindTest, AggregateLevels) {
  const ErrorCase cases[] = {
      // mixes a column of the outer block with one of the inner block
      {"select a from t where exists (select 1 from u group by d having max(t.a + u.d) > 1)",
       ERR_AGGREGATE_LEVEL_CONFLICT, "max"},
      // two blocks out
      {"select a from t where exists (select 1 from u where exists (select 1 from w group by x having max(t.a) > 0))",
       ERR_AGGREGATE_MISPLACED, "max"},
      // an aggregate of the outer block inside a WHERE of the inner one, outer not a query
      {"delete from t where exists (select 1 from u where u.d = max(t.a))", ERR_AGGREGATE_INVALID, ""},
      {"update t set a = max(b)", ERR_AGGREGATE_INVALID, ""},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.sql);
    BindOutcome o = bind(e.sql);
    EXPECT_EQ(o.row, e.row);
    if (e.text1[0] != 0) {
      EXPECT_EQ(o.text1, e.text1);
    }
  }
  // Constant arguments and outer references that belong to the enclosing block bind.
  EXPECT_EQ(bind("select count(1) from t").row, ERR_SUCCESS);
  BindOutcome outer = bind("select a from t group by a having exists (select 1 from u having max(t.a) > 1)");
  EXPECT_EQ(outer.row, ERR_SUCCESS) << outer.text1;
}

struct PrintCase {
  const char* sql;
  const char* printed;
};

TEST_F(BindTest, BoundTreesPrintBack) {
  const PrintCase cases[] = {
      {"select * from t", "select t.a,t.b,t.c from t"},
      {"select * from t, w", "select t.a,t.b,t.c,w.x,w.y from t,w"},
      {"select w.*, a from t, w", "select w.x,w.y,t.a from t,w"},
      {"select k.* from t as k", "select k.a,k.b,k.c from t as k"},
      {"select d from t join u on t.a = u.a", "select u.d from t join u on t.a=u.a"},
      {"select * from (select a, b as z from t) as q", "select q.a,q.z from(select t.a,t.b as z from t) as q"},
      {"select a from t union select d from u", "select t.a from t union select u.d from u"},
      {"select * from t where a in (select d from u where u.a = t.b)",
       "select t.a,t.b,t.c from t where t.a=some(select u.d from u where u.a=t.b)"},
      {"select a as k from t order by k", "select t.a as k from t order by k asc"},
      {"select count(*) from t", "select count(*) from t"},
  };
  for (const PrintCase& p : cases) {
    SCOPED_TRACE(p.sql);
    BindOutcome o = bind(p.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    EXPECT_EQ(o.printed, p.printed);
  }
}

TEST_F(BindTest, LiteralsAndColumnsAreTyped) {
  BindOutcome o = bind("select 32767, 32768, -32768, -32769, 'abc', 1.25, c, e from t, u");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  std::vector<std::pair<uint16_t, uint16_t>> types;
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    types.emplace_back(item->type_word & 0x3FFF, item->type_param);
  }
  std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {TYPE_SMALLINT, 0}, {TYPE_INT, 0},   {TYPE_SMALLINT, 0},          {TYPE_INT, 0},
      {TYPE_STRING, 3},   {TYPE_DECIMAL, uint16_t(3 | (2 << 8))}, {TYPE_VARCHAR, 20}, {TYPE_DECIMAL, uint16_t(10 | (2 << 8))},
  };
  EXPECT_EQ(types, expected);
}

TEST_F(BindTest, NamesResolveInScopeOrder) {
  // a column of the current block hides the enclosing block's
  BindOutcome inner = bind("select a from t where exists (select a from u where a = 1)");
  ASSERT_EQ(inner.row, ERR_SUCCESS) << inner.text1;
  EXPECT_EQ(inner.printed, "select t.a from t where exists(select u.a from u where u.a=1)");
  // found only outside: a correlated reference
  BindOutcome outer = bind("select a from t where exists (select d from u where d = b)");
  ASSERT_EQ(outer.row, ERR_SUCCESS) << outer.text1;
  EXPECT_EQ(outer.printed, "select t.a from t where exists(select u.d from u where u.d=t.b)");
  // connection and database variables
  EXPECT_EQ(bind("select v_local, db_variable from t").row, ERR_SUCCESS);
  // the same table twice under one name is ambiguous
  EXPECT_EQ(bind("select a from t, t").row, ERR_TABLE_AMBIGUOUS);
  // owner-qualified column names
  EXPECT_EQ(bind("select owner1.t.a from t").row, ERR_SUCCESS);
}

TEST_F(BindTest, DottedNamesLongerThanTheBufferFailCleanly) {
  char buffer[16];
  EXPECT_FALSE(bind_dotted_text(buffer, sizeof buffer, nullptr));
  // A name node of a long qualifier and name does not fit 16 bytes: no write beyond it.
  NameNode n{};
  n.header.kind = PN_NAME;
  n.qualifier = "qualifier_long";
  n.name = "column_long";
  EXPECT_FALSE(bind_dotted_text(buffer, sizeof buffer, &n.header));
  EXPECT_STREQ(buffer, "");
  char big[64];
  ASSERT_TRUE(bind_dotted_text(big, sizeof big, &n.header));
  EXPECT_STREQ(big, "qualifier_long.column_long");
}

}  // namespace

namespace {

// Data changes on one plain table without subqueries are marked for the short path.
TEST_F(BindTest, SimpleChangesAreMarked) {
  catalog_.add_view("v", "select a, b from t");
  const struct {
    const char* sql;
    bool simple;
  } cases[] = {
      {"delete from t where a = 1", true},
      {"delete from t where a in (select d from u)", false},
      {"delete from v where a = 1", false},
      {"insert into t (a) values (1)", true},
      {"insert into t (a) select d from u", false},
      {"update t set a = 1 where b = 2", true},
      {"update t set a = (select max(d) from u)", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    BindOutcome o = bind(k.sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    EXPECT_EQ((o.statement->flags & STMT_FLAG_SIMPLE_CHANGE) != 0, k.simple);
    EXPECT_NE(o.statement->flags & STMT_FLAG_BOUND, 0u);
  }
}

// Statements on a whole table bind it as the query of all its columns; an unloaded query
// is bound as a query.
TEST_F(BindTest, WholeTableStatementsAndUnload) {
  BindOutcome alter = bind("alter table t add k int");
  ASSERT_EQ(alter.row, ERR_SUCCESS) << alter.text1;
  ASSERT_NE(alter.statement->bound[1], nullptr);
  EXPECT_EQ(print_query(static_cast<ParseNode*>(alter.statement->bound[1])), "select t.a,t.b,t.c from t");
  // the made query is exempt from the read check
  connection_.user_ = 2;
  EXPECT_EQ(bind("load table t (a, b) from 'a.txt'").row, ERR_SUCCESS);
  EXPECT_EQ(bind("unload select a from t to 'out.txt'").row, ERR_MESSAGE);
  connection_.user_ = 1;
  EXPECT_EQ(bind("unload select zz from t to 'out.txt'").row, ERR_COLUMN_NOT_FOUND);
  EXPECT_EQ(bind("alter table nothing add k int").row, ERR_TABLE_NOT_FOUND);
}

}  // namespace

namespace {

// A base table's computed columns and check condition are bound with the statement, with
// the table alone in scope and named by its own name under any correlation name.
TEST_F(BindTest, StoredExpressionsOfBaseTables) {
  TestTable* s = catalog_.add_table("s", {{"a"}, {"b"}, {"k"}});
  s->computed_[2] = catalog_.stored("s", "a + b > 0");
  s->check_ = catalog_.stored("s", "a < b");
  BindOutcome o = bind("select x.k from s as x, t where x.a = t.a");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  auto* ref = static_cast<TableRefNode*>(q->body.tables->element);
  ASSERT_NE(ref->bound.computed, nullptr);
  auto* pair = static_cast<OperatorNode*>(ref->bound.computed->element);
  auto* column = reinterpret_cast<NameNode*>(pair->operand[0]);
  EXPECT_STREQ(column->name, "k");
  EXPECT_EQ(column->bound_table, ref);
  auto* sum = reinterpret_cast<OperatorNode*>(reinterpret_cast<OperatorNode*>(pair->operand[1])->operand[0]);
  auto* a = reinterpret_cast<NameNode*>(sum->operand[0]);
  EXPECT_EQ(a->bound_table, ref);
  EXPECT_EQ(a->name_flags & 0x1, 0u);  // a column of the stored expression's table
  ASSERT_NE(ref->bound.check, nullptr);
  EXPECT_EQ(ref->correlation, std::string("x"));
  // the stored trees stay as the catalog keeps them
  EXPECT_EQ(reinterpret_cast<const NameNode*>(reinterpret_cast<const OperatorNode*>(s->check_)->operand[0])->bound_table,
            nullptr);
  // a stored expression naming another table's column fails the statement
  s->check_ = catalog_.stored("t", "d < 1");
  EXPECT_EQ(bind("select a from s").row, ERR_COLUMN_NOT_FOUND);
}

}  // namespace

namespace {

// A block with aggregates and no grouping is split: FROM and WHERE move to an inner block;
// the statement prints as written.
TEST_F(BindTest, AggregatingBlockIsSplit) {
  BindOutcome o = bind("select count(*) from t where a > 1");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  ASSERT_NE(q->common.inner, nullptr);
  ASSERT_EQ(q->common.inner->kind, PN_GROUPING);
  EXPECT_EQ(q->common.conditions, nullptr);
  EXPECT_NE(reinterpret_cast<GroupingNode*>(q->common.inner)->common.conditions, nullptr);
  EXPECT_NE(q->bind_flags & SCOPE_SPLIT, 0u);
  EXPECT_EQ(o.printed, "select count(*) from t where t.a>1");
  // ordering an aggregating block by an aggregate is allowed
  EXPECT_EQ(bind("select count(*) from t order by max(a)").row, ERR_SUCCESS);
}

}  // namespace
