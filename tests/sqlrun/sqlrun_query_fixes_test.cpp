// Wrong results of keyed joins found by the generated comparisons against SQLite, each on a
// small fixture under the join forcings that build the faulty plan, with the plan's shape
// checked (so the fixture keeps reaching the node it was made for) and the rows compared
// with SQLite's.
//
// - A keyed join whose method carries two or more predicates beside its keys: the hash join
//   (and a merge join on expression keys) hands them to the nested loop of its join type,
//   and had built their conjunction first; the predicates then belonged to that unused AND
//   and the nested loop left them out (x61 / x62 below: the WHERE comparison and the OR of
//   the ON condition both vanished).
// - A hash join over a subtree holding a merge join: the hash join's carry writes NULL into
//   the column nodes at its open, and the scans under the merge join's sorts, which had read
//   no row yet, kept those NULLs as their rows' values; the merge found no pair and the join
//   returned no row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/plan_join.h"
#include "optimizer_switches.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_query_fixes_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

struct Table {
  const char* name;
  std::vector<sqlrun::ColumnShape> columns;
  const char* sqlite_columns;
  std::vector<Row> rows;
};

Cell n(int64_t v) { return Cell::of(v); }
Cell s(const char* v) { return Cell::of(std::string(v)); }
Cell null() { return Cell::null_cell(); }

void load(Runner* r, SqliteOracle* o, const std::vector<Table>& tables) {
  RunError e;
  for (const Table& t : tables) {
    ASSERT_TRUE(r->create_table(t.name, t.columns, &e)) << e.text();
    o->exec(std::string("create table ") + t.name + " (" + t.sqlite_columns + ")");
  }
  ASSERT_TRUE(r->commit(&e)) << e.text();
  for (const Table& t : tables) {
    ASSERT_TRUE(r->load_rows(t.name, t.rows, &e)) << e.text();
    for (const Row& row : t.rows) o->exec(std::string("insert into ") + t.name + " values (" + sql_values_text(row) + ")");
  }
  ASSERT_TRUE(r->commit(&e)) << e.text();
}

struct Forcing {
  const char* name;
  std::vector<int> switches;
};

struct Case {
  const char* sql;
  const char* forcing;
  const char* plan_part;  // found in the plan's description under that forcing
};

void check_cases(Runner* r, SqliteOracle* o, const std::vector<Forcing>& forcings, const std::vector<Case>& cases) {
  sqlrun::OptimizerSwitches sw;
  for (const Case& c : cases) {
    for (const Forcing& f : forcings) {
      if (std::string(f.name) != c.forcing) continue;
      sw.set(f.switches);
      std::vector<Row> got;
      std::string plan;
      RunError e;
      ASSERT_TRUE(r->run_sql_plan(c.sql, &got, &plan, &e)) << c.sql << "\n" << e.text();
      EXPECT_NE(plan.find(c.plan_part), std::string::npos) << f.name << ": " << c.sql << "\nplan: " << plan;
      const std::vector<Row> want = o->query(c.sql);
      EXPECT_FALSE(want.empty()) << c.sql;  // the fixture has rows to lose
      EXPECT_EQ(sqlrun::sorted_row_lines(got), sqlrun::sorted_row_lines(want))
          << f.name << ": " << c.sql << "\nplan: " << plan << "\nrowan:\n" << sqlrun::format_rows(got) << "sqlite:\n"
          << sqlrun::format_rows(want);
    }
  }
  sw.set({});
}

const std::vector<Forcing> kForcings = {
    {"default", {}},
    {"hash", {19, 37, 22, 23}},
    {"merge", {19, 37, 16, 23}},
    // Inner joins by merge, left joins by the left outer hash join.
    {"merge, outer hash", {19, 37, 16, 23, 20, 38, 34}},
    {"outer hash", {19, 37, 22, 23, 20, 38, 34}},
    // Keyed nested loops only: plain, parameterised, merge and hash switched off, and the
    // group methods too.
    {"keyed", {19, 22, 16, 23, 20, 34, 17, 21, 35}},
};

TEST(SqlRunnerQueryFixes, KeyedJoinsKeepEveryCarriedPredicate) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(dir.file("carried.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    SqliteOracle o;
    load(r.get(), &o,
         {{"x61",
           {{"k", ColumnType::INT, 0, true, false}, {"s", ColumnType::VARCHAR, 10, true, false}},
           "k integer, s varchar(10)",
           {{n(1), s("a")}, {n(2), null()}, {n(3), s("d")}, {null(), s("q")}, {n(4), s("b")}}},
          {"x62",
           {{"k", ColumnType::INT, 0, true, false},
            {"b", ColumnType::INT, 0, true, false},
            {"s", ColumnType::VARCHAR, 10, true, false}},
           "k integer, b integer, s varchar(10)",
           {{n(1), n(1), null()},
            {n(2), n(2), s("b")},
            {n(3), n(3), null()},
            {n(4), n(1), s("z")},
            {n(5), n(4), null()},
            {n(6), null(), s("a")},
            {n(7), n(4), s("a")}}}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const char* hash = "hash join";
    const char* nested = "nested-loop join";
    check_cases(
        r.get(), &o, kForcings,
        {
            // The report's query: the WHERE's NOT over a comparison with NULL operands, and
            // the ON's OR whose constant BETWEEN the binder does not fold (-1 is no literal).
            {"select x61.k, x62.k, x62.s from x61 join x62 on (x61.k = x62.b and (2 between -1 and 2 or x61.k <= x62.k)) "
             "where not (coalesce(x61.s, 'c') < x62.s)",
             "default", nested},
            {"select x61.k, x62.k, x62.s from x61 join x62 on (x61.k = x62.b and (2 between -1 and 2 or x61.k <= x62.k)) "
             "where not (coalesce(x61.s, 'c') < x62.s)",
             "hash", nested},
            {"select * from x61 join x62 on (x61.k = x62.b and (x62.k > 0 or x61.k <= x62.k)) where x61.s >= x62.s",
             "hash", nested},
            {"select * from x61, x62 where x61.k = x62.b and x61.s <> x62.s and x61.k < x62.k", "hash", nested},
            // Keys alone: the hash join runs.
            {"select * from x61, x62 where x61.k = x62.b", "hash", hash},
            {"select * from x61, x62 where x61.k = x62.b and x61.s <= x62.s", "hash", nested},
            // A merge join on an expression key is the nested loop too.
            {"select * from x61, x62 where x61.k + 1 = x62.b and x61.s <> x62.s and x61.k < x62.k", "merge", nested},
            {"select * from x61, x62 where x61.k = x62.b and x61.s <> x62.s and x61.k < x62.k", "merge", "merge join"},
            // Left joins: the ON's other predicates stay in the join.
            {"select x61.k, x62.k from x61 left join x62 on x61.k = x62.b and x61.s <> x62.s and x61.k < x62.k",
             "outer hash", "left outer"},
        });
  });
}

TEST(SqlRunnerQueryFixes, HashJoinOverMergeJoinGivesItsRows) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(dir.file("hash_merge.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    SqliteOracle o;
    const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                     {"a", ColumnType::INT, 0, true, false},
                                                     {"s", ColumnType::VARCHAR, 8, true, false}};
    const char* sqlite_columns = "k integer primary key, a integer, s text";
    load(r.get(), &o,
         {{"t", columns, sqlite_columns, {{n(1), n(1), s("x")}, {n(2), n(2), s("y")}, {n(3), null(), s("x")}, {n(4), n(5), null()}}},
          {"u", columns, sqlite_columns, {{n(1), n(1), s("x")}, {n(2), n(3), s("y")}, {n(3), n(1), s("y")}, {n(4), null(), s("z")}}},
          {"w", columns, sqlite_columns, {{n(1), n(1), s("x")}, {n(2), n(1), s("q")}, {n(3), n(4), null()}}}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    check_cases(r.get(), &o, kForcings,
                {
                    {"select t.k, u.k, w.k from t join u on t.s = u.s left join w on u.a = w.a", "merge, outer hash",
                     "left outer hash join(carried values(merge join("},
                    {"select t.k, u.k, w.k, w.s from t join u on t.s = u.s left join w on u.a = w.a where t.a >= 1",
                     "merge, outer hash", "left outer hash join("},
                    {"select t.k, u.k, w.k from t join u on t.a = u.a left join w on u.s = w.s", "merge, outer hash",
                     "merge join("},
                });
  });
}

// Open fault: with every method but keyed nested loops switched off (group methods too), the
// inner member is built over an index scan without bounds (its access path no longer holds
// the predicates the strategy counted as applied through it) and under an unkeyed nested
// loop, so `u.b = 1` and the join equality are evaluated nowhere: rows of every u come back.
// Enabled once the member's chosen path is the one its strategy was costed with.
TEST(SqlRunnerQueryFixes, KeyedNestedLoopsForcedKeepTheirPredicates) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(512, [&] {
    RunError e;
    auto r = Runner::open(dir.file("keyed.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    SqliteOracle o;
    const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                     {"a", ColumnType::INT, 0, true, false},
                                                     {"b", ColumnType::INT, 0, true, false}};
    const char* sqlite_columns = "k integer primary key, a integer, b integer";
    std::vector<Row> rows;
    for (int k = 1; k <= 400; ++k) rows.push_back({n(k), k % 13 == 0 ? null() : n((k * 7) % 11), k % 11 == 0 ? null() : n((k * 5) % 7)});
    load(r.get(), &o, {{"t", columns, sqlite_columns, rows}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(r->create_index("t_ab", "t", {"a", "b"}, false, &e)) << e.text();
    ASSERT_TRUE(r->commit(&e)) << e.text();
    check_cases(r.get(), &o, kForcings,
                {
                    {"select t.k, u.k from t join t u on u.a = t.b where t.a = 6 and u.b = 1", "keyed", "index scan[t_ab prefix 2 lower 2 upper 2]"},
                    {"select t.k, u.k from t join t u on u.a = t.b where t.a = 6", "keyed", ""},
                    {"select t.k, u.k from t join t u on u.a = t.b", "keyed", ""},
                    {"select t.k, u.k from t, t u where u.b = t.b", "keyed", ""},
                });
  });
}

// 60,000 x 40,000 rows: a product past 2^31 - 1, while the equality on a gives 40,000 rows.
TEST(SqlRunnerQueryFixes, HashAndMergeJoinsOfTablesWhoseProductPassesTheRowLimit) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(4096, [&] {
    RunError e;
    auto r = Runner::open(dir.file("large_join.db"), true, &e);
    ASSERT_NE(r, nullptr) << e.text();
    SqliteOracle o;
    const std::vector<sqlrun::ColumnShape> columns = {{"k", ColumnType::INT, 0, false, true},
                                                     {"a", ColumnType::INT, 0, true, false},
                                                     {"b", ColumnType::INT, 0, true, false}};
    const char* sqlite_columns = "k integer primary key, a integer, b integer";
    std::vector<Row> t_rows, u_rows;
    for (int64_t i = 0; i < 60000; ++i) t_rows.push_back({n(i), n((i * 7919) % 40000), n(i % 13)});
    for (int64_t i = 0; i < 40000; ++i) u_rows.push_back({n(i), n(39999 - i), n(i % 101)});
    o.exec("begin");
    load(r.get(), &o, {{"t", columns, sqlite_columns, t_rows}, {"u", columns, sqlite_columns, u_rows}});
    o.exec("commit");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    check_cases(r.get(), &o, kForcings,
                {
                    {"select count(*), sum(u.b), sum(t.b) from t join u on t.a = u.a", "hash", "hash join("},
                    {"select count(*), sum(u.b), sum(t.b) from t join u on t.a = u.a", "merge", "merge join("},
                });
  });
}

}  // namespace sqlrun_query_fixes_test
