// Join tables, join groups and outer-join links: the members the join-order search places
// one after the other.
//
// A member (JoinMember) is a JoinTable (one table reference of a query block) or a JoinGroup
// (members searched together as one unit: one side of an outer join, or a whole block). A
// JoinMember holds what the search needs of every member: its predicate sets over the
// enclosing group's predicate list, its running estimates, its place in the order under
// construction and its choices in the two best-plan slots. An OuterJoinLink records one
// outer join of a block: the tables of its two sides, its own (ON) predicates and the
// groups made for it.
//
// Dependency sets. A group made for a link may be placed only after the tables it depends
// on; that is what keeps a null-supplying side from being joined before the rows it is
// null-extended for:
// - one-sided link (LEFT or RIGHT): its first group holds the null-supplying side and
//   depends on the preserved side plus every other table of the block its ON predicates
//   name (those tables stay outside the group);
// - full link: the first group (second-side tables) depends on the first side, the second
//   group (first-side tables) on the second side, and the combining group over both
//   depends on nothing (link flag OJ_LINK_BOTH_GROUPED);
// - a nested link's group is a member of its enclosing link's group, and depends on the
//   tables of its own link only.
//
// What the search needs of the join methods, access paths and estimators (built by a
// later part of the optimizer) is reached through JoinStrategyServices; its base records
// the chosen join-method code and leaves estimates as they are.
//
// Memory: members, links and their sets live near the query block planner and die with
// it. Thread-safety: everything belongs to one statement's optimizer.
#pragma once

#include <cstdint>

#include "optimizer/join_methods.h"
#include "optimizer/opt_bitset.h"
#include "optimizer/opt_list.h"
#include "optimizer/opt_node.h"
#include "optimizer/plan_cost.h"
#include "optimizer/planner_kind.h"

class Planner;
class QueryBlockPlanner;
class JoinGroup;
class JoinTable;
class OuterJoinLink;
class PredicateNode;
class AccessPath;  // access paths: a later part of the optimizer
struct TableRefNode;
struct NodeVector;
class TableDef;
struct ExprNode;

inline constexpr uint32_t JOIN_TABLE_HEAP_TAG = 303;
inline constexpr uint32_t JOIN_GROUP_HEAP_TAG = 307;
inline constexpr uint32_t OUTER_JOIN_LINK_HEAP_TAG = 309;

inline constexpr int JOIN_MEMBER_KIND_TABLE = 10;
inline constexpr int JOIN_MEMBER_KIND_GROUP = 15;

// The join-method code a member records is one of the join methods' registry
// (join_methods.h): 1..11 methods, JOIN_METHOD_NONE the first member of an order,
// JOIN_METHOD_UNSET not chosen.

// JoinMember flags.
inline constexpr uint32_t JOIN_MEMBER_PREPARED = 0x1;
// JoinTable flags.
inline constexpr uint32_t JOIN_TABLE_CHANGE_TARGET = 0x1;  // also a table of a set-operation branch
inline constexpr uint32_t JOIN_TABLE_CHANGE_TARGET2 = 0x2;
inline constexpr uint32_t JOIN_TABLE_ALLOWS_METHOD5 = 0x4;  // from bit 9 of the reference's flags
inline constexpr uint32_t JOIN_TABLE_DEF_FLAG2 = 0x8;       // the table definition's flag bit 2
// JoinGroup flags.
inline constexpr uint32_t JOIN_GROUP_SEARCHED = 0x1;
inline constexpr uint32_t JOIN_GROUP_COMBINES = 0x2;  // combines two nested blocks (a full join)
// OuterJoinLink flags.
inline constexpr uint32_t OJ_LINK_OPTIMISED = 0x1;
inline constexpr uint32_t OJ_LINK_BOTH_GROUPED = 0x2;

// Reference kinds of JoinTables (0 ordinary; the others are prepared alone).
inline constexpr int32_t JOIN_REF_ORDINARY = 0;
inline constexpr int32_t JOIN_REF_EVALUATED = 1;
inline constexpr int32_t JOIN_REF_LAZY = 3;
inline constexpr int32_t JOIN_REF_INSERT_SOURCE = 6;
inline constexpr int32_t JOIN_REF_SUB_BLOCK = 7;

// One best-plan slot of a member.
struct JoinSlot {
  uint32_t choice = 0;  // table: the slot's own number; group: the group's slot in use
  class JoinMember* successor = nullptr;
  OptBitSet* available = nullptr;  // tables only
  AccessPath* path = nullptr;      // tables only
  int32_t method = JOIN_METHOD_UNSET;
  bool used = false;
};

// The working state and the best-plan slots of a group.
struct SearchState {
  double rows = 0.0;  // row and cost estimates of the order so far (doubles: estimator records)
  double cost = 0.0;
  PlanCost record;    // the order's cost record: the time split and the pages behind `cost`
  int32_t slot_number = 2;
  OptBitSet* outer = nullptr;
  OptBitSet* placed = nullptr;
  OptBitSet* start_predicates = nullptr;
  OptBitSet* order_predicates = nullptr;
  class JoinMember* first = nullptr;
  OptBitSet* third = nullptr;
  class JoinMember* outer_member = nullptr;
};
using BestPlanSlot = SearchState;

class JoinMember : public OptNode {
 public:
  explicit JoinMember(QueryBlockPlanner* block);
  ~JoinMember() override;
  void destroy(uint32_t flags) override;

  virtual int node_kind() const = 0;
  virtual OptBitSet* join_predicate_set() { return join_predicates; }
  virtual double estimated_rows() = 0;
  virtual uint32_t bonus_count() { return 0; }
  virtual OptBitSet* prerequisites() { return nullptr; }
  // Evaluates a strategy under `available`: 1 viable.
  virtual bool evaluate_strategy(OptBitSet* available, AccessPath* path) = 0;
  virtual void withdraw_strategy() = 0;
  virtual void record_in_slot(uint32_t slot) = 0;
  // Take the member's tables out of (put them into) the enclosing group's placed set.
  virtual void leave() = 0;
  virtual void enter() = 0;
  virtual void restore_from_slot(uint32_t slot) = 0;
  virtual double cost_so_far() { return running_cost; }
  // The member number of the search and of user-supplied plans.
  virtual int32_t member_number() const = 0;
  // Whether the member lies in a table set (a table: its bit; a group: all its tables).
  virtual bool in_table_set(const OptBitSet* tables) const = 0;
  // Whether the member refers to (shares a table with) the set.
  virtual bool touches(const OptBitSet* tables) const = 0;

  QueryBlockPlanner* owner;
  JoinGroup* enclosing = nullptr;
  OptBitSet* member_predicates = nullptr;  // over the enclosing group's predicate list
  OptBitSet* join_predicates = nullptr;
  OptBitSet* neighbours = nullptr;         // over the block's table list
  void* method_set = nullptr;              // JoinMethodSet of the join methods (their part)
  int32_t method = JOIN_METHOD_UNSET;      // the chosen join-method code
  double running_rows = 0.0;               // running estimates (doubles: estimator records)
  double running_cost = 0.0;
  PlanCost running_record;                 // the running totals' record (time split and pages)
  OptBitSet* applied = nullptr;            // over the enclosing group's predicate list
  JoinMember* successor = nullptr;
  JoinMember* predecessor = nullptr;
  OptBitSet* available = nullptr;          // over the block's table list
  double sel_product = 1.0;
  JoinSlot slots[2];
  uint32_t node_flags = 0;
  int32_t capture_id = -1;
};

class JoinTable final : public JoinMember {
 public:
  JoinTable(Planner* table_planner, QueryBlockPlanner* block, int32_t reference_kind, TableRefNode* reference);
  ~JoinTable() override;

  int node_kind() const override { return JOIN_MEMBER_KIND_TABLE; }
  double estimated_rows() override;
  bool evaluate_strategy(OptBitSet* available, AccessPath* path) override;
  void withdraw_strategy() override;
  void record_in_slot(uint32_t slot) override;
  void leave() override;
  void enter() override;
  void restore_from_slot(uint32_t slot) override;
  int32_t member_number() const override { return position; }
  bool in_table_set(const OptBitSet* tables) const override { return optbits_contains(tables, position); }
  bool touches(const OptBitSet* tables) const override { return optbits_contains(tables, position); }
  // Whether a column node is one of this table's delivered columns.
  bool delivers(const ExprNode* node) const;

  Planner* table_planner;
  int32_t reference_kind;
  uint32_t word2 = 2;
  uint16_t position = 0;
  TableRefNode* reference;
  NodeVector* delivered = nullptr;  // delivered columns
  NodeVector* assigned = nullptr;   // assigned values
  NodeVector* by_column = nullptr;  // values by column
  void* translation_word = nullptr;
  uint32_t table_flags = 0;
  uint32_t definition_word = 0;
  const char* correlation = nullptr;
  uint16_t reference_number = 0;
  void* expression_list = nullptr;
  void* change_target = nullptr;
  OuterJoinLink* own_link = nullptr;
  OptPtrList* access_paths = nullptr;
  AccessPath* default_path = nullptr;
  OptBitSet* index_dependents = nullptr;
  OptPtrList* column_predicate_sets = nullptr;
  OptBitSet* usable_join_predicates = nullptr;
  // Current strategy block.
  double strategy_rows = 0.0;
  OptBitSet* strategy_applied = nullptr;
  AccessPath* current_path = nullptr;
  OptBitSet* strategy_available = nullptr;
  double row_count = -1.0;  // base table rows (the statistics' answer), -1 unknown
};

class JoinGroup final : public JoinMember {
 public:
  JoinGroup(QueryBlockPlanner* block, OptPtrList* predicates, OuterJoinLink* link);
  ~JoinGroup() override;

  int node_kind() const override { return JOIN_MEMBER_KIND_GROUP; }
  double estimated_rows() override;
  bool evaluate_strategy(OptBitSet* available, AccessPath* path) override;
  void withdraw_strategy() override {}
  void record_in_slot(uint32_t slot) override;
  void leave() override;
  void enter() override;
  void restore_from_slot(uint32_t slot) override;
  int32_t member_number() const override;
  bool in_table_set(const OptBitSet* tables) const override { return optbits_is_subset(all_tables, tables); }
  bool touches(const OptBitSet* tables) const override { return optbits_intersects(all_tables, tables); }
  uint32_t member_count() const;
  // The tables this group must follow (empty for a top group).
  const OptBitSet* dependency() const;

  OptBitSet* member_tables = nullptr;  // over the block's table list
  OptPtrList* nested = nullptr;        // JoinGroups
  OptPtrList* predicates;              // the group's predicate list
  OptBitSet* all_predicates = nullptr;
  OptBitSet* all_tables = nullptr;
  OptBitSet* outer_correlated = nullptr;
  OptBitSet* no_table_predicates = nullptr;
  // A one-sided outer join's group: the ON equalities of its own list (the link's) that
  // pair an expression of its tables with one of the tables it depends on. They join the
  // group to what is placed before it, so the keyed, merge and hash outer methods can take
  // their keys from them (the join predicates above are over the enclosing group's list,
  // where no ON predicate lies). Null when there is none.
  OptBitSet* link_keys = nullptr;
  OuterJoinLink* link;
  SearchState working;
  BestPlanSlot best[2];
  uint32_t group_flags = 0;
};

class OuterJoinLink final : public OptNode {
 public:
  OuterJoinLink(QueryBlockPlanner* block, bool both_sides);
  ~OuterJoinLink() override;
  void destroy(uint32_t flags) override;

  OptBitSet* first_side = nullptr;   // the preserved side (a full join: the left operand)
  OptBitSet* second_side = nullptr;  // the null-supplying side (a full join: the right operand)
  OptPtrList* predicates = nullptr;  // the link's own (ON) predicates, capacity 5
  QueryBlockPlanner* block;
  OuterJoinLink* enclosing = nullptr;
  OptPtrList* nested = nullptr;
  uint16_t number = 0;
  JoinGroup* first_group = nullptr;   // the second-side tables
  JoinGroup* second_group = nullptr;  // a full join: the first-side tables
  JoinGroup* representing = nullptr;
  uint32_t link_flags = 0;
  // Dependency sets of the first and the second group (over the block's table list).
  OptBitSet* first_dependency = nullptr;
  OptBitSet* second_dependency = nullptr;
  // Tables other than the sides that the ON predicates name (the binder's sets carry them).
  OptBitSet* on_outside = nullptr;
};

// ---- The services of the join methods, access paths and estimators ---------------------------

class JoinStrategyServices {
 public:
  virtual ~JoinStrategyServices() = default;
  // The member's JoinMethodSet (null when the methods are not available).
  virtual void* create_method_set(JoinMember*) { return nullptr; }
  virtual void destroy_method_set(JoinMember*, void*) {}
  // JoinMethodSet::choose for a method code: false when the method cannot be used. The
  // base records the code.
  virtual bool choose_method(JoinMember* member, int32_t code);
  // JoinMethodSet::save / restore of a slot.
  virtual void save_method(JoinMember* member, uint32_t slot);
  virtual void restore_method(JoinMember* member, uint32_t slot);
  // Lets an access path apply itself under the available tables; false when it cannot.
  virtual bool apply_access_path(JoinTable*, AccessPath*, OptBitSet*) { return true; }
  // Recomputes the running estimators of a member (and a table's strategy block).
  virtual void recompute_estimates(JoinMember*) {}
  // The table set a join-method code sees (codes 2 to 4 also see the member itself).
  virtual OptBitSet* tables_for_code(JoinMember* member, int32_t code);
  // Builds the default access path and the index candidates of a prepared table.
  virtual void build_access_paths(JoinTable*) {}
  // The combined selectivity of a predicate (the statistics' answer; the estimate by default).
  virtual double selectivity(PredicateNode* predicate);
};
void opt_set_join_strategy_services(JoinStrategyServices* services);
JoinStrategyServices* opt_join_strategy_services();

// ---- Construction and preparation ------------------------------------------------------------

JoinTable* opt_new_join_table(Planner* table_planner, QueryBlockPlanner* block, int32_t reference_kind,
                              TableRefNode* reference);
// A group of a block: the tables of `tables` (the block's list) with reference kind 0 whose
// own link is `link` and that lie in `filter` (none: every table), and the representing
// groups of the block's links whose enclosing link is `link` and that lie in the filter.
JoinGroup* opt_new_join_group(QueryBlockPlanner* block, OptPtrList* tables, OptPtrList* links,
                              OptPtrList* predicates, const OptBitSet* filter, OuterJoinLink* link);
// The combining group of a full join over its two side groups.
JoinGroup* opt_new_combining_group(QueryBlockPlanner* block, JoinGroup* first, JoinGroup* second,
                                   OuterJoinLink* link);
int opt_prepare_group(JoinGroup* group);
int opt_prepare_table(JoinTable* table, JoinGroup* group);
OuterJoinLink* opt_new_outer_join_link(QueryBlockPlanner* block, bool both_sides);
bool oj_link_add_nested(OuterJoinLink* link, OuterJoinLink* nested);
// Resolves two lists of table range numbers (the binder's sets of the join) to the block's
// positions: `first` the preserved side, `second` the null-supplying side; `second_own` are
// the tables that really lie on the second side (the rest of `second` are tables outside
// the join that the ON predicates name). Every second-side table gets the link as its own
// link; with both sides, every first-side table too.
bool oj_link_fill_sides(OuterJoinLink* link, const int32_t* first, uint32_t first_count, const int32_t* second,
                        uint32_t second_count, const int32_t* second_own, uint32_t second_own_count);
int opt_prepare_link(OuterJoinLink* link);
// Whether the link's first group may be placed after `placed`.
bool oj_link_allows(const OuterJoinLink* link, const OptBitSet* placed);

// ---- Search support ------------------------------------------------------------------------------

void join_member_place_after(JoinMember* member, JoinMember* previous);
int opt_apply_strategy(JoinMember* member, AccessPath* path, int32_t method_code);
void opt_undo_strategy(JoinMember* member);
void join_group_save_best(JoinGroup* group);
void join_group_restore_best(JoinGroup* group, uint32_t slot);
int join_group_select_slot(JoinGroup* group, const OptBitSet* outer);
void join_member_restore_slot(JoinMember* member, uint32_t slot);
// Resets the working state and initialises a best-plan slot (opt_init_search_state).
bool opt_init_search_state(JoinGroup* group, SearchState* state);
// Whether the predicate is an equality that pairs an expression of the group's tables alone
// with one naming none of them (and some table): a key of an outer join of the group.
bool opt_link_key_predicate(const JoinGroup* group, PredicateNode* predicate);
// How many of the group's link keys (JoinGroup::link_keys) are evaluable with `available`
// (their tables outside the group all placed): 0 for a member that is no such group.
uint32_t opt_evaluable_link_keys(const JoinMember* member, const OptBitSet* available);
// The product of the selectivities of the member's unapplied predicates evaluable with the
// placed set plus the member (1.0 when none).
double opt_sel_product(JoinMember* member);
uint32_t opt_count_unapplied(JoinMember* member, const OptBitSet* set);
uint32_t opt_count_evaluable(JoinMember* member);
uint32_t opt_count_edges(JoinMember* member, JoinMember* previous);
bool opt_member_in_set(const JoinMember* member, const OptBitSet* tables);
void opt_member_toggle(const JoinMember* member, OptBitSet* tables, bool on);
// A predicate's table set (its reference set over the block's table list).
OptBitSet* opt_predicate_table_set(PredicateNode* predicate);
