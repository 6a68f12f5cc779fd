// The join-order search's test fixture: table definitions with indexes and row counts
// answered to the planners (Schema), the search with those row counts (RowsSearch), and a
// fixture that parses, binds, plans and searches a statement and reads its best-plan slots
// the way plan construction does. Shared by tests/optimizer_sql/join_search_test.cpp and
// bench/optimizer_search.cpp.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "optimizer_sql/xlate_test_support.h"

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

// Gives join-order tests a fixed set of tables and a way to run one SQL statement through binding,
// planning and search. SetUp registers each table twice, in the binder's catalog and in a Schema
// that answers planner lookups, then installs the services as process-wide settings. optimise()
// builds an optimizer for a statement and returns its planner, whose tables, paths and best slots
// the static helpers read. The planner lives only until finish(), which runs at the start of the
// next optimise() and in TearDown. TearDown must detach the services, because they point into the
// fixture.
struct IndexShape {
  std::string name;
  std::vector<int> columns;  // positions in the table's column list
  bool unique;
};

// Table definitions with indexes and row counts, answered to the planners and the search.
class Schema final : public PlannerTableServices {
 public:
  // Holds one table and the storage its links point into. Each is allocated separately, so the
  // addresses handed to planners and indexes stay valid when defs grows.
  struct Def {
    std::string name;
    TableDef table;
    std::vector<ColumnDef> columns;
    std::vector<IndexDef*> indexes;
    double rows = 0.0;
  };
  // The columns belong to the Def's vector and the indexes are deleted one by one here, so the
  // table's links are cleared before either goes away. Names came from InternedName::create and
  // are released with mem_free.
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
  // Matches the exact spelling of the name. An unnamed reference or an unknown table gives null,
  // and with duplicate names the first one added wins.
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
    // The vector gets its full size before any address is taken. The table's column chain, the
    // index keys and the tail pointer all point into it, so it must not be resized afterwards.
    d->columns = std::vector<ColumnDef>(cols.size());
    ColumnDef** tail = &d->table.columns;
    for (size_t i = 0; i < cols.size(); ++i) {
      ColumnDef& c = d->columns[i];
      // Column numbers start at 1 while the vector and IndexShape::columns count from 0, so the
      // column at position 0 gets number 1.
      c.column_number = uint32_t(i + 1);
      c.name = InternedName::create(cols[i].c_str(), uint32_t(cols[i].size()), uint32_t(cols[i].size()));
      val_init_type(&c.type, TYPE_INT, 0);
      c.flags = COL_NULLABLE;
      c.table = &d->table;
      *tail = &c;
      tail = &c.next;
    }
    d->table.column_count = uint32_t(cols.size());
    // Same tail-pointer chaining as for the columns: itail is the address of the link to fill
    // next, so the indexes keep their order in the argument and an empty list leaves the head
    // untouched.
    IndexDef** itail = &d->table.indexes;
    for (const IndexShape& s : indexes) {
      auto* ix = new IndexDef;
      ix->table = &d->table;
      ix->name = InternedName::create(s.name.c_str(), uint32_t(s.name.size()), uint32_t(s.name.size()));
      ix->key_count = uint32_t(s.columns.size());
      ix->key_capacity = ix->key_count;
      ix->keys = new IndexKeyEntry[ix->key_count];
      for (size_t k = 0; k < s.columns.size(); ++k) {
        // Positions are used without a range check, so they must lie inside cols. For p2_pk with
        // {0, 1}, the keys point at a and b and carry column numbers 1 and 2.
        ix->keys[k].column = &d->columns[size_t(s.columns[k])];
        ix->keys[k].column_number = uint32_t(s.columns[k] + 1);
        ix->keys[k].flags = IDX_KEY_ASCENDING;
      }
      // A unique index is also marked as the primary key, so a shape cannot describe a unique
      // index that is not one.
      ix->flags = s.unique ? (IDX_UNIQUE | IDX_PRIMARY_KEY) : 0;
      ix->uniqueness = s.unique ? IDX_KIND_PRIMARY_CONSTRAINT : IDX_KIND_NOT_UNIQUE;
      *itail = ix;
      itail = &ix->next;
      d->indexes.push_back(ix);
    }
    defs.push_back(d);
    return d;
  }
  // Looks up by the address of the definition, not by name, so it answers only for tables obtained
  // from this Schema. Any other table gives -1.0, which sets it apart from a table of zero rows.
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
  // Borrowed, not owned: the schema must outlive the search.
  const Schema* schema;
};

// Every group search's figures, for the budget rules.
struct Observed {
  std::vector<SearchFigures> figures;
  // Static so that it can serve as a plain callback. The user pointer must be the Observed that
  // collects the figures, and each call appends a copy.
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
    // Ten tables of rising size, c0 with 1000 rows up to c9 with 10000, each with a unique index
    // on a and a non-unique one on b; c3, for instance, has 4000 rows.
    for (int i = 0; i < 10; ++i) {
      const std::string n = "c" + std::to_string(i);
      table(n, two, 1000.0 * (i + 1), {{n + "_pk", {0}, true}, {n + "_b", {1}, false}});
    }
    opt_set_planner_table_services(&schema_);
    opt_install_join_search();
    opt_set_join_search_services(&search_);
    // The search limits are globals shared by every test in the process. They are saved here so
    // that a test may change them and TearDown can put them back.
    saved_budget_ = g_search_budget.load();
    saved_stall_ = g_search_stall_limit.load();
    saved_reset_ = g_search_reset_period.load();
  }
  void TearDown() override {
    // The optimizer and its planners are destroyed while the table and search services are still
    // installed.
    finish();
    opt_set_search_observer(nullptr, nullptr);
    g_opt_random_choice.store(0);
    g_search_budget.store(saved_budget_);
    g_search_stall_limit.store(saved_stall_);
    g_search_reset_period.store(saved_reset_);
    opt_set_join_search_services(nullptr);
    // SetUp installs no strategy services; clearing them here keeps a test's own from reaching the
    // next one.
    opt_set_join_strategy_services(nullptr);
    opt_set_planner_table_services(nullptr);
    XlateSqlTest::TearDown();
  }
  void table(const std::string& name, const std::vector<std::string>& cols, double rows,
             const std::vector<IndexShape>& indexes) {
    std::vector<TestColumn> tc;
    for (const std::string& c : cols) tc.push_back({c});
    // Both registrations take the same column list, so a column has the same position for the
    // binder and for the planner.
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
    // The plan is opened with a pointer to this text, so the text is kept in a member that
    // outlives the call, not in the caller's argument.
    plan_text_ = plan;
    if (!plan.empty() && !opt_open_user_plan(optimizer_, plan_text_.data(), uint32_t(plan_text_.size()))) {
      error_ = err_current_number();
      return nullptr;
    }
    BasePlanner* p = opt_new_planner(optimizer_, opt_top_parse_node(optimizer_));
    bool ok = p != nullptr;
    if (ok) optimizer_->root_planner = p;
    // Runs phases 0, 1 and 2 in that order and stops at the first that fails.
    for (int i = 0; ok && i < 3; ++i) ok = p->post_selection_check(i);
    // A step can return true and still leave an error pending, so the error state is checked after
    // both the optimisation and the enumeration.
    ok = ok && p->optimise() && !err_pending() && p->enumerate(0) && !err_pending();
    if (ok && !plan.empty()) ok = opt_close_user_plan(optimizer_);
    if (!ok) {
      // A step may also fail without raising an error. error_ then gets this fixed row, so the
      // failure still shows up as an error number.
      error_ = err_pending() ? uint32_t(err_current_number()) : uint32_t(ERR_PRED_ALREADY_IN_JUNCTION);
      return nullptr;
    }
    error_ = 0;
    return static_cast<QueryBlockPlanner*>(p);
  }
  void finish() {
    // Makes repeated calls harmless: without an optimizer nothing is closed and the error state is
    // left as it is.
    if (optimizer_ == nullptr) return;
    opt_close_user_plan(optimizer_);
    // The planners go before the optimizer they were created from.
    planner_destroy_all(optimizer_);
    opt_delete_optimizer(optimizer_);
    optimizer_ = nullptr;
    err_clear();
  }

  // The order of a group's slot as plan construction reads it.
  static std::vector<Step> order(JoinGroup* g, uint32_t slot = 0) {
    std::vector<Step> out;
    // Follows the successor links of one slot; other slots may chain the same members differently.
    // The limit of 64 steps ends the walk even if the links form a cycle.
    for (JoinMember* m = g->best[slot].first; m != nullptr && out.size() < 64; m = m->slots[slot].successor) {
      Step s;
      if (m->node_kind() == JOIN_MEMBER_KIND_TABLE) {
        auto* t = static_cast<JoinTable*>(m);
        s.table = t->correlation != nullptr ? t->correlation : "?";
        // A slot without a path of its own means the table's default path.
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
  // Writes each step as table:method:path followed by a space, so the text ends with a space
  // unless there are no steps.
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
  // Finds a table by its correlation name, so an aliased table is looked up by its alias. Null if
  // none matches.
  static JoinTable* member(QueryBlockPlanner* b, const std::string& name) {
    OptListIter it;
    optlist_iter_start(&it, b->tables);
    while (OptElement* e = optlist_iter_next(&it)) {
      auto* t = static_cast<JoinTable*>(e);
      if (t->correlation != nullptr && name == t->correlation) return t;
    }
    return nullptr;
  }
  // Compares the name used in plan text, the same one order() puts into Step::path.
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
  // Holds the address of schema_ and is declared after it, so it is destroyed first.
  RowsSearch search_{&schema_};
  QueryOptimizer* optimizer_ = nullptr;
  // The optimizer is given the addresses of this and token_, so both are members and outlive it.
  uint32_t statement_flags_ = 0;
  int token_ = 0;
  uint32_t error_ = 0;
  std::string plan_text_;
  int32_t saved_budget_ = 0, saved_stall_ = 0, saved_reset_ = 0;
};

}  // namespace join_search_test
