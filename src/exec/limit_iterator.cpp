/*
 * Two row sources that can be read in both directions: one passes on at most a fixed number of its
 * input's rows, the other returns the rows of a constant row set. Each keeps a signed position
 * that may stand one step outside its rows, so that a fetch in the other direction finds the row
 * at the edge. The limit node's position must stay in step with where its input stands, which is
 * why it opens the input forward even for a backward scan.
 */
#include "exec/limit_iterator.h"

#include "exec/const_row_set.h"
#include "exec/iterator_alloc_internal.h"
#include "exec/plan_protocol.h"

// ---- LimitIterator --------------------------------------------------------------------------

LimitIterator::LimitIterator(const NodeSpec* shape)
    : UnaryIterator(shape), limit_(static_cast<int32_t>(shape->words[0])) {}

intptr_t LimitIterator::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, PLAN_KIND_LIMIT); }

int LimitIterator::do_open(int direction) { return lim_open(this, direction, false); }
int LimitIterator::do_rewind(int direction) { return lim_open(this, direction, true); }
int LimitIterator::do_next(int direction) { return lim_fetch(this, direction); }
int LimitIterator::do_refetch(int direction) { return it_refetch(input(), direction); }
int LimitIterator::do_close() { return lim_close(this); }

// Leaves position_ at 0, before the first row, for a forward scan, and one past the last row to
// return for a backward one. With limit 3 over five rows, a backward open fetches three rows and
// ends at position 4 with the input still on row 3.
int lim_open(LimitIterator* node, int direction, bool rewind) {
  PlanIterator* in = node->input();
  const int r = rewind ? it_rewind(in, IT_FORWARD) : it_open(in, IT_FORWARD);
  if (r != IT_OK) return r;
  node->position_ = 0;
  if (direction == IT_FORWARD) return IT_OK;
  const int32_t n = node->limit_;
  // No row is to be returned, so the input is not read; the first backward fetch moves to 0 and
  // finds none.
  if (n <= 0) {
    node->position_ = 1;
    return IT_OK;
  }
  // Opened backward: the input is read forward to its n-th row, where the walk back starts.
  for (int32_t i = 0; i < n; ++i) {
    const int f = it_fetch(in, IT_FORWARD);
    if (f == IT_NO_ROW) {
      // An input shorter than the limit: the node stands after its last row (the input is
      // after its last row too), so the first backward fetch gives that row. Answering the
      // input's 2 would report the open itself as "no row".
      node->position_ = i + 1;
      return IT_OK;
    }
    if (f != IT_OK) return f;
    node->position_ = i + 1;
  }
  node->position_ = n + 1;
  return IT_OK;
}

int lim_fetch(LimitIterator* node, int direction) {
  const int d = direction == IT_FORWARD ? 1 : -1;
  const int32_t n = node->limit_;
  // Moves even when no row results. With limit 3, the fetch after row 3 goes to position 4 without
  // touching the input, so a backward fetch then returns to 3 and gives the row the input still
  // stands on.
  node->position_ += d;
  const int32_t p = node->position_;
  if (p > n || p < 0) return IT_NO_ROW;
  PlanIterator* in = node->input();
  // Stepping back onto the row the input stands on: the input is not moved.
  if ((p == n && d < 0) || (p == 0 && d > 0)) {
    // The input's state decides the answer, because an input shorter than the limit may be past
    // its end here and have no row to give.
    switch (in->state()) {
      case IT_STATE_BEFORE_FIRST:
      case IT_STATE_AFTER_LAST:
        return IT_NO_ROW;
      case IT_STATE_ON_ROW:
        return IT_OK;
      default:
        return IT_ERROR;
    }
  }
  const int r = it_fetch(in, direction);
  if (r != IT_OK) return r;
  return p >= 0 && p <= n ? IT_OK : IT_NO_ROW;
}

int lim_close(LimitIterator* node) {
  node->position_ = 0;
  return it_close(node->input());
}

LimitIterator* it_new_limit(const NodeSpec* shape) {
  return iter_new_node<LimitIterator>(shape->owner, PLAN_KIND_LIMIT, shape);
}

// ---- ConstRowsIterator ----------------------------------------------------------------------

ConstRowsIterator::ConstRowsIterator(const NodeSpec* shape)
    : PlanIterator(shape), rows_(static_cast<ConstRowSet*>(shape->parameter)), owns_rows_(shape->words[1] != 0) {
  if (shape->words[0] != 0) set_state_flags(CONST_ROWS_REVERSE, true);
}

ConstRowsIterator::~ConstRowsIterator() {
  // A row set that is not owned is left for its owner to destroy.
  if (owns_rows_ && rows_ != nullptr) rows_->destroy(1);
  rows_ = nullptr;
}

intptr_t ConstRowsIterator::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, PLAN_KIND_CONST_ROWS); }

// The reverse flag flips the requested direction: a reversed node fetched forward walks from the
// last row to the first.
bool ConstRowsIterator::moving_forward(int direction) const {
  const bool reverse = (state_word() & CONST_ROWS_REVERSE) != 0;
  return (direction == IT_FORWARD) != reverse;
}

// Without a row set the node counts as one row, so it returns a single row and leaves the output
// nodes untouched.
int32_t ConstRowsIterator::row_total() const {
  return rows_ != nullptr ? static_cast<int32_t>(rows_->row_count()) : 1;
}

int ConstRowsIterator::do_open(int direction) {
  const int32_t count = row_total();
  position_ = moving_forward(direction) ? -1 : count;
  return IT_OK;
}

int ConstRowsIterator::do_next(int direction) {
  const int32_t count = row_total();
  if (moving_forward(direction)) {
    // Held at `count` so that repeated fetches past the end do not drift: with 3 rows the position
    // stays 3, and the next backward fetch gives row 2, the last. The other branch holds at -1
    // likewise.
    if (++position_ >= count) {
      position_ = count;
      return IT_NO_ROW;
    }
  } else if (--position_ < 0) {
    position_ = -1;
    return IT_NO_ROW;
  }
  if (NodeVector* out = output_row(); out != nullptr && rows_ != nullptr) {
    rowset_assign_row(rows_, static_cast<uint32_t>(position_), out);
  }
  return IT_OK;
}

ConstRowsIterator* it_new_const_rows(const NodeSpec* shape) {
  return iter_new_node<ConstRowsIterator>(shape->owner, PLAN_KIND_CONST_ROWS, shape);
}
