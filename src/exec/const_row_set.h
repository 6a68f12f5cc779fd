// Constant row sets: a table of expression nodes arranged as rows and columns, for the
// rows of a list of constant rows (the constant-rows plan node reads it) and the value
// lists of list-membership predicates (the optimizer builds, sorts and de-duplicates them
// in place). The set stores node pointers only; the nodes belong to the plan's expression
// memory. It is a plan class of kind 51 so that plan visitors and printers reach it.
//
// Layout: an array of column_count columns (a SegArray near the set, heap tag 14), each
// pointing to the column's own array of node pointers, one per row (heap tag 14). Every
// column array has room for `capacity` rows; rows at and above row_count are unused.
// A row is marked removed by a null entry in column 0 (rowset_drop_row) until
// rowset_compact.
//
// Thread-safety: a set belongs to the task that builds or runs its plan.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

struct ExprNode;
struct NodeVector;
class SegArray;

class ConstRowSet : public PlanElement {
 public:
  explicit ConstRowSet(uint32_t column_count) : column_count_(column_count) {}

  int kind() const override { return PLAN_KIND_CONST_ROW_SET; }
  int is_kind(int k) const override { return k == PLAN_KIND_CONST_ROW_SET ? 1 : PlanElement::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  // Destroys every column array, then the array of columns; with flag 1 the set's memory
  // goes back as well (plan_free).
  void destroy(uint32_t flags) override;

  uint32_t column_count() const { return column_count_; }
  uint32_t row_count() const { return row_count_; }
  uint32_t capacity() const { return capacity_; }
  // The entry of (row, column).
  ExprNode** at(uint32_t row, uint32_t column) const;

 protected:
  ~ConstRowSet() override;

 private:
  friend bool rowset_init_arrays(ConstRowSet* set);
  friend bool rowset_reserve(ConstRowSet* set, uint32_t extra_rows);
  friend void rowset_append_row(ConstRowSet* set, NodeVector* vector);
  friend void rowset_compact(ConstRowSet* set);
  friend void rowset_set_row_count(ConstRowSet* set, uint32_t n);
  SegArray* column_array(uint32_t column) const;

  uint32_t column_count_;
  uint32_t row_count_ = 0;
  uint32_t capacity_ = 0;
  SegArray* columns_ = nullptr;
};

// Builds a set with no rows and capacity 0 in `memory` (an engine-heap block of
// sizeof(ConstRowSet) bytes), with its array of columns and one empty array per column.
// Null when memory ran out (nothing is left allocated).
ConstRowSet* rowset_new(void* memory, uint32_t column_count);
// rowset_new in a block allocated near `near` (plan memory); destroy(1) frees it.
ConstRowSet* rowset_create(const void* near, uint32_t column_count);
// capacity = row count + extra rows; every column array gets that room. False when memory
// ran out.
bool rowset_reserve(ConstRowSet* set, uint32_t extra_rows);
// Appends the vector's first column_count nodes as a row (the capacity covers it).
void rowset_append_row(ConstRowSet* set, NodeVector* vector);
// Node i of the vector becomes the row's entry of column i.
void it_rowset_copy_row(ConstRowSet* set, uint32_t row, NodeVector* vector);
// The row's entry of column i becomes node i of the vector.
void rowset_store_row(ConstRowSet* set, uint32_t row, NodeVector* vector);
// Node i of the vector is invalidated and receives the value of the row's node i.
void rowset_assign_row(ConstRowSet* set, uint32_t row, NodeVector* nodes);
void rowset_swap_rows(ConstRowSet* set, uint32_t a, uint32_t b);
void rowset_copy_row(ConstRowSet* set, uint32_t to, uint32_t from);
// Marks the row removed (its column-0 entry becomes null).
void rowset_drop_row(ConstRowSet* set, uint32_t row);
// Moves the unmarked rows down in their order; the row count becomes their number.
void rowset_compact(ConstRowSet* set);
// Sets the row count (truncating); the arrays keep their room.
void rowset_set_row_count(ConstRowSet* set, uint32_t n);
