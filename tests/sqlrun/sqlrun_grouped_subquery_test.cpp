// Sub-queries read above a grouping (in HAVING and in select items of grouped queries,
// correlated to grouping values or not, scalar, EXISTS, IN, NOT IN and quantified), select
// items equal to a GROUP BY expression (CASE, arithmetic, functions), and their errors,
// through SQL text against SQLite on the same rows, under each grouping method; and the
// conversion of numbers with a fraction to integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "optimizer_switches.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_grouped_subquery_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::OptimizerSwitches;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

std::string cell_text(const Cell& c) {
  if (c.null) return "NULL";
  return c.is_text ? "'" + c.text + "'" : std::to_string(c.number);
}

std::vector<std::string> lines(const std::vector<Row>& rows, bool sorted) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string line;
    for (const Cell& c : r) line += cell_text(c) + "|";
    out.push_back(line);
  }
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

// t (k, a, b, s) with NULLs and repeated values; u (k, v, w) is the sub-queries' table.
void load(Runner* r, SqliteOracle* oracle) {
  RunError e;
  ASSERT_TRUE(r->create_table("t", {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                    {"b", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 8, true, false}},
                              &e))
      << e.text();
  ASSERT_TRUE(r->create_table("u", {{"k", ColumnType::INT, 0, false, true}, {"v", ColumnType::INT, 0, true, false},
                                    {"w", ColumnType::INT, 0, true, false}},
                              &e))
      << e.text();
  ASSERT_TRUE(r->commit(&e)) << e.text();
  const std::vector<Row> t = {
      {Cell::of(1), Cell::of(1), Cell::of(5), Cell::of(std::string("x"))},
      {Cell::of(2), Cell::of(2), Cell::of(6), Cell::of(std::string("y"))},
      {Cell::of(3), Cell::of(2), Cell::null_cell(), Cell::of(std::string("x"))},
      {Cell::of(4), Cell::null_cell(), Cell::of(7), Cell::null_cell()},
      {Cell::of(5), Cell::of(3), Cell::of(5), Cell::of(std::string("z"))},
      {Cell::of(6), Cell::of(3), Cell::of(1), Cell::of(std::string("y"))},
      {Cell::of(7), Cell::of(3), Cell::of(2), Cell::of(std::string("x"))},
      {Cell::of(8), Cell::null_cell(), Cell::null_cell(), Cell::of(std::string("z"))},
  };
  const std::vector<Row> u = {
      {Cell::of(1), Cell::of(10), Cell::of(1)}, {Cell::of(2), Cell::of(20), Cell::of(1)},
      {Cell::of(3), Cell::null_cell(), Cell::of(2)}, {Cell::of(4), Cell::of(50), Cell::of(3)},
      {Cell::of(5), Cell::of(60), Cell::null_cell()},
  };
  ASSERT_TRUE(r->load_rows("t", t, &e)) << e.text();
  ASSERT_TRUE(r->load_rows("u", u, &e)) << e.text();
  ASSERT_TRUE(r->commit(&e)) << e.text();
  oracle->exec("create table t (k integer primary key, a integer, b integer, s varchar(8))");
  oracle->exec("create table u (k integer primary key, v integer, w integer)");
  for (const Row& row : t) {
    oracle->exec("insert into t values (" + cell_text(row[0]) + ", " + cell_text(row[1]) + ", " + cell_text(row[2]) + ", " +
                 cell_text(row[3]) + ")");
  }
  for (const Row& row : u) {
    oracle->exec("insert into u values (" + cell_text(row[0]) + ", " + cell_text(row[1]) + ", " + cell_text(row[2]) + ")");
  }
}

template <typename Body>
void in_database(Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("grouped_subquery.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    body(runner.get(), &oracle);
  });
}

// Grouping: 12 sorted, 14 hash, 15 in memory; each variant leaves one of them.
struct Variant {
  const char* name;
  std::vector<int> switches;
};
const Variant kVariants[] = {{"default", {}}, {"sorted", {14, 15}}, {"hash", {12, 15}}, {"memory", {12, 14}}};

TEST(SqlRunnerGroupedSubqueries, GiveSqliteRows) {
  struct Case {
    const char* sql;
    bool ordered;
  };
  const Case cases[] = {
      // HAVING: a sub-query not correlated, then correlated to a grouping value.
      {"select a, count(*) from t group by a having count(*) > (select count(*) from u where v > 40)", false},
      {"select a from t group by a having max(k) > (select count(*) from u where u.w = t.a)", false},
      {"select a, sum(b) from t group by a having sum(b) >= (select min(v) from u where u.w = t.a) - 10", false},
      {"select a from t group by a having exists (select 1 from u where u.w = t.a and u.v > 15)", false},
      {"select a from t group by a having not exists (select 1 from u where u.w = t.a)", false},
      {"select a from t group by a having count(*) in (select w from u)", false},
      {"select a from t group by a having a not in (select w from u where w is not null)", false},
      {"select a from t group by a having a not in (select w from u)", false},
      {"select s, count(*) from t group by s having count(*) = (select count(*) from u where u.w = 1) and s > 'a'", false},
      // A sub-query under an aggregate-free condition on a grouping value, and nested.
      {"select a, b from t group by a, b having b > (select max(w) from u where u.w < t.a)", false},
      {"select a from t group by a having (select count(*) from u where u.w in (select t2.a from t t2 where t2.a = t.a)) > 0",
       false},
      // The aggregate query without GROUP BY.
      {"select count(*) from t having count(*) > (select count(*) from u)", false},
      {"select count(*) from t having count(*) < (select count(*) from u)", false},
      // Select items of grouped queries (and a scalar sub-query over an aggregate without
      // a grouping around it).
      {"select k, (select max(v) from u where u.w = t.a) from t", false},
      {"select k, 1 + (select count(*) from u) from t", false},
      {"select a, (select v from u where u.k = t.a) from t group by a", false},
      {"select a, count(*) + (select count(*) from u where u.w = t.a) from t group by a", false},
      {"select a, case when exists (select 1 from u where u.w = t.a) then 1 else 0 end from t group by a", false},
      {"select a, (select max(v) from u where u.w = t.a) from t group by a order by a", true},
      // Select items equal to a GROUP BY expression.
      {"select case when a > 1 then 'x' else 'y' end, count(*) from t group by case when a > 1 then 'x' else 'y' end", false},
      {"select case when a > 1 then 'x' else 'y' end || s, count(*) from t where s is not null "
       "group by case when a > 1 then 'x' else 'y' end, s",
       false},
      {"select case a when 2 then 'two' else 'other' end, max(b) from t group by case a when 2 then 'two' else 'other' end",
       false},
      {"select a + b, count(*) from t group by a + b having a + b > 6 order by a + b", true},
      {"select coalesce(a, 0) * 2, min(k) from t group by coalesce(a, 0)", false},
      {"select case when a > 1 then 'x' else 'y' end, count(*) from t group by case when a > 1 then 'x' else 'y' end "
       "having count(*) > 2",
       false},
  };
  in_database([&](Runner* runner, SqliteOracle* oracle) {
    for (const Variant& v : kVariants) {
      OptimizerSwitches off;
      off.set(v.switches);
      for (const Case& c : cases) {
        std::vector<Row> got;
        RunError e;
        if (!runner->run_sql(c.sql, &got, &e)) {
          ADD_FAILURE() << v.name << ": " << c.sql << "\n" << e.text();
          continue;
        }
        const std::vector<Row> want = oracle->query(c.sql);
        EXPECT_EQ(joined(lines(got, !c.ordered)), joined(lines(want, !c.ordered))) << v.name << ": " << c.sql;
      }
    }
  });
}

// In the ORDER BY of a grouped query a sub-query stands as a select item through its alias,
// and is read from the grouped rows; one written out there is refused (395), also when the
// same sub-query is a select item (the binder does not compare sub-queries as equal).
TEST(SqlRunnerGroupedSubqueries, OrderBySubqueriesGiveSqliteOrder) {
  const char* const queries[] = {
      "select a, count(*), (select max(v) from u where u.w = t.a) m from t group by a order by m, a",
      "select k, a + 1 n from t order by n desc, k",
      "select count(*) from t order by (select max(v) from u)",
  };
  const char* const refused[] = {
      "select a, count(*), (select max(v) from u where u.w = t.a) from t group by a "
      "order by (select max(v) from u where u.w = t.a) desc, a",
      "select a, count(*) from t group by a order by (select max(v) from u where u.w = t.a), a",
      "select a, sum(b) from t group by a order by case when exists (select 1 from u where u.w = t.a) then 0 else 1 end, a",
      "select a, b, count(*) from t group by a, b order by (select min(k) from u where u.v > 15) + b, a, b",
  };
  in_database([&](Runner* runner, SqliteOracle* oracle) {
    for (const Variant& v : kVariants) {
      OptimizerSwitches off;
      off.set(v.switches);
      for (const char* sql : queries) {
        std::vector<Row> got;
        RunError e;
        if (!runner->run_sql(sql, &got, &e)) {
          ADD_FAILURE() << v.name << ": " << sql << "\n" << e.text();
          continue;
        }
        EXPECT_EQ(joined(lines(got, false)), joined(lines(oracle->query(sql), false))) << v.name << ": " << sql;
      }
    }
    for (const char* sql : refused) {
      std::vector<Row> got;
      RunError e;
      EXPECT_FALSE(runner->run_sql(sql, &got, &e)) << sql;
      EXPECT_EQ(int(e.row), 395) << sql << ": " << e.text();
    }
  });
}

TEST(SqlRunnerGroupedSubqueries, ColumnsOutsideTheGroupingAreRefused) {
  struct Case {
    const char* sql;
    int row;
    const char* name;
  };
  const Case cases[] = {
      // A sub-query read above the grouping names a column that is no grouping value.
      {"select a from t group by a having exists (select 1 from u where u.w = t.b)", 398, "'b'"},
      {"select a, (select v from u where u.k = t.k) from t group by a", 398, "'k'"},
      // A select item that only resembles a GROUP BY expression.
      {"select case when a > 2 then 'x' else 'y' end from t group by case when a > 1 then 'x' else 'y' end", 398, "'a'"},
  };
  in_database([&](Runner* runner, SqliteOracle*) {
    for (const Case& c : cases) {
      std::vector<Row> got;
      RunError e;
      EXPECT_FALSE(runner->run_sql(c.sql, &got, &e)) << c.sql;
      EXPECT_EQ(int(e.row), c.row) << c.sql << ": " << e.text();
      EXPECT_NE(e.text().find(c.name), std::string::npos) << c.sql << ": " << e.text();
      // The database stays usable.
      EXPECT_TRUE(runner->run_sql("select count(*) from t", &got, &e)) << e.text();
    }
  });
}

// A number with a fraction converted to an integer loses the fraction (cut toward zero, as
// SQLite's CAST does): never rounded, for either sign, for literals and for values computed
// from a column.
TEST(SqlRunnerGroupedSubqueries, FractionsAreCutWhenConvertedToIntegers) {
  const char* const queries[] = {
      "select cast(12.5 as int), cast(-12.5 as int), cast(12.4999 as int), cast(-0.5 as int), cast(12.99 as int)",
      "select cast(1.5e0 as int), cast(-2.5e0 as int), cast(2.9999e0 as int)",
      "select k, cast(b / 2.0 as int), cast(-b / 2.0 as int), cast(b * 0.75 as int) from t where b is not null",
      "select cast(avg(b) as int), cast(sum(b) / 3.0 as int) from t",
  };
  in_database([&](Runner* runner, SqliteOracle* oracle) {
    for (const char* sql : queries) {
      std::vector<Row> got;
      RunError e;
      ASSERT_TRUE(runner->run_sql(sql, &got, &e)) << sql << "\n" << e.text();
      EXPECT_EQ(joined(lines(got, true)), joined(lines(oracle->query(sql), true))) << sql;
    }
  });
}

}  // namespace sqlrun_grouped_subquery_test
