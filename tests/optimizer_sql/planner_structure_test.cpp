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
#include "catalog/table_def.h"
#include "optimizer/planner.h"
#include "optimizer/planner_dump.h"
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
    for (Def* d : defs) {
      d->table.columns = nullptr;
      d->table.column_count = 0;
      for (ColumnDef& c : d->columns) name_release(c.name);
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
      d->columns[i].name = name_intern(cols[i].c_str(), cols[i].size());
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
  std::vector<Def*> defs;
  int lookups = 0;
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
      out = "error " + std::to_string(err_current_number());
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
};

struct Case {
  const char* name;
  const char* sql;
  const char* expected;
};

TEST_F(PlannerStructureTest, TreesOfStatements) {
  const Case cases[] = {
      {"one table", "select a from t", ""},
      {"inner join", "select t.a from t, u where t.a = u.a and t.b > 1", ""},
      {"left join", "select t.a from t left outer join u on t.a = u.a", ""},
      {"right join", "select t.a from t right outer join u on t.a = u.a", ""},
      {"full join", "select t.a from t full outer join u on t.a = u.a", ""},
      {"nested outer joins", "select t.a from t left join (u left join w on u.d = w.x) on t.a = u.a", ""},
      {"outer joins in a row", "select t.a from (t left join u on t.a = u.a) left join w on w.x = u.d", ""},
      {"derived table", "select dt.a from (select a, b from t) dt, u where dt.a = u.a", ""},
      {"scalar sub-query", "select (select max(x) from w) from t", ""},
      {"exists", "select a from t where exists (select 1 from w where w.x = t.a)", ""},
      {"in sub-query", "select a from t where b in (select y from w)", ""},
      {"union", "select a from t union select a from u union select x from w", ""},
      {"union all and union", "select a from t union all select a from u union select x from w", ""},
      {"grouped without group by", "select count(*) from t", ""},
      {"grouped", "select a, count(*) from t group by a", ""},
      {"insert select", "insert into w select a, b from t where b > 0", ""},
      {"insert values", "insert into t values (1, 2, 'x')", ""},
      {"update with sub-query", "update t set b = 1 where a in (select x from w)", ""},
      {"delete with sub-query", "delete from t where exists (select 1 from u where u.a = t.a)", ""},
      {"condition without table", "select a from t where ? = 5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree(c.sql), c.expected) << c.sql;
  }
}

}  // namespace planner_structure_test
