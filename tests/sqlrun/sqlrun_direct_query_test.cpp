// A query by the full primary key of one table runs on a table cursor without the
// optimizer. Which queries take that path is a table of cases (two of three key columns do
// not, all three do; anything whose comparison rules the cursor would not reproduce keeps
// the optimizer's path), and every query answers the same rows with the direct path on, with
// it off, and in SQLite: generated key lookups (hits and misses, both sides of the equality,
// FIRST and TOP n, an extra condition on a nullable column), also prepared once and run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/direct_table.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_direct_query_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

// k3 (a INT, b BIGINT, c INT, v VARCHAR, w INT NULL), primary key (a, b, c): a 1..6,
// b 1..5, c 1..4; w NULL on every third row. k1 (k INT primary key, v VARCHAR).
void load(Runner* runner, SqliteOracle* oracle) {
  RunError e;
  ASSERT_TRUE(runner->create_table("k3",
                                   {{"a", ColumnType::INT, 0, false, true},
                                    {"b", ColumnType::BIGINT, 0, false, true},
                                    {"c", ColumnType::INT, 0, false, true},
                                    {"v", ColumnType::VARCHAR, 20, true, false},
                                    {"w", ColumnType::INT, 0, true, false}},
                                   &e))
      << e.text();
  ASSERT_TRUE(runner->create_table("k1", {{"k", ColumnType::INT, 0, false, true}, {"v", ColumnType::VARCHAR, 20, true, false}},
                                   &e))
      << e.text();
  oracle->exec("create table k3 (a integer, b integer, c integer, v varchar(20), w integer, primary key (a, b, c))");
  oracle->exec("create table k1 (k integer primary key, v varchar(20))");
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  std::vector<Row> rows;
  int n = 0;
  for (int a = 1; a <= 6; ++a)
    for (int b = 1; b <= 5; ++b)
      for (int c = 1; c <= 4; ++c, ++n) {
        const std::string v = "r" + std::to_string(a) + "_" + std::to_string(b) + "_" + std::to_string(c);
        const Cell w = n % 3 == 0 ? Cell::null_cell() : Cell::of(int64_t(n % 7));
        rows.push_back({Cell::of(int64_t(a)), Cell::of(int64_t(b)), Cell::of(int64_t(c)), Cell::of(v), w});
        oracle->exec("insert into k3 values (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                     std::to_string(c) + ", '" + v + "', " + (w.null ? "NULL" : std::to_string(w.number)) + ")");
      }
  ASSERT_TRUE(runner->load_rows("k3", rows, &e)) << e.text();
  rows.clear();
  for (int k = -3; k <= 40; ++k) {
    rows.push_back({Cell::of(int64_t(k)), Cell::of("s" + std::to_string(k))});
    oracle->exec("insert into k1 values (" + std::to_string(k) + ", 's" + std::to_string(k) + "')");
  }
  ASSERT_TRUE(runner->load_rows("k1", rows, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

// Runs `sql` with the direct path on and off: the same rows both times; returns whether the
// direct path served it and the rows.
bool run_both(Runner* runner, const std::string& sql, std::vector<Row>* rows) {
  RunError e;
  const uint64_t before = g_direct_statements_built.load();
  std::vector<Row> on;
  EXPECT_TRUE(runner->run_sql(sql, &on, &e)) << sql << ": " << e.text();
  const bool direct = g_direct_statements_built.load() != before;
  g_direct_table_path.store(0);
  std::vector<Row> off;
  EXPECT_TRUE(runner->run_sql(sql, &off, &e)) << sql << ": " << e.text();
  EXPECT_EQ(g_direct_statements_built.load(), before + (direct ? 1 : 0)) << sql << ": the switch was off";
  g_direct_table_path.store(1);
  EXPECT_EQ(sqlrun::sorted_row_lines(on), sqlrun::sorted_row_lines(off)) << sql;
  *rows = std::move(on);
  return direct;
}

struct Case {
  const char* sql;
  bool direct;
  const char* oracle_sql;  // null: the same text
};

TEST(SqlRunnerDirectQuery, EligibleQueriesAreATableOfCasesAndAnswerAsTheOptimizerAndSqliteDo) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("direct.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    static constexpr Case kCases[] = {
        // Every key column bound: one row or none.
        {"select v, w from k3 where a = 2 and b = 3 and c = 4", true, nullptr},
        {"select c, b, a from k3 where c = 1 and a = 6 and b = 5", true, nullptr},  // any order
        {"select v from k3 where 3 = a and b = 1 and 2 = c", true, nullptr},        // constant first
        {"select v from k3 where (a = 1 and b = 1) and c = 1", true, nullptr},
        {"select v from k3 where a = 9 and b = 1 and c = 1", true, nullptr},        // a miss
        {"select * from k3 where a = 4 and b = 2 and c = 3", true, nullptr},
        {"select v from k3 where a = 1 and b = 2 and c = 3 and w = 5", true, nullptr},  // a further condition
        {"select v from k3 where a = 1 and b = 1 and c = 1 and w = 0", true, nullptr},  // w is NULL there
        {"select first v from k3 where a = 5 and b = 5 and c = 4", true, "select v from k3 where a = 5 and b = 5 and c = 4 limit 1"},
        {"select top 3 v from k3 where a = 5 and b = 4 and c = 4", true, "select v from k3 where a = 5 and b = 4 and c = 4 limit 3"},
        {"select v from k1 where k = -3", false, nullptr},  // a negated literal is an expression
        {"select v, k from k1 where k = 17", true, nullptr},
        // Two of three key columns: not eligible (many rows).
        {"select v from k3 where a = 2 and b = 3", false, nullptr},
        {"select v from k3 where a = 2 and c = 3", false, nullptr},
        {"select v from k3 where b = 2 and c = 3 and w = 1", false, nullptr},
        // The shapes whose rules the cursor would not reproduce keep the optimizer.
        {"select v from k3 where a = 2 and b = 3 and c > 2", false, nullptr},
        {"select v from k3 where a = 2 and b = 3 and c = 2 or a = 1", false, nullptr},
        {"select v from k3 where a = 2 and b = 3 and c = 2 and a = 3", false, nullptr},  // a column twice
        {"select v from k1 where k = '17'", false, nullptr},                              // a string to a number
        {"select v from k1 where k = 17.0", false, nullptr},
        {"select k from k1 where v = 's4' and k = 4", true, nullptr},   // a further text condition
        {"select k from k1 where v = 's5' and k = 4", true, nullptr},
        {"select k + 1 from k1 where k = 4", false, nullptr},          // an expression selected
        {"select k, k from k1 where k = 4", false, nullptr},           // a column selected twice
        {"select count(*) from k1 where k = 4", false, nullptr},
        {"select distinct v from k1 where k = 4", false, nullptr},
        {"select v from k1 where k = 4 order by v", false, nullptr},
        {"select x.v from k1 x, k1 y where x.k = 4 and y.k = 4", false, nullptr},
        {"select v from k1 where k = (select max(k) from k1)", false, nullptr},
        {"select v from k1", false, nullptr},
    };
    for (const Case& c : kCases) {
      std::vector<Row> got;
      const bool direct = run_both(runner.get(), c.sql, &got);
      EXPECT_EQ(direct, c.direct) << c.sql;
      const std::string oracle_sql = c.oracle_sql != nullptr ? c.oracle_sql : c.sql;
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle.query(oracle_sql))) << c.sql;
    }
  });
}

TEST(SqlRunnerDirectQuery, GeneratedKeyLookupsAgreeOnAndOffAndWithSqlite) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("generated.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    std::mt19937 random(67 + sqlrun::seed_offset());
    static const char* const kSelect[] = {"v", "w, v", "a, c, w", "*"};
    int served = 0;
    for (int i = 0; i < 300; ++i) {
      // Values one past each end too, so that lookups miss as well as hit.
      const int a = int(random() % 8), b = int(random() % 7), c = int(random() % 6);
      std::string where[3] = {"a = " + std::to_string(a), std::to_string(b) + " = b", "c = " + std::to_string(c)};
      std::shuffle(std::begin(where), std::end(where), random);
      const std::string sql = std::string("select ") + kSelect[random() % 4] + " from k3 where " + where[0] + " and " +
                              where[1] + " and " + where[2];
      std::vector<Row> got;
      served += run_both(runner.get(), sql, &got) ? 1 : 0;
      const std::vector<Row> expected = oracle.query(sql);
      EXPECT_LE(expected.size(), 1u) << sql;
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(expected)) << sql;
    }
    EXPECT_EQ(served, 300);
    // Prepared once and run again: the direct plan reopens over the same key.
    int id = 0;
    ASSERT_TRUE(runner->prepare("select v, w from k3 where a = 3 and b = 2 and c = 1", &id, &e)) << e.text();
    for (int round = 0; round < 3; ++round) {
      std::vector<Row> got;
      ASSERT_TRUE(runner->execute(id, {}, &got, &e)) << e.text();
      EXPECT_EQ(sqlrun::sorted_row_lines(got),
                sqlrun::sorted_row_lines(oracle.query("select v, w from k3 where a = 3 and b = 2 and c = 1")));
    }
    runner->drop_prepared(id);
  });
}

// kt (name VARCHAR(8) primary key, n INT): text keys, in mixed case.
void load_text_keys(Runner* runner, SqliteOracle* oracle) {
  RunError e;
  ASSERT_TRUE(runner->create_table(
      "kt", {{"name", ColumnType::VARCHAR, 8, false, true}, {"n", ColumnType::INT, 0, true, false}}, &e))
      << e.text();
  oracle->exec("create table kt (name varchar(8) primary key, n integer)");
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  std::vector<Row> rows;
  static const char* const kNames[] = {"abc", "Abd", "x", "longest8", "b c", "zz"};
  int n = 0;
  for (const char* name : kNames) {
    rows.push_back({Cell::of(std::string(name)), Cell::of(int64_t(++n))});
    oracle->exec("insert into kt values ('" + std::string(name) + "', " + std::to_string(n) + ")");
  }
  ASSERT_TRUE(runner->load_rows("kt", rows, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

// Text keys: a literal no longer than the column is a key of the cursor, compared as the
// optimizer compares it (whatever the database's case rule and trailing blanks make of it:
// on and off agree); a longer one would be cut by the conversion and keeps the optimizer.
TEST(SqlRunnerDirectQuery, TextKeysAnswerAsTheOptimizerDoes) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("text.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load_text_keys(runner.get(), &oracle);
    struct TextCase {
      const char* sql;
      bool direct;
      bool same_in_sqlite;  // SQLite compares case and trailing blanks exactly
    } cases[] = {
        {"select n from kt where name = 'abc'", true, true},
        {"select n from kt where name = 'longest8'", true, true},
        {"select n from kt where name = 'b c'", true, true},
        {"select n from kt where 'zz' = name", false, true},  // the binder's form keeps the optimizer
        {"select n from kt where name = 'nothing'", true, true},
        {"select n from kt where name = ''", true, true},
        {"select n from kt where name = 'ABC'", true, false},
        {"select n from kt where name = 'abc '", true, false},
        {"select n from kt where name = 'longest8x'", false, true},  // longer than the column
        {"select n from kt where name = 'abc' and n = 1", true, true},
        {"select n from kt where name = 'abc' and n = 2", true, true},
        {"select n from kt where name > 'abc'", false, false},
    };
    for (const TextCase& c : cases) {
      std::vector<Row> got;
      EXPECT_EQ(run_both(runner.get(), c.sql, &got), c.direct) << c.sql;
      if (c.same_in_sqlite) {
        EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle.query(c.sql))) << c.sql;
      }
    }
  });
}

// Host parameters: a statement prepared once takes the direct path when each marker has the
// type of its column, and every later run with new values (hits, misses, NULL) reuses the
// plan built at the first: no further direct statement is built. A marker of another type
// than its column keeps the optimizer's conversions.
TEST(SqlRunnerDirectQuery, PreparedLookupsWithParametersReuseTheDirectPlan) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("params.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    load_text_keys(runner.get(), &oracle);
    std::mt19937 random(671 + sqlrun::seed_offset());
    const uint64_t before = g_direct_statements_built.load();
    int id = 0;
    ASSERT_TRUE(runner->prepare("select v, w from k3 where c = ? and a = ? and b = ?", &id, &e,
                                {ColumnType::INT, ColumnType::INT, ColumnType::BIGINT}))
        << e.text();
    for (int round = 0; round < 200; ++round) {
      const int a = int(random() % 8), b = int(random() % 7), c = int(random() % 6);
      std::vector<Row> got;
      Row values{Cell::of(int64_t(c)), Cell::of(int64_t(a)), Cell::of(int64_t(b))};
      if (round % 50 == 7) values[1] = Cell::null_cell();  // a NULL key matches nothing
      ASSERT_TRUE(runner->execute(id, values, &got, &e)) << e.text();
      const std::string a_text = values[1].null ? "NULL" : std::to_string(a);
      const std::string sql = "select v, w from k3 where c = " + std::to_string(c) + " and a = " + a_text +
                              " and b = " + std::to_string(b);
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle.query(sql))) << sql;
    }
    runner->drop_prepared(id);
    EXPECT_EQ(g_direct_statements_built.load(), before + 1);  // built once, run 200 times
    ASSERT_TRUE(runner->prepare("select n from kt where name = ?", &id, &e, {ColumnType::VARCHAR})) << e.text();
    for (const char* name : {"abc", "x", "longest8", "nothing at all", "", "zz"}) {
      std::vector<Row> got;
      ASSERT_TRUE(runner->execute(id, {Cell::of(std::string(name))}, &got, &e)) << e.text();
      const std::string sql = std::string("select n from kt where name = '") + name + "'";
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle.query(sql))) << sql;
    }
    runner->drop_prepared(id);
    EXPECT_EQ(g_direct_statements_built.load(), before + 2);
    // b is BIGINT: an INT marker takes the optimizer's path.
    ASSERT_TRUE(runner->prepare("select v from k3 where a = ? and b = ? and c = ?", &id, &e,
                                {ColumnType::INT, ColumnType::INT, ColumnType::INT}))
        << e.text();
    std::vector<Row> got;
    ASSERT_TRUE(runner->execute(id, {Cell::of(int64_t(2)), Cell::of(int64_t(3)), Cell::of(int64_t(4))}, &got, &e))
        << e.text();
    EXPECT_EQ(sqlrun::sorted_row_lines(got),
              sqlrun::sorted_row_lines(oracle.query("select v from k3 where a = 2 and b = 3 and c = 4")));
    runner->drop_prepared(id);
    EXPECT_EQ(g_direct_statements_built.load(), before + 2);
  });
}

}  // namespace sqlrun_direct_query_test
