/*
 * Each wrapper here invalidates the node's expressions, runs one do_ operation and turns its
 * result code into the node's next state. Open, fetch and close share the IT_FETCHED flag, which
 * decides whether a fetch calls do_first or do_next. Result codes with no case of their own go
 * back to the caller with the state left as it was.
 */
#include "exec/plan_protocol.h"

#include "runtime/error_state.h"
#include "values/node_vector.h"

namespace {

// Per-row expressions are evaluated afresh on every protocol call.
inline void protocol_prologue(PlanIterator* node) {
  if ((node->state_word() & IT_HAS_EXPRESSIONS) != 0 && node->expressions() != nullptr) {
    nodelist_invalidate_all(node->expressions());
  }
}

// The state is set after do_close, whose result is ignored, so the node ends up failed however the
// close went. A later it_close then returns IT_ERROR without closing again.
int fail_node(PlanIterator* node) {
  node->do_close();
  node->set_state(IT_STATE_FAILED);
  return IT_ERROR;
}

inline uint32_t end_state(int direction) {
  return direction == IT_FORWARD ? IT_STATE_AFTER_LAST : IT_STATE_BEFORE_FIRST;
}

// Open and rewind share everything but the operation and whether the first-fetch choice
// starts again.
int open_or_rewind(PlanIterator* node, int direction, bool rewind) {
  protocol_prologue(node);
  const int r = rewind ? node->do_rewind(direction) : node->do_open(direction);
  if (r == IT_OK) {
    if (it_error_pending(node)) return fail_node(node);
    // The state is the end the scan starts from: a backward open gives IT_STATE_AFTER_LAST, so a
    // backward fetch proceeds while a forward one gets IT_NO_ROW at once.
    node->set_state(direction == IT_FORWARD ? IT_STATE_BEFORE_FIRST : IT_STATE_AFTER_LAST);
    // A rewind keeps the flag, so a node already fetched from continues with do_next.
    if (!rewind) node->set_state_flags(IT_FETCHED, false);
    return IT_OK;
  }
  if (r == IT_ERROR) return fail_node(node);
  return r;
}

}  // namespace

bool it_error_pending(const PlanIterator*) {
  // The statement's connection runs its plan on its own task, so the running task's error
  // state is the connection's.
  return err_pending();
}

int it_open(PlanIterator* node, int direction) { return open_or_rewind(node, direction, false); }

int it_rewind(PlanIterator* node, int direction) { return open_or_rewind(node, direction, true); }

int it_fetch(PlanIterator* node, int direction) {
  const uint32_t s = node->state();
  // Past an end the node is not asked again in that direction.
  if ((s == IT_STATE_AFTER_LAST && direction == IT_FORWARD) ||
      (s == IT_STATE_BEFORE_FIRST && direction != IT_FORWARD)) {
    return IT_NO_ROW;
  }
  protocol_prologue(node);
  int r;
  if ((node->state_word() & IT_FETCHED) != 0) {
    r = node->do_next(direction);
  } else {
    // Set before the call, so do_first is not repeated even when it finds no row.
    node->set_state_flags(IT_FETCHED, true);
    r = node->do_first(direction);
  }
  switch (r) {
    case IT_OK:
      if (it_error_pending(node)) return fail_node(node);
      node->set_state(IT_STATE_ON_ROW);
      return IT_OK;
    case IT_NO_ROW:
      if (it_error_pending(node)) return fail_node(node);
      node->set_state(end_state(direction));
      return IT_NO_ROW;
    case IT_ERROR:
      return fail_node(node);
    default:
      return r;
  }
}

// Unlike it_fetch, this asks the node even past an end, and leaves IT_FETCHED alone.
int it_refetch(PlanIterator* node, int direction) {
  protocol_prologue(node);
  const int r = node->do_refetch(direction);
  switch (r) {
    case IT_OK:
    case IT_ROW_AGAIN:
      if (it_error_pending(node)) return fail_node(node);
      node->set_state(IT_STATE_ON_ROW);
      return r;
    case IT_NO_ROW:
      if (it_error_pending(node)) return fail_node(node);
      node->set_state(end_state(direction));
      return IT_NO_ROW;
    case IT_ERROR:
      return fail_node(node);
    default:
      return r;
  }
}

int it_close(PlanIterator* node) {
  const uint32_t s = node->state();
  // Closing an unopened or already closed node succeeds without reaching do_close.
  if (s == IT_STATE_IDLE || s == IT_STATE_CLOSED) return IT_OK;
  if (s == IT_STATE_FAILED) return IT_ERROR;
  protocol_prologue(node);
  const int r = node->do_close();
  node->set_state_flags(IT_FETCHED, false);
  if (r == IT_OK) node->set_state(IT_STATE_CLOSED);
  else if (r == IT_ERROR) node->set_state(IT_STATE_FAILED);
  return r;
}
