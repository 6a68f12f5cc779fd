// Access paths of a join table: the table scan and one path per index whose key columns the
// table's predicates can bound. For a set of tables already available, each path chooses the
// predicates that bound its key columns (equalities column by column in key order, then the
// ranges of the first column without an equality), multiplies their selectivities into its
// SelectivityAccumulator and prices itself. The search saves the choices per best-plan slot
// and restores them from the winning slot; plan construction reads the chosen path of a
// JoinTable's slot (JoinSlot::path) and, per key column, the chosen predicate or range set.
//
// Predicates are positions of the enclosing group's predicate list (OptBitSets over it);
// "applied" is the predicate's PRED_STATE_MARK, set while a strategy holds it.
//
// Memory: paths and their usage records live near the query block planner and die with the
// JoinTable (its access_paths list owns them). Thread-safety: one statement's optimizer.
#pragma once

#include <cstdint>

#include "optimizer/opt_bitset.h"
#include "optimizer/opt_list.h"
#include "optimizer/opt_node.h"
#include "optimizer/plan_cost.h"

class ColumnDef;
class IndexDef;
class JoinTable;
class PredicateNode;
struct ExprNode;

inline constexpr uint32_t ACCESS_PATH_HEAP_TAG = 313;
inline constexpr uint32_t KEY_COLUMN_USAGE_HEAP_TAG = 314;
inline constexpr int ACCESS_PATH_PLAN_KIND = 25;
inline constexpr int KEY_COLUMN_USAGE_PLAN_KIND = 26;

// AccessPath::flags
inline constexpr uint32_t AP_USABLE = 0x1;  // cost known and the path usable
// AccessPath::ordering_flags (set by the ordering-candidate step)
inline constexpr uint32_t AP_DELIVERS_ORDER = 0x1;   // delivers the block's required ordering
inline constexpr uint32_t AP_READ_BACKWARDS = 0x2;   // ... when read backwards
// KeyColumnUsage::flags
inline constexpr uint32_t KCU_ASCENDING = 0x1;
// SelectivityAccumulator::flags
inline constexpr uint32_t SEL_ACC_SINGLE_TABLE = 0x1;  // cleared when a choice spans tables

// A predicate state flag set for a while by the strategy enumerator: the predicate then counts
// as evaluable whatever tables are available (the predicate's other flags: predicate.h and
// stats_estimates.h).
inline constexpr uint32_t PRED_STATE_IN_ADVANCE = 0x8;

// Index classes (ap_index_class).
inline constexpr int AP_CLASS_UNUSABLE = 0;
inline constexpr int AP_CLASS_INDEX = 1;
inline constexpr int AP_CLASS_UNIQUE = 2;
inline constexpr int AP_CLASS_FOREIGN_KEY = 3;
inline constexpr int AP_CLASS_SELF_UNIQUE = 4;

struct SelectivityAccumulator {
  double product = 1.0;
  uint16_t sources = 0;  // OR of the chosen predicates' EST_SOURCE_* codes
  uint32_t count = 0;    // chosen predicates (bound key columns)
  uint32_t flags = SEL_ACC_SINGLE_TABLE;
  void reset() { *this = SelectivityAccumulator{}; }
};

// One key column of an index path with the predicates that can bound it.
class KeyColumnUsage final : public OptNode {
 public:
  KeyColumnUsage(ColumnDef* column, JoinTable* member, ExprNode* column_node, uint32_t key_position);
  ~KeyColumnUsage() override;
  void destroy(uint32_t flags) override;

  ColumnDef* column;
  JoinTable* member;
  ExprNode* column_node;     // the member's delivered column node (null when never referenced)
  OptBitSet* equality = nullptr;  // equality-like predicates on the column
  OptBitSet* ranges = nullptr;    // range predicates on the column
  PredicateNode* chosen = nullptr;
  int32_t chosen_position = -1;   // the chosen predicate's position in the group's list
  OptBitSet* chosen_set = nullptr;  // chosen ranges (made with `ranges`)
  struct Saved {
    PredicateNode* chosen = nullptr;
    int32_t chosen_position = -1;
    OptBitSet* set = nullptr;
  } saved[2];
  uint32_t key_position;
  uint32_t flags = KCU_ASCENDING;
};

class AccessPath final : public OptNode {
 public:
  AccessPath(JoinTable* member, IndexDef* index);
  ~AccessPath() override;
  void destroy(uint32_t flags) override;
  bool usable() const { return (flags & AP_USABLE) != 0; }
  // The number of usage records (key columns taken into account).
  uint32_t usage_count() const { return optlist_count(usages); }
  KeyColumnUsage* usage(uint32_t i) const { return static_cast<KeyColumnUsage*>(optlist_get(usages, i)); }

  JoinTable* member;
  IndexDef* index;  // null: the table scan
  double cost = 0.0;
  uint32_t word2 = 0;
  uint32_t flags = 0;
  OptPtrList* usages = nullptr;  // KeyColumnUsage in key order
  SelectivityAccumulator accumulator;
  PlanCost record;  // one access through the path (per probe for an index bound by joins)
  double rows = 0.0;  // rows one access delivers
  uint32_t ordering_flags = 0;
  uint32_t number = 0;  // creation order within the member: breaks cost ties, so ranking is stable
};

// ---- Building -------------------------------------------------------------------------------

// Builds the member's paths: the table scan (also the member's default path) and, for every
// index of its table with at least one key column that a member predicate can bound, an
// index path with its usage records. False when memory ran out.
bool ap_build_for_table(JoinTable* member);
KeyColumnUsage* ap_add_column_usage(AccessPath* path, ColumnDef* column, ExprNode* column_node, bool ascending);
// The column a node of the member reads (null: not one of its columns).
ColumnDef* ap_member_column(JoinTable* member, const ExprNode* node);

// ---- Key columns ----------------------------------------------------------------------------

int kcu_choose_equality(KeyColumnUsage* usage, const OptBitSet* tables, SelectivityAccumulator* acc);
int kcu_choose_ranges(KeyColumnUsage* usage, const OptBitSet* tables, SelectivityAccumulator* acc);
int kcu_apply_selectivity(KeyColumnUsage* usage, SelectivityAccumulator* acc);
bool kcu_has_usable(const KeyColumnUsage* usage, const OptBitSet* tables);
bool kcu_has_choice(const KeyColumnUsage* usage);
void kcu_restore_choice(KeyColumnUsage* usage, uint32_t slot);
void kcu_unmark(KeyColumnUsage* usage);
void kcu_clear(KeyColumnUsage* usage);
void kcu_mark_applied(KeyColumnUsage* usage);
// The predicates the usage chose (the single one, or the chosen set), at most `room`.
uint32_t kcu_chosen_predicates(const KeyColumnUsage* usage, PredicateNode** out, uint32_t room);

// ---- What plan construction reads ---------------------------------------------------------

// One bound of a key column as the chosen predicates give it, seen from the column: kind
// CMP_KIND_EQ (value = the compared value; for IS NULL, null with `is_null`), or a lower
// bound (CMP_KIND_GT strict, CMP_KIND_GE inclusive) or an upper bound (CMP_KIND_LT,
// CMP_KIND_LE) on an ascending or descending column alike.
struct KeyBound {
  uint32_t key_position = 0;
  ColumnDef* column = nullptr;
  ExprNode* column_node = nullptr;
  int kind = 0;
  ExprNode* value = nullptr;  // fitted to the column's type when the predicate has the fitted form
  bool is_null = false;
  PredicateNode* predicate = nullptr;
};
// The bounds of the path's current choices in key order (the equalities of the leading key
// columns, then the lower and upper bounds of the first column without one); at most `room`.
uint32_t ap_key_bounds(const AccessPath* path, KeyBound* out, uint32_t room);

// ---- Paths ----------------------------------------------------------------------------------

// Callback shape for optlist_for_each: `user` is the table set.
void ap_cost_for_tables(void* tables, OptElement* path);
int ap_cost(AccessPath* path, const OptBitSet* tables);
int16_t ap_compare_cost(const OptElement* a, const OptElement* b);
void ap_save_choices(AccessPath* path, uint32_t slot);
void ap_restore_choices(AccessPath* path, uint32_t slot);
void ap_reset(AccessPath* path);
void ap_mark_applied(AccessPath* path);
void ap_unmark_choices(AccessPath* path);
int ap_index_class(const AccessPath* path);
// Whether every key column of the path's index is bound by an equality.
bool ap_binds_all_keys(const AccessPath* path);
// Whether the index is unique (flag 0x2, a primary key or its own uniqueness kind).
bool ap_index_unique(const IndexDef* index);
// The name a user-supplied plan compares: the index name, or USER_PLAN_SCAN_LABEL.
const char* ap_plan_name(const AccessPath* path);
