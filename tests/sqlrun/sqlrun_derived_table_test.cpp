// Conditions on the columns of derived tables (grouped, DISTINCT, UNION, plain) compared
// with literals of every width and kind, against SQLite on the same rows. A grouped derived
// table's column takes its type from the value the grouping hands out once the plan is built;
// a comparison typed against a narrower literal before then stopped the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_derived_table_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

std::string cell_text(const Cell& c) {
  if (c.null) return "NULL";
  return c.is_text ? "'" + c.text + "'" : std::to_string(c.number);
}

std::string sorted_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string line;
    for (const Cell& c : r) line += cell_text(c) + "|";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  std::string text;
  for (const std::string& s : out) text += s + "\n";
  return text;
}

// t4 (k, a, b, s): a repeats and holds a NULL.
void load(Runner* r, SqliteOracle* oracle) {
  RunError e;
  ASSERT_TRUE(r->create_table("t4", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                     {"b", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 10, true, false}},
                              &e))
      << e.text();
  ASSERT_TRUE(r->commit(&e)) << e.text();
  const std::vector<Row> rows = {
      {Cell::of(1), Cell::of(1), Cell::of(1), Cell::of(std::string("a"))},
      {Cell::of(2), Cell::of(2), Cell::of(2), Cell::of(std::string("b"))},
      {Cell::of(3), Cell::of(2), Cell::of(3), Cell::of(std::string("c"))},
      {Cell::of(4), Cell::of(300), Cell::of(3), Cell::of(std::string("d"))},
      {Cell::of(5), Cell::of(70000), Cell::of(1), Cell::of(std::string("e"))},
      {Cell::of(6), Cell::null_cell(), Cell::of(2), Cell::null_cell()},
  };
  ASSERT_TRUE(r->load_rows("t4", rows, &e)) << e.text();
  ASSERT_TRUE(r->commit(&e)) << e.text();
  oracle->exec("create table t4 (k integer primary key, a integer, b integer, s varchar(10))");
  for (const Row& row : rows) {
    oracle->exec("insert into t4 values (" + cell_text(row[0]) + ", " + cell_text(row[1]) + ", " + cell_text(row[2]) +
                 ", " + cell_text(row[3]) + ")");
  }
}

TEST(SqlRunnerDerivedTables, ConditionsOnDerivedColumnsGiveSqliteRows) {
  // The derived tables, each with a column x (INT) and y.
  const char* const tables[] = {
      "(select a as x from t4 group by a) as d",
      "(select max(a) as x, b as y from t4 group by b) as d",
      "(select a as x, count(*) as y from t4 group by a having count(*) > 0) as d",
      "(select distinct a as x from t4) as d",
      "(select a as x from t4 union select b from t4) as d",
      "(select a as x from t4 union all select b from t4) as d",
      "(select a as x, b as y from t4) as d",
      "(select a + 1 as x from t4 group by a) as d",
      "(select sum(a) as x from t4 group by b) as d",
      "(select b as x from t4 union all select max(a) from t4 group by b) as d",
      "(select x from (select a as x from t4 group by a) as e where e.x < 1000) as d",
      "(select a as x from t4 group by a union select b from t4 group by b) as d",
  };
  // Literals of each width (TINYINT, SMALLINT, INT and beyond), decimals and floats, and the
  // comparisons and forms built over them.
  const char* const conditions[] = {
      "d.x > 1",       "d.x = 2",        "d.x <> 2",          "d.x < 300",         "d.x >= 200",
      "d.x <= 32767",  "d.x > 40000",    "d.x > 1000000",     "d.x > -129",        "d.x = 70000",
      "d.x > 1.5",     "d.x = 2.0",      "d.x < 2.5e2",       "d.x between 1 and 300",
      "d.x between 2 and 70000",          "d.x in (1, 300)",   "d.x in (2, 70000, 1.0)",
      "d.x not in (2, 5)",                "1 < d.x",           "d.x > 1 and d.x < 1000",
      "d.x = 1 or d.x = 70000",           "d.x is null",       "not (d.x > 1)",
  };
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("derived_table.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    for (const char* table : tables) {
      for (const char* condition : conditions) {
        const std::string sql = std::string("select d.x from ") + table + " where " + condition;
        std::vector<Row> got;
        RunError error;
        if (!runner->run_sql(sql, &got, &error)) {
          ADD_FAILURE() << sql << "\n" << error.text();
          continue;
        }
        EXPECT_EQ(sorted_text(got), sorted_text(oracle.query(sql))) << sql;
      }
    }
  });
}

// The example from the fault: grouped derived tables under a SMALLINT literal return the
// right rows, and the database answers the next statement.
struct Case {
  const char* sql;
  const char* rows;
};

// Runs each case in a fresh database over load()'s rows and compares its sorted rows.
void expect_rows(const Case* cases, size_t count);

TEST(SqlRunnerDerivedTables, GroupedDerivedColumnUnderSmallLiteral) {
  const Case cases[] = {
      {"select d.x from (select a as x from t4 group by a) as d where d.x > 1", "2|\n300|\n70000|\n"},
      {"select d.x from (select max(a) as x, b from t4 group by b) as d where d.x > 1", "2|\n300|\n70000|\n"},
      {"select d.x from (select a as x from t4 group by a) as d where d.x > '1'", "2|\n300|\n70000|\n"},
      {"select d.x from (select a as x from t4 group by a) as d where d.x = '300'", "300|\n"},
      {"select d.x from (select a as x from t4 group by a) as d where d.x > '5'", "300|\n70000|\n"},
      {"select count(*) from (select a as x from t4 group by a) as d where d.x > 1", "3|\n"},
  };
  expect_rows(cases, sizeof cases / sizeof cases[0]);
}

// A set operation's column takes the common type of its branches: a wider value of a later
// branch is not cut to the first branch's type (70000 under a SMALLINT literal's branch came
// out as 4464).
TEST(SqlRunnerDerivedTables, UnionOfNarrowAndWideBranchesKeepsWideValues) {
  const Case cases[] = {
      {"select 1 union select a from t4 where a > 100", "1|\n300|\n70000|\n"},
      {"select x from (select 1 as x union select a from t4 where a > 100) as d where d.x > 1", "300|\n70000|\n"},
  };
  expect_rows(cases, sizeof cases / sizeof cases[0]);
}

// Narrow and wide branches in either order, nested, at top level and derived, numbers and
// strings of different lengths: the rows SQLite gives for the same statements.
TEST(SqlRunnerDerivedTables, SetOperationColumnsTakeTheBranchesCommonType) {
  const char* const statements[] = {
      "select 1 union all select a from t4",
      "select a from t4 union select 1",
      "select 1 union select 2 union select a from t4",
      "select 1 union all select 2 union all select a from t4 where a > 2",
      "select count(*) from (select 1 as x union select 5000000000 union select a from t4) as d where d.x > 60000",
      "select count(*) from (select a as x from t4 union all select 2.5) as d where d.x > 2 and d.x < 3",
      "select k, 1 from t4 where k < 3 union select k, a from t4",
      "select x from (select 1 as x union all select a from t4) as d where d.x > 300",
      "select x from (select 1 as x union select 2 union select a from t4) as d where d.x >= 70000",
      "select x from (select 1 as x union select a from t4) as d where d.x = 70000",
      "select max(x) from (select 1 as x union all select a from t4) as d",
      "select s from t4 union select 'a much longer text'",
      "select 'x' union select s from t4",
      "select y from (select 'x' as y union all select 'a much longer text') as d",
      "select y from (select s as y from t4 union select 'a much longer text') as d where d.y > 'b'",
  };
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("set_types.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    for (const char* sql : statements) {
      std::vector<Row> got;
      RunError error;
      if (!runner->run_sql(sql, &got, &error)) {
        ADD_FAILURE() << sql << "\n" << error.text();
        continue;
      }
      EXPECT_EQ(sorted_text(got), sorted_text(oracle.query(sql))) << sql;
    }
  });
}

// A number and a text in one column of a set operation meet in their common type (a
// decimal): a text that reads as a number comes out as one (each branch used to keep its
// own type, so a text came out read as a number and a duplicate elimination over it
// crashed), and the database stays usable.
TEST(SqlRunnerDerivedTables, NumberAndTextBranchesMeetInTheirCommonType) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("set_mixed.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    std::vector<Row> got;
    ASSERT_TRUE(runner->run_sql("select k from t4 where k < 3 union select '7'", &got, &e)) << e.text();
    std::vector<int64_t> numbers;
    for (const Row& r : got) {
      ASSERT_EQ(r.size(), 1u);
      numbers.push_back(r[0].is_text ? std::atoll(r[0].text.c_str()) : r[0].number);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 7}));
    // A text that does not read as a number converts to NULL: the set operation's
    // conversion to the common type is one the engine inserts itself, and those never raise
    // a conversion error (only a conversion the statement asks for does, below).
    const Case mixed[] = {
        {"select k from t4 union select s from t4", "1|\n2|\n3|\n4|\n5|\n6|\nNULL|\n"},
        {"select s from t4 union all select k from t4 where k < 3", "1|\n2|\nNULL|\nNULL|\nNULL|\nNULL|\nNULL|\nNULL|\n"},
        {"select x from (select a as x from t4 union select 'abc') as d where d.x > 1", "2|\n300|\n70000|\n"},
    };
    for (const Case& c : mixed) {
      RunError x;
      ASSERT_TRUE(runner->run_sql(c.sql, &got, &x)) << c.sql << "\n" << x.text();
      EXPECT_EQ(sorted_text(got), c.rows) << c.sql;
    }
    for (const char* sql : {"select s from t4 union select 1", "select 1 union all select 'abc'",
                            "select count(*) from (select s from t4 union select k from t4) as d"}) {
      RunError x;
      EXPECT_TRUE(runner->run_sql(sql, &got, &x)) << sql << "\n" << x.text();
    }
    // The same text through a CAST the statement writes: the conversion error.
    RunError cast_error;
    EXPECT_FALSE(runner->run_sql("select cast('abc' as int)", &got, &cast_error));
    EXPECT_EQ(cast_error.row, 390u) << cast_error.text();
    ASSERT_TRUE(runner->run_sql("select count(*) from t4", &got, &e)) << e.text();
    EXPECT_EQ(sqlrun::format_rows(got), "6\n");
  });
}

// A derived table whose column is a scalar sub-query (or a function call) is not merged into
// the block that reads it: the block's select item over such a column was left empty (the
// sub-query could not be copied into it) and the statement failed, with 417 "Not enough
// memory" when a sort carried the outputs.
TEST(SqlRunnerDerivedTables, ColumnsHoldingSubqueriesReadWithAndWithoutOrder) {
  const char* const statements[] = {
      "select x from (select k, (select max(a) from t4) as x from t4) as d",
      "select x from (select k, (select max(a) from t4) as x from t4) as d order by x",
      "select k, x from (select k, (select max(a) from t4) as x from t4) as d order by k",
      "select k, x from (select k, (select max(a) from t4 u where u.b = t4.b) as x from t4) as d order by x, k",
      "select d.k from (select k, (select count(*) from t4) as x from t4) as d order by d.k desc",
      "select * from (select (select min(k) from t4) as x) as d order by x",
      "select k, y from (select k, abs(a - 5) as y from t4) as d order by y, k",
  };
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("derived_subquery.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    for (const char* sql : statements) {
      std::vector<Row> got;
      std::string plan;
      RunError error;
      if (!runner->run_sql_plan(sql, &got, &plan, &error)) {
        ADD_FAILURE() << sql << "\n" << error.text();
        continue;
      }
      EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle.query(sql))) << sql << "\n" << plan;
    }
  });
}

void expect_rows(const Case* cases, size_t count) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("derived_small.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    for (size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      std::vector<Row> got;
      RunError error;
      ASSERT_TRUE(runner->run_sql(c.sql, &got, &error)) << c.sql << "\n" << error.text();
      EXPECT_EQ(sorted_text(got), c.rows) << c.sql;
    }
  });
}

}  // namespace sqlrun_derived_table_test
