// Keyed joins (hash and merge joins, whose rows are stored and handed on by the nodes the
// preparation passes bind) through SQL text, checked against SQLite on the same rows:
// seeded two- and three-table joins over tables with indexes on their join columns, under
// the default choice and with every other join method switched off (optimizer switches),
// and plan shapes that show the keyed node was the one built.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/plan_join.h"
#include "optimizer/optimizer.h"
#include "optimizer_switches.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_keyed_join_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::OptimizerSwitches;
using sqlrun::SqliteOracle;


// The switches that leave one method of each class of join: the others are suppressed.
// Class of inner table joins: 1 nested loops (19), 2 keyed nested loops (37), 3 merge
// (22), 4 hash (16), 5 parameterised nested loops (23); of group joins: 6 (20), 7 (38),
// 8 merge (34), 9 hash (17), 10 (21), 11 merge (35).
struct Forcing {
  const char* name;
  std::vector<int> switches;
  const char* plan_part;  // what the plan of an inner equi-join then shows
};
// "nested" builds no keyed node at all (g_plan_keyed_join_nodes off): the reference plans.
const Forcing kForcings[] = {
    {"nested", {}, nullptr},
    {"default", {}, nullptr},
    {"hash", {19, 37, 22, 23}, "hash join"},
    {"merge", {19, 37, 16, 23}, "merge join"},
    // Inner joins by hash, and left joins by the left outer hash join (20, 38, 34 off).
    {"outer hash", {19, 37, 22, 23, 20, 38, 34}, "hash join"},
    // Keyed nested loops alone (every other method of both classes off, but full joins,
    // which no keyed nested loop takes, by the nested-block nested loops: with 21 off too
    // a full join has no method and is refused), and plain nested loops alone (with the
    // group nested loops).
    {"keyed nested loops", {19, 22, 16, 23, 20, 34, 17, 35}, nullptr},
    {"plain nested loops", {37, 22, 16, 23, 38, 34, 17, 35}, nullptr},
};

struct KeyedGenerator {
  explicit KeyedGenerator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  // (k primary key, a, b, s): a, b and s from few values and often NULL.
  std::vector<Row> rows(int n, int base) {
    static const char* const texts[] = {"ab", "cd", "efg", "h"};
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({Cell::of(base + i), chance(15) ? Cell::null_cell() : Cell::of(pick(8)),
                     chance(15) ? Cell::null_cell() : Cell::of(pick(5)),
                     chance(15) ? Cell::null_cell() : Cell::of(std::string(texts[pick(4)]))});
    }
    return out;
  }
  std::string column(const std::string& t) { return t + "." + (chance(50) ? "a" : chance(60) ? "b" : "s"); }
  // x.c = y.d, sometimes with a non-key condition. A column is equated once in a query:
  // chains of equalities (t.a = u.a and t.a = w.b) are left out (their derived predicate
  // is evaluated before its tables hold rows: DISABLED_EqualityChainsOverThreeTables).
  std::string on(const std::string& x, const std::string& y, std::string* used_x = nullptr) {
    std::string cx = column(x);
    if (used_x != nullptr && !used_x->empty()) {
      while (cx == *used_x) cx = column(x);
    }
    // Text joins text, numbers join numbers.
    std::string cy = column(y);
    while ((cy.back() == 's') != (cx.back() == 's')) cy = column(y);
    if (used_x != nullptr) *used_x = cy;
    // Sometimes an expression of the column as the key.
    std::string c = (cx.back() != 's' && chance(10) ? cx + " + 1" : cx) + " = " + cy;
    if (chance(20)) c += " and " + x + ".k <> " + y + ".k";
    return c;
  }
  std::string join_kind() { return chance(70) ? "join" : "left join"; }
  std::string query(int tables) {
    std::string used;  // the column of u the first condition equates
    std::string from = "t join u on " + on("t", "u", &used);
    std::string select = "t.k, t.a, t.b, u.k, u.a, u.s";
    if (tables == 3) {
      from += " " + join_kind() + " w on " + on("u", "w", &used);
      select += ", w.k, w.b, w.s";
    }
    std::string where;
    if (chance(40)) where = " where " + std::string(chance(50) ? "t" : "u") + (chance(50) ? ".a >= " : ".b < ") + std::to_string(pick(6));
    if (chance(15)) where += std::string(where.empty() ? " where " : " and ") + "u.b is not null";
    std::string sql = "select " + std::string(chance(10) ? "distinct " : "") + select + " from " + from + where;
    return sql;
  }
};


// Three tables with a primary key and indexes on both join columns.
void load_tables(Runner* runner, SqliteOracle* oracle, KeyedGenerator* g) {
  RunError e;
  const std::vector<std::pair<std::string, std::vector<Row>>> tables = {
      {"t", g->rows(30 + g->pick(20), 100)}, {"u", g->rows(25 + g->pick(20), 200)}, {"w", g->rows(20 + g->pick(15), 300)}};
  for (const auto& [name, rows] : tables) {
    ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                            {"b", ColumnType::INT, 0, true, false},
                                            {"s", ColumnType::VARCHAR, 8, true, false}},
                                     &e))
        << e.text();
    oracle->exec("create table " + name + " (k integer primary key, a integer, b integer, s text)");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const auto& [name, rows] : tables) {
    ASSERT_TRUE(runner->load_rows(name, rows, &e)) << e.text();
    for (const Row& r : rows) oracle->exec("insert into " + name + " values (" + sql_values_text(r) + ")");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const auto& [name, rows] : tables) {
    ASSERT_TRUE(runner->create_index(name + "_a", name, {"a"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index(name + "_b", name, {"b"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index(name + "_s", name, {"s"}, false, &e)) << e.text();
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

template <typename Body>
void in_keyed_database(const std::string& name, uint32_t seed, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file(name + ".db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    KeyedGenerator g(seed);
    load_tables(runner.get(), &oracle, &g);
    OptimizerSwitches switches;
    body(runner.get(), &oracle, &g, &switches);
  });
}

// Runs `queries` generated joins of `tables` tables under every forcing; a failure prints
// its seed, forcing, SQL and plan.
void keyed_joins_against_sqlite(uint32_t base_seed, int tables, int queries) {
  const uint32_t seed = base_seed + sqlrun::seed_offset();
  in_keyed_database("keyed" + std::to_string(seed), seed,
                    [&](Runner* runner, SqliteOracle* oracle, KeyedGenerator* g, OptimizerSwitches* sw) {
    int failures = 0;
    for (int q = 0; q < queries && failures < 5; ++q) {
      const std::string sql = g->query(tables);
      const std::vector<Row> want = oracle->query(sql);
      for (const Forcing& f : kForcings) {
        sw->set(f.switches);
        g_plan_keyed_join_nodes.store(std::string(f.name) != "nested");
        std::vector<Row> got;
        std::string plan;
        RunError x;
        if (!runner->run_sql_plan(sql, &got, &plan, &x)) {
          ADD_FAILURE() << "seed " << seed << " query " << q << " (" << f.name << "): " << sql << "\n" << x.text();
          ++failures;
          continue;
        }
        if (sqlrun::sorted_row_lines(got) != sqlrun::sorted_row_lines(want)) {
          ADD_FAILURE() << "seed " << seed << " query " << q << " (" << f.name << "): " << sql << "\nplan: " << plan
                        << "\nrowan:\n" << sqlrun::format_rows(got) << "sqlite:\n" << sqlrun::format_rows(want);
          ++failures;
        }
      }
    }
    g_plan_keyed_join_nodes.store(true);
  });
}

TEST(SqlRunnerKeyedJoins, TwoTableJoinsGiveSqliteRows) { keyed_joins_against_sqlite(6200, 2, 60); }
TEST(SqlRunnerKeyedJoins, ThreeTableJoinsGiveSqliteRows) { keyed_joins_against_sqlite(6300, 3, 60); }

// Plan shapes with the other methods switched off: the keyed node is built (under the
// carry that hands its rows on) and gives SQLite's rows.
TEST(SqlRunnerKeyedJoins, ForcedMethodsBuildTheirKeyedNodes) {
  struct Case {
    int forcing;  // index in kForcings: 1 the search's choice, 2 hash, 3 merge
    const char* sql;
    const char* plan_part;
    int keyed_nodes;  // how often plan_part appears
  };
  const Case cases[] = {
      // Left to the search, an equi-join of two unfiltered tables is a hash join.
      {1, "select t.k, u.k, u.b from t join u on t.a = u.a", "carried values(hash join(", 1},
      {2, "select t.k, u.k, u.b from t join u on t.a = u.a", "carried values(hash join(", 1},
      {2, "select t.k, u.b from t join u on t.b = u.a where u.k > 210", "hash join(", 1},
      {2, "select t.k, t.s, u.k, u.s from t join u on t.s = u.s", "hash join(", 1},
      {2, "select t.k, u.k, w.k, w.a from t join u on t.a = u.b join w on u.a = w.b", "hash join(", 2},
      {2, "select distinct u.a, w.b from t join u on t.a = u.b join w on u.a = w.b where t.b is not null", "hash join(", 2},
      {3, "select t.k, u.k, u.b from t join u on t.a = u.a", "carried values(merge join(carried values(sort(", 1},
      {3, "select t.k, u.k, w.k from t join u on t.b = u.b join w on u.a = w.a", "merge join(", 1},
      {3, "select t.s, u.k, u.s from t join u on t.s = u.s where t.a > 2", "merge join(", 1},
      // An expression key: a nested loop, whatever the forcing (the merge does not read it
      // back from its sorted rows yet).
      {3, "select t.k, u.k from t join u on t.a + 1 = u.a", "merge join(", 0},
      {2, "select t.k, t.a, u.k from t join u on t.k + 100 = u.k", "hash join(", 1},
      // Keyed joins in the branches of a union, and under a derived table.
      {2, "select t.k from t join u on t.a = u.a union select u.k from u join w on u.b = w.b", "hash join(", 2},
      {2, "select d.k, w.k from (select t.k, u.b from t join u on t.a = u.a) d join w on d.b = w.a", "hash join(", 2},
  };
  in_keyed_database("shapes", 6400, [&](Runner* runner, SqliteOracle* oracle, KeyedGenerator*, OptimizerSwitches* sw) {
    for (const Case& c : cases) {
      sw->set(kForcings[c.forcing].switches);
      std::vector<Row> rows;
      std::string plan;
      RunError x;
      ASSERT_TRUE(runner->run_sql_plan(c.sql, &rows, &plan, &x)) << c.sql << ": " << x.text();
      int found = 0;
      for (size_t at = plan.find(c.plan_part); at != std::string::npos; at = plan.find(c.plan_part, at + 1)) ++found;
      EXPECT_EQ(found, c.keyed_nodes) << c.sql << "\nplan: " << plan;
      EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(oracle->query(c.sql))) << c.sql << "\nplan: " << plan;
    }
  });
}

// Left outer joins keyed by their ON equalities. With the group nested loops (20), the group
// keyed nested loops (38) and the group merge join (34) switched off, as well as every inner
// method but the hash join, a left join whose ON condition holds an equality between the
// null-supplying side and the tables before it is a left outer hash join; before, its ON
// predicates were not seen as the group's join predicates, only the nested loop was offered,
// and the statement failed (no join order, 151). The rows equal SQLite's in every case, the
// hash outer node is built where the case says, and the nested-loop reference (keyed nodes
// off, default switches) gives the same rows.
TEST(SqlRunnerKeyedJoins, LeftJoinsByHashGiveSqliteRows) {
  const std::vector<int> kOuterHash = {19, 37, 22, 23, 20, 38, 34};
  struct Case {
    const char* sql;
    int outer_hash_nodes;  // left outer hash joins in the plan
  };
  const Case cases[] = {
      // Unmatched and NULL keys are null-extended; one and two key columns; text keys.
      {"select t.k, u.k, u.b from t left join u on t.a = u.a", 1},
      {"select t.k, u.k from t left join u on t.a = u.a and t.b = u.b", 1},
      {"select t.k, t.s, u.k, u.s from t left join u on t.s = u.s", 1},
      {"select t.k, u.k from t left join u on u.a = t.b + 1", 1},
      // ON parts over the null-supplying side alone filter it before the join.
      {"select t.k, u.k, u.b from t left join u on t.a = u.a and u.b > 2", 1},
      {"select t.k, u.k from t left join u on t.a = u.a and u.s is not null and u.k < 240", 1},
      // ON parts the hash join cannot evaluate (the preserved side's, a non-equality over
      // both): the nested loop of the left join evaluates them, the rows stay right.
      {"select t.k, u.k from t left join u on t.a = u.a and t.b > 2", 0},
      {"select t.k, u.k from t left join u on t.a = u.a and t.k + 100 < u.k", 0},
      // WHERE over the null-supplying side filters above the join: one that drops the
      // null-extended rows makes it an inner join, one that keeps them finds the unmatched.
      {"select t.k, u.k, u.b from t left join u on t.a = u.a where u.b > 1", 0},
      {"select t.k from t left join u on t.a = u.a where u.k is null", 1},
      {"select t.k, u.k from t left join u on t.a = u.a where t.b = 2 or u.b = 3", 1},
      // Several outer joins, chained on either earlier table.
      {"select t.k, u.k, w.k from t left join u on t.a = u.a left join w on u.b = w.b", 2},
      {"select t.k, u.k, w.k from t left join u on t.a = u.a left join w on t.b = w.a", 2},
      {"select t.k, u.k, w.k from t join u on t.a = u.b left join w on u.a = w.a", 1},
      {"select t.k, u.k, w.k from u right join t on t.a = u.a left join w on w.s = u.s", 2},
      // An outer join of a group: an inner join, or another left join, on the null side.
      {"select t.k, u.k, w.k from t left join (u join w on u.b = w.b) on t.a = u.a", 1},
      {"select t.k, u.k, w.k from t left join (u left join w on u.b = w.b) on t.a = u.a", 2},
      {"select t.k, u.k, w.k from t left join (u join w on u.b = w.b) on t.a = u.a and t.b = w.a", 1},
      // Grouping and DISTINCT over the joined rows.
      {"select u.a, count(*), count(u.k) from t left join u on t.a = u.a group by u.a", 1},
      {"select distinct t.a, u.b from t left join u on t.a = u.a", 1},
  };
  in_keyed_database("outer", 6700, [&](Runner* runner, SqliteOracle* oracle, KeyedGenerator*, OptimizerSwitches* sw) {
    for (const Case& c : cases) {
      const std::vector<std::string> want = sqlrun::sorted_row_lines(oracle->query(c.sql));
      sw->set(kOuterHash);
      std::vector<Row> rows;
      std::string plan;
      RunError x;
      ASSERT_TRUE(runner->run_sql_plan(c.sql, &rows, &plan, &x)) << c.sql << ": " << x.text();
      int found = 0;
      for (size_t at = plan.find("left outer hash join"); at != std::string::npos;
           at = plan.find("left outer hash join", at + 1)) {
        ++found;
      }
      EXPECT_EQ(found, c.outer_hash_nodes) << c.sql << "\nplan: " << plan;
      EXPECT_EQ(sqlrun::sorted_row_lines(rows), want) << c.sql << "\nplan: " << plan;
      // The reference: default switches, no keyed node.
      sw->set({});
      g_plan_keyed_join_nodes.store(false);
      rows.clear();
      ASSERT_TRUE(runner->run_sql_plan(c.sql, &rows, &plan, &x)) << c.sql << ": " << x.text();
      g_plan_keyed_join_nodes.store(true);
      EXPECT_EQ(sqlrun::sorted_row_lines(rows), want) << "nested: " << c.sql << "\nplan: " << plan;
    }
  });
}

// A prepared join runs again with new parameter values: the keyed nodes compute their rows
// afresh at every run, from the rows their scans read again. The fault it found: the INT
// parameter bounding the index scan of t.b went through a copy conversion that the integer
// type did not have, which stopped the server (the runner's close then failed its flush).
TEST(SqlRunnerKeyedJoins, PreparedKeyedJoinsRunAgain) {
  in_keyed_database("prepared", 6600, [](Runner* runner, SqliteOracle* oracle, KeyedGenerator*, OptimizerSwitches* sw) {
    for (int forcing : {2, 3}) {
      sw->set(kForcings[forcing].switches);
      const std::string text = "select t.k, u.k, u.s from t join u on t.a = u.a where t.b = ?";
      int id = 0;
      RunError e;
      ASSERT_TRUE(runner->prepare(text, &id, &e, {ColumnType::INT})) << e.text();
      for (int b : {0, 3, 1, 3, 4}) {
        std::vector<Row> rows;
        std::string plan;
        ASSERT_TRUE(runner->execute(id, {Cell::of(b)}, &rows, &e, &plan)) << e.text();
        std::string literal = text;
        literal.replace(literal.find('?'), 1, std::to_string(b));
        EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(oracle->query(literal)))
            << kForcings[forcing].name << " b = " << b << "\nplan: " << plan;
        EXPECT_NE(plan.find(kForcings[forcing].plan_part), std::string::npos) << plan;
      }
      runner->drop_prepared(id);
    }
  });
}

// Faults of plan construction met while testing keyed joins, whatever the join method
// (the nested loops show them as well):
//   - a predicate over the first and the third table of three (a derived equality of a
//     chain t.a = u.a, t.a = w.a, or a plain t.b < w.a) is evaluated by a filter over the
//     first join, before the third table holds a row;
//   - ORDER BY over a nested-loop join: the outer table's columns came back NULL after the
//     first row of each outer row (the sort moved the values out of the column nodes);
//   - a full join over tables with indexes on the join columns: each side was read through
//     an index bounded by the other side's column.
TEST(SqlRunnerKeyedJoins, JoinFaultsOfEveryMethod) {
  in_keyed_database("faults", 6500, [](Runner* runner, SqliteOracle* oracle, KeyedGenerator*, OptimizerSwitches* sw) {
    for (const char* sql : {"select t.k, u.k, w.k from t join u on t.a = u.a join w on t.a = w.a",
                            "select t.k, u.k, w.k from t join u on t.a = u.a join w on u.b = w.b where t.b < w.a",
                            "select u.k, u.b from t join u on t.b = u.a order by u.b, u.k, t.k",
                            "select t.k, u.k from t full join u on t.a = u.a"}) {
      for (const Forcing& f : kForcings) {
        sw->set(f.switches);
        g_plan_keyed_join_nodes.store(std::string(f.name) != "nested");
        std::vector<Row> rows;
        RunError x;
        ASSERT_TRUE(runner->run_sql(sql, &rows, &x)) << f.name << ": " << sql << ": " << x.text();
        const std::vector<Row> want = oracle->query(sql);
        if (std::string(sql).find("order by") != std::string::npos) {
          EXPECT_EQ(sqlrun::format_rows(rows), sqlrun::format_rows(want)) << f.name << ": " << sql;
        } else {
          EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(want)) << f.name << ": " << sql;
        }
      }
    }
    g_plan_keyed_join_nodes.store(true);
  });
}

}  // namespace sqlrun_keyed_join_test
