// The join search budget (see search_budget.h).
#include "optimizer/search_budget.h"

#include <algorithm>
#include <cfloat>

#include "optimizer/estimate_constants.h"
#include "optimizer/opt_log.h"
#include "optimizer/stats_estimates.h"

// Shares a number of plans among the levels of a depth-first join search and judges each costed
// plan against the best so far. Entering a level or moving to its next choice takes a share from
// the level above, and leaving returns the rest; the top level draws on remaining less
// plans_costed. Costing a plan charges the current level and may set the prune flag; a new best at
// level 0 can lower remaining and shares the budget out again. budget_init must come first, and
// after budget_stop a costed plan is only logged.
std::atomic<int32_t> g_search_budget{SEARCH_BUDGET_DEFAULT};
std::atomic<int32_t> g_search_reset_period{SEARCH_BUDGET_DEFAULT};
std::atomic<int32_t> g_search_stall_limit{SEARCH_STALL_LIMIT_DEFAULT};

void budget_copy_reset_period() { g_search_reset_period.store(g_search_budget.load()); }

namespace {

bool is_top(const SearchBudget* b, uint32_t t) { return t + 1 == b->levels; }

// The last choice of a level takes all that is available, an earlier one half: with 20 above level
// 2, an earlier choice gets 10 and leaves 10.
void allot(SearchBudget* b, uint32_t t, OptLogBlock* log) {
  const int32_t a = is_top(b, t) ? b->remaining - b->plans_costed : b->level_budgets[t + 1];
  const bool last = b->choice_indexes[t] + 1 >= b->choice_counts[t];
  int32_t share = last ? a : a / 2;
  // Half may be too little to get past budget_level_exhausted, which wants t + 1, so the choice
  // then takes everything: at level 3 with 6 above, half is 3 and the share becomes 6. With less
  // than t available, or a negative rest at the top, the share is 0.
  if (share <= static_cast<int32_t>(t)) {
    if (a < static_cast<int32_t>(t)) {
      share = 0;
      if (log != nullptr) log->line("level %u: no budget left", t);
    } else {
      share = a;
    }
  }
  b->level_budgets[t] = share;
  if (!is_top(b, t)) b->level_budgets[t + 1] -= share;
}

void clear_level_budgets(SearchBudget* b) {
  for (uint32_t t = 0; t < b->levels; ++t) b->level_budgets[t] = 0;
}

void give_back(SearchBudget* b) {
  const uint32_t t = b->level;
  // The top level has nothing to return, since its next share is worked out from remaining and
  // plans_costed.
  if (t + 1 < b->levels) {
    b->level_budgets[t + 1] += b->level_budgets[t];
    b->level_budgets[t] = 0;
  }
}

bool log_on() { return opt_log_active(); }

}  // namespace

void budget_init(SearchBudget* b, SearchBudgetBlock* block, uint16_t levels, int16_t* choice_counts,
                 int16_t* choice_indexes, int16_t* chosen_values, int32_t* level_budgets, bool mode_a, bool mode_b) {
  b->block = block;
  b->choice_counts = choice_counts;
  b->choice_indexes = choice_indexes;
  b->chosen_values = chosen_values;
  b->level_budgets = level_budgets;
  b->plans_costed = 0;
  // Copied once, so a changed setting reaches the next search only; the stall limit and reset
  // period are loaded while plans are costed.
  b->remaining = g_search_budget.load(std::memory_order_relaxed);
  b->levels = levels;
  b->level = levels;
  b->flags = (mode_a ? BUDGET_MODE_A : 0) | (mode_b ? BUDGET_MODE_B : 0) | BUDGET_BEST_HAS_PROPERTY;
  b->best_plan = 0;
  b->complete_plans = 0;
  b->prunes = 0;
  b->shrinks = 0;
  // Together with the property flag set above, this makes any plan cheaper than FLT_MAX count as
  // better, so such partial plans are not pruned before a first complete plan exists.
  b->best_cost = FLT_MAX;
  for (uint32_t t = 0; t < levels; ++t) {
    level_budgets[t] = 0;
    choice_counts[t] = 0;
    choice_indexes[t] = 0;
    chosen_values[t] = 0;
  }
  if (log_on()) {
    OptLogBlock log;
    log.line("%s: levels %u, budget %d", OPT_LOG_HEADER, levels, b->remaining);
  }
}

void budget_stop(SearchBudget* b) {
  b->level_budgets = nullptr;
  b->choice_counts = nullptr;
  b->choice_indexes = nullptr;
  b->chosen_values = nullptr;
  // The counters and best_cost stay readable; the flag keeps the other calls away from the cleared
  // arrays.
  b->flags |= BUDGET_INACTIVE;
}

void budget_enter_level(SearchBudget* b, int16_t alternatives) {
  if (b->level == 0 || (b->flags & BUDGET_INACTIVE) != 0) return;
  const uint32_t t = b->level - 1u;
  // Count and index must be set before allot, which reads them to recognise the last choice.
  b->choice_counts[t] = alternatives;
  b->choice_indexes[t] = 0;
  b->chosen_values[t] = 0;
  b->level = static_cast<uint16_t>(t);
  if (log_on()) {
    OptLogBlock log;
    allot(b, t, &log);
  } else {
    allot(b, t, nullptr);
  }
}

void budget_set_value(SearchBudget* b, int16_t value) {
  if (b->level < b->levels && b->chosen_values != nullptr) b->chosen_values[b->level] = value;
}

void budget_next_choice(SearchBudget* b) {
  if (b->level >= b->levels || (b->flags & BUDGET_INACTIVE) != 0) return;
  const uint32_t t = b->level;
  b->choice_indexes[t] = static_cast<int16_t>(b->choice_indexes[t] + 1);
  if (b->choice_indexes[t] < b->choice_counts[t]) {
    // Returning the rest first lets the next share be cut from it too: of 20 above level 2, the
    // first of three choices gets 10, spends 4 and returns 6, and the second gets 8 of 16. After
    // the last choice the rest waits for budget_leave_level.
    give_back(b);
    allot(b, t, nullptr);
  }
}

void budget_leave_level(SearchBudget* b) {
  if (b->level >= b->levels || (b->flags & BUDGET_INACTIVE) != 0) return;
  give_back(b);
  b->level = static_cast<uint16_t>(b->level + 1);
}

bool budget_level_exhausted(const SearchBudget* b) {
  if (b->level >= b->levels || b->level_budgets == nullptr) return false;
  return b->level_budgets[b->level] < static_cast<int32_t>(b->level) + 1;
}

void budget_plan_costed(SearchBudget* b, const PlanCost& record) {
  const float cost = plan_cost_total(record);
  const bool logging = log_on();
  OptLogBlock log;
  if ((b->flags & BUDGET_INACTIVE) != 0) {
    if (logging) log.line("plan cost %g", static_cast<double>(cost));
    return;
  }
  const uint32_t t = b->level;
  b->plans_costed += 1;
  // Only the current level is charged, because its share was already taken from the level above.
  if (t < b->levels) b->level_budgets[t] -= 1;
  if (t == 0) b->complete_plans += 1;
  b->flags &= ~BUDGET_PRUNE;

  const bool has_best = b->best_plan != 0;
  bool property = (record.flags & PLAN_COST_SORTS) != 0;
  const bool best_property = (b->flags & BUDGET_BEST_HAS_PROPERTY) != 0;
  bool better;
  // Without mode A only cost decides. With it, a plan lacking the property beats a best that has
  // it even at a higher cost, and a cheaper plan with it cannot replace a best without it. Unless
  // mode B is set, a cost of at least best_cost times the factor counts as having the property, so
  // such a plan cannot win at a higher cost.
  if ((b->flags & BUDGET_MODE_A) == 0) {
    better = cost < b->best_cost;
  } else {
    if ((b->flags & BUDGET_MODE_B) == 0 && static_cast<double>(cost) >= static_cast<double>(b->best_cost) * BUDGET_MODE_A_FACTOR) {
      property = true;
    }
    if (cost >= b->best_cost) {
      better = best_property && !property;
    } else {
      better = !(!best_property && property);
    }
  }

  bool new_best = false;
  const char* verdict = nullptr;
  if (t > 0) {
    if (better && has_best) {
      const int32_t since = b->plans_costed - b->best_plan;
      if (since > g_search_stall_limit.load(std::memory_order_relaxed)) {
        b->flags |= BUDGET_PRUNE;
        b->prunes += 1;
        verdict = "stalled: search unwinds";
        // Empty levels and a remaining equal to plans_costed leave nothing to share out, so every
        // level counts as exhausted while the search unwinds.
        clear_level_budgets(b);
        b->remaining = b->plans_costed;
      } else if (b->levels > 4 && static_cast<double>(since) > static_cast<double>(b->remaining) * BUDGET_STALL_FRACTION &&
                 static_cast<double>(b->best_cost) / b->levels * (static_cast<double>(t) - 2.0) >
                     static_cast<double>(b->best_cost) - static_cast<double>(cost)) {
        b->flags |= BUDGET_PRUNE;
        b->prunes += 1;
        verdict = "prune: little gain";
      }
    } else if (!better) {
      b->flags |= BUDGET_PRUNE;
      b->prunes += 1;
      verdict = "prune";
    }
  } else if (!has_best || better) {
    // plans_costed is already raised here, so best_plan is at least 1 and 0 can mean that there is
    // none.
    b->best_plan = b->plans_costed;
    b->best_cost = cost;
    b->flags = property ? (b->flags | BUDGET_BEST_HAS_PROPERTY) : (b->flags & ~BUDGET_BEST_HAS_PROPERTY);
    new_best = true;
  } else {
    b->flags |= BUDGET_PRUNE;
    b->prunes += 1;
    verdict = "prune";
  }

  if (logging) {
    log.line("plans %d complete %d prunes %d remaining %d", b->plans_costed, b->complete_plans, b->prunes,
             b->remaining);
    log.line("level %u budget %d cost %g", t, t < b->levels ? b->level_budgets[t] : 0, static_cast<double>(cost));
    if (b->best_plan != 0 && cost > 0.0f) {
      log.line("best/cost %.1f%% best %g", 100.0 * static_cast<double>(b->best_cost) / static_cast<double>(cost),
               static_cast<double>(b->best_cost));
    }
    if (new_best) log.line("*** new best plan %d", b->best_plan);
    if (verdict != nullptr) log.line("%s (best %g)", verdict, static_cast<double>(b->best_cost));
    for (int32_t l = static_cast<int32_t>(b->levels) - 1; l >= static_cast<int32_t>(t); --l) {
      log.line("  level %d: choice %d of %d value %d", l, b->choice_indexes[l] + 1, b->choice_counts[l],
               b->chosen_values[l]);
    }
    if (b->block != nullptr) {
      const uint32_t n = b->block->log_node_count();
      for (uint32_t i = 0; i < n; ++i) {
        int kind = 0;
        double rows = 0.0;
        const char* method = nullptr;
        double node_cost = 0.0;
        b->block->log_node(i, &kind, &rows, &method, &node_cost);
        log.line("  node %u kind %d rows %g %s cost %g", i, kind, rows, method != nullptr ? method : "-", node_cost);
      }
    }
  }

  if (new_best) {
    // The limit follows the best cost but is not set below this floor, 18 for 5 levels, and is
    // never raised. It includes plans already costed.
    const int32_t floor = static_cast<int32_t>(b->levels) * 3 + 3;
    const double shrunk = std::max(static_cast<double>(b->best_cost) * BUDGET_SHRINK_FACTOR, static_cast<double>(floor));
    if (shrunk < static_cast<double>(b->remaining)) b->remaining = static_cast<int32_t>(shrunk);
    // Runs from the top down because allot takes each share from the level above, which must hold
    // its new value first.
    for (int32_t l = static_cast<int32_t>(b->levels) - 1; l >= static_cast<int32_t>(t); --l) {
      allot(b, static_cast<uint32_t>(l), logging ? &log : nullptr);
    }
    if (logging) log.line("budget shrinks to %d", b->remaining);
    b->shrinks += 1;
    // shrinks counts every new best, even one that left remaining unchanged.
    if (b->shrinks == g_search_reset_period.load(std::memory_order_relaxed)) {
      if (logging) log.line("reset period reached: search cut back");
      clear_level_budgets(b);
      b->remaining = b->plans_costed;
    }
  }
}
