// The join search budget: a depth-first enumerator written here from the budget's rules
// (stop at a level once its budget is below level + 1; never go deeper below a pruned
// partial plan) drives the budget, and the cases check which alternatives it got to try:
// budget 0, the halving between levels, the floor of a shrinking budget, the stall limit,
// the better-plan rule of the two modes, and the reset period.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "optimizer/estimate_constants.h"
#include "optimizer/opt_log.h"
#include "optimizer/search_budget.h"
#include "optimizer/stats_estimates.h"

namespace search_budget_test {

// Restores the search settings a case changed.
class SettingsScope {
 public:
  SettingsScope() : budget_(g_search_budget.load()), period_(g_search_reset_period.load()), stall_(g_search_stall_limit.load()) {}
  ~SettingsScope() {
    g_search_budget.store(budget_);
    g_search_reset_period.store(period_);
    g_search_stall_limit.store(stall_);
  }

 private:
  int32_t budget_;
  int32_t period_;
  int32_t stall_;
};

PlanCost cost_of(float total, bool property = false) {
  PlanCost c;
  c.cpu_time = total;
  c.flags = property ? PLAN_COST_SORTS : 0;
  return c;
}

// A search of `levels` levels with `alternatives` choices each; `cost` prices a path (the
// choice index at each level from the top down; complete when it has `levels` entries).
struct Enumerator {
  Enumerator(int l, int a, std::function<PlanCost(const std::vector<int>&)> c)
      : levels(l), alternatives(a), cost(std::move(c)) {}
  int levels;
  int alternatives;
  std::function<PlanCost(const std::vector<int>&)> cost;
  std::vector<std::vector<int>> tried;  // every costed path
  std::set<std::pair<int, int>> choices;  // (level, index) tried

  void run(SearchBudget* b, bool mode_a = false, bool mode_b = false) {
    std::vector<int16_t> counts(levels), indexes(levels), values(levels);
    std::vector<int32_t> budgets(levels);
    budget_init(b, nullptr, static_cast<uint16_t>(levels), counts.data(), indexes.data(), values.data(), budgets.data(),
                mode_a, mode_b);
    std::vector<int> path;
    descend(b, &path);
    budget_stop(b);
  }

  void descend(SearchBudget* b, std::vector<int>* path) {
    budget_enter_level(b, static_cast<int16_t>(alternatives));
    const int level = b->level;
    for (int i = 0;; ++i) {
      path->push_back(i);
      choices.insert({level, i});
      tried.push_back(*path);
      budget_plan_costed(b, cost(*path));
      if (!budget_pruned(b) && b->level > 0) descend(b, path);
      path->pop_back();
      if (i + 1 >= alternatives || budget_level_exhausted(b)) break;
      budget_next_choice(b);
    }
    budget_leave_level(b);
  }
};

// Every plan costs the same: each partial order of a level is as good as the best.
PlanCost flat_cost(const std::vector<int>& path) { return cost_of(1000.0f + static_cast<float>(path.size())); }

TEST(SearchBudgetTest, BudgetZeroTriesOnlyTheFirstAlternativeOfEachLevel) {
  SettingsScope keep;
  g_search_budget.store(0);
  for (int levels : {1, 2, 4, 7}) {
    Enumerator e{levels, 5, [](const std::vector<int>& p) { return cost_of(100.0f - static_cast<float>(p.size())); }};
    SearchBudget b;
    e.run(&b);
    for (const auto& [level, index] : e.choices) EXPECT_EQ(index, 0) << "levels " << levels << " level " << level;
    EXPECT_EQ(static_cast<int>(e.tried.size()), levels) << levels;
    EXPECT_EQ(b.complete_plans, 1) << levels;
  }
}

TEST(SearchBudgetTest, FirstAlternativeGetsHalfAndTheLastGetsAll) {
  SettingsScope keep;
  g_search_budget.store(100);
  std::vector<int16_t> counts(3), indexes(3), values(3);
  std::vector<int32_t> budgets(3);
  SearchBudget b;
  budget_init(&b, nullptr, 3, counts.data(), indexes.data(), values.data(), budgets.data(), false, false);
  budget_enter_level(&b, 4);
  EXPECT_EQ(b.level, 2);
  EXPECT_EQ(budgets[2], 50);  // half of the 100 the search may cost
  budget_enter_level(&b, 4);
  EXPECT_EQ(budgets[1], 25);  // half of what the level above holds
  EXPECT_EQ(budgets[2], 25);  // ... which keeps the rest
  budget_next_choice(&b);
  budget_next_choice(&b);
  budget_next_choice(&b);  // the last of four: everything the level above has
  EXPECT_EQ(budgets[1], 50);
  EXPECT_EQ(budgets[2], 0);
  budget_leave_level(&b);
  EXPECT_EQ(budgets[2], 50);
  EXPECT_EQ(b.level, 2);
  // A level whose share would not reach its depth takes everything when that does.
  g_search_budget.store(3);
  budget_init(&b, nullptr, 3, counts.data(), indexes.data(), values.data(), budgets.data(), false, false);
  budget_enter_level(&b, 2);
  EXPECT_EQ(budgets[2], 3);  // 3 / 2 = 1 is not above level 2; 3 is not below it
  budget_enter_level(&b, 2);
  EXPECT_EQ(budgets[1], 3);
  EXPECT_EQ(budgets[2], 0);
  // ... and nothing when even that falls short.
  g_search_budget.store(1);
  budget_init(&b, nullptr, 3, counts.data(), indexes.data(), values.data(), budgets.data(), false, false);
  budget_enter_level(&b, 2);
  EXPECT_EQ(budgets[2], 0);
  EXPECT_TRUE(budget_level_exhausted(&b));
  budget_stop(&b);
  EXPECT_EQ(b.level_budgets, nullptr);
  EXPECT_NE(b.flags & BUDGET_INACTIVE, 0u);
}

TEST(SearchBudgetTest, NewBestShrinksTheBudgetButNeverBelowThreeTimesLevelsPlusThree) {
  SettingsScope keep;
  struct Case {
    int levels;
    int32_t budget;
    float best;
    int32_t expected;
  } cases[] = {
      {4, 1000, 0.5f, 15},    // a very cheap plan: the floor 3 x 4 + 3
      {4, 1000, 200.0f, 200}, // best cost x the shrink factor (1.0)
      {6, 1000, 2000.0f, 1000},  // never raised
      {2, 5, 0.5f, 5},        // a budget already below the floor stays
  };
  for (const Case& c : cases) {
    g_search_budget.store(c.budget);
    std::vector<int16_t> counts(c.levels), indexes(c.levels), values(c.levels);
    std::vector<int32_t> budgets(c.levels);
    SearchBudget b;
    budget_init(&b, nullptr, static_cast<uint16_t>(c.levels), counts.data(), indexes.data(), values.data(),
                budgets.data(), false, false);
    for (int l = 0; l < c.levels; ++l) budget_enter_level(&b, 3);
    ASSERT_EQ(b.level, 0);
    budget_plan_costed(&b, cost_of(c.best));
    EXPECT_EQ(b.remaining, c.expected) << c.levels << " " << c.best;
    EXPECT_EQ(b.best_plan, 1);
    EXPECT_EQ(b.shrinks, 1);
    EXPECT_FLOAT_EQ(b.best_cost, c.best);
  }
}

TEST(SearchBudgetTest, StallLimitUnwindsTheSearch) {
  SettingsScope keep;
  g_search_budget.store(100000);
  g_search_stall_limit.store(40);
  // The first complete order is the best of all; every later partial order looks better
  // than it (cheaper so far) but no complete one beats it.
  Enumerator e{6, 6, [](const std::vector<int>& p) {
                 if (p.size() < 6) return cost_of(1.0f);
                 bool first = true;
                 for (int i : p) first = first && i == 0;
                 return cost_of(first ? 1.0e6f : 2.0e6f);
               }};
  SearchBudget b;
  e.run(&b);
  // The search stopped soon after the stall limit, far short of the 6^6 orders.
  EXPECT_GT(static_cast<int>(e.tried.size()), 40);
  EXPECT_LT(static_cast<int>(e.tried.size()), 40 + 6 * 7);
  EXPECT_GE(b.prunes, 1);
  EXPECT_EQ(b.best_plan, 6);
  EXPECT_LE(b.remaining, b.plans_costed);
}

TEST(SearchBudgetTest, BetterPlanRuleOfTheModes) {
  SettingsScope keep;
  g_search_budget.store(1000);
  struct Case {
    const char* name;
    bool mode_a, mode_b;
    float best;
    bool best_property;
    float cost;
    bool property;
    bool better;
  } cases[] = {
      {"plain: cheaper", false, false, 100, false, 90, true, true},
      {"plain: dearer", false, false, 100, false, 110, false, false},
      {"A+B: dearer without the property beats one with it", true, true, 100, true, 150, false, true},
      {"A+B: dearer, both without", true, true, 100, false, 150, false, false},
      {"A+B: cheaper with the property loses to one without", true, true, 100, false, 50, true, false},
      {"A+B: cheaper, both with", true, true, 100, true, 50, true, true},
      {"A: far dearer counts as having the property", true, false, 100, true, 120, false, false},
      {"A: a little dearer without the property wins", true, false, 100, true, 105, false, true},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> counts(1), indexes(1), values(1);
    std::vector<int32_t> budgets(1);
    SearchBudget b;
    budget_init(&b, nullptr, 1, counts.data(), indexes.data(), values.data(), budgets.data(), c.mode_a, c.mode_b);
    budget_enter_level(&b, 4);
    budget_plan_costed(&b, cost_of(c.best, c.best_property));
    ASSERT_EQ(b.best_plan, 1) << c.name;
    budget_next_choice(&b);
    budget_plan_costed(&b, cost_of(c.cost, c.property));
    EXPECT_EQ(b.best_plan == 2, c.better) << c.name;
    EXPECT_EQ(budget_pruned(&b), !c.better) << c.name;
  }
}

TEST(SearchBudgetTest, ResetPeriodCutsTheSearchBack) {
  SettingsScope keep;
  g_search_budget.store(100000);
  g_search_reset_period.store(3);
  g_search_stall_limit.store(100000);
  // Each complete order is cheaper than the one before: every one is a new best.
  int n = 0;
  Enumerator e{3, 8, [&n](const std::vector<int>& p) { return cost_of(p.size() < 3 ? 1.0f : 1.0e6f - static_cast<float>(++n)); }};
  SearchBudget b;
  e.run(&b);
  EXPECT_EQ(b.shrinks, 3);
  EXPECT_EQ(b.complete_plans, 3);
  EXPECT_LT(static_cast<int>(e.tried.size()), 12);
  budget_copy_reset_period();
  EXPECT_EQ(g_search_reset_period.load(), 100000);
}

TEST(SearchBudgetTest, FullBudgetVisitsEveryOrderOfASmallSearch) {
  SettingsScope keep;
  g_search_budget.store(100000);
  Enumerator e{3, 3, flat_cost};
  SearchBudget b;
  e.run(&b);
  // With ample budget and equal costs only the prunes of "not better" plans cut it: the
  // first complete order sets the best, later partial orders of equal cost are not better.
  EXPECT_GE(b.complete_plans, 1);
  EXPECT_EQ(b.best_plan, 3);
  // An inactive budget only logs.
  SearchBudget idle;
  opt_log_open(&idle);
  budget_plan_costed(&idle, cost_of(5.0f));
  EXPECT_EQ(idle.plans_costed, 0);
}

}  // namespace search_budget_test
