// Hash grouping, hash duplicate elimination (DISTINCT and UNION) and hash joins through SQL
// text with the statement's memory held so small that the hash nodes spill their rows into
// partitions, partitions of partitions, and give up into their keyed work tables; every
// result is compared with SQLite on the same rows as a multiset, and the hash counters of
// the database show that the spill really happened.
//
// Memory is held down the way a busy server holds it: the statement memory monitor gives
// every engine worker task a fair share of the pages the cache can still hand out, so a
// runner that reports many worker tasks leaves each statement only a few pages. The tighter
// the share, the deeper the partition levels; under the alternative-path option the nodes
// get a page limit of 1 and go straight to their fallbacks.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_sizing.h"
#include "cache/cache_test_support.h"
#include "common/scale_test_support.h"
#include "exec/memory_monitor.h"
#include "optimizer/alt_path_option.h"
#include "optimizer_switches.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/task_context.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_hash_spill_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

// The memory monitor's worker count for a scope: the runner's own services come back after.
class SharedBy final : public MemoryMonitorServices {
 public:
  explicit SharedBy(uint32_t workers) : workers_(workers), previous_(memmon_services()) { memmon_set_services(this); }
  ~SharedBy() override { memmon_set_services(previous_); }
  SharedBy(const SharedBy&) = delete;
  SharedBy& operator=(const SharedBy&) = delete;
  uint32_t engine_worker_tasks() override { return workers_; }

 private:
  uint32_t workers_;
  MemoryMonitorServices* previous_;
};

// The alternative-path option at every decision point, for a scope.
struct AltPathsEverywhere {
  AltPathsEverywhere() {
    g_alt_path_period.store(1);
    g_alt_path_counter.store(0);
    g_alt_path_enabled.store(1);
  }
  ~AltPathsEverywhere() { g_alt_path_enabled.store(0); }
};

// Counters 62 (partitions made), 63 (rows written to partitions) and 71 (keyed work-table
// fallbacks) of the database the running task works for.
struct HashCounts {
  uint32_t partitions = 0;
  uint32_t partition_rows = 0;
  uint32_t fallbacks = 0;
  static HashCounts now() {
    HashCounts c;
    Database* db = thr_current_task()->database;
    EXPECT_TRUE(ctr_get_database(db, CTR_HASH_PARTITIONS, &c.partitions));
    EXPECT_TRUE(ctr_get_database(db, CTR_HASH_PARTITION_ROWS, &c.partition_rows));
    EXPECT_TRUE(ctr_get_database(db, CTR_WORK_TABLE_FALLBACKS, &c.fallbacks));
    return c;
  }
  HashCounts since(const HashCounts& before) const {
    return {partitions - before.partitions, partition_rows - before.partition_rows, fallbacks - before.fallbacks};
  }
};

std::string literal(const Cell& c) { return c.null ? "NULL" : std::to_string(c.number); }

// t, u and w (k INT primary key, a INT, b INT, c INT): a and b nullable with duplicates; every
// fiftieth row of each carries one skewed value of a; e the same, empty.
struct SpillData {
  std::vector<Row> t, u, w;
  explicit SpillData(uint32_t seed, int t_rows, int u_rows, int w_rows) {
    std::mt19937 rng(seed);
    auto fill = [&](int n, int base, int a_range) {
      std::vector<Row> rows;
      for (int i = 0; i < n; ++i) {
        const uint32_t r = rng();
        Cell a = r % 10 == 0 ? Cell::null_cell() : Cell::of(r % 50 == 1 ? 7 : int64_t(rng() % uint32_t(a_range)));
        Cell b = rng() % 8 == 0 ? Cell::null_cell() : Cell::of(int64_t(rng() % 40));
        rows.push_back({Cell::of(base + i), a, b, Cell::of(int64_t(rng() % 1000) - 300)});
      }
      return rows;
    };
    t = fill(t_rows, 1, 6000);
    u = fill(u_rows, 100000, 6000);
    w = fill(w_rows, 200000, 6000);
  }
};

void load(Runner* runner, SqliteOracle* oracle, const SpillData& d) {
  RunError e;
  for (const char* name : {"t", "u", "w", "e"}) {
    ASSERT_TRUE(runner->create_table(name,
                                     {{"k", ColumnType::INT, 0, false, true},
                                      {"a", ColumnType::INT, 0, true, false},
                                      {"b", ColumnType::INT, 0, true, false},
                                      {"c", ColumnType::INT, 0, true, false}},
                                     &e))
        << e.text();
    oracle->exec(std::string("create table ") + name + " (k integer primary key, a integer, b integer, c integer)");
  }
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  ASSERT_TRUE(runner->load_rows("t", d.t, &e)) << e.text();
  ASSERT_TRUE(runner->load_rows("u", d.u, &e)) << e.text();
  ASSERT_TRUE(runner->load_rows("w", d.w, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
  oracle->exec("begin");
  for (const auto& [name, rows] : {std::pair<const char*, const std::vector<Row>*>{"t", &d.t}, {"u", &d.u}, {"w", &d.w}}) {
    for (const Row& r : *rows) {
      oracle->exec(std::string("insert into ") + name + " values (" + literal(r[0]) + ", " + literal(r[1]) + ", " +
                   literal(r[2]) + ", " + literal(r[3]) + ")");
    }
  }
  oracle->exec("commit");
}

// Which hash node a query runs through: a grouping or a duplicate elimination partitions one
// input (at most 11 partitions per level), a hash join both (22), inner or left outer; NONE
// for the queries that are only compared (UNION ALL, DISTINCT aggregates, which group over
// a sort).
enum class Node { GROUP, DISTINCT, JOIN, OUTER_JOIN, NONE };
constexpr int kNodeClasses = 4;
const char* const kNodeNames[kNodeClasses] = {"grouping", "distinct", "join", "left outer join"};
uint32_t partitions_per_level(Node n) { return n == Node::JOIN || n == Node::OUTER_JOIN ? 22 : 11; }
// The text of each class's node in the plan.
const char* node_text(Node n) {
  return n == Node::JOIN ? "hash join" : n == Node::OUTER_JOIN ? "left outer hash join" : "hash ";
}

struct SpillQuery {
  Node node;
  std::string sql;
};

std::vector<SpillQuery> spill_queries() {
  return {
      {Node::GROUP, "select a, b, count(*), count(c), sum(c), min(c), max(c) from t group by a, b"},
      {Node::GROUP, "select b, count(a), sum(a), min(a), max(a) from t where a is null or a > 700 group by b"},
      {Node::GROUP, "select a, count(*), sum(b), max(b), min(k) from u group by a"},
      {Node::GROUP, "select a, count(*) from e group by a"},
      {Node::DISTINCT, "select distinct a, b from t"},
      {Node::DISTINCT, "select distinct c from t"},
      {Node::DISTINCT, "select a, b from t union select a, b from u"},
      {Node::DISTINCT, "select a from t union select b from u union select c from e"},
      {Node::DISTINCT, "select distinct a from e"},
      {Node::JOIN, "select t.k, u.k, t.b, u.c from t join u on t.a = u.a"},
      {Node::JOIN, "select t.k, u.k from t join u on t.a = u.a and t.b = u.b"},
      {Node::JOIN, "select t.k, e.k from t join e on t.a = e.a"},
      {Node::NONE, "select a, b from t union all select b, a from u"},
      {Node::NONE, "select a, count(distinct b), sum(distinct b), count(b) from t group by a"},
      {Node::OUTER_JOIN, "select t.k, u.k, u.b from t left join u on t.a = u.a"},
      {Node::OUTER_JOIN, "select t.k, u.k, u.c from t left join u on t.a = u.a and t.b = u.b and u.c > 0"},
      {Node::OUTER_JOIN, "select t.k, e.k from t left join e on t.a = e.a"},
      {Node::OUTER_JOIN, "select t.k, w.k, w.b from t left join w on t.a = w.a where w.k is null or w.b < 20"},
  };
}

template <typename Body>
void in_database(const std::string& name, Body&& body) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(2048, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file(name + ".db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    SqliteOracle oracle;
    body(runner.get(), &oracle);
  });
}

// Grouping and duplicate elimination by hash only (12 sorted and 15 in-memory grouping, 10
// sorted and 11 in-memory duplicate elimination off), inner joins by hash only (19 nested
// loops, 37 keyed nested loops, 22 merge, 23 parameterised nested loops off), left outer
// joins by hash only (20 group nested loops, 38 group keyed nested loops, 34 group merge off).
const std::vector<int> kHashOnly = {12, 15, 10, 11, 19, 37, 22, 23, 20, 38, 34};

// Runs a query in both engines and compares the rows as multisets; the hash counters it
// moved come back in *moved. False (with a failure added) when the rows differ.
bool same_as_sqlite(Runner* runner, SqliteOracle* oracle, const SpillQuery& q, const std::string& where,
                    HashCounts* moved) {
  const HashCounts before = HashCounts::now();
  std::vector<Row> got;
  std::string plan;
  RunError e;
  const bool ran = runner->run_sql_plan(q.sql, &got, &plan, &e);
  *moved = HashCounts::now().since(before);
  if (!ran) {
    ADD_FAILURE() << where << ": " << q.sql << "\n" << e.text();
    return false;
  }
  const std::vector<std::string> want = sqlrun::sorted_row_lines(oracle->query(q.sql));
  if (sqlrun::sorted_row_lines(got) != want) {
    ADD_FAILURE() << where << ": " << q.sql << "\nplan: " << plan << "\n" << got.size() << " rows against SQLite's "
                  << want.size();
    return false;
  }
  if (q.node != Node::NONE && plan.find(node_text(q.node)) == std::string::npos) {
    ADD_FAILURE() << where << ": " << q.sql << " ran without its hash node: " << plan;
    return false;
  }
  return true;
}

// What the sweep of one node class saw.
struct ClassSeen {
  bool one_level = false;     // partitions of one level and no fallback
  bool deeper = false;        // partitions of partitions, no fallback
  bool fallback = false;      // a give-up into the keyed work table
};

// Every query under a statement share of the cache that shrinks step by step (the hash
// nodes spill at one level, then at several, then give up into their keyed work tables),
// then under the alternative-path option: the rows always equal SQLite's, and every node
// class is seen spilling one level, spilling deeper, and falling back.
// The queries of the node classes `outer` picks (left outer joins, or every other class):
// each sweep runs in a task of its own, within the harness's time for a task.
void spill_sweep(const char* name, bool outer) {
  const SpillData d(5500, 8000, 6000, 200);
  in_database(name, [&](Runner* runner, SqliteOracle* oracle) {
    load(runner, oracle, d);
    sqlrun::OptimizerSwitches switches;
    switches.set(kHashOnly);
    std::vector<SpillQuery> queries;
    bool present[kNodeClasses] = {};
    for (const SpillQuery& q : spill_queries()) {
      if ((q.node == Node::OUTER_JOIN) != outer) continue;
      queries.push_back(q);
      if (q.node != Node::NONE) present[int(q.node)] = true;
    }
    int failures = 0;

    // The whole cache for the one statement: everything in memory.
    for (const SpillQuery& q : queries) {
      HashCounts moved;
      if (!same_as_sqlite(runner, oracle, q, "in memory", &moved)) ++failures;
      EXPECT_EQ(moved.partitions, 0u) << "in memory: " << q.sql;
      EXPECT_EQ(moved.fallbacks, 0u) << "in memory: " << q.sql;
    }

    // Shares of the cache's usable pages, in pages, from roomy to too small to hash in. The
    // sanitizer trees (a test scale below 1) take every other step, and the smallest share
    // always (some classes give up only there).
    const uint32_t shares[] = {120, 96, 80, 64, 52, 44, 38, 34, 30, 26, 22, 18, 14, 10};
    const size_t step = rowan_test::test_scale() < 1.0 ? 2 : 1;
    const size_t last = std::size(shares) - 1;
    ClassSeen seen[kNodeClasses];
    for (const SpillQuery& q : queries) {
      for (size_t at = 0; at <= last; at = at < last && at + step > last ? last : at + step) {
        const uint32_t share = shares[at];
        if (failures >= 5) break;
        // The queries without a hash node are compared at one share only (their nested loops
        // are slow and hold no hash memory).
        if (q.node == Node::NONE && share != 52) continue;
        const uint32_t usable = cache_usable_pages();
        ASSERT_GT(usable, 100u + share);
        SharedBy shared((usable - 100) / share);
        HashCounts moved;
        const std::string where = "share of " + std::to_string(share) + " pages";
        if (!same_as_sqlite(runner, oracle, q, where, &moved)) {
          ++failures;
          continue;
        }
        if (moved.partitions != 0) {
          EXPECT_GE(moved.partition_rows, moved.partitions) << where << ": " << q.sql;
        }
        if (q.node == Node::NONE) continue;
        ClassSeen& s = seen[int(q.node)];
        if (moved.fallbacks != 0) {
          // A give-up leaves nothing behind: the next share gives up too.
          s.fallback = true;
          break;
        }
        if (moved.partitions > partitions_per_level(q.node)) s.deeper = true;
        else if (moved.partitions != 0) s.one_level = true;
      }
    }
    for (int c = 0; c < kNodeClasses; ++c) {
      if (!present[c]) continue;
      EXPECT_TRUE(seen[c].one_level) << kNodeNames[c] << ": no share spilled one level";
      EXPECT_TRUE(seen[c].deeper) << kNodeNames[c] << ": no share spilled partitions again";
      EXPECT_TRUE(seen[c].fallback) << kNodeNames[c] << ": no share gave up into the keyed work table";
    }

    // The alternative path at every decision point: a page limit of 1, so every hash node
    // gives up at once into its keyed work table (the join into its index join).
    AltPathsEverywhere alt;
    bool fell_back[kNodeClasses] = {};
    for (const SpillQuery& q : queries) {
      HashCounts moved;
      if (!same_as_sqlite(runner, oracle, q, "alternative path", &moved)) ++failures;
      EXPECT_EQ(moved.partitions, 0u) << "alternative path: " << q.sql;
      if (q.node != Node::NONE && moved.fallbacks != 0) fell_back[int(q.node)] = true;
    }
    for (int c = 0; c < kNodeClasses; ++c) {
      if (!present[c]) continue;
      EXPECT_TRUE(fell_back[c]) << kNodeNames[c] << ": no fallback on the alternative path";
    }
  });
}

TEST(SqlRunnerHashSpill, GroupingDistinctUnionAndJoinsSpillAndFallBackWithSqliteRows) { spill_sweep("spill", false); }

// Left outer joins by hash: unmatched and NULL keys null-extended through partitions,
// partitions of partitions and the index-join fallback alike.
TEST(SqlRunnerHashSpill, LeftOuterJoinsSpillAndFallBackWithSqliteRows) { spill_sweep("spill_outer", true); }

}  // namespace sqlrun_hash_spill_test

namespace sqlrun_hash_spill_test {

// DISTINCT, GROUP BY and UNION over 20 columns, more than an index key holds, with the
// hash nodes giving up into their keyed work tables (the alternative path): rows sharing
// their 16 leading columns are told apart by the rest. They failed with 413 before.
TEST(SqlRunnerHashSpill, KeysWiderThanAnIndexKeyFallBackWithSqliteRows) {
  in_database("wide", [&](Runner* runner, SqliteOracle* oracle) {
    std::vector<sqlrun::ColumnShape> shape = {{"k", ColumnType::INT, 0, false, true}};
    std::string names, sqlite_columns = "k integer primary key";
    for (int c = 0; c < 20; ++c) {
      const std::string n = "c" + std::to_string(c);
      shape.push_back({n, ColumnType::INT, 0, true, false});
      names += (c == 0 ? "" : ", ") + n;
      sqlite_columns += ", " + n + " integer";
    }
    RunError e;
    ASSERT_TRUE(runner->create_table("w", shape, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    oracle->exec("create table w (" + sqlite_columns + ")");
    std::mt19937 rng(2016);
    std::vector<Row> rows;
    for (int k = 0; k < 600; ++k) {
      Row r = {Cell::of(k)};
      const uint32_t pattern = rng() % 4;
      for (int c = 0; c < 20; ++c) {
        if (c < 16) {
          r.push_back((pattern * 5 + uint32_t(c)) % 7 == 0 ? Cell::null_cell() : Cell::of(int64_t((pattern + uint32_t(c)) % 3)));
        } else {
          const uint32_t x = rng();
          r.push_back(x % 5 == 0 ? Cell::null_cell() : Cell::of(int64_t(x % 3)));
        }
      }
      rows.push_back(r);
    }
    ASSERT_TRUE(runner->load_rows("w", rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    oracle->exec("begin");
    for (const Row& r : rows) {
      std::string values;
      for (const Cell& c : r) values += (values.empty() ? "" : ", ") + literal(c);
      oracle->exec("insert into w values (" + values + ")");
    }
    oracle->exec("commit");
    sqlrun::OptimizerSwitches switches;
    switches.set(kHashOnly);
    const SpillQuery queries[] = {
        {Node::DISTINCT, "select distinct " + names + " from w"},
        {Node::GROUP, "select " + names + ", count(*), sum(k), max(k) from w group by " + names},
        {Node::DISTINCT, "select " + names + " from w where k < 400 union select " + names + " from w where k >= 200"},
    };
    for (const bool alternative : {false, true}) {
      std::optional<AltPathsEverywhere> alt;
      if (alternative) alt.emplace();
      for (const SpillQuery& q : queries) {
        HashCounts moved;
        EXPECT_TRUE(same_as_sqlite(runner, oracle, q, alternative ? "alternative path" : "in memory", &moved));
        EXPECT_EQ(moved.fallbacks != 0, alternative) << q.sql;
      }
    }
  });
}

}  // namespace sqlrun_hash_spill_test
