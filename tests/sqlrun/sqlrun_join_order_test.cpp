// Joins under ORDER BY, and joins over tables with indexes on their join columns, through
// SQL text against SQLite on the same rows. Seeded queries join two to four tables (inner,
// left, right and full joins, on integer and text columns full of duplicates and NULLs) and
// order the rows on one to three of their columns, ascending or descending. Each query runs
// before and after indexes are made on the join columns, with the keyed join nodes and with
// nested loops only; its rows equal SQLite's as a multiset and its order keys SQLite's in
// order (rows with equal keys may come in any order). A failure prints its seed and SQL.
// Small fixtures show the faults these found.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_test_support.h"
#include "exec/explain_functions.h"
#include "exec/plan_join.h"
#include "runtime/error_codes.h"
#include "runtime/system_info.h"
#include "optimizer_switches.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_join_order_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;


// The cells at `positions` of every row, in the rows' order.
std::string key_sequence(const std::vector<Row>& rows, const std::vector<size_t>& positions) {
  std::vector<Row> keys;
  for (const Row& r : rows) {
    Row k;
    for (size_t p : positions) k.push_back(p < r.size() ? r[p] : Cell::null_cell());
    keys.push_back(std::move(k));
  }
  return sqlrun::format_rows(keys);
}

// A table of (k primary key, a, b, s) in the runner and in SQLite.
struct TableRows {
  std::string name;
  std::vector<Row> rows;
};

void load_tables(Runner* runner, SqliteOracle* oracle, const std::vector<TableRows>& tables) {
  RunError e;
  for (const TableRows& t : tables) {
    ASSERT_TRUE(runner->create_table(t.name, {{"k", ColumnType::INT, 0, false, true}, {"a", ColumnType::INT, 0, true, false},
                                              {"b", ColumnType::INT, 0, true, false},
                                              {"s", ColumnType::VARCHAR, 8, true, false}},
                                     &e))
        << e.text();
    oracle->exec("create table " + t.name + " (k integer primary key, a integer, b integer, s text)");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  for (const TableRows& t : tables) {
    ASSERT_TRUE(runner->load_rows(t.name, t.rows, &e)) << e.text();
    for (const Row& r : t.rows) oracle->exec("insert into " + t.name + " values (" + sql_values_text(r) + ")");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

// Indexes on the join columns a, b and s of each table.
void index_join_columns(Runner* runner, const std::vector<TableRows>& tables) {
  RunError e;
  for (const TableRows& t : tables) {
    for (const char* c : {"a", "b", "s"}) ASSERT_TRUE(runner->create_index(t.name + "_" + c, t.name, {c}, false, &e)) << e.text();
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

Row table_row(int64_t k, std::optional<int> a, std::optional<int> b, const char* s) {
  return {Cell::of(k), a ? Cell::of(*a) : Cell::null_cell(), b ? Cell::of(*b) : Cell::null_cell(),
          s != nullptr ? Cell::of(std::string(s)) : Cell::null_cell()};
}

// `body(holder, oracle, file)` over a new database; the holder may close and reopen it.
template <typename Body>
void in_database(const std::string& name, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    const std::string file = dir.file(name + ".db");
    std::unique_ptr<Runner> runner = Runner::open(file, true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    body(&runner, &oracle, file);
    g_plan_keyed_join_nodes.store(true);
  });
}

// ---- Generated ordered joins ----------------------------------------------------------------

struct OrderGenerator {
  explicit OrderGenerator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::vector<Row> rows(int n, int base) {
    static const char* const texts[] = {"ab", "cd", "efg", "h", "ij"};
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({Cell::of(base + i), chance(15) ? Cell::null_cell() : Cell::of(pick(6)),
                     chance(15) ? Cell::null_cell() : Cell::of(pick(4)),
                     chance(15) ? Cell::null_cell() : Cell::of(std::string(texts[pick(5)]))});
    }
    return out;
  }
  std::string join_kind() {
    static const char* const kinds[] = {"join", "left join", "right join", "full join", "join", "left join"};
    return kinds[pick(6)];
  }
  // x.c = y.d on columns of one type, sometimes with a condition on one side.
  std::string on(const std::string& x, const std::string& y) {
    static const char* const numbers[] = {"a", "b"};
    std::string c;
    if (chance(25)) {
      c = x + ".s = " + y + ".s";
    } else {
      c = x + "." + numbers[pick(2)] + " = " + y + "." + numbers[pick(2)];
    }
    if (chance(20)) c += " and " + (chance(50) ? x : y) + ".b <> " + std::to_string(pick(4));
    return c;
  }

  struct Query {
    std::string sql;
    std::vector<size_t> keys;  // positions of the ORDER BY keys in the select list
  };
  Query query(int tables) {
    static const char* const names[] = {"t", "u", "w", "v"};
    std::string from = "t";
    for (int i = 1; i < tables; ++i) from += " " + join_kind() + " " + names[i] + " on " + on(names[pick(i)], names[i]);
    // The select list: each table's key and one or two of its other columns.
    std::vector<std::string> items;
    for (int i = 0; i < tables; ++i) {
      const std::string n = names[i];
      items.push_back(n + ".k");
      static const char* const columns[] = {"a", "b", "s"};
      const int first = pick(3);
      items.push_back(n + "." + columns[first]);
      if (chance(40)) items.push_back(n + "." + columns[(first + 1 + pick(2)) % 3]);
    }
    std::string select;
    for (const std::string& i : items) select += (select.empty() ? "" : ", ") + i;
    std::string where;
    if (chance(25)) {
      const std::string n = names[pick(tables)];
      where = " where " + (chance(50) ? n + ".a >= " + std::to_string(pick(4)) : n + ".b is not null");
    }
    // One to three keys among the select items; now and then every item, which orders the
    // rows completely.
    Query q;
    std::string order;
    if (chance(15)) {
      for (size_t i = 0; i < items.size(); ++i) {
        q.keys.push_back(i);
        order += (order.empty() ? "" : ", ") + items[i] + (chance(50) ? " desc" : "");
      }
    } else {
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) {
        const size_t at = size_t(pick(int(items.size())));
        if (std::find(q.keys.begin(), q.keys.end(), at) != q.keys.end()) continue;
        q.keys.push_back(at);
        order += (order.empty() ? "" : ", ") + items[at] + (chance(40) ? " desc" : chance(30) ? " asc" : "");
      }
    }
    q.sql = "select " + select + " from " + from + where + " order by " + order;
    return q;
  }
};

// `queries` generated joins of two to four tables over one filling, each run without and
// then with indexes on the join columns, with keyed join nodes and with nested loops only.
void ordered_joins_against_sqlite(uint32_t base_seed, int queries) {
  const uint32_t seed = base_seed + sqlrun::seed_offset();
  in_database("ordered" + std::to_string(seed), [&](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    OrderGenerator g(seed);
    const std::vector<TableRows> tables = {{"t", g.rows(25 + g.pick(15), 100)},
                                           {"u", g.rows(20 + g.pick(15), 200)},
                                           {"w", g.rows(15 + g.pick(10), 300)},
                                           {"v", g.rows(10 + g.pick(10), 400)}};
    load_tables(runner, oracle, tables);
    std::vector<OrderGenerator::Query> generated;
    for (int q = 0; q < queries; ++q) generated.push_back(g.query(2 + g.pick(3)));
    int failures = 0;
    for (const bool indexed : {false, true}) {
      if (indexed) index_join_columns(runner, tables);
      for (size_t q = 0; q < generated.size() && failures < 5; ++q) {
        const OrderGenerator::Query& query = generated[q];
        const std::vector<Row> want = oracle->query(query.sql);
        for (const bool keyed : {true, false}) {
          g_plan_keyed_join_nodes.store(keyed);
          const std::string variant = std::string(indexed ? "indexed" : "no indexes") + (keyed ? ", keyed nodes" : ", nested loops");
          std::vector<Row> got;
          std::string plan;
          RunError x;
          if (!runner->run_sql_plan(query.sql, &got, &plan, &x)) {
            ADD_FAILURE() << "seed " << seed << " query " << q << " (" << variant << "): " << query.sql << "\n" << x.text();
            ++failures;
            continue;
          }
          if (sqlrun::sorted_row_lines(got) != sqlrun::sorted_row_lines(want) || key_sequence(got, query.keys) != key_sequence(want, query.keys)) {
            ADD_FAILURE() << "seed " << seed << " query " << q << " (" << variant << "): " << query.sql
                          << "\nplan: " << plan << "\nrowan:\n" << sqlrun::format_rows(got) << "sqlite:\n"
                          << sqlrun::format_rows(want);
            ++failures;
          }
        }
      }
    }
  });
}

TEST(SqlRunnerJoinOrder, OrderedJoinsGiveSqliteRowsInOrder) { ordered_joins_against_sqlite(7100, 80); }
TEST(SqlRunnerJoinOrder, OrderedJoinsOfAnotherFillingGiveSqliteRowsInOrder) { ordered_joins_against_sqlite(7200, 80); }

// ---- The faults, each on a small fixture -----------------------------------------------------

// Rows of t and u that pair several times: each t row matches two or three u rows.
std::vector<TableRows> pairing_tables() {
  return {{"t", {table_row(1, 1, 0, "ab"), table_row(2, 1, 1, "cd"), table_row(3, 2, 0, nullptr), table_row(4, {}, 1, "ab")}},
          {"u", {table_row(10, 1, 0, "x"), table_row(11, 1, {}, nullptr), table_row(12, 2, 1, "y"),
                 table_row(13, 2, 1, "x"), table_row(14, {}, 0, "z")}}};
}

// A sort over a nested loop stored the outer row's values by moving them out of its column
// nodes: the later rows of the same outer row read NULL there (ORDER BY over a join, with
// the nested loop's outer table in the select list). A constant of the select list went the
// same way after the first row.
TEST(SqlRunnerJoinOrder, SortOverNestedLoopKeepsTheOuterRowsValues) {
  in_database("sortnl", [](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    load_tables(runner, oracle, pairing_tables());
    const char* const cases[] = {
        "select t.k, t.s, u.k from t join u on t.a = u.a order by u.k desc, t.k",
        "select t.k, u.k, u.s from t join u on t.a = u.a order by u.s, u.k, t.k",
        "select t.k, 7, u.k from t left join u on t.a = u.a order by t.k desc, u.k",
        "select t.k, u.k from t, u where t.k < u.k - 10 order by u.k, t.k",
        "select u.k, t.k, t.b from u right join t on t.b = u.b and u.k > 10 order by t.b desc, t.k, u.k",
        "select t.k, u.k, t.a from t full join u on t.a = u.a order by t.a, t.k, u.k",
    };
    for (const bool keyed : {true, false}) {
      g_plan_keyed_join_nodes.store(keyed);
      bool sorted_nested_loop = false;
      for (const char* sql : cases) {
        std::vector<Row> rows;
        std::string plan;
        RunError e;
        ASSERT_TRUE(runner->run_sql_plan(sql, &rows, &plan, &e)) << sql << ": " << e.text();
        // Every key list orders the rows completely.
        EXPECT_EQ(sqlrun::format_rows(rows), sqlrun::format_rows(oracle->query(sql))) << sql << "\nplan: " << plan;
        if (plan.find("sort(") != std::string::npos && plan.find("nested-loop join(") != std::string::npos) {
          sorted_nested_loop = true;
        }
      }
      EXPECT_TRUE(sorted_nested_loop) << "no case sorted the rows of a nested loop";
    }
  });
}

// A full join over tables with indexes on its join columns read each side through an index
// bounded by the other side's column, which holds no row while a side is read whole: the
// join returned nothing. Each side of a full join is read unbounded by the other.
TEST(SqlRunnerJoinOrder, FullJoinOverIndexedJoinColumnsKeepsBothSides) {
  in_database("fullidx", [](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    OrderGenerator g(7300);
    const std::vector<TableRows> tables = {{"t", g.rows(40, 100)}, {"u", g.rows(40, 200)}, {"w", g.rows(30, 300)}};
    load_tables(runner, oracle, tables);
    index_join_columns(runner, tables);
    const char* const cases[] = {
        "select t.k, u.k from t full join u on t.a = u.a",
        "select t.k, u.k from t full join u on t.s = u.s",
        "select t.k, u.k from t full join u on t.a = u.a and t.b = u.b",
        "select t.k, u.k from t full join u on t.a = u.a and u.b > 1",
        "select t.k, u.k from t full join u on t.a = u.b where t.k > 110 or u.k < 210",
        "select t.k, u.k, w.k from t full join u on t.a = u.a full join w on u.b = w.b",
        "select t.k, u.k, w.k from t join u on t.a = u.a full join w on u.b = w.b",
        "select t.k, u.k, w.k from t full join u on t.b = u.b left join w on w.a = t.a",
    };
    for (const bool keyed : {true, false}) {
      g_plan_keyed_join_nodes.store(keyed);
      bool index_read = false;
      for (const char* sql : cases) {
        std::vector<Row> rows;
        std::string plan;
        RunError e;
        ASSERT_TRUE(runner->run_sql_plan(sql, &rows, &plan, &e)) << sql << ": " << e.text();
        EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(oracle->query(sql))) << sql << "\nplan: " << plan;
        if (plan.find("index scan[") != std::string::npos) index_read = true;
      }
      EXPECT_TRUE(index_read) << "no case read a side through an index";
    }
  });
}

// Outer joins inside a full join's side, where an inner join names the null-supplying side
// of a left or right join. Three faults: the left join, joined by a left outer hash join,
// lost its ON condition (the hash join's keys came from the inner join's condition, and the
// ON condition named a table the group could not see); the inner join's condition was the
// outer join's ON condition instead of a filter above it (a right join's null-extended rows
// survived it); and a hash join under the full join left its last row's values in place
// where the full join null-extended it.
TEST(SqlRunnerJoinOrder, OuterJoinsInsideFullJoinSidesGiveSqliteRows) {
  in_database("fullsides", [](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    OrderGenerator g(7200);
    const std::vector<TableRows> tables = {{"t", g.rows(35, 100)}, {"u", g.rows(30, 200)}, {"w", g.rows(20, 300)},
                                           {"v", g.rows(15, 400)}};
    load_tables(runner, oracle, tables);
    const char* const cases[] = {
        "select t.k, u.k, w.k, v.k from t left join u on t.b = u.b join w on u.a = w.a full join v on w.a = v.b",
        "select t.k, u.k, w.k, v.k from t right join u on t.a = u.b join w on t.s = w.s and w.b <> 2 "
        "full join v on w.a = v.a",
        "select t.k, u.k, w.k, v.k from t join u on t.a = u.b left join w on u.a = w.a full join v on w.b = v.a",
        "select t.k, u.k, w.k, v.k from t left join u on t.b = u.b join w on u.a = w.b full join v on v.k = t.k + 300",
    };
    for (const bool indexed : {false, true}) {
      if (indexed) index_join_columns(runner, tables);
      for (const bool keyed : {true, false}) {
        g_plan_keyed_join_nodes.store(keyed);
        for (const char* sql : cases) {
          std::vector<Row> rows;
          std::string plan;
          RunError e;
          ASSERT_TRUE(runner->run_sql_plan(sql, &rows, &plan, &e)) << sql << ": " << e.text();
          EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(oracle->query(sql)))
              << sql << "\n" << (indexed ? "indexed" : "no indexes") << (keyed ? ", keyed nodes" : ", nested loops")
              << "\nplan: " << plan;
        }
      }
    }
  });
}

// A prepared join whose INT parameter bounds an index scan: the bound went through a copy
// conversion (the declared parameter's width left 0 against the column's) that the integer
// type did not have, which stopped the server; the runner's close then failed its flush. The
// statement runs again with new values, is dropped, and the database closes clean.
TEST(SqlRunnerJoinOrder, PreparedJoinsRunAgainAndCloseClean) {
  in_database("prepared", [](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    OrderGenerator g(7400);
    const std::vector<TableRows> tables = {{"t", g.rows(40, 100)}, {"u", g.rows(40, 200)}};
    load_tables(runner, oracle, tables);
    index_join_columns(runner, tables);
    struct Case {
      const char* sql;
      bool ordered;
    };
    const Case cases[] = {
        {"select t.k, u.k from t join u on t.b = u.b where t.a = ?", false},
        {"select t.k, u.k, u.s from t left join u on t.a = u.a where t.b = ? order by u.s desc, t.k, u.k", true},
        {"select t.k, u.k from t full join u on t.a = u.a and u.b = ? order by t.k, u.k", true},
    };
    for (const Case& c : cases) {
      int id = 0;
      RunError e;
      ASSERT_TRUE(runner->prepare(c.sql, &id, &e, {ColumnType::INT})) << c.sql << ": " << e.text();
      for (int v : {0, 3, -1, 1, 3}) {
        std::vector<Row> rows;
        std::string plan;
        Cell value = v < 0 ? Cell::null_cell() : Cell::of(v);
        ASSERT_TRUE(runner->execute(id, {value}, &rows, &e, &plan)) << c.sql << " with " << v << ": " << e.text();
        std::string literal = c.sql;
        literal.replace(literal.find('?'), 1, v < 0 ? std::string("null") : std::to_string(v));
        const std::vector<Row> want = oracle->query(literal);
        if (c.ordered) {
          EXPECT_EQ(sqlrun::format_rows(rows), sqlrun::format_rows(want)) << literal << "\nplan: " << plan;
        } else {
          EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(want)) << literal << "\nplan: " << plan;
        }
      }
      runner->drop_prepared(id);
    }
    // The database goes on serving, and its close (a checkpoint) finds the server running.
    RunError e;
    std::vector<Row> rows;
    ASSERT_TRUE(runner->run_sql("select k from t where k = 100", &rows, &e)) << e.text();
    EXPECT_EQ(sqlrun::format_rows(rows), "100\n");
    runner->close();
    EXPECT_EQ(srv_get_state(), uint32_t(ERR_SUCCESS));
  });
}

// A forced hash join builds its table from the smaller input, whichever side of the join
// the query names it on (the plan's short text marks the built input with a star beside the
// join), and gives SQLite's rows. The table was always built from the inner input: a join
// of 100,000 rows to 1,000,000 stored the million and probed it with the hundred thousand.
TEST(SqlRunnerJoinOrder, ForcedHashJoinBuildsOnTheSmallerInput) {
  in_database("hashbuild", [](std::unique_ptr<Runner>* holder, SqliteOracle* oracle, const std::string&) {
    Runner* runner = holder->get();
    std::mt19937 rng(61);
    TableRows small{"small", {}}, big{"big", {}};
    for (int i = 0; i < 120; ++i) small.rows.push_back(table_row(i + 1, int(rng() % 90), int(rng() % 7), "ab"));
    for (int i = 0; i < 6000; ++i) {
      big.rows.push_back(table_row(1000 + i, rng() % 10 == 0 ? std::optional<int>() : int(rng() % 300), int(rng() % 5), "cd"));
    }
    load_tables(runner, oracle, {small, big});
    sqlrun::OptimizerSwitches switches;
    switches.set({19, 37, 22, 23});  // every join method but the hash join off
    const char* const cases[] = {
        "select small.k, big.k, big.b from small join big on small.a = big.a",
        "select small.k, big.k, big.b from big join small on big.a = small.a",
        "select count(*), sum(big.b), sum(small.b) from big, small where small.a = big.a",
    };
    for (const char* sql : cases) {
      std::vector<Row> rows;
      std::string plan;
      RunError e;
      ASSERT_TRUE(runner->run_sql_plan(sql, &rows, &plan, &e)) << sql << ": " << e.text();
      ASSERT_NE(plan.find("hash join"), std::string::npos) << sql << "\nplan: " << plan;
      EXPECT_EQ(sqlrun::sorted_row_lines(rows), sqlrun::sorted_row_lines(oracle->query(sql))) << sql;
      std::string text, message;
      ASSERT_TRUE(runner->run_sql_plan_texts(sql, EXPLAIN_SHORT, &text, &message, &e)) << sql << ": " << e.text();
      // "*HashJoin" builds from the left input, "HashJoin*" from the right.
      const size_t join_at = text.find("HashJoin");
      ASSERT_NE(join_at, std::string::npos) << sql << "\n" << text;
      const bool builds_left = join_at > 0 && text[join_at - 1] == '*';
      const bool builds_right = text.compare(join_at + 8, 1, "*") == 0;
      ASSERT_NE(builds_left, builds_right) << sql << "\n" << text;
      const size_t small_at = text.find("small"), big_at = text.find("big");
      ASSERT_TRUE(small_at != std::string::npos && big_at != std::string::npos) << sql << "\n" << text;
      EXPECT_EQ(builds_left, small_at < big_at) << sql << "\n" << text;
    }
  });
}

}  // namespace sqlrun_join_order_test
