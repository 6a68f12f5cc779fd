// The join-order search: for every group of a query block (nested groups first) a depth-first
// enumeration of the members that may be placed next, ordered by a placement score, each
// tried with the strategies its StrategyEnumerator offers; every costed prefix is judged by
// the statement's SearchBudget, and every complete order the budget accepts is saved in the
// group's current best-plan slot (join_group_save_best). A group with an outer-join link that
// depends on tables outside it may be searched twice: slot 0 with those tables available,
// slot 1 without them.
//
// Steering: a user-supplied plan (user_plan.h) forces the member and the strategy of every
// level; g_opt_random_choice (non-zero) starts every level at a random candidate and
// strategy, with a generator of the search's own seeded from the setting and a process-wide
// sequence (never rand, nothing shared between searches).
//
// JoinSearch is the planner's JoinSearchServices: opt_install_join_search installs it and the
// strategy services together, so planner_search fills the best-plan slots.
//
// Thread-safety: a search belongs to one statement's optimizer; the settings are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "optimizer/planner.h"
#include "optimizer/strategy.h"

// The random start: 0 off; any other value turns it on and seeds the draws.
extern std::atomic<int32_t> g_opt_random_choice;

// A generator of one search (splitmix64): seeded once, then owned by its search alone.
struct SearchRandom {
  uint64_t state = 0;
  uint64_t next();
  // Uniform in 0 .. n-1 (n > 0); a draw that reaches n counts as n - 1.
  uint32_t below(uint32_t n);
};
// A generator for a new search: the setting mixed with a process-wide sequence number.
SearchRandom search_random_for_run(int32_t setting);

int opt_optimize_group(JoinGroup* group, JoinMember* outer_member);
int opt_search_group(JoinGroup* group);
int opt_search_level(JoinGroup* group, JoinMember* previous, uint32_t remaining);
uint16_t opt_list_candidates(JoinGroup* group, JoinMember* previous, JoinMember** out, uint32_t capacity);
void opt_score_candidates(JoinGroup* group, JoinMember** candidates, JoinMember* previous, uint32_t* scores,
                          uint32_t count);
uint32_t opt_sort_candidates(JoinGroup* group, JoinMember** candidates, JoinMember* previous, uint32_t* scores,
                             uint32_t count);
// Writes the group's chosen order (current slot) to a trace sink.
void opt_trace_join_order(JoinGroup* group, OptTraceWrite write, void* sink);

// What one group search did, for tests and diagnostics: an observer installed with
// opt_set_search_observer is told after every group search (from the searching task).
struct SearchFigures {
  uint32_t levels = 0;
  int32_t plans_costed = 0;
  int32_t complete_plans = 0;
  int32_t prunes = 0;
  int32_t slot = 0;
  bool found = false;
};
using SearchObserver = void (*)(void* user, JoinGroup* group, const SearchFigures& figures);
void opt_set_search_observer(SearchObserver observer, void* user);

class JoinSearch : public JoinSearchServices {
 public:
  int optimize_group(JoinGroup* group, JoinMember* outer_member) override;
  void take_best(JoinGroup* group) override;
  bool table_cost(TablePlanner* planner, PlanCost* cost) override;
  double table_rows(TableDef* table) override;
};
// Installs the search and the strategy services (idempotent); the removal puts the planner's
// "not available" bases back.
void opt_install_join_search();
void opt_remove_join_search();
