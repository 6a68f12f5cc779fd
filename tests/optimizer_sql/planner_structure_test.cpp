// Planner trees built from real SQL: statements are parsed and bound (with the binder's
// second stage, which numbers the sides of outer joins) through the SQL front end, the
// planner classes build their members, translate their conditions and make their join
// groups, and the debugging dump is compared with the expected structure: members,
// outer-join links with their sides, groups with their dependency sets and the predicate
// sets of every member.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xlate_test_support.h"

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/change_target.h"
#include "optimizer/planner.h"
#include "optimizer/planner_dump.h"
#include "runtime/memory.h"
#include "runtime/names.h"

namespace planner_structure_test {

using namespace xlate_test;

// The catalog tables of the binder's test catalog as definitions: t (a, b, c), u (a, d, e),
// w (x, y), tx (a, b, c, s). Column numbers follow the catalog's order; the list of t is
// kept out of order on purpose (c, a, b), so that an INSERT without a column list shows
// that its values are mapped in ascending column order, not in list order.
class TestDefinitions final : public PlannerTableServices {
 public:
  struct Def {
    std::string name;
    TableDef table;
    std::vector<ColumnDef> columns;
  };
  TestDefinitions() {
    add("t", {"a", "b", "c"}, {2, 0, 1});
    add("u", {"a", "d", "e"}, {0, 1, 2});
    add("w", {"x", "y"}, {0, 1});
    add("tx", {"a", "b", "c", "s"}, {0, 1, 2, 3});
  }
  ~TestDefinitions() override {
    search.keys = nullptr;  // held by search_keys
    search.key_count = 0;
    for (Def* d : defs) {
      d->table.columns = nullptr;
      d->table.column_count = 0;
      for (ColumnDef& c : d->columns) mem_free(c.name);
      delete d;
    }
  }
  TableDef* resolve(QueryOptimizer*, TableRefNode* ref) override {
    ++lookups;
    for (Def* d : defs) {
      if (ref->table != nullptr && d->name == ref->table) return &d->table;
    }
    return nullptr;
  }
  void add(const std::string& name, std::vector<std::string> cols, std::vector<int> list_order) {
    Def* d = new Def;
    d->name = name;
    d->columns = std::vector<ColumnDef>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      d->columns[i].column_number = uint32_t(i + 1);
      d->columns[i].position = uint32_t(i);  // the binder's column handle
      d->columns[i].name = InternedName::create(cols[i].c_str(), uint32_t(cols[i].size()), uint32_t(cols[i].size()));
      val_init_type(&d->columns[i].type, TYPE_INT, 0);
      d->columns[i].flags = COL_NULLABLE;
      d->columns[i].table = &d->table;
    }
    ColumnDef** tail = &d->table.columns;
    for (int i : list_order) {
      *tail = &d->columns[size_t(i)];
      tail = &d->columns[size_t(i)].next;
    }
    d->table.column_count = uint32_t(cols.size());
    defs.push_back(d);
  }
  ColumnDef* column(const std::string& table, const std::string& name) {
    for (Def* d : defs) {
      if (d->name != table) continue;
      for (ColumnDef& c : d->columns) {
        if (name == name_text(c.name)) return &c;
      }
    }
    return nullptr;
  }
  // The search index answered for every indexed table holds these key columns.
  void set_search_keys(const std::vector<ColumnDef*>& columns) {
    search_keys.assign(columns.size() + 1, IndexKeyEntry{});
    search.keys = search_keys.data();
    for (size_t i = 0; i < columns.size(); ++i) search.keys[i].column = columns[i];
    search.key_count = uint32_t(columns.size());
  }
  // The client channel's keyset question: whether keys are required, and the answer the
  // planner reports (-1 none); the tables named in `indexed` have a search index.
  bool keys_required(QueryOptimizer*) override { return keys; }
  void report_keys_available(QueryOptimizer*, bool all) override { reported = all ? 1 : 0; }
  const IndexDef* search_index(const TableDef* table) override {
    for (const std::string& name : indexed) {
      for (Def* d : defs) {
        if (d->name == name && &d->table == table) return &search;
      }
    }
    return nullptr;
  }
  std::vector<Def*> defs;
  int lookups = 0;
  bool keys = false;
  int reported = -1;
  std::vector<std::string> indexed;
  IndexDef search;
  std::vector<IndexKeyEntry> search_keys;
};

class PlannerStructureTest : public XlateSqlTest {
 protected:
  void SetUp() override {
    XlateSqlTest::SetUp();
    opt_set_planner_table_services(&definitions_);
  }
  void TearDown() override {
    opt_set_planner_table_services(nullptr);
    XlateSqlTest::TearDown();
  }

  // The planner tree of a statement after its set-up steps and its optimisation (the
  // join groups made), or "error <row>".
  std::string tree(const std::string& sql, BasePlanner** keep = nullptr) {
    BindOutcome o = bind(sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << sql << ": " << o.text1;
    if (o.statement == nullptr || o.row != ERR_SUCCESS) return "bind failed";
    RecordedError e{};
    finish_bound(o.statement, &e);
    EXPECT_EQ(e.row, uint32_t(ERR_SUCCESS)) << sql;
    optimizer_ = opt_alloc_optimizer(&token_, nullptr, o.statement, &statement_flags_);
    optimizer_->column_resolver = planner_column_node;
    BasePlanner* p = opt_new_planner(optimizer_, opt_top_parse_node(optimizer_));
    std::string out;
    bool ok = p != nullptr;
    if (ok) optimizer_->root_planner = p;
    for (int i = 0; ok && i < 3; ++i) ok = p->post_selection_check(i);
    ok = ok && p->optimise() && !err_pending();
    if (!ok) {
      char message[256] = {};
      err_format_text(err_current_state(), message, sizeof message);
      out = "error " + std::to_string(err_current_number());
      message_ = message;
    } else {
      planner_dump(p, &out);
    }
    if (keep != nullptr) {
      *keep = ok ? p : nullptr;
      return out;
    }
    finish();
    return out;
  }
  void finish() {
    if (optimizer_ == nullptr) return;
    planner_destroy_all(optimizer_);
    opt_delete_optimizer(optimizer_);
    optimizer_ = nullptr;
    err_clear();
  }

  TestDefinitions definitions_;
  QueryOptimizer* optimizer_ = nullptr;
  uint32_t statement_flags_ = 0;
  int token_ = 0;
  std::string message_;  // the text of the last error
};

struct Case {
  const char* name;
  const char* sql;
  const char* expected;
};

TEST_F(PlannerStructureTest, TreesOfStatements) {
  const Case cases[] = {
      {"one table", "select a from t",
       "QueryBlockPlanner mode 2\n"
       "  group tables{t} all{t}\n"
       "    t: member{}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"},
      {"inner join", "select t.a from t, u where t.a = u.a and t.b > 1",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{t u} p1{t}\n"
       "  group tables{t u} all{t u}\n"
       "    t: member{p0 p1} join{p0} neighbours{t u}\n"
       "    u: member{p0} join{p0} neighbours{t u}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0\n"
       "    TablePlanner u\n"},
      {"left join", "select t.a from t left outer join u on t.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  link0 first{t} second{u}\n"
       "    predicates: p0{t u}\n"
       "  group tables{t} all{t u}\n"
       "    t: member{}\n"
       "    group link0 first depends{t} tables{u} all{u} correlated{p0} member{}\n"
       "      u: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0 link0\n"
       "    TablePlanner u\n"},
      {"right join", "select t.a from t right outer join u on t.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  link0 first{u} second{t}\n"
       "    predicates: p0{t u}\n"
       "  group tables{u} all{t u}\n"
       "    u: member{}\n"
       "    group link0 first depends{u} tables{t} all{t} correlated{p0} member{}\n"
       "      t: member{p0}\n"
       "  member 0 t kind 0 link0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0\n"
       "    TablePlanner u\n"},
      {"full join", "select t.a from t full outer join u on t.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  link0 full first{t} second{u}\n"
       "    predicates: p0{t u}\n"
       "  group tables{} all{t u}\n"
       "    group link0 combining tables{} all{t u} member{}\n"
       "      group link0 first depends{t} tables{u} all{u} correlated{p0} member{p0} join{p0} neighbours{t u}\n"
       "        u: member{p0}\n"
       "      group link0 second depends{u} tables{t} all{t} correlated{p0} member{p0} join{p0} neighbours{t u}\n"
       "        t: member{p0}\n"
       "  member 0 t kind 0 link0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0 link0\n"
       "    TablePlanner u\n"},
      {"nested outer joins", "select t.a from t left join (u left join w on u.d = w.x) on t.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  link0 first{t} second{u w}\n"
       "    predicates: p0{t u}\n"
       "  link1 in link0 first{u} second{w}\n"
       "    predicates: p0{u w}\n"
       "  group tables{t} all{t u w}\n"
       "    t: member{}\n"
       "    group link0 first depends{t} tables{u} all{u w} correlated{p0} member{}\n"
       "      u: member{p0}\n"
       "      group link1 first depends{u} tables{w} all{w} correlated{p0} member{}\n"
       "        w: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0 link0\n"
       "    TablePlanner u\n"
       "  member 2 w kind 0 link1\n"
       "    TablePlanner w\n"},
      {"outer joins in a row", "select t.a from (t left join u on t.a = u.a) left join w on w.x = u.d",
       "QueryBlockPlanner mode 2\n"
       "  link0 first{t} second{u}\n"
       "    predicates: p0{t u}\n"
       "  link1 first{t u} second{w}\n"
       "    predicates: p0{u w}\n"
       "  group tables{t} all{t u w}\n"
       "    t: member{}\n"
       "    group link0 first depends{t} tables{u} all{u} correlated{p0} member{}\n"
       "      u: member{p0}\n"
       "    group link1 first depends{t u} tables{w} all{w} correlated{p0} member{}\n"
       "      w: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 u kind 0 link0\n"
       "    TablePlanner u\n"
       "  member 2 w kind 0 link1\n"
       "    TablePlanner w\n"},
      {"derived table the binder merges", "select dt.a from (select a, b from t) dt, u where dt.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{u t}\n"
       "  group tables{u t} all{u t}\n"
       "    u: member{p0} join{p0} neighbours{u t}\n"
       "    t: member{p0} join{p0} neighbours{u t}\n"
       "  member 0 u kind 0\n"
       "    TablePlanner u\n"
       "  member 1 t kind 0\n"
       "    TablePlanner t\n"},
      // The select item's sub-query over an aggregate is translated with the item: a value member (kind 1).
      {"scalar sub-query", "select (select max(x) from w) from t",
       "QueryBlockPlanner mode 2\n"
       "  group tables{t} all{t}\n"
       "    t: member{}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 kind 1\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{#0(GroupedBlockPlanner)} all{#0(GroupedBlockPlanner)}\n"
       "        #0(GroupedBlockPlanner): member{}\n"
       "      member 0 kind 0\n"
       "        GroupedBlockPlanner mode 2\n"
       "          group tables{w} all{w}\n"
       "            w: member{}\n"
       "          member 0 w kind 0\n"
       "            TablePlanner w\n"},
      {"exists", "select a from t where exists (select 1 from w where w.x = t.a)",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{t}\n"
       "  group tables{t} all{t}\n"
       "    t: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 kind 3\n"
       "    QueryBlockPlanner mode 2\n"
       "      predicates: p0{w}\n"
       "      group tables{w} all{w}\n"
       "        w: member{p0}\n"
       "      member 0 w kind 0\n"
       "        TablePlanner w\n"},
      {"in sub-query", "select a from t where b in (select y from w)",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{t}\n"
       "  group tables{t} all{t}\n"
       "    t: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 kind 3\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{w} all{w}\n"
       "        w: member{}\n"
       "      member 0 w kind 0\n"
       "        TablePlanner w\n"},
      {"union", "select a from t union select a from u union select x from w",
       "SetOperationPlanner mode 1\n"
       "  member 0 kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{t} all{t}\n"
       "        t: member{}\n"
       "      member 0 t kind 0\n"
       "        TablePlanner t\n"
       "  member 1 kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{w} all{w}\n"
       "        w: member{}\n"
       "      member 0 w kind 0\n"
       "        TablePlanner w\n"
       "  member 2 kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{u} all{u}\n"
       "        u: member{}\n"
       "      member 0 u kind 0\n"
       "        TablePlanner u\n"},
      {"union all and union", "select a from t union all select a from u union select x from w",
       "SetOperationPlanner mode 1\n"
       "  member 0 kind 0\n"
       "    SetOperationPlanner mode 2\n"
       "      member 0 kind 0\n"
       "        QueryBlockPlanner mode 2\n"
       "          group tables{t} all{t}\n"
       "            t: member{}\n"
       "          member 0 t kind 0\n"
       "            TablePlanner t\n"
       "      member 1 kind 0\n"
       "        QueryBlockPlanner mode 2\n"
       "          group tables{u} all{u}\n"
       "            u: member{}\n"
       "          member 0 u kind 0\n"
       "            TablePlanner u\n"
       "  member 1 kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{w} all{w}\n"
       "        w: member{}\n"
       "      member 0 w kind 0\n"
       "        TablePlanner w\n"},
      {"grouped without group by", "select count(*) from t",
       "QueryBlockPlanner mode 2\n"
       "  group tables{#0(GroupedBlockPlanner)} all{#0(GroupedBlockPlanner)}\n"
       "    #0(GroupedBlockPlanner): member{}\n"
       "  member 0 kind 0\n"
       "    GroupedBlockPlanner mode 2\n"
       "      group tables{t} all{t}\n"
       "        t: member{}\n"
       "      member 0 t kind 0\n"
       "        TablePlanner t\n"},
      {"grouped", "select a, count(*) from t group by a",
       "QueryBlockPlanner mode 2\n"
       "  group tables{#0(GroupedBlockPlanner)} all{#0(GroupedBlockPlanner)}\n"
       "    #0(GroupedBlockPlanner): member{}\n"
       "  member 0 kind 0\n"
       "    GroupedBlockPlanner mode 2\n"
       "      group tables{t} all{t}\n"
       "        t: member{}\n"
       "      member 0 t kind 0\n"
       "        TablePlanner t\n"},
      {"insert select", "insert into w select a, b from t where b > 0",
       "InsertPlanner mode 2\n"
       "  group tables{#1(QueryBlockPlanner)} all{#1(QueryBlockPlanner)}\n"
       "    #1(QueryBlockPlanner): member{}\n"
       "  member 0 w kind 6\n"
       "    TablePlanner w\n"
       "  member 1 kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      predicates: p0{t}\n"
       "      group tables{t} all{t}\n"
       "        t: member{p0}\n"
       "      member 0 t kind 0\n"
       "        TablePlanner t\n"},
      {"insert values", "insert into t values (1, 2, 'x')",
       "InsertPlanner mode 2\n"
       "  group tables{t} all{t}\n"
       "    t: member{}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"},
      {"update with sub-query", "update t set b = 1 where a in (select x from w)",
       "UpdatePlanner mode 2\n"
       "  predicates: p0{t}\n"
       "  group tables{t} all{t}\n"
       "    t: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 kind 3\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{w} all{w}\n"
       "        w: member{}\n"
       "      member 0 w kind 0\n"
       "        TablePlanner w\n"},
      {"delete with sub-query", "delete from t where exists (select 1 from u where u.a = t.a)",
       "DeletePlanner mode 2\n"
       "  predicates: p0{t}\n"
       "  group tables{t} all{t}\n"
       "    t: member{p0}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"
       "  member 1 kind 3\n"
       "    QueryBlockPlanner mode 2\n"
       "      predicates: p0{u}\n"
       "      group tables{u} all{u}\n"
       "        u: member{p0}\n"
       "      member 0 u kind 0\n"
       "        TablePlanner u\n"},
      {"condition without table", "select a from t where current date > '2000-01-01'",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{}\n"
       "  group tables{t} all{t} outside{p0}\n"
       "    t: member{}\n"
       "  member 0 t kind 0\n"
       "    TablePlanner t\n"},
      {"derived distinct", "select dt.a from (select distinct a from t) dt, u where dt.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  predicates: p0{dt u}\n"
       "  group tables{dt u} all{dt u}\n"
       "    dt: member{p0} join{p0} neighbours{dt u}\n"
       "    u: member{p0} join{p0} neighbours{dt u}\n"
       "  member 0 dt kind 0\n"
       "    QueryBlockPlanner mode 1\n"
       "      group tables{t} all{t}\n"
       "        t: member{}\n"
       "      member 0 t kind 0\n"
       "        TablePlanner t\n"
       "  member 1 u kind 0\n"
       "    TablePlanner u\n"},
      {"derived grouped", "select dt.a from (select a, count(*) n from t group by a) dt left join u on dt.a = u.a",
       "QueryBlockPlanner mode 2\n"
       "  link0 first{dt} second{u}\n"
       "    predicates: p0{dt u}\n"
       "  group tables{dt} all{dt u}\n"
       "    dt: member{}\n"
       "    group link0 first depends{dt} tables{u} all{u} correlated{p0} member{}\n"
       "      u: member{p0}\n"
       "  member 0 dt kind 0\n"
       "    QueryBlockPlanner mode 2\n"
       "      group tables{#0(GroupedBlockPlanner)} all{#0(GroupedBlockPlanner)}\n"
       "        #0(GroupedBlockPlanner): member{}\n"
       "      member 0 kind 0\n"
       "        GroupedBlockPlanner mode 2\n"
       "          group tables{t} all{t}\n"
       "            t: member{}\n"
       "          member 0 t kind 0\n"
       "            TablePlanner t\n"
       "  member 1 u kind 0 link0\n"
       "    TablePlanner u\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree(c.sql), c.expected) << c.sql;
  }
}

TEST_F(PlannerStructureTest, InsertMapsItsValuesToTargetColumns) {
  struct Case {
    const char* sql;
    std::vector<int32_t> columns;
  };
  // t's column list is kept as (c, a, b): without a column list the values still go to the
  // columns in ascending column order.
  const Case cases[] = {
      {"insert into t values (1, 2, 'x')", {1, 2, 3}},
      {"insert into t (c, a) values ('x', 1)", {3, 1}},
      {"insert into w select a, b from t", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    BasePlanner* p = nullptr;
    const std::string text = tree(c.sql, &p);
    ASSERT_NE(p, nullptr) << text << ": " << message_;
    ASSERT_EQ(p->planner_kind(), PLANNER_KIND_INSERT);
    auto* insert = static_cast<InsertPlanner*>(p);
    EXPECT_EQ(std::vector<int32_t>(insert->target_columns, insert->target_columns + insert->target_count), c.columns);
    finish();
  }
}

TEST_F(PlannerStructureTest, GroupedBlocksEstimate) {
  struct Case {
    const char* sql;
    uint32_t group_items;
    float rows;
  };
  // Without statistics the grouped block keeps its input's estimate (an unsearched group
  // has none); without GROUP BY it delivers one row.
  const Case cases[] = {
      {"select count(*) from t", 0, 1.0f},
      {"select a, count(*) from t group by a", 1, 0.0f},
      {"select a, b, count(*) from t group by a, b", 2, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    BasePlanner* p = nullptr;
    tree(c.sql, &p);
    ASSERT_NE(p, nullptr);
    auto* block = static_cast<QueryBlockPlanner*>(p);
    ASSERT_EQ(optlist_count(block->tables), 1u);
    auto* grouped = static_cast<GroupedBlockPlanner*>(static_cast<JoinTable*>(optlist_get(block->tables, 0))->table_planner);
    ASSERT_EQ(grouped->planner_kind(), PLANNER_KIND_GROUPED);
    EXPECT_EQ(grouped->group_item_count, c.group_items);
    ASSERT_TRUE(grouped->estimate());
    ASSERT_TRUE(block->estimate());
    EXPECT_FLOAT_EQ(grouped->rows, c.rows);
    EXPECT_FLOAT_EQ(block->rows, c.rows);
    finish();
  }
}

TEST_F(PlannerStructureTest, TableResolutionFailureStopsTheSetUp) {
  // The tables are resolved through the planners' table service; a table it does not know
  // stops the set-up with error 406 naming it.
  catalog_.add_table("ghost", {{"g"}});
  EXPECT_EQ(tree("select g from ghost"), "error 406");
  EXPECT_GT(definitions_.lookups, 0);
}

// A scalar sub-query reached twice keeps one member of reference kind 1 and answers both
// references with one value node: its select item read again through the item's alias or
// position in ORDER BY or through a derived table's column, its node used twice by
// BETWEEN, an IN list, NULLIF or a simple CASE, and the context asked again for the same
// parse node.
TEST_F(PlannerStructureTest, AScalarSubqueryReferencedTwiceKeepsOneMember) {
  const char* const queries[] = {
      "select (select max(x) from w) as m from t order by m",
      "select (select max(x) from w) as m from t order by 1",
      "select a, (select max(x) from w) as m from t order by m desc, a",
      "select d.m, d.m + 1 from (select (select max(x) from w) as m from t) d",
      "select d.a from (select a, (select max(x) from w) as m from t) d where d.m > d.a and d.m < 9",
      "select (select max(x) from w) as m, a from t group by a order by m",
      "select a from t where (select max(x) from w) between a and b",
      "select a from t where (select max(x) from w) in (a, b, c)",
      "select case when (select max(x) from w) between a and b then 1 else 0 end from t",
      "select nullif((select max(x) from w), a) from t",
      "select case (select max(x) from w) when 1 then 'a' when 2 then 'b' end from t",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    BasePlanner* p = nullptr;
    const std::string text = tree(sql, &p);
    ASSERT_NE(p, nullptr) << text << ": " << message_;
    // Every sub-query member anywhere in the statement, with its reference kind.
    std::vector<JoinTable*> members;
    OptListIter it;
    optlist_iter_start(&it, optimizer_->other_elements);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* sub = static_cast<BasePlanner*>(e);
      if (sub->reached_through != nullptr && sub->reached_through->reference_kind == JOIN_REF_EVALUATED) {
        members.push_back(sub->reached_through);
      }
    }
    ASSERT_EQ(members.size(), 1u) << text;
    // Its block (the statement's, or the derived table's) holds it once.
    QueryBlockPlanner* block = members[0]->owner;
    ASSERT_NE(block, nullptr);
    uint32_t in_block = 0;
    for (uint32_t i = 0; i < optlist_count(block->tables); ++i) {
      auto* t = static_cast<JoinTable*>(optlist_get(block->tables, i));
      if (t->reference_kind == JOIN_REF_EVALUATED) ++in_block;
    }
    EXPECT_EQ(in_block, 1u) << text;
    // Asked again for the same parse node, the context answers the node it made.
    auto* sub = static_cast<BasePlanner*>(members[0]->table_planner);
    ASSERT_NE(sub, nullptr);
    ExprNode* first = optimizer_->subquery_value(optimizer_, sub->parse);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(optimizer_->subquery_value(optimizer_, sub->parse), first);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(members[0]->reference_kind, JOIN_REF_EVALUATED);
    finish();
  }
}

// The change targets of data changes: only the table a DELETE, UPDATE or INSERT changes is
// described, once, with the statement's correlation name; the tables its sub-queries and
// its FROM list read (the target's own table read again under another name among them),
// the source query of an INSERT and every table of a query have none.
TEST_F(PlannerStructureTest, OnlyTheChangedTableIsAChangeTarget) {
  struct Case {
    const char* sql;
    const char* targets;  // "table/correlation" of every described table planner, in order
  };
  const Case cases[] = {
      {"delete from t where a in (select x from w)", "t/-"},
      {"delete from t where exists (select t2.a from t as t2 where t2.a = t.a)", "t/-"},
      {"update t as z set b = 1 where z.a > 0", "t/z"},
      {"update t set b = u.d from t, u where t.a = u.a", "t/-"},
      {"update t set b = (select max(y) from w where w.x = t.a)", "t/-"},
      {"insert into w select a, b from t", "w/-"},
      {"insert into t values (1, 2, 'x')", "t/-"},
      {"select a from t", ""},
      {"select t.a from t, u where t.a = u.a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    BasePlanner* p = nullptr;
    const std::string text = tree(c.sql, &p);
    ASSERT_NE(p, nullptr) << text << ": " << message_;
    ASSERT_TRUE(planner_change_targets(p));
    ASSERT_TRUE(planner_change_targets(p));  // once: a second call keeps the descriptors
    std::string described;
    OptListIter it;
    optlist_iter_start(&it, optimizer_->table_elements);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* tp = static_cast<TablePlanner*>(e);
      JoinTable* member = tp->reached_through;
      if (member == nullptr || member->change_target == nullptr) continue;
      auto* d = static_cast<OptChangeTarget*>(member->change_target);
      EXPECT_EQ(d->table, tp->table);
      EXPECT_NE(d->flags & OPT_TARGET_USABLE, 0u);
      if (!described.empty()) described += " ";
      described += std::string(tp->reference->table) + "/" + (d->correlation != nullptr ? d->correlation : "-");
    }
    EXPECT_EQ(described, c.targets);
    // A descriptor taken by the plan builder is the caller's; the rest go with their tables.
    optlist_iter_start(&it, optimizer_->table_elements);
    if (OptElement* e = optlist_iter_next(&it)) {
      opt_change_target_free(opt_take_change_target(static_cast<TablePlanner*>(e)->reached_through));
    }
    finish();
  }
}

// The keyset columns of a top block when the statement asks for them: a block whose rows
// are not base rows (DISTINCT, a grouped member) cannot give keys, and a base table without
// a search index cannot either; either one is error 297 when the client requires keys and
// passes otherwise. The planner reports whether every base table has a search index.
TEST_F(PlannerStructureTest, KeysetCursorsImpossibleWhenKeysAreRequired) {
  struct Case {
    const char* sql;
    std::vector<std::string> indexed;
    bool required;
    uint32_t row;  // the error, or ERR_SUCCESS
    int reported;  // the answer reported to the client (-1 none)
  };
  const Case cases[] = {
      {"select a from t", {"t"}, true, ERR_SUCCESS, 1},
      {"select t.a from t, u where t.a = u.a", {"t", "u"}, true, ERR_SUCCESS, 1},
      {"select t.a from t, u where t.a = u.a", {"t"}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, 0},
      {"select t.a from t, u where t.a = u.a", {"t"}, false, ERR_SUCCESS, 0},
      {"select a from t", {}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, 0},
      {"select a from t", {}, false, ERR_SUCCESS, 0},
      {"select distinct a from t", {"t"}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, -1},
      {"select distinct a from t", {"t"}, false, ERR_SUCCESS, -1},
      {"select a, count(*) from t group by a", {"t"}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, -1},
      // Derived tables the binder keeps as blocks of their own: their rows are no base rows
      // when grouped, made distinct or a set operation's (reported as keyed before).
      {"select dt.a from (select a, count(*) n from t group by a) dt", {"t"}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, -1},
      {"select dt.a from (select a, count(*) n from t group by a) dt", {"t"}, false, ERR_SUCCESS, -1},
      {"select dt.a from (select distinct a from t) dt, u where dt.a = u.a", {"t", "u"}, true,
       ERR_KEYSET_CURSOR_IMPOSSIBLE, -1},
      {"select dt.a from (select a from t union select a from u) dt", {"t", "u"}, true, ERR_KEYSET_CURSOR_IMPOSSIBLE, -1},
      {"select dt.a from (select a from t union select a from u) dt", {"t", "u"}, false, ERR_SUCCESS, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.required ? ", keys required" : ", keys not required"));
    definitions_.keys = c.required;
    definitions_.indexed = c.indexed;
    definitions_.reported = -1;
    statement_flags_ = SCTX_KEYSET_COLUMNS;
    const std::string out = tree(c.sql);
    statement_flags_ = 0;
    if (c.row == ERR_SUCCESS) {
      EXPECT_EQ(out.rfind("QueryBlockPlanner", 0), 0u) << out;
    } else {
      EXPECT_EQ(out, "error " + std::to_string(c.row));
    }
    EXPECT_EQ(definitions_.reported, c.reported);
  }
  definitions_.keys = false;
  definitions_.indexed.clear();
}


// The member of a block by its table's correlation name.
JoinTable* member_named(BasePlanner* p, const char* name) {
  OptPtrList* members = p->member_list();
  for (uint32_t i = 0; i < optlist_count(members); ++i) {
    auto* t = static_cast<JoinTable*>(optlist_get(members, i));
    if (t->correlation != nullptr && strcmp(t->correlation, name) == 0) return t;
  }
  return nullptr;
}

// A keyset cursor reads its rows again by the search-index columns of its base tables: the
// ones the select list lacks travel as hidden outputs (left out of the result columns),
// the ones it has are only marked. Tables without a search index add nothing.
TEST_F(PlannerStructureTest, KeysetCursorsCarryTheSearchIndexColumnsAsHiddenOutputs) {
  struct Case {
    const char* sql;
    std::vector<std::string> indexed;
    std::vector<std::pair<std::string, std::string>> keys;    // (table, column) of the index
    uint32_t flags;                                            // statement flags
    std::vector<std::pair<std::string, std::string>> hidden;  // expected, in order
    uint32_t visible;
  };
  const Case cases[] = {
      {"select a from t", {"t"}, {{"t", "a"}}, SCTX_KEYSET_COLUMNS, {}, 1},
      {"select a from t", {"t"}, {{"t", "b"}}, SCTX_KEYSET_COLUMNS, {{"t", "b"}}, 1},
      {"select a from t", {"t"}, {{"t", "b"}}, 0, {}, 1},
      {"select c, a from t", {"t"}, {{"t", "a"}, {"t", "b"}, {"t", "c"}}, SCTX_KEYSET_COLUMNS, {{"t", "b"}}, 2},
      {"select t.a from t, u where t.a = u.a", {"t", "u"}, {{"t", "b"}, {"u", "d"}, {"u", "a"}}, SCTX_KEYSET_COLUMNS,
       {{"t", "b"}, {"u", "a"}, {"u", "d"}}, 1},
      // u has no search index (keys not required): only t's columns are carried.
      {"select t.a from t, u where t.a = u.a", {"t"}, {{"t", "c"}, {"u", "d"}}, SCTX_KEYSET_COLUMNS, {{"t", "c"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.flags != 0 ? ", keyset" : ", no keyset"));
    definitions_.indexed = c.indexed;
    std::vector<ColumnDef*> keys;
    for (const auto& k : c.keys) keys.push_back(definitions_.column(k.first, k.second));
    definitions_.set_search_keys(keys);
    statement_flags_ = c.flags;
    BasePlanner* p = nullptr;
    const std::string out = tree(c.sql, &p);
    statement_flags_ = 0;
    ASSERT_NE(p, nullptr) << out;
    uint32_t visible = 0;
    std::vector<ExprNode*> hidden;
    for (uint32_t i = 0; i < optlist_count(p->outputs); ++i) {
      auto* item = static_cast<PlannerOutputItem*>(optlist_get(p->outputs, i));
      EXPECT_EQ(item->number, int32_t(i + 1));
      if ((item->flags & OUTPUT_ITEM_HIDDEN) == 0) {
        ++visible;
        // A visible output that is an index column is marked, never marked as added.
        if (c.flags != 0 && item->value != nullptr && (item->value->flags & EXPR_KEYSET_COLUMN) != 0) {
          EXPECT_EQ(item->value->flags & EXPR_KEYSET_HIDDEN, 0u);
        }
        continue;
      }
      EXPECT_NE(item->flags & OUTPUT_ITEM_SEARCH_INDEX, 0u);
      ASSERT_NE(item->value, nullptr);
      EXPECT_NE(item->value->flags & EXPR_KEYSET_COLUMN, 0u);
      EXPECT_NE(item->value->flags & EXPR_KEYSET_HIDDEN, 0u);
      hidden.push_back(item->value);
    }
    EXPECT_EQ(visible, c.visible);
    ASSERT_EQ(hidden.size(), c.hidden.size());
    for (size_t i = 0; i < c.hidden.size(); ++i) {
      // The hidden output is the column node its member delivers (the one a scan fills).
      JoinTable* t = member_named(p, c.hidden[i].first.c_str());
      ASSERT_NE(t, nullptr);
      const ColumnDef* column = definitions_.column(c.hidden[i].first, c.hidden[i].second);
      ASSERT_NE(t->delivered, nullptr);
      ASSERT_LT(column->position, t->delivered->count);
      EXPECT_EQ(*expr_vector_at(t->delivered, column->position), hidden[i]) << c.hidden[i].second;
    }
    finish();
  }
  definitions_.indexed.clear();
  definitions_.set_search_keys({});
}

// The delivered columns of a member built as one vector: a base table's every column at its
// position (a column referenced before keeps its node), a derived block's every output at
// its number; a member whose planner is missing is refused.
TEST_F(PlannerStructureTest, DeliveredColumnsAreBuiltAsOneVector) {
  BasePlanner* p = nullptr;
  tree("select b from t", &p);
  ASSERT_NE(p, nullptr);
  JoinTable* t = member_named(p, "t");
  ASSERT_NE(t, nullptr);
  auto* select_b = static_cast<PlannerOutputItem*>(optlist_get(p->outputs, 0))->value;
  ASSERT_TRUE(jt_delivered_columns(t, optimizer_));
  ASSERT_NE(t->delivered, nullptr);
  ASSERT_GE(t->delivered->count, 3u);
  for (const char* name : {"a", "b", "c"}) {
    ExprNode* node = *expr_vector_at(t->delivered, definitions_.column("t", name)->position);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_NE(node->flags & EXPR_COLUMN_REF, 0u);
    EXPECT_EQ(node->type.descriptor, definitions_.column("t", name)->type.descriptor);
  }
  EXPECT_EQ(*expr_vector_at(t->delivered, definitions_.column("t", "b")->position), select_b);
  // Twice: the same nodes.
  ExprNode* a = *expr_vector_at(t->delivered, 0);
  ASSERT_TRUE(jt_delivered_columns(t, optimizer_));
  EXPECT_EQ(*expr_vector_at(t->delivered, 0), a);
  // No planner: refused with the error set.
  Planner* saved = t->table_planner;
  t->table_planner = nullptr;
  EXPECT_FALSE(jt_delivered_columns(t, optimizer_));
  EXPECT_TRUE(err_pending());
  err_clear();
  t->table_planner = saved;
  finish();

  tree("select dt.a from (select a, count(*) n from t group by a) dt", &p);
  ASSERT_NE(p, nullptr);
  JoinTable* dt = member_named(p, "dt");
  ASSERT_NE(dt, nullptr);
  ASSERT_TRUE(jt_delivered_columns(dt, optimizer_));
  ASSERT_GE(dt->delivered->count, 3u);
  EXPECT_EQ(*expr_vector_at(dt->delivered, 0), nullptr);  // outputs are numbered from 1
  EXPECT_NE(*expr_vector_at(dt->delivered, 1), nullptr);
  EXPECT_NE(*expr_vector_at(dt->delivered, 2), nullptr);
  for (uint32_t i = 3; i < dt->delivered->count; ++i) EXPECT_EQ(*expr_vector_at(dt->delivered, i), nullptr);
  finish();
}

// Assignments by name: the reference's qualifier and name pick the column; a second value
// for one column is combined with the first (the later one's value), never replacing it;
// a column that may not be assigned is refused with its error and the vector unchanged.
TEST_F(PlannerStructureTest, AssignmentsByNameCombineASecondValue) {
  BasePlanner* p = nullptr;
  tree("select t.a from t, u where t.a = u.a", &p);
  ASSERT_NE(p, nullptr);
  JoinTable* t = member_named(p, "t");
  ASSERT_NE(t, nullptr);
  auto name = [](const char* qualifier, const char* column) {
    NameNode n{};
    n.header.kind = PN_NAME;
    n.qualifier = qualifier;
    n.name = column;
    return n;
  };
  ExprBuilder* b = optimizer_->builder();
  ExprNode* one = b->new_literal_int(1, TYPE_INT, 0);
  ExprNode* two = b->new_literal_int(2, TYPE_INT, 0);
  const uint32_t pos_b = definitions_.column("t", "b")->position;

  struct Miss {
    const char* qualifier;
    const char* column;
  };
  for (const Miss& m : {Miss{"u", "b"}, Miss{"t", "zz"}, Miss{"t", nullptr}}) {
    NameNode n = name(m.qualifier, m.column);
    EXPECT_FALSE(jt_assign_by_name(t, optimizer_, &n, one, 1, true));
    EXPECT_FALSE(err_pending());
  }
  EXPECT_EQ(t->assigned, nullptr);

  NameNode tb = name("T", "B");  // names compared without case
  ASSERT_TRUE(jt_assign_by_name(t, optimizer_, &tb, one, 1, true));
  ASSERT_NE(t->assigned, nullptr);
  EXPECT_EQ(t->assigned->count, 3u);
  EXPECT_EQ(*expr_vector_at(t->assigned, pos_b), one);
  NameNode unqualified = name(nullptr, "b");
  ASSERT_TRUE(jt_assign_by_name(t, optimizer_, &unqualified, two, 1, true));
  ExprNode* combined = *expr_vector_at(t->assigned, pos_b);
  ASSERT_NE(combined, nullptr);
  ASSERT_NE(combined, two);
  ASSERT_EQ(combined->operand_count, 2u);
  EXPECT_EQ(expr_pair(combined, 0)->operand, one);
  EXPECT_EQ(expr_pair(combined, 1)->operand, two);
  EXPECT_EQ(combined->type.descriptor, two->type.descriptor);
  for (uint32_t i = 0; i < 3; ++i) {
    if (i != pos_b) {
      EXPECT_EQ(*expr_vector_at(t->assigned, i), nullptr);
    }
  }

  // A key column of a marked table with the option off: error 100, nothing assigned.
  ColumnDef* c = definitions_.column("t", "c");
  TableDef* table = c->table;
  c->flags |= COL_KEY;
  table->set_flag(TDEF_NOTED_TABLE49);
  NameNode tc = name("t", "c");
  EXPECT_FALSE(jt_assign_by_name(t, optimizer_, &tc, one, 0, true));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_COLUMN_NOT_ASSIGNABLE));
  err_clear();
  EXPECT_EQ(*expr_vector_at(t->assigned, c->position), nullptr);
  EXPECT_TRUE(jt_assign_by_name(t, optimizer_, &tc, one, 1, true));
  EXPECT_EQ(*expr_vector_at(t->assigned, c->position), one);
  c->flags &= ~COL_KEY;
  table->clear_flag(TDEF_NOTED_TABLE49);
  finish();
}

// Assignments from another member's delivered columns (made first) through a mapping, or
// in order without one; nothing when the values exist or the member is a sub-block; a
// mapping entry naming no delivered column is error 404 with nothing assigned.
TEST_F(PlannerStructureTest, AssignmentsFromAnotherTablesDeliveredColumns) {
  BasePlanner* p = nullptr;
  tree("select t.a from t, u where t.a = u.a", &p);
  ASSERT_NE(p, nullptr);
  JoinTable* t = member_named(p, "t");
  JoinTable* u = member_named(p, "u");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(u, nullptr);
  const int32_t bad[] = {0, 7};
  EXPECT_FALSE(jt_assign_from(u, optimizer_, t, bad, 2));
  EXPECT_EQ(err_current_number(), uint32_t(ERR_COLUMN_NOT_FOUND));
  err_clear();
  EXPECT_EQ(u->assigned, nullptr);
  ASSERT_NE(t->delivered, nullptr);  // made first
  ExprNode* ta = *expr_vector_at(t->delivered, 0);
  ExprNode* tc = *expr_vector_at(t->delivered, 2);
  const int32_t mapping[] = {2, -1, 0};
  ASSERT_TRUE(jt_assign_from(u, optimizer_, t, mapping, 3));
  ASSERT_NE(u->assigned, nullptr);
  EXPECT_EQ(*expr_vector_at(u->assigned, 0), tc);
  EXPECT_EQ(*expr_vector_at(u->assigned, 1), nullptr);
  EXPECT_EQ(*expr_vector_at(u->assigned, 2), ta);
  // They exist: nothing changes.
  const int32_t other[] = {1, 1, 1};
  ASSERT_TRUE(jt_assign_from(u, optimizer_, t, other, 3));
  EXPECT_EQ(*expr_vector_at(u->assigned, 0), tc);
  // Without a mapping: in the order of the delivered vector.
  ASSERT_TRUE(jt_assign_from(t, optimizer_, u, nullptr, 0));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*expr_vector_at(t->assigned, i), *expr_vector_at(u->delivered, i));
  finish();

  tree("select t.a from t, u where t.a = u.a", &p);
  ASSERT_NE(p, nullptr);
  t = member_named(p, "t");
  u = member_named(p, "u");
  const int32_t saved = u->reference_kind;
  u->reference_kind = JOIN_REF_SUB_BLOCK;
  ASSERT_TRUE(jt_assign_from(u, optimizer_, t, mapping, 3));
  EXPECT_EQ(u->assigned, nullptr);
  u->reference_kind = saved;
  finish();
}

}  // namespace planner_structure_test
