// Orderings: what order of rows a query requires (ORDER BY, grouping, duplicate
// elimination, the input of an ordered join method) and what an access path or a sub-plan
// delivers, and the comparison of the two: is a sort needed, or does the delivered order
// serve when read backwards?
//
// An ordering is a sequence of entries (expression, direction). Directions: 0 no
// requirement, 1 ascending, 2 descending; any other value never matches. The derived form
// also holds a free set: expressions that must come first, in any order among themselves
// (the columns of a GROUP BY or DISTINCT); each free expression stands at an entry without
// expression. An ordering flagged unique (ORDERING_UNIQUE) delivers rows that differ on its
// entries, so a longer required ordering is still satisfied once its entries are used up.
//
// Which expressions are columns, and of which table, is asked of an OrderingColumns given
// at construction (the planner's view of its column nodes); without one no expression is a
// column, so only ordering_satisfied_by works.
//
// Memory: an ordering, its entries (heap tag 317) and its free set live near the heap
// block given at construction and are freed with destroy(OPT_DESTROY_FREE) (or with their
// owner). Thread-safety: an ordering belongs to one statement's optimizer.
#pragma once

#include <cstdint>

#include "optimizer/opt_node.h"

class ColumnDef;
class IndexDef;
struct ExprNode;
struct NodeVector;

inline constexpr uint32_t ORDERING_HEAP_TAG = 304;          // the base form
inline constexpr uint32_t ORDERING_DERIVED_HEAP_TAG = 305;  // the derived form
inline constexpr uint32_t ORDERING_ENTRIES_HEAP_TAG = 317;
inline constexpr uint32_t ORDERING_FREE_SET_HEAP_TAG = 205;

inline constexpr int32_t ORDER_NONE = 0;
inline constexpr int32_t ORDER_ASCENDING = 1;
inline constexpr int32_t ORDER_DESCENDING = 2;

// Answers of the comparisons.
inline constexpr int ORDER_SATISFIED = 0;
inline constexpr int ORDER_SATISFIED_BACKWARDS = 1;
inline constexpr int ORDER_NOT_SATISFIED = 2;

// Flags bit 0: rows are unique on this ordering.
inline constexpr uint32_t ORDERING_UNIQUE = 0x1;

// How orderings see column expressions.
class OrderingColumns {
 public:
  // The column a column-reference node reads, or null (not a column).
  virtual ColumnDef* column_of(const ExprNode* node) = 0;
  // The table reference (a JoinTable, a table instance: any identity) whose column the node
  // is, or null.
  virtual const void* table_of(const ExprNode* node) = 0;
  // The expression of `column` among the column references of `table`, or null.
  virtual ExprNode* expression_of(const void* table, const ColumnDef* column) = 0;

 protected:
  ~OrderingColumns() = default;
};

struct OrderingEntry {
  ExprNode* expression;  // null: one of the free expressions
  int32_t direction;
};

class Ordering : public OptNode {
 public:
  Ordering(uint32_t capacity, const void* heap, OrderingColumns* columns, bool derived);
  ~Ordering() override;
  void destroy(uint32_t flags) override;

  // The direction at i as read: with the reverse flag 1 and 2 swap.
  virtual int32_t direction(uint32_t i) const;
  // The table whose columns make up every entry and every free expression, or null.
  virtual const void* single_table() const;
  virtual void remove_at(uint32_t i);

  OrderingEntry* entries = nullptr;  // `capacity` entries, grown by doubling
  uint32_t capacity = 0;
  int32_t count = 0;
  uint32_t flags = 0;
  const void* heap;
  uint32_t reverse = 0;  // bit 0: read backwards
  OrderingColumns* columns;
  bool derived;
  // Free set (derived form only): expressions and their used marks.
  ExprNode** free_items = nullptr;
  uint8_t* free_used = nullptr;
  uint32_t free_count = 0;
  uint32_t free_capacity = 0;
  bool out_of_memory = false;  // an append or add failed: the ordering is incomplete
};

// A new ordering near `heap` (heap tag 304, or 305 for the derived form); null when memory
// ran out.
Ordering* ordering_new(const void* heap, uint32_t capacity, OrderingColumns* columns, bool derived = false);

// Appends an entry; the new count (the old one when memory ran out).
int32_t ordering_append(Ordering* ordering, ExprNode* expression, int32_t direction);
// The existing entry of `expression`, else the entry appended (null when memory ran out).
OrderingEntry* ordering_append_unique(Ordering* ordering, ExprNode* expression, int32_t direction);
ExprNode* ordering_expression(const Ordering* ordering, uint32_t i);
inline int32_t ordering_direction(const Ordering* ordering, uint32_t i) { return ordering->direction(i); }
int32_t ordering_raw_direction(const Ordering* ordering, uint32_t i);
// Adds an expression to the free set (once) and, when it was new, appends an entry without
// expression and direction 0. Derived form only (the base form ignores it and answers
// false). False when memory ran out.
bool ordering_add_free(Ordering* ordering, ExprNode* expression);
bool ordering_is_free(const Ordering* ordering, const ExprNode* expression);
inline void ordering_remove_at(Ordering* ordering, uint32_t i) { ordering->remove_at(i); }
// Removes every later entry with the same expression as an earlier one; sets ORDERING_UNIQUE.
void ordering_remove_duplicates(Ordering* ordering);
// Copies entries, count, the unique flag and the reverse flag (not the free set); null
// `other` clears the ordering.
bool ordering_copy_from(Ordering* ordering, const Ordering* other);
void ordering_clear(Ordering* ordering);
// A vector of the entries' expressions near `heap`; null when memory ran out.
NodeVector* ordering_to_vector(const Ordering* ordering, void* heap);
// Appends the index's key columns (repetitions skipped) as read through `table`, stopping at
// the first key column the table has no expression for; when every key column was appended
// and the index is unique with no nullable key column, sets ORDERING_UNIQUE.
void ordering_from_index(Ordering* ordering, const void* table, const IndexDef* index);
inline const void* ordering_single_table(const Ordering* ordering) { return ordering->single_table(); }
// 1 when the first m entries contain every expression of the vector (m = n minus the pairs
// of equal expressions among the vector's first n), in any order; 0 when shorter than m.
int ordering_covers(const Ordering* ordering, ExprNode* const* expressions, uint32_t n);

// The comparisons: ORDER_SATISFIED, ORDER_SATISFIED_BACKWARDS or ORDER_NOT_SATISFIED.
int ordering_satisfied_by(Ordering* required, const Ordering* delivered);
int ordering_satisfied_by_index(Ordering* required, const IndexDef* index, const void* table);

// What ordering_satisfied_by_access needs of an access path (the access paths fill it): the
// index, the table, whether it is marked as delivering an order, and its key-column usage
// records in key order.
inline constexpr int32_t ORDER_USAGE_PRED_COMPARISON = 3;  // chosen predicate kinds read here
inline constexpr int32_t ORDER_USAGE_PRED_RANGE = 9;
struct OrderingKeyUsage {
  const ColumnDef* column;
  int32_t chosen_kind;   // kind of the chosen predicate; 0 when none is chosen
  bool has_ranges;       // a non-empty set of range predicates
  int32_t direction;     // the key column's order: 1 ascending, 2 descending
};
struct OrderingAccessView {
  const IndexDef* index;     // null for a scan
  const void* table;
  bool delivers_order;
  const OrderingKeyUsage* usage;
  uint32_t usage_count;
};
int ordering_satisfied_by_access(Ordering* required, const OrderingAccessView* access);
