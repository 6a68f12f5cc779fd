// Cost estimates priced with the disk model of a real database file: the edge cases of the
// sort and join costs as a table, and costs that never fall as row counts grow, for every
// join method, the sort and the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "access/table_storage.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "optimizer/disk_model.h"
#include "optimizer/estimate_constants.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/search_budget.h"
#include "optimizer/statistics_manager.h"
#include "optimizer/stats_estimates.h"
#include "stats_test_support.h"
#include "txn/txn_end.h"

namespace stats_costs_test {

using catalog_open_support::create_table;
using stats_test::StatsFileTest;

// A member that reads n rows of 50 to a page at 40 microseconds a page.
PlanCost scan_like(double n) {
  PlanCost c;
  c.pages_read = static_cast<float>(std::ceil(n / 50.0));
  c.read_time = c.pages_read * 40.0f;
  c.cpu_time = static_cast<float>(n);
  return c;
}

StatsJoinCostInput join_of(int code, double inner, double outer, double result, double buffers) {
  StatsJoinCostInput in;
  in.code = code;
  in.inner_rows = inner;
  in.inner_cost = scan_like(inner);
  in.outer_rows = outer;
  in.outer_cost = scan_like(outer);
  in.result_rows = result;
  in.access.pages = in.inner_cost.pages_read;
  in.access.file = 0;
  in.access.flags = STATS_ACCESS_STORED | STATS_ACCESS_TABLE;
  in.keyed_factor = 10.0;
  in.inner_ordering = true;
  in.outer_ordering = true;
  in.buffers = buffers;
  return in;
}

bool same(const PlanCost& a, const PlanCost& b) {
  return a.read_time == b.read_time && a.write_time == b.write_time && a.cpu_time == b.cpu_time &&
         a.pages_read == b.pages_read && a.pages_written == b.pages_written && a.flags == b.flags;
}

using StatsCostsTest = StatsFileTest;

TEST_F(StatsCostsTest, EdgeCasesOfSortAndJoinCosts) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    Database* db = o->db;
    const double block = static_cast<double>(uint32_t{1} << db->page_shift);
    const auto pages_of = [block](double rows) { return std::ceil(rows * STATS_ROW_SIZE_FACTOR / block); };

    // A sort of zero rows adds nothing.
    PlanCost before = scan_like(100.0);
    PlanCost after = before;
    stats_sort_cost(db, &after, 0, 0.0, 64.0);
    EXPECT_TRUE(same(before, after));
    // A sort of n rows reads and writes its pages at least twice, and its processor time
    // is (100 x passes + 170) x n.
    PlanCost sorted;
    stats_sort_cost(db, &sorted, 0, 1000.0, 64.0);
    EXPECT_EQ(sorted.pages_read, 2.0f * static_cast<float>(pages_of(1000.0)));
    EXPECT_FLOAT_EQ(sorted.cpu_time, 170.0f * 1000.0f);
    // Too few buffers for a merge still give a finite cost.
    PlanCost starved;
    stats_sort_cost(db, &starved, 0, 1.0e6, 2.0);
    EXPECT_TRUE(std::isfinite(starved.cpu_time));
    EXPECT_GT(starved.cpu_time, 270.0f * 1.0e6f);

    // A nested loop after an outer input of no rows costs the outer input and E x G.
    for (int code : {1, 2, 5, 6, 7, 10}) {
      StatsJoinCostInput in = join_of(code, 1000.0, 0.0, 40.0, 100.0);
      in.outer_cost = scan_like(300.0);
      PlanCost c;
      stats_join_cost(db, in, &c, nullptr);
      PlanCost expected = in.outer_cost;
      expected.cpu_time += static_cast<float>(40.0 * STATS_ROW_CPU_FACTOR);
      EXPECT_TRUE(same(c, expected)) << code;
    }

    // A hash join whose build input fits in B - 1 pages writes nothing for spilling: only
    // the result, once.
    {
      const double inner = 5000.0;
      const double outer = 200.0;  // the smaller: built on
      const double result = 800.0;
      const double buffers = pages_of(outer) + 1.0;
      StatsJoinCostInput in = join_of(4, inner, outer, result, buffers);
      PlanCost c;
      bool outer_build = false;
      stats_join_cost(db, in, &c, &outer_build);
      EXPECT_TRUE(outer_build);
      EXPECT_EQ(c.pages_written, static_cast<float>(pages_of(result)));
      EXPECT_EQ(c.pages_read, in.inner_cost.pages_read + in.outer_cost.pages_read + static_cast<float>(pages_of(result)));
      EXPECT_EQ(c.flags & PLAN_COST_SORTS, PLAN_COST_SORTS);
      // One page fewer and the build input spills.
      in.buffers = buffers - 2.0;
      stats_join_cost(db, in, &c, &outer_build);
      EXPECT_GT(c.pages_written, static_cast<float>(pages_of(result)));
      // Code 9 always builds on the member.
      in.code = 9;
      stats_join_cost(db, in, &c, &outer_build);
      EXPECT_FALSE(outer_build);
    }

    // Sort-merge and hash methods beyond the page limit are priced out; nested loops not.
    const double huge = STATS_JOIN_PAGE_LIMIT * block / STATS_ROW_SIZE_FACTOR;
    for (int code = 1; code <= 11; ++code) {
      StatsJoinCostInput in = join_of(code, huge, huge, huge, 1000.0);
      PlanCost c;
      stats_join_cost(db, in, &c, nullptr);
      const bool priced_out = code == 3 || code == 4 || code == 8 || code == 9 || code == 11;
      EXPECT_EQ(c.cpu_time == FLT_MAX, priced_out) << code;
      EXPECT_TRUE(c.cpu_time <= FLT_MAX) << code;
      EXPECT_EQ((c.flags & PLAN_COST_MERGE_JOIN) != 0, code == 3 || code == 8 || code == 11) << code;
    }
    // Codes outside the methods (none, not chosen) only add the outer input and E x G.
    for (int code : {12, 13}) {
      StatsJoinCostInput in = join_of(code, 100.0, 100.0, 10.0, 100.0);
      PlanCost c;
      stats_join_cost(db, in, &c, nullptr);
      PlanCost expected = in.inner_cost;
      plan_cost_add(&expected, in.outer_cost);
      expected.cpu_time += static_cast<float>(10.0 * STATS_ROW_CPU_FACTOR);
      EXPECT_TRUE(same(c, expected)) << code;
    }
    // The keyed-join factor: no columns or an interrupted walk answer 1.
    EXPECT_EQ(stats_keyed_join_factor(nullptr, 0, true), 1.0);
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(StatsCostsTest, CostsNeverFallAsRowCountsGrow) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    Database* db = o->db;
    for (int code = 1; code <= 11; ++code) {
      for (double buffers : {8.0, 100.0, 5000.0}) {
        float previous = 0.0f;
        for (double n = 1.0; n <= 1.0e9; n *= 1.7) {
          PlanCost c;
          stats_join_cost(db, join_of(code, n, n / 3.0 + 1.0, n / 2.0, buffers), &c, nullptr);
          const float total = plan_cost_total(c);
          EXPECT_GE(total, previous) << "code " << code << " buffers " << buffers << " rows " << n;
          previous = total;
        }
      }
    }
    float previous = 0.0f;
    for (double n = 1.0; n <= 1.0e9; n *= 1.7) {
      PlanCost c;
      stats_sort_cost(db, &c, 0, n, 64.0);
      EXPECT_GE(plan_cost_total(c), previous) << n;
      previous = plan_cost_total(c);
    }
    // The scan of a stored table as its row count grows.
    const uint32_t id = create_table(db, "grows", 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, id, &status);
    ASSERT_NE(t, nullptr);
    previous = 0.0f;
    for (uint64_t rows = 0; rows < 100000000; rows = rows * 3 + 1) {
      t->storage->live_rows = rows;
      for (const StatsScanNode* node : {static_cast<const StatsScanNode*>(nullptr)}) {
        PlanCost c;
        stats_scan_cost(t, &c, node);
        EXPECT_GE(plan_cost_total(c), previous) << rows;
        previous = plan_cost_total(c);
      }
    }
    t->storage->live_rows = 0;
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(StatsCostsTest, RunningTotalsAndMemberAccessCosts) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    Database* db = o->db;
    // Predicates applied at the member: a sub-plan test (class 2) keeping half the rows, a
    // cheap comparison keeping a tenth, a procedure call (class 3).
    CmpPred plan_test, cheap, costly;
    plan_test.cost_class = PRED_COST_CLASS_PLAN;
    plan_test.estimate = SelEstimate{0.5, EST_SOURCE_FIXED, 0, 0, 0};
    cheap.cost_class = PRED_COST_CLASS_CHEAP;
    cheap.estimate = SelEstimate{0.1, EST_SOURCE_FIXED, 0, 0, 0};
    costly.cost_class = PRED_COST_CLASS_COSTLY;
    costly.estimate = SelEstimate{1.0, EST_SOURCE_FIXED, 0, 0, 0};
    PredicateNode* applied[] = {&plan_test, &cheap, &costly};
    const double rows = 1000.0;
    const double evaluation = rows * STATS_EVALUATION_FACTOR + rows * 0.5 * 0.1 * STATS_EVALUATION_FACTOR;

    // The running totals of a complete order: the member's record, the final sort for the
    // required ordering, the costly predicates, and the budget told of the plan.
    std::vector<int16_t> counts(1), indexes(1), values(1);
    std::vector<int32_t> budgets(1);
    SearchBudget budget;
    budget_init(&budget, nullptr, 1, counts.data(), indexes.data(), values.data(), budgets.data(), false, false);
    budget_enter_level(&budget, 2);
    const PlanCost member = scan_like(rows);
    StatsRunningCostInput in;
    in.member_cost = &member;
    in.sort_for_ordering = true;
    in.running_rows = rows;
    in.buffers = 64.0;
    in.applied = applied;
    in.applied_count = 3;
    in.budget = &budget;
    PlanCost running;
    stats_running_cost(db, in, &running);
    PlanCost expected = member;
    stats_sort_cost(db, &expected, TEMP_FILE_NUMBER, rows, 64.0);
    expected.cpu_time += static_cast<float>(evaluation);
    EXPECT_FLOAT_EQ(running.cpu_time, expected.cpu_time);
    EXPECT_EQ(running.pages_read, expected.pages_read);
    EXPECT_EQ(running.flags & PLAN_COST_SORTS, PLAN_COST_SORTS);
    EXPECT_EQ(budget.plans_costed, 1);
    EXPECT_EQ(budget.best_plan, 1);
    EXPECT_FLOAT_EQ(budget.best_cost, plan_cost_total(running));
    // Without a sort or costly predicates the running totals are the member's record.
    in.sort_for_ordering = false;
    in.applied_count = 0;
    stats_running_cost(db, in, &running);
    EXPECT_EQ(plan_cost_total(running), plan_cost_total(member));
    EXPECT_EQ(running.flags, 0u);
    budget_stop(&budget);

    // A member read again from its table within a nested group pays the table's relative
    // read cost, times the pages per 64 KB when the storage keeps no row order.
    const uint32_t id = create_table(db, "reread", 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, id, &status);
    ASSERT_NE(t, nullptr);
    PlanCost path;
    path.read_time = 100.0f;
    path.write_time = 10.0f;
    path.cpu_time = 50.0f;
    StatsMemberAccessInput access;
    access.path_cost = &path;
    access.table = t;
    access.rows = rows;
    access.applied = applied;
    access.applied_count = 3;
    PlanCost plain;
    stats_member_access_cost(db, access, &plain);
    EXPECT_EQ(plain.read_time, 100.0f);
    EXPECT_FLOAT_EQ(plain.cpu_time, 50.0f + static_cast<float>(evaluation));
    access.rescan_pricing = true;
    PlanCost rescanned;
    stats_member_access_cost(db, access, &rescanned);
    const double base = disk_model_read_cost(db, t->file_number, 0.0f);
    const double band = disk_model_read_cost(db, t->file_number, std::floor(cat_table_page_estimate(t)));
    double w = base > 0.0 ? std::max(1.0, band / base) : 1.0;
    if (t->storage->page_bitmap == nullptr) w *= stats_manager_of(db)->pages_per_64k;
    EXPECT_FLOAT_EQ(rescanned.read_time, static_cast<float>(100.0 * w));
    EXPECT_FLOAT_EQ(rescanned.write_time, static_cast<float>(10.0 * w));
    EXPECT_GT(rescanned.read_time, plain.read_time);
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

// The statistics manager's services give the table interface its page estimate: a stored
// table whose page count is not known estimates ceil(rows x width / block) pages (here more
// than the floor C) instead of the floor alone.
TEST_F(StatsCostsTest, TheTableInterfaceEstimatesPagesWithTheManagersRoutine) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    uint32_t status = 0;
    TableDef* t = cat_table_load(o->db, SYSTAB_COLUMNS, &status);
    ASSERT_NE(t, nullptr) << status;
    ASSERT_NE(t->storage, nullptr);
    const int32_t known = t->storage->primary.page_count;
    t->storage->primary.page_count = CHAIN_COUNT_UNKNOWN;
    const double rows = static_cast<double>(cat_table_row_count(t));
    const double block = static_cast<double>(uint32_t{1} << o->db->page_shift);
    const double expected = std::ceil(rows * static_cast<double>(t->row_width) / block);
    ASSERT_GT(expected, static_cast<double>(TABLE_PAGES_MIN));
    EXPECT_EQ(cat_table_page_estimate(t), static_cast<float>(expected));
    stats_remove_services();
    EXPECT_EQ(cat_table_page_estimate(t), TABLE_PAGES_MIN);
    stats_install_services();
    stats_set_histogram_ops(nullptr);
    t->storage->primary.page_count = known;
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace stats_costs_test
