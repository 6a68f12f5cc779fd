// The budget of the join-order search. The enumerator tries join orders depth first: at each
// level it picks one of the remaining members and goes one level deeper. A SearchBudget
// bounds that work by the number of plans the search may cost: every level gets a share of
// what its parent level still has, alternatives hand back what they did not use, and each
// costed plan may prune the branch (flag BUDGET_PRUNE) when it is unlikely to lead to a
// better plan. Levels count down: the search starts at level = levels, each deeper step
// lowers it, and a plan costed at level 0 is a complete join order.
//
// The enumerator stops trying alternatives at a level once budget_level_exhausted answers
// true (the level's budget is below level + 1), and does not go deeper below a partial plan
// whose costing set the prune flag.
//
// With the debug log enabled (opt_log.h) every step is written to it.
//
// Thread-safety: a budget belongs to one optimisation on one task; the settings are atomics
// read at budget_init; the log is shared and locked by its own module.
#pragma once

#include <atomic>
#include <cstdint>

struct PlanCost;

// Server settings of the search (initial values in estimate_constants.h).
extern std::atomic<int32_t> g_search_budget;        // plans the search may cost
extern std::atomic<int32_t> g_search_reset_period;  // budget shrinks after which the search is cut back
extern std::atomic<int32_t> g_search_stall_limit;   // plans without a new best after which it unwinds
// g_search_reset_period = g_search_budget.
void budget_copy_reset_period();

// Flags of SearchBudget::flags.
inline constexpr uint32_t BUDGET_PRUNE = 0x1;          // read by the enumerator after each plan
inline constexpr uint32_t BUDGET_INACTIVE = 0x2;
inline constexpr uint32_t BUDGET_BEST_HAS_PROPERTY = 0x4;
inline constexpr uint32_t BUDGET_MODE_A = 0x8;
inline constexpr uint32_t BUDGET_MODE_B = 0x10;

// What the log shows of the query block being searched: one line per plan node.
class SearchBudgetBlock {
 public:
  virtual uint32_t log_node_count() = 0;
  // Kind, row estimate, the name of the access method or index (may be null) and cost.
  virtual void log_node(uint32_t i, int* kind, double* rows, const char** method, double* cost) = 0;

 protected:
  ~SearchBudgetBlock() = default;
};

class SearchBudget {
 public:
  SearchBudgetBlock* block = nullptr;
  int32_t* level_budgets = nullptr;   // one per level; the arrays belong to the enumerator
  int16_t* choice_counts = nullptr;   // alternatives at each level
  int16_t* choice_indexes = nullptr;  // the alternative being tried
  int16_t* chosen_values = nullptr;   // a value per level, logged only
  int32_t plans_costed = 0;
  int32_t remaining = 0;
  int32_t best_plan = 0;       // plans_costed when the best was found (0: none yet)
  int32_t complete_plans = 0;  // plans costed at level 0
  int32_t prunes = 0;
  int32_t shrinks = 0;
  uint16_t level = 0;
  uint16_t levels = 0;
  float best_cost = 0.0f;
  uint32_t flags = BUDGET_INACTIVE;
};

void budget_init(SearchBudget* b, SearchBudgetBlock* block, uint16_t levels, int16_t* choice_counts,
                 int16_t* choice_indexes, int16_t* chosen_values, int32_t* level_budgets, bool mode_a, bool mode_b);
// Clears the array pointers (the arrays belong to the finished search) and sets inactive.
void budget_stop(SearchBudget* b);
// One level deeper with n alternatives.
void budget_enter_level(SearchBudget* b, int16_t alternatives);
void budget_set_value(SearchBudget* b, int16_t value);
// The next alternative of the current level.
void budget_next_choice(SearchBudget* b);
void budget_leave_level(SearchBudget* b);
// A plan (a partial order at level > 0, a complete one at level 0) was costed. The record's
// flag bit 0 is its property (a sort or hash the modes avoid).
void budget_plan_costed(SearchBudget* b, const PlanCost& cost);
// Whether the enumerator stops trying alternatives at the current level.
bool budget_level_exhausted(const SearchBudget* b);
// Whether the last costed plan pruned its branch.
inline bool budget_pruned(const SearchBudget* b) { return (b->flags & BUDGET_PRUNE) != 0; }
