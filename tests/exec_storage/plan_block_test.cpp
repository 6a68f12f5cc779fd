// The block builders over real work tables: duplicate elimination, grouping and sorting as
// the builders make them, under every setting of the switches that choose them and under
// the spill budget, against models of the rows:
//   - plan_build_distinct gives the node the choice names (sorting first where it must) and
//     each distinct row once;
//   - a sort bound to the row it carries returns the carried values in key order, NULL
//     lowest, in both directions of a key;
//   - plan_build_grouping gives the grouping the choice names with the model's groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "exec/distinct_iterators.h"
#include "exec/grouping_iterators.h"
#include "exec/plan_block.h"
#include "exec/plan_builder.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "optimizer/alt_path_option.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "values/aggregate_functions.h"
#include "common/task_trace.h"

namespace plan_block_test {

using namespace catalog_open_support;
using hash_nodes_test::Row;
using hash_nodes_test::Val;
using hash_nodes_test::VecInput;

// The test's database as the task's, read as a database with a file (work tables scan it).
struct BlockDatabase {
  Database* db;
  uint32_t saved_flags;
  TaskContext* task;
  Database* saved_db;
  explicit BlockDatabase(Database* d)
      : db(d), saved_flags(d->run_flags.load()), task(thr_current_task()), saved_db(task->database) {
    db->run_flags.fetch_and(~DBRUN_NO_FILE);
    task->database = db;
  }
  ~BlockDatabase() {
    db->run_flags.store(saved_flags);
    task->database = saved_db;
  }
};

// The spill option for the scope of a case: every memory budget is 1.
struct SpillEverything {
  uint32_t enabled, period;
  explicit SpillEverything(bool on) : enabled(g_alt_path_enabled.load()), period(g_alt_path_period.load()) {
    g_alt_path_enabled = on ? 1 : 0;
    g_alt_path_period = 1;
  }
  ~SpillEverything() {
    g_alt_path_enabled = enabled;
    g_alt_path_period = period;
  }
};

// An optimizer for the builder's context: its switches and its scope, no plan statistics.
struct BuilderContext {
  int token = 0;
  uint32_t flags = 0;
  QueryOptimizer* optimizer = nullptr;
  PlanBuilder builder;
  BuilderContext() {
    optimizer = opt_alloc_optimizer(&token, nullptr, nullptr, &flags);
    optimizer->state |= OPT_STATE_MARK;
    builder.optimizer = optimizer;
  }
  ~BuilderContext() { opt_delete_optimizer(optimizer); }
  void switches(uint32_t bits, uint32_t first) {
    for (uint32_t i = 0; i < 7; ++i) optimizer->switches.on[first + i] = (bits >> i) & 1;
  }
};

std::vector<Row> make_rows(uint32_t n, uint32_t seed, int range) {
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  for (uint32_t i = 0; i < n; ++i) {
    Val a = rng() % 7 == 0 ? Val() : Val(int64_t(rng() % uint32_t(range)));
    Val b = rng() % 9 == 0 ? Val() : Val(int64_t(rng() % 3));
    Val v = rng() % 10 == 0 ? Val() : Val(int64_t(rng() % 100) - 50);
    rows.push_back({a, b, v});
  }
  return rows;
}

std::vector<Row> read_all(PlanIterator* node) {
  std::vector<Row> out;
  EXPECT_EQ(it_open(node, IT_FORWARD), IT_OK) << err_current_number();
  out = hash_nodes_test::drain(node);
  EXPECT_EQ(it_close(node), IT_OK);
  return out;
}

class PlanBlockTest : public CatalogFileTest {};

TEST_F(PlanBlockTest, DistinctAsChosenUnderEverySwitchSettingAndTheSpillBudget) {
  in_new_catalog([&](OpenDb* o) {
    BlockDatabase on_db(o->db);
    std::vector<Row> rows = make_rows(600, 7, 40);
    for (Row& r : rows) r.pop_back();
    const std::set<Row> expected(rows.begin(), rows.end());
    for (bool spill : {false, true}) {
      SpillEverything alt(spill);
      for (uint32_t bits = 0; bits < 8; ++bits) {  // switches 9, 10, 11
        for (double estimate : {10.0, 1e6}) {
          TASK_TRACE(testing::Message() << "spill " << spill << " switches " << bits << " rows " << estimate);
          BuilderContext ctx;
          ctx.switches(bits, OPT_SWITCH_NO_HASH_DISTINCT);
          const BlockNodeChoice choice = plan_choose_distinct(&ctx.optimizer->switches, false, estimate);
          VecInput* in = VecInput::make(rows, 2);
          // Column values are not known while the plan is built (an evaluated node would
          // count as a value fixed at build time, which orders nothing).
          for (uint32_t i = 0; i < 2; ++i) in->node(i)->flags &= ~EXPR_EVALUATED;
          PlanIterator* node =
              plan_build_distinct(&ctx.builder, in, nullptr, vec_copy(in->row()), nullptr, estimate, nullptr);
          ASSERT_NE(node, nullptr) << err_current_number();
          EXPECT_EQ(node->kind(), choice.kind);
          if (choice.sort_first) {
            EXPECT_EQ(node->child(0)->kind(), PLAN_KIND_SORT);
          }
          const std::vector<Row> got = read_all(node);
          EXPECT_EQ(got.size(), expected.size());
          EXPECT_EQ(std::set<Row>(got.begin(), got.end()), expected);
          node->destroy(1);
          ASSERT_FALSE(err_pending()) << err_current_number();
        }
      }
    }
  });
}

TEST_F(PlanBlockTest, SortCarriesItsValuesInKeyOrder) {
  in_new_catalog([&](OpenDb* o) {
    BlockDatabase on_db(o->db);
    const std::vector<Row> rows = make_rows(300, 11, 25);
    for (bool ascending : {true, false}) {
      for (bool spill : {false, true}) {
        TASK_TRACE(testing::Message() << "ascending " << ascending << " spill " << spill);
        SpillEverything alt(spill);
        BuilderContext ctx;
        VecInput* in = VecInput::make(rows, 3);
        NodeVector* keys = expr_vector_new(nullptr, 1);
        *expr_vector_at(keys, 0) = in->node(0);
        const bool directions[1] = {ascending};
        NodeVector* carried = vec_copy(in->row());
        NodeVector* out = nullptr;
        PlanIterator* node =
            plan_build_sort_carrying(&ctx.builder, in, keys, directions, false, carried, &out);
        ASSERT_NE(node, nullptr) << err_current_number();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->count, 3u);
        EXPECT_EQ(node->kind(), PLAN_KIND_SORT);
        ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
        std::vector<Row> got;
        while (it_fetch(node, IT_FORWARD) == IT_OK) got.push_back(hash_nodes_test::values(out));
        EXPECT_EQ(it_close(node), IT_OK);
        // The model: the same rows, ordered on the first column with NULL lowest.
        std::multiset<Row> model(rows.begin(), rows.end());
        EXPECT_EQ(std::multiset<Row>(got.begin(), got.end()), model);
        for (size_t i = 1; i < got.size(); ++i) {
          const Val& a = got[i - 1][0];
          const Val& b = got[i][0];
          EXPECT_TRUE(ascending ? a <= b : b <= a) << i;  // std::optional orders NULL lowest
        }
        node->destroy(1);
        expr_vector_free(carried);
        expr_vector_free(out);
        ASSERT_FALSE(err_pending()) << err_current_number();
      }
    }
  });
}

TEST_F(PlanBlockTest, GroupingAsChosenUnderEverySwitchSetting) {
  in_new_catalog([&](OpenDb* o) {
    BlockDatabase on_db(o->db);
    const std::vector<Row> rows = make_rows(500, 13, 30);
    // The model: groups of (a, b) with COUNT(v) and SUM(v); with no group keys one row.
    auto model = [&](uint32_t g) {
      std::map<std::pair<Val, Val>, std::pair<int64_t, Val>> m;
      for (const Row& r : rows) {
        auto& e = m[g == 0 ? std::make_pair(Val(), Val()) : std::make_pair(r[0], r[1])];
        if (r[2]) {
          ++e.first;
          e.second = e.second.value_or(0) + *r[2];
        }
      }
      std::multiset<Row> out;
      for (const auto& [k, e] : m) {
        if (g == 0) {
          out.insert({e.first, e.second});
        } else {
          out.insert({k.first, k.second, e.first, e.second});
        }
      }
      return out;
    };
    for (uint32_t bits = 0; bits < 8; ++bits) {  // switches 12, 14, 15 (13 is not read)
      for (uint32_t g : {0u, 2u}) {
        TASK_TRACE(testing::Message() << "switches " << bits << " keys " << g);
        BuilderContext ctx;
        ctx.optimizer->switches.on[OPT_SWITCH_NO_SORTED_GROUPING] = bits & 1;
        ctx.optimizer->switches.on[OPT_SWITCH_NO_HASH_GROUPING] = (bits >> 1) & 1;
        ctx.optimizer->switches.on[OPT_SWITCH_NO_MEMORY_GROUPING] = (bits >> 2) & 1;
        auto* planner = opt_new<GroupedBlockPlanner>(ctx.optimizer, PLANNER_GROUPED_HEAP_TAG, ctx.optimizer, nullptr,
                                                     false);
        ASSERT_NE(planner, nullptr);
        planner->group_item_count = g;
        const BlockNodeChoice choice = plan_choose_grouping(&ctx.optimizer->switches, g, false, 0.0);
        if (choice.sort_first) {
          // Sorting for the grouping waits for the preparation passes to carry the
          // aggregates' arguments through the sort.
          opt_destroy(planner);
          continue;
        }
        VecInput* in = VecInput::make(rows, 3);
        ExprNode* count = hash_nodes_test::aggregate(bif_count_step, TYPE_INT, in->node(2));
        ExprNode* sum = hash_nodes_test::aggregate(bif_sum_int32_step, TYPE_BIGINT, in->node(2));
        NodeVector* keys = g == 0 ? rows_test::vector_of({count, sum})
                                  : rows_test::vector_of({in->node(0), in->node(1), count, sum});
        PlanIterator* node = plan_build_grouping(&ctx.builder, planner, in, keys);
        ASSERT_NE(node, nullptr) << err_current_number();
        EXPECT_EQ(node->kind(), choice.kind);
        const std::vector<Row> got = read_all(node);
        EXPECT_EQ(std::multiset<Row>(got.begin(), got.end()), model(g));
        node->destroy(1);
        expr_free(count);
        expr_free(sum);
        opt_destroy(planner);
        ASSERT_FALSE(err_pending()) << err_current_number();
      }
    }
  });
}

}  // namespace plan_block_test
