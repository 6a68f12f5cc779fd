// The access planning of a table cursor (table_cursor.h): CursorPlanHolder collects what the
// caller asked for (delivered columns, equality conditions, one range, LIKE and IS NULL
// conditions, an ordering or an explicit index) and tcur_plan_build turns it, once, into a
// small plan of the ordinary iterators: an index scan or a table scan, a filter for what
// the index does not bound, a row-lock step for user tables, a sort when no index gives the
// ordering, and a limit.
//
// Column ordinals are the columns' row positions (ColumnDef::position, 0-based); indexes
// are the stored indexes of the cursor's table instance (StabInstance::indexes), whose key
// columns name the row position they read.
//
// Index bounds: the leading index columns bound by equality form the equality prefix (the
// same values in both bound vectors); when the next index column is the range column, the
// range's two sides bound it, right after the prefix. A range on any other column is left
// to the filter; so are IS NULL (a NULL bound would make the range empty), LIKE, and keys
// compared through the case rule.
//
// Thread-safety: a holder belongs to its cursor, which belongs to one task.
#pragma once

#include <cstdint>
#include <vector>

#include "optimizer/predicate.h"

struct BtreeIndex;
struct ExprNode;
struct NodeVector;
class ColumnDef;
class StatementPlan;
class PlanIterator;
class TableCursor;

// Direction codes of an ordering entry.
inline constexpr uint8_t TCUR_ORDER_ASCENDING = 1;
inline constexpr uint8_t TCUR_ORDER_DESCENDING = 2;
// No range column.
inline constexpr uint16_t TCUR_NO_RANGE = 0xFFFF;

struct CursorOrderEntry {
  uint32_t column;    // ordinal
  uint8_t direction;  // TCUR_ORDER_*
};

struct CursorDeliverLink {
  ExprNode* node;
  ColumnDef* column;  // null: an arbitrary node
};

struct CursorLikeCondition {
  uint32_t column;
  ExprNode* pattern;  // the pattern text as given
};

// The access path the holder chose (tcur_plan_choose); kept for the plan-shape checks.
struct CursorAccessChoice {
  BtreeIndex* index = nullptr;  // null: a table scan
  bool backwards = false;       // the index is read from its end (a descending ordering)
  uint32_t equality_prefix = 0; // leading index columns bound by equality
  bool range_bound = false;     // the range bounds the index column after the prefix
  bool sort = false;            // the ordering needs a sort
};

class CursorPlanHolder final : public PredicateContext {
 public:
  CursorPlanHolder() = default;
  ~CursorPlanHolder();
  CursorPlanHolder(const CursorPlanHolder&) = delete;
  CursorPlanHolder& operator=(const CursorPlanHolder&) = delete;

  // ---- PredicateContext: the filter's predicates live until the holder is released ----
  void* predicate_heap() override { return nullptr; }
  void finish_predicate(PredicateNode* predicate) override;
  ExprNode* copy_expression(ExprNode* node) override { return node; }

  ExprNode* range_low = nullptr;
  ExprNode* range_high = nullptr;
  uint8_t range_low_code = CMP_KIND_EQ;
  uint8_t range_high_code = CMP_KIND_EQ;
  uint16_t range_column = TCUR_NO_RANGE;
  uint16_t order_capacity = 0;
  uint16_t key_count = 0;
  uint32_t column_count = 0;            // columns of the table (sizes the key vector)
  std::vector<ExprNode*> key_values;    // by ordinal; empty until the first condition
  std::vector<uint32_t> case_rule;      // by ordinal; empty until a condition asks for it
  std::vector<CursorLikeCondition> likes;
  std::vector<CursorOrderEntry> ordering;
  bool has_ordering = false;
  BtreeIndex* index = nullptr;          // chosen by the caller
  std::vector<CursorDeliverLink> deliver;
  std::vector<ExprNode*> delivered_nodes;  // the plan's node of each deliver link (built)
  ExprNode* null_node = nullptr;        // the cursor's NULL node (IS NULL conditions)
  CursorAccessChoice choice;            // what tcur_plan_build chose
  std::vector<PredicateNode*> predicates;
  // The scan's row position delivered after the columns (a table scan, no index), and with
  // `row_position_key` also the last sort key (the sorted key sources of index builds).
  bool row_position = false;
  bool row_position_key = false;
  // Rows read for a query alone: no row-lock step (the optimizer's query plans lock only the
  // rows they read for a change).
  bool query_only = false;
  NodeVector* sort_keys = nullptr;  // the sort's key and row vectors (named by the sort node)
  NodeVector* sort_row = nullptr;
};

// Construction and release.
void tcur_plan_init(CursorPlanHolder* holder, uint16_t order_capacity);
void tcur_plan_release(CursorPlanHolder* holder);

// Conditions (called by the cursor's key operations; `column` is an ordinal).
void tcur_plan_key(CursorPlanHolder* holder, uint32_t column, ExprNode* value, int case_rule);
void tcur_plan_like(CursorPlanHolder* holder, uint32_t column, ExprNode* pattern);
void tcur_plan_range(CursorPlanHolder* holder, uint32_t column, int low_code, ExprNode* low, int high_code,
                     ExprNode* high);
// Ordering and explicit index. The ordering is ignored once an index was chosen, and the
// index once an ordering exists (each answers whether it was taken).
bool tcur_plan_order_by(CursorPlanHolder* holder, uint32_t column, bool ascending);
bool tcur_plan_choose_index(CursorPlanHolder* holder, BtreeIndex* index);
void tcur_plan_add_node(CursorPlanHolder* holder, ExprNode* node, ColumnDef* column);

// ---- The choice of the access path (no storage touched) ----
// Whether a column is bound by equality: it has a key value that is not NULL and not
// compared through the case rule.
bool tcur_plan_column_bound(const CursorPlanHolder* holder, uint32_t column);
// The leading index columns bound by equality (stopping at the first that is not).
uint32_t tcur_plan_bound_prefix(const CursorPlanHolder* holder, const BtreeIndex* index);
// Whether the range can bound the index column after an equality prefix of `prefix`.
bool tcur_plan_range_follows(const CursorPlanHolder* holder, const BtreeIndex* index, uint32_t prefix);
// Whether the index gives the ordering; *backwards tells that it must be read from its end.
// Only equality-bound columns may be passed over (a range column would break the order).
bool tcur_plan_index_gives_order(const CursorPlanHolder* holder, const BtreeIndex* index, bool* backwards);
// The index with the most bound leading columns (the first of equal ones; once a unique
// index is best, only a unique one replaces it); null without conditions or bound columns.
BtreeIndex* tcur_plan_best_index(const CursorPlanHolder* holder, BtreeIndex* const* indexes, uint32_t count);
// The whole access decision over the table's indexes.
CursorAccessChoice tcur_plan_choose(const CursorPlanHolder* holder, BtreeIndex* const* indexes, uint32_t count);

// Builds the plan of the cursor and installs it as its statement's plan; false with the
// error raised.
bool tcur_plan_build(CursorPlanHolder* holder, TableCursor* cursor);
