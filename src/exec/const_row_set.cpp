// Constant row sets.
#include "exec/const_row_set.h"

#include <new>

#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/segarray.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace {

// Both array kinds keep the room they have: a set truncated and refilled reuses it.
class RowSetArray final : public SegArray {
 public:
  RowSetArray() : SegArray(HEAP_TAG_ROW_SET_ARRAY, sizeof(void*), 0) {}
  uint32_t grow_policy(uint32_t n) override { return n > allocated ? n : allocated; }
};

// The block is allocated with an owner, so it has to go back through heap_free_with_owner, as
// delete_array does after running the destructor by hand.
RowSetArray* new_array(const void* near) {
  void* block = heap_alloc_with_owner(near, HEAP_TAG_ROW_SET_ARRAY, sizeof(RowSetArray));
  if (block == nullptr) return nullptr;
  return new (block) RowSetArray();
}

void delete_array(SegArray* array) {
  if (array == nullptr) return;
  array->~SegArray();
  heap_free_with_owner(array);
}

}  // namespace

SegArray* ConstRowSet::column_array(uint32_t column) const {
  return *static_cast<SegArray**>(segarr_elem(columns_, column));
}

ExprNode** ConstRowSet::at(uint32_t row, uint32_t column) const {
  return static_cast<ExprNode**>(segarr_elem(column_array(column), row));
}

ConstRowSet::~ConstRowSet() {
  if (columns_ != nullptr) {
    // Columns that were never created are null here, and delete_array skips them; this lets a
    // half-built set be destroyed.
    for (uint32_t c = 0; c < columns_->requested; ++c) delete_array(column_array(c));
    delete_array(columns_);
    columns_ = nullptr;
  }
}

void ConstRowSet::destroy(uint32_t flags) {
  // The block address is taken before the destructor runs, because the object may not be used
  // afterwards.
  void* block = static_cast<PlanElement*>(this);
  this->~ConstRowSet();
  if ((flags & 1) != 0) plan_free(block);
}

intptr_t ConstRowSet::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, kind()); }

bool rowset_init_arrays(ConstRowSet* set) {
  set->columns_ = new_array(set);
  if (set->columns_ == nullptr) return false;
  segarr_resize(set->columns_, set->column_count_);
  // All slots are cleared before the first column is made. If column 2 of 4 fails, the destructor
  // finds two arrays and two nulls instead of undefined pointers.
  for (uint32_t c = 0; c < set->column_count_; ++c) *static_cast<SegArray**>(segarr_elem(set->columns_, c)) = nullptr;
  for (uint32_t c = 0; c < set->column_count_; ++c) {
    RowSetArray* column = new_array(set);
    if (column == nullptr) return false;
    *static_cast<SegArray**>(segarr_elem(set->columns_, c)) = column;
  }
  return true;
}

ConstRowSet* rowset_new(void* memory, uint32_t column_count) {
  auto* set = new (memory) ConstRowSet(column_count);
  if (!rowset_init_arrays(set)) {
    // Flag 0 destroys the arrays but leaves the memory to the caller that supplied it;
    // rowset_create then frees its own block.
    set->destroy(0);
    return nullptr;
  }
  return set;
}

ConstRowSet* rowset_create(const void* near, uint32_t column_count) {
  void* block = plan_alloc(sizeof(ConstRowSet), near, HEAP_TAG_GENERIC);
  if (block == nullptr) return nullptr;
  ConstRowSet* set = rowset_new(block, column_count);
  if (set == nullptr) plan_free(block);
  return set;
}

bool rowset_reserve(ConstRowSet* set, uint32_t extra_rows) {
  // Room is counted from the row count, not from the old capacity, so reserves do not add up: with
  // 3 rows, reserving 5 and then 2 leaves capacity_ at 5.
  const uint32_t capacity = set->row_count_ + extra_rows;
  for (uint32_t c = 0; c < set->column_count_; ++c) segarr_resize(set->column_array(c), capacity);
  set->capacity_ = capacity;
  return true;
}

void rowset_append_row(ConstRowSet* set, NodeVector* vector) {
  // The old count is the new row's index. Room is not checked here, so rowset_reserve has to come
  // first.
  const uint32_t row = set->row_count_++;
  for (uint32_t c = 0; c < set->column_count_; ++c) *set->at(row, c) = *expr_vector_at(vector, c);
}

void it_rowset_copy_row(ConstRowSet* set, uint32_t row, NodeVector* vector) {
  // Replaces the vector's node pointers with the set's, so both then share the nodes;
  // rowset_assign_row instead keeps the vector's nodes and changes their values.
  for (uint32_t c = 0; c < set->column_count(); ++c) *expr_vector_at(vector, c) = *set->at(row, c);
}

void rowset_store_row(ConstRowSet* set, uint32_t row, NodeVector* vector) {
  for (uint32_t c = 0; c < set->column_count(); ++c) *set->at(row, c) = *expr_vector_at(vector, c);
}

void rowset_assign_row(ConstRowSet* set, uint32_t row, NodeVector* nodes) {
  for (uint32_t c = 0; c < set->column_count(); ++c) {
    ExprNode* node = *expr_vector_at(nodes, c);
    expr_invalidate(node);
    expr_assign(node, *set->at(row, c));
  }
}

void rowset_swap_rows(ConstRowSet* set, uint32_t a, uint32_t b) {
  if (a == b) return;
  for (uint32_t c = 0; c < set->column_count(); ++c) {
    ExprNode** x = set->at(a, c);
    ExprNode** y = set->at(b, c);
    ExprNode* t = *x;
    *x = *y;
    *y = t;
  }
}

void rowset_copy_row(ConstRowSet* set, uint32_t to, uint32_t from) {
  if (to == from) return;
  for (uint32_t c = 0; c < set->column_count(); ++c) *set->at(to, c) = *set->at(from, c);
}

void rowset_drop_row(ConstRowSet* set, uint32_t row) {
  // Only column 0 carries the mark; the other entries and the row count stay until rowset_compact.
  // A set without columns cannot mark a row.
  if (set->column_count() > 0) *set->at(row, 0) = nullptr;
}

void rowset_compact(ConstRowSet* set) {
  if (set->column_count_ == 0) return;
  uint32_t kept = 0;
  for (uint32_t r = 0; r < set->row_count_; ++r) {
    if (*set->at(r, 0) == nullptr) continue;
    // kept never exceeds r, so a copy overwrites only rows already looked at. Rows A, dropped, C,
    // D become A, C, D: C moves to 1, D to 2, and the count ends at 3.
    rowset_copy_row(set, kept, r);
    ++kept;
  }
  set->row_count_ = kept;
}

void rowset_set_row_count(ConstRowSet* set, uint32_t n) { set->row_count_ = n; }
