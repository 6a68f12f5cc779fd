// The concatenation iterator. See concat_iterator.h.
#include "exec/concat_iterator.h"

#include <new>

#include "exec/hash_operators.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"

// Presents the rows of several inputs through one shared output row, one input after the other.
// The constructor copies the input iterators and row vectors out of the shape into arrays of its
// own; when an array cannot be allocated, inputs_ stays null and ready() makes do_open fail.
// bind_output builds the value nodes in values_ from the first input's columns and has to run
// before rows are fetched, because do_next assigns the current input's row to those nodes.
// open_all puts current_ at the input where the direction starts, and do_next moves it on.
MultiInputIterator::MultiInputIterator(const ConcatShape* shape) : PlanIterator(shape) {
  const uint32_t n = shape->input_count;
  inputs_ = static_cast<PlanIterator**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(PlanIterator*) * (n == 0 ? 1 : n)));
  rows_ = static_cast<NodeVector**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(NodeVector*) * (n == 0 ? 1 : n)));
  if (inputs_ == nullptr || rows_ == nullptr) {
    heap_free(inputs_);
    heap_free(rows_);
    inputs_ = nullptr;
    rows_ = nullptr;
    err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  // Set only once both arrays exist: after a failed allocation the count stays 0 and the loops
  // here and in the destructor touch no entry.
  count_ = n;
  for (uint32_t i = 0; i < n; ++i) {
    inputs_[i] = shape->inputs[i] != nullptr ? shape->inputs[i]->as_iterator() : nullptr;
    rows_[i] = shape->rows[i];
  }
}

MultiInputIterator::~MultiInputIterator() {
  for (uint32_t i = 0; i < count_; ++i) {
    if (inputs_[i] != nullptr) inputs_[i]->destroy(1);
    expr_vector_free(rows_[i]);
  }
  heap_free(inputs_);
  heap_free(rows_);
  set_output_row(nullptr);
  hop_free_value_vector(values_);
}

NodeVector* MultiInputIterator::bind_output(NodeVector*, int* flag) {
  *flag = 0;
  if (count_ == 0 || rows_[0] == nullptr) return nullptr;
  values_ = hop_value_vector(nullptr, rows_[0]);
  if (values_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t c = 0; c < values_->count; ++c) {
    ExprNode* v = *expr_vector_at(values_, c);
    if (v == nullptr) continue;
    bool keep_null = false;
    bool nullable = false;
    for (uint32_t i = 0; i < count_; ++i) {
      if (rows_[i] == nullptr || c >= rows_[i]->count) continue;
      ExprNode* e = *expr_vector_at(rows_[i], c);
      if (e == nullptr) continue;
      keep_null |= (e->flags & EXPR_KEEP_NULL) != 0;
      nullable |= plan_expr_nullable(e);
    }
    if (keep_null) v->flags |= EXPR_KEEP_NULL;
    // One nullable input is enough: NOT NULL, NULL, NOT NULL gives a nullable column. The mark is
    // set either way because the node was made from the first input alone.
    if (nullable) {
      expr_mark_nullable(v);
    } else {
      expr_mark_not_null(v);
    }
  }
  NodeVector* out = vec_copy(values_);
  if (out == nullptr) err_raise(ERR_OUT_OF_MEMORY);
  set_output_row(out);
  return out;
}

int ConcatIterator::open_all(int d, bool rewind) {
  // A backward run starts at the last input; the test for no inputs keeps count_ - 1 from
  // wrapping.
  current_ = d == IT_FORWARD ? 0 : (count_ == 0 ? 0 : count_ - 1);
  int r = IT_OK;
  for (uint32_t i = 0; i < count_; ++i) {
    r = rewind ? it_rewind(inputs_[i], d) : it_open(inputs_[i], d);
    if (r == IT_ERROR) return IT_ERROR;
  }
  return r;
}

int ConcatIterator::do_open(int d) { return ready() ? open_all(d, false) : IT_ERROR; }
int ConcatIterator::do_rewind(int d) { return open_all(d, true); }

int ConcatIterator::do_next(int d) {
  if (count_ == 0) return IT_NO_ROW;
  for (;;) {
    const int r = it_fetch(inputs_[current_], d);
    if (r == IT_ERROR) return IT_ERROR;
    if (r == IT_OK || r == IT_ROW_AGAIN) {
      grp_vector_assign(values_, rows_[current_]);
      return IT_OK;
    }
    // Tested before stepping, so current_ stays a valid index and never wraps below 0. At the end
    // it remains on the last input tried.
    if (d == IT_FORWARD ? current_ + 1 >= count_ : current_ == 0) return IT_NO_ROW;
    current_ = d == IT_FORWARD ? current_ + 1 : current_ - 1;
  }
}

int ConcatIterator::do_refetch(int) { return state() == IT_STATE_ON_ROW ? IT_OK : IT_NO_ROW; }

int ConcatIterator::do_close() {
  int result = IT_OK;
  for (uint32_t i = 0; i < count_; ++i) {
    // A failed close is remembered but does not stop the loop, so the remaining inputs are closed
    // too.
    if (it_close(inputs_[i]) == IT_ERROR) result = IT_ERROR;
  }
  return result;
}

ConcatIterator* it_new_concat(const ConcatShape* shape) {
  const void* near = shape->owner != nullptr ? shape->owner->heap_owner() : nullptr;
  void* block = plan_alloc(sizeof(ConcatIterator), near, plan_kind_heap_tag(PLAN_KIND_CONCAT));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) ConcatIterator(shape);
}
