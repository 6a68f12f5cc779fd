// A lone MIN or MAX of an indexed column is read from one end of the index: the plan stops
// after the first row with a value (a row limit over an index scan, in the direction the
// aggregate and the index's key order call for), and its answers agree with SQLite's on a
// table full of NULLs and repeated values: both ends, an ascending and a descending index,
// an equality on the leading key columns (also with no row matching), an empty table, a
// column that holds only NULLs, and queries the shortcut must not take (another aggregate
// beside it, a range predicate, GROUP BY), which must still give the right rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_min_max_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

// t (k, a, b, c): a cycles 0..9 with every 7th row NULL, b cycles 0..49 with every 5th row
// NULL, c is NULL everywhere; e has the same columns and no rows. Indexes: t(a), t(a, b),
// t(b DESC), t(c), e(a).
void load(Runner* runner, SqliteOracle* oracle) {
  RunError e;
  const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, 1},
                                                    {"a", ColumnType::INT, 0, true, 0},
                                                    {"b", ColumnType::INT, 0, true, 0},
                                                    {"c", ColumnType::INT, 0, true, false}};
  for (const char* name : {"t", "e"}) {
    ASSERT_TRUE(runner->create_table(name, columns, &e)) << e.text();
    oracle->exec(std::string("create table ") + name + " (k integer primary key, a integer, b integer, c integer)");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  std::vector<Row> rows;
  for (int64_t k = 1; k <= 3000; ++k) {
    const Cell a = k % 7 == 0 ? Cell::null_cell() : Cell::of(k % 10);
    const Cell b = k % 5 == 0 ? Cell::null_cell() : Cell::of((k * 13) % 50);
    rows.push_back({Cell::of(k), a, b, Cell::null_cell()});
    oracle->exec("insert into t values (" + std::to_string(k) + ", " + (a.null ? "NULL" : std::to_string(a.number)) +
                 ", " + (b.null ? "NULL" : std::to_string(b.number)) + ", NULL)");
  }
  ASSERT_TRUE(runner->load_rows("t", rows, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  ASSERT_TRUE(runner->create_index("t_a", "t", {"a"}, false, &e)) << e.text();
  ASSERT_TRUE(runner->create_index("t_ab", "t", {"a", "b"}, false, &e)) << e.text();
  ASSERT_TRUE(runner->create_index("t_b_down", "t", {"b"}, false, &e, {true})) << e.text();
  ASSERT_TRUE(runner->create_index("t_c", "t", {"c"}, false, &e)) << e.text();
  ASSERT_TRUE(runner->create_index("e_a", "e", {"a"}, false, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

struct Case {
  const char* sql;
  int shortcut;  // 1: the plan reads one row from an index end; 0: it does not; -1: rows only
};

TEST(SqlRunnerMinMax, ALoneMinOrMaxReadsOneRowFromAnIndexEndAndAgreesWithSqlite) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("minmax.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    load(runner.get(), &oracle);
    static constexpr Case kCases[] = {
        {"select max(a) from t", 1},
        {"select min(a) from t", 1},                 // NULLs come first in the index
        {"select max(b) from t", 1},                 // descending index read forwards
        {"select min(b) from t", 1},                 // ... and backwards
        {"select max(b) from t where a = 3", 1},     // equality on the leading key column
        {"select min(b) from t where a = 3", 1},
        {"select min(b) from t where 4 = a", 1},
        {"select max(b) from t where a = 99", 1},    // no row matches: NULL
        {"select max(a) from t where a = 5", 0},    // the column is also the prefix
        {"select max(a) + 1 from t", 1},
        {"select max(c) from t", 1},                 // only NULLs: NULL
        {"select min(c) from t", 1},
        {"select max(a) from e", 1},                 // empty table: NULL
        {"select min(a) from e", 1},
        // Once per outer row, the equality value read from it.
        // (the sub-query's plan is not in the description)
        {"select x.k, (select max(y.b) from t y where y.a = x.a) from t x where x.k < 40", -1},
        {"select count(*), max(a) from t", 0},      // not a lone aggregate
        {"select max(a), min(a) from t", 0},
        {"select max(b) from t where a > 3", 0},    // not an equality
        {"select max(b) from t where a = 3 and b < 20", 0},
        {"select a, max(b) from t group by a", 0},
        {"select sum(a) from t", 0},
    };
    for (const Case& c : kCases) {
      std::vector<Row> got;
      std::string plan;
      ASSERT_TRUE(runner->run_sql_plan(c.sql, &got, &plan, &e)) << c.sql << ": " << e.text();
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(oracle.query(c.sql))) << c.sql << "\n" << plan;
      const bool limited = plan.find("row limit(index scan[") != std::string::npos ||
                           plan.find("row limit(filter(index scan[") != std::string::npos;
      if (c.shortcut >= 0) {
        EXPECT_EQ(limited, c.shortcut == 1) << c.sql << "\n" << plan;
      }
    }
  });
}

}  // namespace sqlrun_min_max_test
