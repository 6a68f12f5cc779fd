// Strategies of a join-order member: the pairs (access path, join method) the search tries
// for a member at one level (StrategyEnumerator), the join-method operations on predicate
// sets (join_method_apply, join_method_predicate), and the strategies of join tables, groups
// and access paths that price a member placed after an order prefix (StrategyServices, the
// JoinStrategyServices the search installs).
//
// Join methods are handled by their JOIN_METHOD code (join_methods.h): a member's candidate
// codes come from the registry's creation rules, a class-1 or class-2 code is offered only
// when one of the member's join predicates is evaluable with the placed set, and the code
// chosen for each best-plan slot is JoinSlot::method (12 for the first member of an order).
//
// The enumerator holds at most STRATEGY_MAX_PAIRS pairs in a fixed array; filling stops at
// the bound (strategy_constants.h says which pairs are kept).
//
// Thread-safety: everything belongs to one statement's optimizer (the enumerator to one
// level of one search, on its stack).
#pragma once

#include <cstdint>

#include "optimizer/access_path.h"
#include "optimizer/join_table.h"
#include "optimizer/plan_cost.h"
#include "optimizer/strategy_constants.h"

class QueryBlockPlanner;
class SearchBudget;
class TokenReader;

inline constexpr int16_t STRATEGY_PHASE_CLASS0 = 0;
inline constexpr int16_t STRATEGY_PHASE_CLASS1 = 1;
inline constexpr int16_t STRATEGY_PHASE_CLASS2 = 2;
inline constexpr int16_t STRATEGY_PHASE_FIRST = 3;
inline constexpr int16_t STRATEGY_PHASE_DONE = 4;
inline constexpr int16_t STRATEGY_MODE_SMALL = 0;
inline constexpr int16_t STRATEGY_MODE_LARGE = 1;
inline constexpr int16_t STRATEGY_MODE_FIRST = 2;

// JoinMember::node_flags bit kept by the strategies: the order up to this member holds a sort
// or a hash (its running cost record's PLAN_COST_SORTS).
inline constexpr uint32_t JOIN_MEMBER_RUNNING_SORTS = 0x100;

// What a search publishes for the strategies while it runs (QueryBlockPlanner::spare points
// at it): the budget that judges every costed order, the user-supplied plan being read and
// the block's limits.
struct SearchRun {
  SearchBudget* budget = nullptr;
  TokenReader* plan = nullptr;   // null: no user-supplied plan
  QueryBlockPlanner* block = nullptr;
  SearchRun* previous = nullptr;  // the run of an enclosing search (nested groups)
};
SearchRun* strategy_current_run(const QueryBlockPlanner* block);

class StrategyEnumerator {
 public:
  JoinMember* member = nullptr;
  int16_t position = -1;
  int16_t count = 0;
  AccessPath* paths[STRATEGY_MAX_PAIRS] = {};
  int32_t methods[STRATEGY_MAX_PAIRS] = {};  // JOIN_METHOD codes; JOIN_METHOD_NONE for a first member
  int16_t phase = STRATEGY_PHASE_CLASS0;
  int16_t mode = STRATEGY_MODE_SMALL;
  int16_t classes_done = 0;   // classes of the mode's order already filled
  bool truncated = false;     // the last fill produced more than STRATEGY_MAX_PAIRS pairs

  AccessPath* current_path() const { return position >= 0 && position < count ? paths[position] : nullptr; }
  int32_t current_method() const { return position >= 0 && position < count ? methods[position] : JOIN_METHOD_UNSET; }
};

void strategy_init(StrategyEnumerator* e, JoinMember* member);
// 1 when a pair is current, 0 when exhausted.
int strategy_next(StrategyEnumerator* e);
// Pairs the first usable paths (ranked for `tables`) with each code of `codes`.
int strategy_fill(StrategyEnumerator* e, const OptBitSet* tables, const int32_t* codes, uint32_t count);
int strategy_fill_hash_table(StrategyEnumerator* e);
// Costs and sorts `paths` for `tables`; the number of leading usable paths.
uint32_t strategy_rank_paths(StrategyEnumerator* e, OptPtrList* paths, OptListVisitor cost, const OptBitSet* tables,
                             OptListComparator compare);
// The member's candidate codes of a class (creation rules, switches, the join-predicate rule
// with the placed set, the block's method restriction); at most `room`.
uint32_t strategy_collect_codes(JoinMember* member, int method_class, const OptBitSet* evaluable, int32_t* out,
                                uint32_t room);

// ---- Join-method operations ------------------------------------------------------------------

// The AND of the predicates a code carries for the member, built in the block's predicate
// context; null when there are none.
PredicateNode* join_method_predicate(JoinMember* member, int32_t code);
// Applies a chosen code: 1 applied, 0 rejected (the member's applied set is then cleared).
int join_method_apply(JoinMember* member, int32_t code);

// ---- Strategies of join tables, groups and access paths -----------------------------------------

class StrategyServices final : public JoinStrategyServices {
 public:
  bool choose_method(JoinMember* member, int32_t code) override;
  void save_method(JoinMember* member, uint32_t slot) override;
  void restore_method(JoinMember* member, uint32_t slot) override;
  bool apply_access_path(JoinTable* table, AccessPath* path, OptBitSet* tables) override;
  void recompute_estimates(JoinMember* member) override;
  void build_access_paths(JoinTable* table) override;
};
// The services the search installs (one per process; they keep no state of their own).
StrategyServices* strategy_services();

// The running cost record of the order up to and including `member` (its predecessor's
// running totals plus the member joined by its current code).
void strategy_running_cost(JoinMember* member, PlanCost* out);
// The rows one placement of the member delivers (its table's rows under the predicates
// applied at it; a group: its best order's rows).
double strategy_member_rows(JoinMember* member);
