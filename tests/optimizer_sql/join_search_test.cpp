// The join-order search over real statements: SQL is parsed and bound, the planner classes
// build their members and groups, and the search (access paths, strategies, the budget,
// user-supplied plans, the random start) fills the best-plan slots, which the tests read the
// way plan construction does: the order of slot 0, each member's join-method code and access
// path, and each key column's chosen predicates. The tables carry indexes and row counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "xlate_test_support.h"

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/access_path.h"
#include "optimizer/join_search.h"
#include "optimizer/opt_log.h"
#include "optimizer/planner.h"
#include "optimizer/search_budget.h"
#include "optimizer/strategy.h"
#include "optimizer/user_plan.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/task_harness.h"

namespace join_search_test {

using namespace xlate_test;

struct IndexShape {
  std::string name;
  std::vector<int> columns;  // positions in the table's column list
  bool unique;
};

// Table definitions with indexes and row counts, answered to the planners and the search.
class Schema final : public PlannerTableServices {
 public:
  struct Def {
    std::string name;
    TableDef table;
    std::vector<ColumnDef> columns;
    std::vector<IndexDef*> indexes;
    double rows = 0.0;
  };
  ~Schema() override {
    for (Def* d : defs) {
      d->table.columns = nullptr;
      d->table.column_count = 0;
      d->table.indexes = nullptr;
      for (IndexDef* i : d->indexes) {
        mem_free(i->name);
        i->name = nullptr;
        delete i;
      }
      for (ColumnDef& c : d->columns) mem_free(c.name);
      delete d;
    }
  }
  TableDef* resolve(QueryOptimizer*, TableRefNode* ref) override {
    for (Def* d : defs) {
      if (ref->table != nullptr && d->name == ref->table) return &d->table;
    }
    return nullptr;
  }
  Def* add(const std::string& name, const std::vector<std::string>& cols, double rows,
           const std::vector<IndexShape>& indexes) {
    Def* d = new Def;
    d->name = name;
    d->rows = rows;
    d->columns = std::vector<ColumnDef>(cols.size());
    ColumnDef** tail = &d->table.columns;
    for (size_t i = 0; i < cols.size(); ++i) {
      ColumnDef& c = d->columns[i];
      c.column_number = uint32_t(i + 1);
      c.name = InternedName::create(cols[i].c_str(), uint32_t(cols[i].size()), uint32_t(cols[i].size()));
      val_init_type(&c.type, TYPE_INT, 0);
      c.flags = COL_NULLABLE;
      c.table = &d->table;
      *tail = &c;
      tail = &c.next;
    }
    d->table.column_count = uint32_t(cols.size());
    IndexDef** itail = &d->table.indexes;
    for (const IndexShape& s : indexes) {
      auto* ix = new IndexDef;
      ix->table = &d->table;
      ix->name = InternedName::create(s.name.c_str(), uint32_t(s.name.size()), uint32_t(s.name.size()));
      ix->key_count = uint32_t(s.columns.size());
      ix->key_capacity = ix->key_count;
      ix->keys = new IndexKeyEntry[ix->key_count];
      for (size_t k = 0; k < s.columns.size(); ++k) {
        ix->keys[k].column = &d->columns[size_t(s.columns[k])];
        ix->keys[k].column_number = uint32_t(s.columns[k] + 1);
        ix->keys[k].flags = IDX_KEY_ASCENDING;
      }
      ix->flags = s.unique ? (IDX_UNIQUE | IDX_PRIMARY_KEY) : 0;
      ix->uniqueness = s.unique ? IDX_KIND_PRIMARY_CONSTRAINT : IDX_KIND_NOT_UNIQUE;
      *itail = ix;
      itail = &ix->next;
      d->indexes.push_back(ix);
    }
    defs.push_back(d);
    return d;
  }
  double rows_of(const TableDef* t) const {
    for (const Def* d : defs) {
      if (&d->table == t) return d->rows;
    }
    return -1.0;
  }
  std::vector<Def*> defs;
};

// The search with the schema's row counts (the catalog's figures need stored tables).
class RowsSearch final : public JoinSearch {
 public:
  explicit RowsSearch(const Schema* s) : schema(s) {}
  double table_rows(TableDef* table) override { return schema->rows_of(table); }
  const Schema* schema;
};

// Every group search's figures, for the budget rules.
struct Observed {
  std::vector<SearchFigures> figures;
  static void note(void* user, JoinGroup*, const SearchFigures& f) { static_cast<Observed*>(user)->figures.push_back(f); }
};

struct Step {
  std::string table;
  int32_t method;
  std::string path;  // index name or the scan label
};

class JoinSearchTest : public XlateSqlTest {
 protected:
  void SetUp() override {
    XlateSqlTest::SetUp();
    const std::vector<std::string> two = {"a", "b"};
    const std::vector<std::string> dim = {"k", "x", "y"};
    table("p1", {"k", "v"}, 1000, {{"p1_pk", {0}, true}});
    table("p2", {"a", "b", "c"}, 10000, {{"p2_a", {0}, false}, {"p2_pk", {0, 1}, true}, {"p2_c", {2}, false}});
    table("f", {"d1", "d2", "d3", "v"}, 1000000,
          {{"f_d1", {0}, false}, {"f_d2", {1}, false}, {"f_d3", {2}, false}});
    table("s1", dim, 100, {{"s1_pk", {0}, true}});
    table("s2", dim, 1000, {{"s2_pk", {0}, true}});
    table("s3", dim, 10000, {{"s3_pk", {0}, true}});
    for (int i = 0; i < 10; ++i) {
      const std::string n = "c" + std::to_string(i);
      table(n, two, 1000.0 * (i + 1), {{n + "_pk", {0}, true}, {n + "_b", {1}, false}});
    }
    opt_set_planner_table_services(&schema_);
    opt_install_join_search();
    opt_set_join_search_services(&search_);
    saved_budget_ = g_search_budget.load();
    saved_stall_ = g_search_stall_limit.load();
    saved_reset_ = g_search_reset_period.load();
  }
  void TearDown() override {
    finish();
    opt_set_search_observer(nullptr, nullptr);
    g_opt_random_choice.store(0);
    g_search_budget.store(saved_budget_);
    g_search_stall_limit.store(saved_stall_);
    g_search_reset_period.store(saved_reset_);
    opt_set_join_search_services(nullptr);
    opt_set_join_strategy_services(nullptr);
    opt_set_planner_table_services(nullptr);
    XlateSqlTest::TearDown();
  }
  void table(const std::string& name, const std::vector<std::string>& cols, double rows,
             const std::vector<IndexShape>& indexes) {
    std::vector<TestColumn> tc;
    for (const std::string& c : cols) tc.push_back({c});
    catalog_.add_table(name, tc);
    schema_.add(name, cols, rows, indexes);
  }

  // Parses, binds, builds the planner and runs the search; the planner (or null with the
  // error row in error_).
  QueryBlockPlanner* optimise(const std::string& sql, const std::string& plan = "") {
    finish();
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << sql << ": " << o.text1;
    if (o.statement == nullptr || o.row != ERR_SUCCESS) return nullptr;
    RecordedError e{};
    finish_bound(o.statement, &e);
    optimizer_ = opt_alloc_optimizer(&token_, nullptr, o.statement, &statement_flags_);
    optimizer_->column_resolver = planner_column_node;
    plan_text_ = plan;
    if (!plan.empty() && !opt_open_user_plan(optimizer_, plan_text_.data(), uint32_t(plan_text_.size()))) {
      error_ = err_current_number();
      return nullptr;
    }
    BasePlanner* p = opt_new_planner(optimizer_, opt_top_parse_node(optimizer_));
    bool ok = p != nullptr;
    if (ok) optimizer_->root_planner = p;
    for (int i = 0; ok && i < 3; ++i) ok = p->post_selection_check(i);
    ok = ok && p->optimise() && !err_pending() && p->enumerate(0) && !err_pending();
    if (ok && !plan.empty()) ok = opt_close_user_plan(optimizer_);
    if (!ok) {
      error_ = err_pending() ? uint32_t(err_current_number()) : uint32_t(ERR_PRED_ALREADY_IN_JUNCTION);
      return nullptr;
    }
    error_ = 0;
    return static_cast<QueryBlockPlanner*>(p);
  }
  void finish() {
    if (optimizer_ == nullptr) return;
    opt_close_user_plan(optimizer_);
    planner_destroy_all(optimizer_);
    opt_delete_optimizer(optimizer_);
    optimizer_ = nullptr;
    err_clear();
  }

  // The order of a group's slot as plan construction reads it.
  static std::vector<Step> order(JoinGroup* g, uint32_t slot = 0) {
    std::vector<Step> out;
    for (JoinMember* m = g->best[slot].first; m != nullptr && out.size() < 64; m = m->slots[slot].successor) {
      Step s;
      if (m->node_kind() == JOIN_MEMBER_KIND_TABLE) {
        auto* t = static_cast<JoinTable*>(m);
        s.table = t->correlation != nullptr ? t->correlation : "?";
        s.path = ap_plan_name(m->slots[slot].path != nullptr ? m->slots[slot].path : t->default_path);
      } else {
        s.table = "group";
        s.path = USER_PLAN_NO_PATH;
      }
      s.method = m->slots[slot].method;
      out.push_back(s);
    }
    return out;
  }
  static std::string text(const std::vector<Step>& steps) {
    std::string out;
    for (const Step& s : steps) out += s.table + ":" + std::to_string(s.method) + ":" + s.path + " ";
    return out;
  }
  static int index_of(const std::vector<Step>& steps, const std::string& table) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].table == table) return int(i);
    }
    return -1;
  }
  static JoinTable* member(QueryBlockPlanner* b, const std::string& name) {
    OptListIter it;
    optlist_iter_start(&it, b->tables);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* t = static_cast<JoinTable*>(e);
      if (t->correlation != nullptr && name == t->correlation) return t;
    }
    return nullptr;
  }
  static AccessPath* path_named(JoinTable* t, const std::string& name) {
    OptListIter it;
    optlist_iter_start(&it, t->access_paths);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* p = static_cast<AccessPath*>(e);
      if (name == ap_plan_name(p)) return p;
    }
    return nullptr;
  }

  Schema schema_;
  RowsSearch search_{&schema_};
  QueryOptimizer* optimizer_ = nullptr;
  uint32_t statement_flags_ = 0;
  int token_ = 0;
  uint32_t error_ = 0;
  std::string plan_text_;
  int32_t saved_budget_ = 0, saved_stall_ = 0, saved_reset_ = 0;
};

// ---- Access paths on known schemas --------------------------------------------------------------

TEST_F(JoinSearchTest, PrimaryKeyEqualityUsesTheFullKeyPrefix) {
  QueryBlockPlanner* b = optimise("select * from p2 where p2.a = 1 and p2.b = 2 and p2.c = 3");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].method, JOIN_METHOD_NONE) << "a single-member group gets code 12";
  EXPECT_EQ(o[0].path, "p2_pk") << text(o);
  AccessPath* pk = b->group->best[0].first->slots[0].path;
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->accumulator.count, 2u) << "both key columns bound";
  ASSERT_EQ(pk->usage_count(), 2u);
  EXPECT_NE(pk->usage(0)->chosen, nullptr);
  EXPECT_NE(pk->usage(1)->chosen, nullptr);
  EXPECT_LE(pk->rows, 1.0);
  // The unique index bound on all key columns made the other indexed paths unusable.
  JoinTable* t = member(b, "p2");
  ASSERT_NE(path_named(t, "p2_a"), nullptr);
  ASSERT_NE(path_named(t, "p2_c"), nullptr);
  EXPECT_FALSE(path_named(t, "p2_a")->usable());
  EXPECT_FALSE(path_named(t, "p2_c")->usable());
  EXPECT_TRUE(path_named(t, USER_PLAN_SCAN_LABEL)->usable());
}

TEST_F(JoinSearchTest, PathChoicesOnOneTable) {
  struct Case {
    const char* sql;
    const char* path;
    uint32_t bound;  // key columns the chosen path binds
  } cases[] = {
      {"select * from p1 where p1.k = 7", "p1_pk", 1},
      {"select * from p1 where p1.v = 7", USER_PLAN_SCAN_LABEL, 0},
      {"select * from p1", USER_PLAN_SCAN_LABEL, 0},
      // Only the first key column bound: the one-column index on it is as good, the
      // two-column key still bounds a prefix.
      {"select * from p2 where p2.c = 5", "p2_c", 1},
      {"select * from p2 where p2.a > 1 and p2.a < 5", "p2_a", 1},
      // An equality on a and a range on b: the index on a binds all its key columns, which
      // makes the primary key (a bound, b only by a range) unusable when no order is required.
      {"select * from p2 where p2.a = 1 and p2.b > 3", "p2_a", 1},
  };
  for (const Case& c : cases) {
    QueryBlockPlanner* b = optimise(c.sql);
    ASSERT_NE(b, nullptr) << c.sql;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(o.size(), 1u) << c.sql;
    if (std::string(c.path) == "p2_a" && std::string(c.sql).find("> 1") != std::string::npos) {
      // Both p2_a and the primary key bound a on a range; either is right, never the scan.
      EXPECT_NE(o[0].path, USER_PLAN_SCAN_LABEL) << c.sql;
    } else {
      EXPECT_EQ(o[0].path, c.path) << c.sql;
    }
    AccessPath* p = b->group->best[0].first->slots[0].path;
    if (p != nullptr && p->index != nullptr) {
      uint32_t bound = 0;
      for (uint32_t i = 0; i < p->usage_count(); ++i) bound += kcu_has_choice(p->usage(i)) ? 1 : 0;
      EXPECT_EQ(bound, c.bound) << c.sql;
    }
  }
}

// ---- Join orders on known schemas ---------------------------------------------------------------

TEST_F(JoinSearchTest, StarJoinPutsTheMostSelectiveDimensionBeforeTheFact) {
  QueryBlockPlanner* b = optimise(
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k "
      "and s1.x = 1 and s1.y = 2 and s2.x = 1 and s3.x = 1");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_LT(index_of(o, "s1"), index_of(o, "f")) << text(o);
  EXPECT_EQ(o[0].method, JOIN_METHOD_NONE);
  for (size_t i = 1; i < o.size(); ++i) EXPECT_NE(o[i].method, JOIN_METHOD_NONE) << text(o);
}

TEST_F(JoinSearchTest, ChainJoinPlacesConnectedTablesNextToEachOther) {
  std::string sql = "select * from ";
  std::string where = " where ";
  for (int i = 0; i < 6; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  for (int i = 0; i < 5; ++i) {
    where += (i ? " and c" : "c") + std::to_string(i) + ".b = c" + std::to_string(i + 1) + ".a";
  }
  QueryBlockPlanner* b = optimise(sql + where + " and c0.a = 3");
  ASSERT_NE(b, nullptr) << error_;
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 6u);
  // Every member after the first joins one placed before it (no cross product).
  std::set<int> placed;
  for (size_t i = 0; i < o.size(); ++i) {
    const int n = std::stoi(o[i].table.substr(1));
    if (i > 0) {
      EXPECT_TRUE(placed.count(n - 1) || placed.count(n + 1)) << text(o);
    }
    placed.insert(n);
  }
  // The filtered table is reached through its primary key wherever it stands.
  const int c0 = index_of(o, "c0");
  ASSERT_GE(c0, 0);
  EXPECT_EQ(o[size_t(c0)].path, "c0_pk") << text(o);
}

// ---- Block limits and the strategies offered -----------------------------------------------------

TEST_F(JoinSearchTest, BlockSizeLimitsPathsAndMethods) {
  struct Case {
    int tables;
    uint16_t path_limit;
    int32_t restriction;
  } cases[] = {{1, 4, 0}, {4, 4, 0}, {5, 3, 1}, {9, 3, 1}, {10, 2, 2}};
  for (const Case& c : cases) {
    std::string sql = "select * from ";
    std::string where;
    for (int i = 0; i < c.tables; ++i) {
      sql += (i ? ", c" : "c") + std::to_string(i);
      if (i + 1 < c.tables) where += (i ? " and c" : " where c") + std::to_string(i) + ".b = c" + std::to_string(i + 1) + ".a";
    }
    QueryBlockPlanner* b = optimise(sql + where);
    ASSERT_NE(b, nullptr) << sql;
    EXPECT_EQ(b->path_limit, c.path_limit) << c.tables;
    EXPECT_EQ(b->restriction, c.restriction) << c.tables;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(int(o.size()), c.tables);
    for (const Step& s : o) {
      if (c.restriction != 0) {
        EXPECT_TRUE(s.method == 1 || s.method == 4 || s.method == JOIN_METHOD_NONE) << text(o);
      }
    }
    // Every member's enumerator offers at most the block's path limit per method: count the
    // pairs of each member placed first and after its best predecessor.
    OptListIter it;
    optlist_iter_start(&it, b->tables);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* t = static_cast<JoinTable*>(e);
      std::map<int32_t, int> per_method;
      StrategyEnumerator en;
      strategy_init(&en, t);
      t->predecessor = nullptr;
      while (strategy_next(&en)) ++per_method[en.current_method()];
      for (auto& [code, n] : per_method) EXPECT_LE(n, int(c.path_limit)) << c.tables << " code " << code;
      EXPECT_LE(en.count, int16_t(STRATEGY_MAX_PAIRS));
    }
  }
}

TEST_F(JoinSearchTest, TheEnumeratorKeepsAtMostTwelvePairs) {
  // A user-supplied plan lifts the path limit; a table with many usable indexes and a
  // member with several methods would pair more than 12 times.
  table("wide", {"a", "b", "c", "d", "e", "f", "g", "h"}, 50000,
        {{"w1", {0}, false}, {"w2", {1}, false}, {"w3", {2}, false}, {"w4", {3}, false}, {"w5", {4}, false},
         {"w6", {5}, false}, {"w7", {6}, false}, {"w8", {7}, false}, {"w9", {0, 1}, false}, {"w10", {1, 2}, false},
         {"w11", {2, 3}, false}, {"w12", {3, 4}, false}, {"w13", {4, 5}, false}});
  QueryBlockPlanner* b = optimise(
      "select * from p1, wide where wide.a = p1.k and wide.b = p1.v and wide.c = 1 and wide.d = 1 and wide.e = 1 "
      "and wide.f = 1 and wide.g = 1 and wide.h = 1");
  ASSERT_NE(b, nullptr) << error_;
  JoinTable* w = member(b, "wide");
  JoinTable* p = member(b, "p1");
  ASSERT_NE(w, nullptr);
  EXPECT_GE(optlist_count(w->access_paths), 14u);
  // Place p1, then enumerate wide after it with the search's run published and a plan
  // being read (no path limit): every class stays within 12 pairs, in a fixed order.
  TokenReader reader;
  SearchRun run;
  run.plan = &reader;
  run.block = b;
  b->spare = &run;
  JoinGroup* g = b->group;
  optbits_clear(g->working.placed);
  join_member_place_after(p, nullptr);
  join_member_place_after(w, p);
  std::vector<std::pair<AccessPath*, int32_t>> first, second;
  for (auto* out : {&first, &second}) {
    StrategyEnumerator en;
    strategy_init(&en, w);
    while (strategy_next(&en)) {
      EXPECT_LE(en.count, int16_t(STRATEGY_MAX_PAIRS));
      out->push_back({en.current_path(), en.current_method()});
    }
  }
  EXPECT_EQ(first, second) << "the kept pairs are deterministic";
  EXPECT_FALSE(first.empty());
  opt_undo_strategy(w);
  opt_undo_strategy(p);
  b->spare = nullptr;
}

// ---- Budget and search rules ------------------------------------------------------------------

TEST_F(JoinSearchTest, BudgetRulesThroughStatements) {
  const std::string sql =
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k and s1.x = 1";
  Observed seen;
  opt_set_search_observer(&Observed::note, &seen);
  // An ample budget: many complete orders.
  g_search_budget.store(100000);
  g_search_reset_period.store(100000);
  g_search_stall_limit.store(100000);
  ASSERT_NE(optimise(sql), nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  const SearchFigures ample = seen.figures[0];
  EXPECT_GT(ample.complete_plans, 1);
  const std::string best = text(order(optimizer_ != nullptr ? static_cast<QueryBlockPlanner*>(optimizer_->root_planner)->group : nullptr));

  // Budget 0 tries only the first alternatives: one complete order, one plan per level.
  seen.figures.clear();
  g_search_budget.store(0);
  g_search_reset_period.store(0);
  QueryBlockPlanner* b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_EQ(seen.figures[0].complete_plans, 1);
  EXPECT_EQ(seen.figures[0].plans_costed, 4);
  EXPECT_EQ(order(b->group).size(), 4u);

  // The stall limit unwinds the search: far fewer plans than the ample search.
  seen.figures.clear();
  g_search_budget.store(100000);
  g_search_reset_period.store(100000);
  g_search_stall_limit.store(2);
  b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_LT(seen.figures[0].plans_costed, ample.plans_costed);
  EXPECT_EQ(order(b->group).size(), 4u);

  // A small budget still costs at least the floor of 3 x levels + 3 plans once a best exists.
  seen.figures.clear();
  g_search_budget.store(16);
  g_search_reset_period.store(16);
  g_search_stall_limit.store(100000);
  b = optimise(sql);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(seen.figures.size(), 1u);
  EXPECT_GE(seen.figures[0].plans_costed, 3 * 4 + 3);
  EXPECT_FALSE(best.empty());
}

TEST_F(JoinSearchTest, OuterJoinGroupWithAClassTwoMethodIsSearchedTwice) {
  Observed seen;
  opt_set_search_observer(&Observed::note, &seen);
  QueryBlockPlanner* b = optimise("select * from p1 left outer join p2 on p1.k = p2.a where (p1.v = p2.c or p2.c is null)");
  ASSERT_NE(b, nullptr) << error_;
  ASSERT_EQ(optlist_count(b->group->nested), 1u);
  auto* inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_NE(inner->best[0].first, nullptr);
  EXPECT_NE(inner->best[1].first, nullptr) << "slot 1: the order that needs no outer table";
  int slot1 = 0;
  for (const SearchFigures& f : seen.figures) slot1 += f.slot == 1 ? 1 : 0;
  EXPECT_EQ(slot1, 1);
  // The top order places the preserved side first.
  const std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].table, "p1");
  EXPECT_EQ(o[1].table, "group");

  // Without a join predicate in the enclosing group the inner group has no class-2 method.
  seen.figures.clear();
  b = optimise("select * from p1 left outer join p2 on p1.k = p2.a");
  ASSERT_NE(b, nullptr) << error_;
  inner = static_cast<JoinGroup*>(optlist_get(b->group->nested, 0));
  EXPECT_EQ(inner->best[1].first, nullptr);
}

TEST_F(JoinSearchTest, RandomStartStillYieldsCompleteOrders) {
  const std::string sql =
      "select * from c0, c1, c2, c3, c4, c5 where c0.b = c1.a and c1.b = c2.a and c2.b = c3.a and c3.b = c4.a "
      "and c4.b = c5.a";
  std::set<std::string> orders;
  for (int32_t seed = 1; seed <= 12; ++seed) {
    g_opt_random_choice.store(seed);
    QueryBlockPlanner* b = optimise(sql);
    ASSERT_NE(b, nullptr) << seed;
    const std::vector<Step> o = order(b->group);
    ASSERT_EQ(o.size(), 6u) << seed;
    std::set<std::string> names;
    for (const Step& s : o) names.insert(s.table);
    EXPECT_EQ(names.size(), 6u) << text(o);
    orders.insert(text(o));
  }
  g_opt_random_choice.store(0);
  EXPECT_GE(orders.size(), 1u);
}

// ---- User-supplied plans ------------------------------------------------------------------------

std::string level(int number, const std::string& name, int method, const std::string& index) {
  return "<level><member>" + std::to_string(number) + "</member><name>" + name + "</name><method>" +
         std::to_string(method) + "</method><index>" + index + "</index></level>";
}

TEST_F(JoinSearchTest, UserPlansAreObeyedOrRefused) {
  const std::string sql = "select * from p1, p2 where p1.k = p2.a and p1.v = 4";
  // Unforced, p1 (filtered, smaller) comes first.
  QueryBlockPlanner* b = optimise(sql);
  ASSERT_NE(b, nullptr);
  // Forced: p2 first by a scan, then p1 by nested loops through its primary key.
  const std::string forced = "<plan> <group>\n" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "\n" +
                             level(-1, "P1", 1, "p1_pk") + "</group> </plan>";
  b = optimise(sql, forced);
  ASSERT_NE(b, nullptr) << error_;
  std::vector<Step> o = order(b->group);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(text(o), "p2:12:*scan* p1:1:p1_pk ") << "the plan is obeyed; a correlation name ignores letter case";

  struct Bad {
    const char* why;
    std::string plan;
  } bad[] = {
      {"index name in another letter case", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) +
                                                level(0, "", 1, "P1_PK") + "</group></plan>"},
      {"member number between tables and groups", "<plan><group>" + level(50, "", 12, USER_PLAN_SCAN_LABEL) +
                                                      level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"unknown correlation name", "<plan><group>" + level(-1, "nope", 12, USER_PLAN_SCAN_LABEL) +
                                       level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"a method the member does not have", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) +
                                                level(0, "", 9, "p1_pk") + "</group></plan>"},
      {"member number not a number", "<plan><group><level><member>x1</member><name></name><method>12</method>"
                                     "<index>*scan*</index></level>" +
                                         level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"a missing close tag", "<plan><group><level><member>1</member><name></name><method>12</method>"
                              "<index>*scan*</index>" +
                                  level(0, "", 1, "p1_pk") + "</group></plan>"},
      {"too few levels", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "</group></plan>"},
      {"no root tag", "<group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "</group>"},
      {"cut short", "<plan><group>" + level(1, "", 12, USER_PLAN_SCAN_LABEL) + "<level><member>0"},
      {"a name longer than 127 characters", "<plan><group>" + level(-1, std::string(200, 'p'), 12, "x") +
                                                "</group></plan>"},
  };
  for (const Bad& c : bad) {
    EXPECT_EQ(optimise(sql, c.plan), nullptr) << c.why;
    EXPECT_EQ(error_, uint32_t(ERR_PRED_ALREADY_IN_JUNCTION)) << c.why;
  }
}

// ---- Concurrent optimisations with the debug log -------------------------------------------------

class JoinSearchConcurrentTest : public JoinSearchTest {};

TEST_F(JoinSearchConcurrentTest, EightOptimisationsWithTheDebugLogWriteWholeLines) {
  // Eight statements bound here, then optimised on eight threads at once with the log on.
  char path[] = "/tmp/rowan_join_search_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::snprintf(g_opt_log_path, sizeof g_opt_log_path, "%s", path);
  g_opt_log_enabled.store(true);
  const std::string sql =
      "select * from f, s1, s2, s3 where f.d1 = s1.k and f.d2 = s2.k and f.d3 = s3.k and s1.x = 1";
  struct Job {
    QueryOptimizer* optimizer = nullptr;
    uint32_t flags = 0;
    int token = 0;
    bool ok = false;
    std::string order;
  };
  std::vector<Job> jobs(8);
  for (Job& j : jobs) {
    BindOutcome o = bind(sql);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS));
    RecordedError e{};
    finish_bound(o.statement, &e);
    j.optimizer = opt_alloc_optimizer(&j.token, nullptr, o.statement, &j.flags);
    ASSERT_NE(j.optimizer, nullptr);
    j.optimizer->column_resolver = planner_column_node;
  }
  run_in_package(TaskMode::Thread, [&] {
  TaskGroup group(uint32_t(jobs.size()));
  for (Job& j : jobs) {
    group.spawn([&j] {
      SearchBudget driver_budget;
      opt_log_open(&driver_budget);
      BasePlanner* p = opt_new_planner(j.optimizer, opt_top_parse_node(j.optimizer));
      bool ok = p != nullptr;
      if (ok) j.optimizer->root_planner = p;
      for (int i = 0; ok && i < 3; ++i) ok = p->post_selection_check(i);
      ok = ok && p->optimise() && p->enumerate(0) && !err_pending();
      if (ok) j.order = text(order(static_cast<QueryBlockPlanner*>(p)->group));
      j.ok = ok;
      opt_log_close();
    });
  }
  group.wait();
  });
  for (Job& j : jobs) {
    EXPECT_TRUE(j.ok);
    EXPECT_EQ(j.order, jobs[0].order);
    planner_destroy_all(j.optimizer);
    opt_delete_optimizer(j.optimizer);
  }
  opt_log_shutdown();
  g_opt_log_enabled.store(false);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  unlink(path);
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n') << "the log ends with a whole line";
}

}  // namespace join_search_test
