/*
 * Joins the rows of two inputs by one of five methods: a simple rewinding loop, a nested loop, a
 * merge of inputs in key order, a loop over key groups, and a hash join that first writes its rows
 * to a work table. The loop and merge methods keep their place between fetches in a state variable
 * or flag and go on from there at the next call. Outer joins must be bound before fetching,
 * because binding wraps an input's output nodes in pass-through nodes, which are switched to NULL
 * when a row has no partner and back again afterwards. Hash runs and key-group reading go through
 * a replaceable services object.
 */
#include "exec/join_iterators.h"

#include "optimizer/alt_path_option.h"

#include <atomic>
#include <cstring>
#include <new>

#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/iterator_alloc_internal.h"
#include "exec/plan_protocol.h"
#include "exec/table_instance.h"
#include "exec/table_instance_row.h"
#include "exec/table_scan_iterator.h"
#include "exec/work_table.h"
#include "optimizer/predicate.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

JoinServices g_default_services;
// Holds a borrowed pointer that is never null, since join_set_services turns null into the default
// object. The release store pairs with the acquire load in join_services, so a thread that sees a
// new object also sees what was written to it before it was installed.
std::atomic<JoinServices*> g_join_iterators_services{&g_default_services};

// A null-extended pass-through node: NULL whatever its input holds.
void jn_eval_null(ExprNode* node) {
  node->type.descriptor->release_value(node);
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// A pass-through node: the value of its operand (the input's output node), assigned in the
// node's own type (the same as the operand's).
void jn_eval_pass(ExprNode* node) {
  ExprNode* src = expr_pair(node, 0)->operand;
  // The operand may not be computed yet for the current row, so it is evaluated before its NULL
  // flag is read.
  expr_evaluate(src);
  if ((src->flags & EXPR_NULL) != 0) {
    jn_eval_null(node);
    return;
  }
  expr_assign(node, src);
  // The NULL flag can be left from an earlier row: after a row with NULL, a row with 7 must read
  // 7.
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

const JoinShape* shape_of(const NodeSpec* s) { return static_cast<const JoinShape*>(s->parameter); }

bool is_null_node(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }

// The table instances a search meets under an input.
class InstanceSearch final : public PlanSearch {
 public:
  // Records the table a node scans, if it scans one, and then walks on below the node, so tables
  // deep under nested joins are found too. The count stops at kMax, which keeps the writes within
  // found.
  intptr_t visit(PlanIterator* node) override {
    if (TableInstance* inst = node->scanned_instance(); inst != nullptr && count < kMax) found[count++] = inst;
    return node->walk(this);
  }
  static constexpr uint32_t kMax = 64;
  TableInstance* found[kMax] = {};
  uint32_t count = 0;
};

// Key values of the current rows: every key evaluated, compared in key order; NULL keys
// are reported through *null_seen.
int compare_keys(NodeVector* a, NodeVector* b, uint32_t n) {
  // The first unequal key decides: (3, 7) against (3, 9) is equal on 3 and less on 7. The left
  // key's descriptor compares both values, so the two keys of a pair must have the same value
  // layout. NULL flags are not looked at here; compare_sides tests for NULL keys first.
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* x = *expr_vector_at(a, i);
    ExprNode* y = *expr_vector_at(b, i);
    expr_evaluate(x);
    expr_evaluate(y);
    const int c = x->type.descriptor->compare(&x->value, &y->value);
    if (c != TYPE_CMP_EQUAL) return c;
  }
  return TYPE_CMP_EQUAL;
}

// One NULL among several keys is enough to keep the whole key from matching, so the search stops
// at the first.
bool keys_have_null(NodeVector* keys, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* x = *expr_vector_at(keys, i);
    expr_evaluate(x);
    if (is_null_node(x)) return true;
  }
  return false;
}

}  // namespace

// ---- services ---------------------------------------------------------------------------------

int JoinServices::hashjoin_run(HashJoinIterator*, bool* memory_exhausted) {
  *memory_exhausted = false;
  // memory_exhausted stays false, so HashJoinIterator::do_first does not take this failure for a
  // shortage of memory and turn to the indexed method.
  service_unavailable("hash join");
  return IT_ERROR;
}
int JoinServices::indexjoin_run(HashJoinIterator*) {
  service_unavailable("indexed join");
  return IT_ERROR;
}
// Fails with IT_ERROR and not IT_NO_ROW, so a group join without a reader does not look like a
// join with an empty result.
int JoinServices::kgroup_next_group(PlanIterator*, int) {
  service_unavailable("key-group reader");
  return IT_ERROR;
}
int JoinServices::kgroup_rewind_group(PlanIterator*, int) {
  service_unavailable("key-group reader");
  return IT_ERROR;
}
// The object is neither copied nor owned here, so it must outlive the joins that use it. Group
// joins load the pointer at each fetch and hash joins when they compute their result, so a change
// also reaches nodes that already exist.
void join_set_services(JoinServices* services) {
  g_join_iterators_services.store(services != nullptr ? services : &g_default_services, std::memory_order_release);
}
JoinServices* join_services() { return g_join_iterators_services.load(std::memory_order_acquire); }

// ---- sides --------------------------------------------------------------------------------------

bool jn_collect_side(PlanIterator* input, JoinSide* side, NodeVector* row_copy) {
  // Builds a pass-through node for each output node of the input and puts it in the row copy
  // wherever the copy named the original. Switching the routine of these nodes later makes the
  // side's columns NULL without changing the input's own nodes. On failure the side may be half
  // built; the join's destructor frees it through jn_free_side.
  NodeVector* sources = input->output_row();
  if (sources == nullptr) return true;
  side->sources = sources;
  side->nodes = expr_vector_new(nullptr, sources->count);
  if (side->nodes == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  for (uint32_t i = 0; i < sources->count; ++i) {
    ExprNode* src = *expr_vector_at(sources, i);
    if (src == nullptr) continue;
    ExprNode* pass = g_default_expr_builder.new_node(1);
    if (pass == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    pass->type = src->type;
    expr_pair(pass, 0)->operand = src;
    pass->routine = jn_eval_pass;
    pass->flags &= ~EXPR_EVALUATED;
    *expr_vector_at(side->nodes, i) = pass;
    // A source can appear more than once in the row, so the search does not stop at the first hit:
    // (a, b, a) needs both entries for a replaced.
    for (uint32_t j = 0; row_copy != nullptr && j < row_copy->count; ++j) {
      ExprNode** e = expr_vector_at(row_copy, j);
      if (*e == src) *e = pass;
    }
  }
  InstanceSearch search;
  input->walk(&search);
  // The table that the input itself scans is added here, so an input that is a plain table scan is
  // covered as well.
  if (TableInstance* own = input->scanned_instance(); own != nullptr && search.count < InstanceSearch::kMax) {
    search.found[search.count++] = own;
  }
  // One entry more than was found: instances ends with a null, which stops the loops of
  // jn_null_extend and jn_unnull. positions runs parallel to it, and its entries are filled only
  // when the side is nulled.
  side->instances = static_cast<TableInstance**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(void*) * (search.count + 1)));
  side->positions = static_cast<BtreeRowId*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(BtreeRowId) * (search.count + 1)));
  if (side->instances == nullptr || side->positions == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  for (uint32_t i = 0; i < search.count; ++i) side->instances[i] = search.found[i];
  side->instances[search.count] = nullptr;
  return true;
}

// Makes the whole side read as NULL: its tables lose their current row, and each pass-through node
// gets the NULL routine and is computed at once. jn_unnull undoes this.
void jn_null_extend(JoinSide* side) {
  // A second call must stop here. It would save the cleared row positions over the real ones, and
  // jn_unnull could no longer restore them.
  if (side->nodes == nullptr || side->nulled) return;
  side->nulled = true;
  for (uint32_t k = 0; side->instances != nullptr && side->instances[k] != nullptr; ++k) {
    // The side stands on no row (row position and row locks see none).
    side->positions[k] = side->instances[k]->stored.row;
    tinst_clear_row(side->instances[k]);
  }
  for (uint32_t k = 0; k < side->nodes->count; ++k) {
    ExprNode* n = *expr_vector_at(side->nodes, k);
    if (n == nullptr) continue;
    expr_invalidate(n);
    n->routine = jn_eval_null;
    jn_eval_null(n);
  }
}

// Ends a null extension by giving the pass-through nodes their reading routine back. in_place is
// for an input that has not moved meanwhile: the merge join passes true because it goes on with
// the same row.
void jn_unnull(JoinSide* side, bool in_place) {
  if (side->nodes == nullptr || !side->nulled) return;
  side->nulled = false;
  for (uint32_t k = 0; in_place && side->instances != nullptr && side->instances[k] != nullptr; ++k) {
    // Only an instance that still stands on no row gets its saved position back; one that has been
    // given a row since then keeps it.
    if (side->instances[k]->stored.row.slot == ROW_SLOT_NONE) side->instances[k]->stored.row = side->positions[k];
  }
  for (uint32_t k = 0; k < side->nodes->count; ++k) {
    ExprNode* n = *expr_vector_at(side->nodes, k);
    if (n == nullptr) continue;
    // Without this the node would still count as evaluated and go on answering NULL for the next
    // row.
    expr_invalidate(n);
    n->routine = jn_eval_pass;
  }
}

// The table instances are not freed, since the side only points to them. The side ends up empty,
// so a second call finds no nodes or arrays left.
void jn_free_side(JoinSide* side) {
  if (side->nodes != nullptr) {
    for (uint32_t k = 0; k < side->nodes->count; ++k) {
      ExprNode* n = *expr_vector_at(side->nodes, k);
      if (n != nullptr) expr_free_with_value(n);
    }
    expr_vector_free(side->nodes);
  }
  heap_free(side->instances);
  heap_free(side->positions);
  *side = JoinSide{};
}

// A NULL equals nothing, not even another NULL, so (1, NULL) against (1, NULL) gives false. A
// count of 0 gives true.
bool jn_keys_equal(NodeVector* left, NodeVector* right, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    ExprNode* x = *expr_vector_at(left, i);
    ExprNode* y = *expr_vector_at(right, i);
    expr_evaluate(x);
    expr_evaluate(y);
    if (is_null_node(x) || is_null_node(y)) return false;
    if (x->type.descriptor->compare(&x->value, &y->value) != TYPE_CMP_EQUAL) return false;
  }
  return true;
}

// Both inputs are closed even when the first close fails, and either failure makes the result
// IT_ERROR.
int jn_close_both(TwoInputIterator* node) {
  const int a = it_close(node->left());
  const int b = it_close(node->right());
  return a == IT_ERROR || b == IT_ERROR ? IT_ERROR : IT_OK;
}

// ---- TwoInputIterator ---------------------------------------------------------------------------

TwoInputIterator::TwoInputIterator(const NodeSpec* shape) : PlanIterator(shape) {
  const JoinShape* j = shape_of(shape);
  if (j == nullptr) return;
  predicate_ = j->predicate;
  // The node owns its inputs from here on; its destructor destroys them.
  left_ = j->left != nullptr ? j->left->as_iterator() : nullptr;
  right_ = j->right != nullptr ? j->right->as_iterator() : nullptr;
}

TwoInputIterator::~TwoInputIterator() {
  // The pass-through nodes point at the inputs' output nodes, so the sides are freed before the
  // inputs are destroyed.
  jn_free_side(&left_side_);
  jn_free_side(&right_side_);
  if (row_copy_ != nullptr) {
    // Takes the row copy away from the PlanIterator part, which would otherwise free it a second
    // time.
    set_output_row(nullptr);
    expr_vector_free(row_copy_);
  }
  if (left_ != nullptr) left_->destroy(1);
  if (right_ != nullptr) right_->destroy(1);
}

intptr_t TwoInputIterator::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, kind()); }

// Without a predicate every pair is accepted. With one, anything but PRED_TRUE rejects the pair,
// so a comparison left unknown by a NULL is no match.
bool TwoInputIterator::pair_qualifies() { return predicate_ == nullptr || pred_evaluate(predicate_) == PRED_TRUE; }

int TwoInputIterator::do_open(int direction) {
  // Null extension and fetch state are cleared before the inputs are touched, so a run that
  // stopped on a null-extended row does not carry its NULLs into the next one.
  jn_unnull(&left_side_);
  jn_unnull(&right_side_);
  reset_fetch_state();
  if (const int r = it_open(left_, direction); r != IT_OK) return r;
  return it_open(right_, direction);
}

int TwoInputIterator::do_rewind(int direction) {
  jn_unnull(&left_side_);
  jn_unnull(&right_side_);
  reset_fetch_state();
  if (const int r = it_rewind(left_, direction); r != IT_OK) return r;
  return it_rewind(right_, direction);
}

int TwoInputIterator::do_close() { return jn_close_both(this); }

NodeVector* TwoInputIterator::bind_sides(NodeVector* row, int* flag, bool left_side, bool right_side) {
  *flag = 1;
  // The node keeps its own copy of the row (the PlanIterator part frees an output row it
  // holds, and the row is the parent's).
  row_copy_ = expr_vector_new(nullptr, row != nullptr ? row->count : 0);
  if (row_copy_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; row != nullptr && i < row->count; ++i) *expr_vector_at(row_copy_, i) = *expr_vector_at(row, i);
  // Only an input that may be null-extended is wrapped. If neither may be, the copy goes up with
  // the original nodes and flag stays 1; it becomes 0 only once the wrapping has succeeded.
  if (!left_side && !right_side) {
    set_output_row(row_copy_);
    return row_copy_;
  }
  if (left_side && !jn_collect_side(left_, &left_side_, row_copy_)) return nullptr;
  if (right_side && !jn_collect_side(right_, &right_side_, row_copy_)) return nullptr;
  set_output_row(row_copy_);
  *flag = 0;
  return row_copy_;
}

void TwoInputIterator::invalidate_sides() {
  // The pass-through nodes are read again after every call of the node (they are not on
  // the node's expression list, which outlives them at the node's end).
  for (JoinSide* s : {&left_side_, &right_side_}) {
    // A nulled side is passed over: its nodes hold NULL until jn_unnull invalidates them itself.
    for (uint32_t k = 0; s->nodes != nullptr && k < s->nodes->count; ++k) {
      if (ExprNode* n = *expr_vector_at(s->nodes, k); n != nullptr && !s->nulled) expr_invalidate(n);
    }
  }
}

KeyJoinIterator::KeyJoinIterator(const NodeSpec* shape) : TwoInputIterator(shape) {
  const JoinShape* j = shape_of(shape);
  if (j == nullptr) return;
  left_keys_ = j->left_keys;
  right_keys_ = j->right_keys;
  // The count is taken from the left keys but also indexes the right ones, so right_keys must have
  // at least as many entries.
  key_count_ = left_keys_ != nullptr ? left_keys_->count : 0;
}

// ---- SimpleJoinIterator ------------------------------------------------------------------------

int SimpleJoinIterator::do_open(int direction) {
  right_started_ = false;
  return TwoInputIterator::do_open(direction);
}

int SimpleJoinIterator::do_rewind(int direction) {
  right_started_ = false;
  return TwoInputIterator::do_rewind(direction);
}

// The right input is rewound in the fetch direction for every left row and scanned until a
// row satisfies the predicate; its end moves the left input on.
int SimpleJoinIterator::scan(int direction, bool fetch_left) {
  for (;;) {
    if (fetch_left || !right_started_) {
      // With fetch_left false, this point is reached only while the right scan has not begun. A
      // left input that already stands on a row is then used as it is and not skipped.
      if (fetch_left || left()->state() != IT_STATE_ON_ROW) {
        const int l = it_fetch(left(), direction);
        if (l != IT_OK) return l;
      }
      if (const int r = it_rewind(right(), direction); r != IT_OK) return r;
      right_started_ = true;
      fetch_left = false;
    }
    const int r = it_fetch(right(), direction);
    if (r == IT_OK) {
      if (pair_qualifies()) return IT_OK;
      continue;
    }
    if (r != IT_NO_ROW) return r;
    // The end of the right input sends the loop back for another left row. Left 1, 2 and right a,
    // b without a predicate give 1a, 1b, 2a, 2b.
    fetch_left = true;
  }
}

int SimpleJoinIterator::do_next(int direction) {
  invalidate_sides();
  return scan(direction, !right_started_);
}

int SimpleJoinIterator::do_refetch(int direction) {
  // The pair stands again only if the left input reports IT_ROW_AGAIN, the right one still gives a
  // row and the predicate still holds. Otherwise, unless an error or the end comes back, the scan
  // looks for a following pair.
  const int l = it_refetch(left(), direction);
  if (l != IT_OK && l != IT_ROW_AGAIN) return l;
  if (l == IT_ROW_AGAIN) {
    const int r = it_refetch(right(), direction);
    if ((r == IT_OK || r == IT_ROW_AGAIN) && pair_qualifies()) return IT_ROW_AGAIN;
    if (r == IT_ERROR) return r;
  }
  return scan(direction, false);
}

// ---- NestedLoopJoinIterator ----------------------------------------------------------------------

namespace {
// Fetch states of the nested loop.
constexpr int NL_START = 0;      // next outer row
constexpr int NL_SCAN = 143;     // scanning the right input for the outer row
constexpr int NL_LEFT_NULLED = 153;   // returned the outer row with NULLs on the right
constexpr int NL_PASS2_START = 170;   // full outer: second pass over the right rows
constexpr int NL_PASS2 = 183;         // returned a right row with NULLs on the left
constexpr int NL_END = 190;
}  // namespace

// A full join carries both outer flags; JOIN_FULL_OUTER is what adds the second pass over the
// right rows.
NestedLoopJoinIterator::NestedLoopJoinIterator(const NodeSpec* shape, int kind) : TwoInputIterator(shape), kind_(kind) {
  if (kind == PLAN_KIND_NL_JOIN_LEFT || kind == PLAN_KIND_NL_JOIN_FULL) set_state_flags(JOIN_LEFT_OUTER, true);
  if (kind == PLAN_KIND_NL_JOIN_FULL) set_state_flags(JOIN_FULL_OUTER, true);
}

void NestedLoopJoinIterator::reset_fetch_state() {
  state_ = NL_START;
  pass_ = 1;
  set_state_flags(JOIN_MATCHED, false);
}

int NestedLoopJoinIterator::outer_kind() const {
  return (state_word() & (JOIN_LEFT_OUTER | JOIN_FULL_OUTER)) != 0 ? 2 : 0;
}

NodeVector* NestedLoopJoinIterator::bind_output(NodeVector* row, int* flag) {
  const bool outer = (state_word() & (JOIN_LEFT_OUTER | JOIN_FULL_OUTER)) != 0;
  const bool full = (state_word() & JOIN_FULL_OUTER) != 0;
  // Right columns can become NULL in both outer kinds, left columns only in the second pass of a
  // full join, and an inner join wraps neither side.
  return bind_sides(row, flag, full, outer);
}

// The first pass returns each left row with its matches, or once with NULLs if an outer join found
// none. The second, for full joins, returns the right rows that match no left row. Left 1, 2 and
// right 2, 3 joined on equality give (1, NULL), (2, 2) and then (NULL, 3).
int NestedLoopJoinIterator::step(int direction) {
  const bool outer = (state_word() & (JOIN_LEFT_OUTER | JOIN_FULL_OUTER)) != 0;
  const bool full = (state_word() & JOIN_FULL_OUTER) != 0;
  for (;;) {
    switch (state_) {
      case NL_START:
      case NL_LEFT_NULLED: {
        // The previous left row may have gone out with NULLs on the right, so the right columns
        // must read their input again before the next pair is tested.
        jn_unnull(&right_side_);
        set_state_flags(JOIN_MATCHED, false);
        const int l = it_fetch(left(), direction);
        if (l == IT_NO_ROW) {
          state_ = full ? NL_PASS2_START : NL_END;
          if (!full) return IT_NO_ROW;
          continue;
        }
        if (l != IT_OK) return l;
        // The right input is opened anew while the new left row is current, not rewound as in
        // SimpleJoinIterator.
        it_close(right());
        if (const int r = it_open(right(), direction); r != IT_OK) return r;
        state_ = NL_SCAN;
        continue;
      }
      case NL_SCAN: {
        const int r = it_fetch(right(), direction);
        if (r == IT_OK) {
          if (!pair_qualifies()) continue;
          // Kept in the state word because the pair is returned at once, while the question
          // whether this left row had a match comes up in a later call, when the right input ends.
          set_state_flags(JOIN_MATCHED, true);
          return IT_OK;
        }
        if (r != IT_NO_ROW) return r;
        if ((state_word() & JOIN_MATCHED) == 0 && outer) {
          jn_null_extend(&right_side_);
          // The left row is still current for the parent. The next call enters at NL_LEFT_NULLED,
          // which ends the null extension and moves the left input on.
          state_ = NL_LEFT_NULLED;
          return IT_OK;
        }
        state_ = NL_START;
        continue;
      }
      case NL_PASS2_START: {
        // pass_ starts at 1, so it becomes 2 when reading forward and 0 when reading backward.
        pass_ += direction == IT_FORWARD ? 1 : -1;
        jn_unnull(&right_side_);
        it_close(right());
        if (const int r = it_open(right(), direction); r != IT_OK) return r;
        state_ = NL_PASS2;
        continue;
      }
      case NL_PASS2: {
        // The search below tests the predicate against real left rows, so the NULLs of the last
        // returned row must go first.
        jn_unnull(&left_side_);
        const int r = it_fetch(right(), direction);
        if (r == IT_NO_ROW) {
          // The left input may stand on the row that matched the last right row: closed, its
          // columns read NULL (a join above that null-extends this one once its rows are
          // all read would otherwise show that row's values).
          state_ = NL_END;
          return it_close(left()) == IT_ERROR ? IT_ERROR : IT_NO_ROW;
        }
        if (r != IT_OK) return r;
        // A right row that no left row matches comes back with NULLs on the left.
        it_close(left());
        // The left input is read again for each right row, up to its first match. One match is
        // enough to drop the right row, because the first pass has already returned its pairs.
        if (const int o = it_open(left(), direction); o != IT_OK) return o;
        bool matched = false;
        int l;
        while ((l = it_fetch(left(), direction)) == IT_OK) {
          if (pair_qualifies()) {
            matched = true;
            break;
          }
        }
        if (l != IT_OK && l != IT_NO_ROW) return l;
        if (matched) continue;
        jn_null_extend(&left_side_);
        return IT_OK;
      }
      default:
        return IT_NO_ROW;
    }
  }
}

int NestedLoopJoinIterator::do_next(int direction) {
  invalidate_sides();
  return step(direction);
}

int NestedLoopJoinIterator::do_refetch(int) {
  // These are the states in which step returns a row. The inputs are not asked again.
  return state_ == NL_SCAN || state_ == NL_LEFT_NULLED || state_ == NL_PASS2 ? IT_ROW_AGAIN : IT_NO_ROW;
}

// ---- MergeJoinIterator ---------------------------------------------------------------------------

// One input of a merge join read in key groups: the remembered key values of the current
// group are copies held by the side.
class MergeSide final : public PlanElement {
 public:
  // The key nodes show whichever row the input stands on now. Once it moves, only the saved copies
  // still tell which group is being joined.
  MergeSide(PlanIterator* input, NodeVector* keys, uint32_t count) : input_(input), keys_(keys), count_(count) {}
  int kind() const override { return PLAN_KIND_MERGE_SIDE; }
  int is_kind(int k) const override { return k == PLAN_KIND_MERGE_SIDE ? 1 : PlanElement::is_kind(k); }
  bool init() {
    saved_ = expr_vector_new(nullptr, count_);
    if (saved_ == nullptr) return false;
    for (uint32_t i = 0; i < count_; ++i) {
      ExprNode* k = *expr_vector_at(keys_, i);
      ExprNode* n = expr_new_null_detached(nullptr, k->type.descriptor->type_code());
      if (n == nullptr) return false;
      n->type = k->type;
      n->flags |= EXPR_NULL | EXPR_EVALUATED;
      *expr_vector_at(saved_, i) = n;
    }
    return true;
  }
  // 0 a row, 2 the end, 3 failure.
  int advance() {
    const int r = it_fetch(input_, IT_FORWARD);
    // The end is remembered so that in_group and compare_sides do not read keys from an input that
    // stands on no row.
    ended_ = r == IT_NO_ROW;
    return r;
  }
  void remember() {
    for (uint32_t i = 0; i < count_; ++i) {
      ExprNode* t = *expr_vector_at(saved_, i);
      expr_invalidate(t);
      expr_assign(t, *expr_vector_at(keys_, i));
      t->flags |= EXPR_EVALUATED;
    }
  }
  bool in_group() { return !ended_ && jn_keys_equal(keys_, saved_, count_); }
  // Back to the group's first row: backward while the rows still hold the group's keys.
  int back_to_group_start() {
    // Reads backward past the group's first row, or off the front of the input, and then takes one
    // step forward. With keys 1, 2, 2, 3, group 2 and the input on 3, it meets 2, 2, 1 and steps
    // forward onto the first 2. The input must therefore support backward fetches, also from its
    // end.
    int r;
    while ((r = it_fetch(input_, IT_BACKWARD)) == IT_OK) {
      if (!jn_keys_equal(keys_, saved_, count_)) break;
    }
    if (r != IT_OK && r != IT_NO_ROW) return r;
    // The right input may have reached its end while finishing the group. It has rows again now,
    // and a flag left set would make in_group false for all of them.
    ended_ = false;
    return it_fetch(input_, IT_FORWARD);
  }
  bool ended() const { return ended_; }
  void reset() { ended_ = false; }
  NodeVector* keys() const { return keys_; }
  uint32_t key_count() const { return count_; }

 protected:
  ~MergeSide() override {
    if (saved_ != nullptr) expr_vector_free_with_nodes(saved_);
  }

 private:
  PlanIterator* input_;
  NodeVector* keys_;
  uint32_t count_;
  NodeVector* saved_ = nullptr;
  bool ended_ = false;
};

namespace {
constexpr int MJ_START = 0;
constexpr int MJ_COMPARE = 1;
constexpr int MJ_PAIR = 178;
constexpr int MJ_LEFT_NULLED = 194;
constexpr int MJ_RIGHT_NULLED = 214;
constexpr int MJ_END = 166;
}  // namespace

MergeJoinIterator::MergeJoinIterator(const NodeSpec* shape, int kind) : KeyJoinIterator(shape), kind_(kind) {
  const JoinShape* j = shape_of(shape);
  if (kind == PLAN_KIND_MERGE_JOIN_LEFT) set_state_flags(JOIN_LEFT_OUTER, true);
  if (kind == PLAN_KIND_MERGE_JOIN_FULL) {
    // Fetching and binding both test for full or left outer, so a full join null-extends unmatched
    // left rows whether or not the shape also sets outer.
    set_state_flags(JOIN_FULL_OUTER, true);
    if (j != nullptr && j->outer) set_state_flags(JOIN_LEFT_OUTER, true);
  }
}

MergeJoinIterator::~MergeJoinIterator() {
  for (MergeSide*& s : sides_) {
    if (s != nullptr) s->destroy(1);
    s = nullptr;
  }
}

int MergeJoinIterator::outer_kind() const {
  if ((state_word() & JOIN_FULL_OUTER) != 0) return 3;
  return (state_word() & JOIN_LEFT_OUTER) != 0 ? 1 : 0;
}

void MergeJoinIterator::reset_fetch_state() {
  state_ = MJ_START;
  cleared_ = 0;
  for (MergeSide* s : sides_) {
    if (s != nullptr) s->reset();
  }
}

NodeVector* MergeJoinIterator::bind_output(NodeVector* row, int* flag) {
  for (int i = 0; i < 2; ++i) {
    // Sides are made once and kept for later binds. Each pointer is stored before init runs, so a
    // side whose init fails is still destroyed with the join.
    if (sides_[i] != nullptr) continue;
    void* block = plan_alloc(sizeof(MergeSide), iter_owner_heap(nullptr), HEAP_TAG_PLAN_MERGE_SIDE);
    if (block == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    sides_[i] = new (block) MergeSide(i == 0 ? left() : right(), i == 0 ? left_keys() : right_keys(), key_count());
    if (!sides_[i]->init()) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  const bool full = (state_word() & JOIN_FULL_OUTER) != 0;
  const bool left_outer = (state_word() & JOIN_LEFT_OUTER) != 0;
  return bind_sides(row, flag, full, full || left_outer);
}

// 1 left greater, 2 equal, 4 left less; an ended side's rows count as unmatched, 5 when
// both ended. A NULL key never matches: its side counts as the lesser.
int MergeJoinIterator::compare_sides() {
  MergeSide* l = sides_[0];
  MergeSide* r = sides_[1];
  // The end tests come first because an ended side has no current keys. Its result makes the other
  // side move: with the left ended the answer is greater, so each remaining right row counts as
  // unmatched.
  if (l->ended() && r->ended()) return 5;
  if (l->ended()) return TYPE_CMP_GREATER;
  if (r->ended()) return TYPE_CMP_LESS;
  if (keys_have_null(l->keys(), key_count())) return TYPE_CMP_LESS;
  if (keys_have_null(r->keys(), key_count())) return TYPE_CMP_GREATER;
  return compare_keys(l->keys(), r->keys(), key_count());
}

int MergeJoinIterator::do_next(int direction) {
  invalidate_sides();
  if (direction != IT_FORWARD) {
    err_raise(ERR_MERGE_JOIN_BACKWARD);
    return IT_ERROR;
  }
  if (sides_[0] == nullptr || sides_[1] == nullptr) {
    service_unavailable("merge join without a bound output row");
    return IT_ERROR;
  }
  // Both inputs must deliver ascending keys, because the side with the lesser key moves on and its
  // row is not compared with later ones. A full join without a predicate of left 1, 2, 2 and right
  // 2, 2, 3 returns (1, NULL), the four pairs of 2 and then (NULL, 3).
  MergeSide* l = sides_[0];
  MergeSide* r = sides_[1];
  const bool left_outer = (state_word() & JOIN_LEFT_OUTER) != 0;
  const bool full = (state_word() & JOIN_FULL_OUTER) != 0;
  for (;;) {
    switch (state_) {
      case MJ_START: {
        // Only failures are caught here. An empty input just marks its side as ended, and
        // compare_sides deals with that.
        int a = l->advance();
        if (a == IT_ERROR) return a;
        a = r->advance();
        if (a == IT_ERROR) return a;
        state_ = MJ_COMPARE;
        continue;
      }
      case MJ_LEFT_NULLED: {
        // The right side waited on its current row, which the next left row meets.
        jn_unnull(&right_side_, true);
        if (l->advance() == IT_ERROR) return IT_ERROR;
        state_ = MJ_COMPARE;
        continue;
      }
      case MJ_RIGHT_NULLED: {
        // The left row waited while the unmatched right row went out, so its saved position is put
        // back before the right input moves on.
        jn_unnull(&left_side_, true);
        if (r->advance() == IT_ERROR) return IT_ERROR;
        state_ = MJ_COMPARE;
        continue;
      }
      case MJ_COMPARE: {
        const int c = compare_sides();
        // With no left rows remaining, an inner or left join can add nothing and ends even if
        // right rows remain; a full join goes on to return them.
        if (c == 5 || (l->ended() && !full)) {
          state_ = MJ_END;
          return IT_NO_ROW;
        }
        if (c == TYPE_CMP_LESS) {
          if (left_outer || full) {
            jn_null_extend(&right_side_);
            state_ = MJ_LEFT_NULLED;
            return IT_OK;
          }
          if (l->advance() == IT_ERROR) return IT_ERROR;
          continue;
        }
        if (c == TYPE_CMP_GREATER) {
          if (full) {
            jn_null_extend(&left_side_);
            state_ = MJ_RIGHT_NULLED;
            return IT_OK;
          }
          if (r->advance() == IT_ERROR) return IT_ERROR;
          continue;
        }
        // Equal keys: the first pair of the two groups.
        l->remember();
        // Each side keeps its own copy, since each is later tested against its own group as it
        // moves.
        r->remember();
        state_ = MJ_PAIR;
        if (pair_qualifies()) return IT_OK;
        continue;
      }
      case MJ_PAIR: {
        // The next right row of the group with the same left row.
        const int a = r->advance();
        if (a == IT_ERROR) return a;
        if (r->in_group()) {
          if (pair_qualifies()) return IT_OK;
          continue;
        }
        // The right group ended: the next left row of the group starts it again.
        const int b = l->advance();
        if (b == IT_ERROR) return b;
        // The right input now stands just after its group. If the left input has left the group
        // too, MJ_COMPARE goes on from these two rows; if not, the right group is repeated for the
        // new left row.
        if (l->in_group()) {
          if (r->back_to_group_start() == IT_ERROR) return IT_ERROR;
          if (pair_qualifies()) return IT_OK;
          continue;
        }
        state_ = MJ_COMPARE;
        continue;
      }
      default:
        return IT_NO_ROW;
    }
  }
}

int MergeJoinIterator::do_refetch(int direction) {
  if (direction != IT_FORWARD) {
    err_raise(ERR_MERGE_JOIN_BACKWARD);
    return IT_ERROR;
  }
  return state_ == MJ_END || state_ == MJ_START ? IT_NO_ROW : IT_ROW_AGAIN;
}

// ---- GroupJoinIterator -----------------------------------------------------------------------------

namespace {
constexpr int GJ_NEXT_GROUP = 0;
constexpr int GJ_SCAN = 151;
constexpr int GJ_GROUP_ROWS = 155;
constexpr int GJ_NULLED = 164;
constexpr int GJ_END = 138;
}  // namespace

GroupJoinIterator::GroupJoinIterator(const NodeSpec* shape, int kind) : KeyJoinIterator(shape), kind_(kind) {
  if (kind == PLAN_KIND_GROUP_JOIN_LEFT) set_state_flags(JOIN_LEFT_OUTER, true);
}

NodeVector* GroupJoinIterator::bind_output(NodeVector* row, int* flag) {
  // Only right columns can become NULL, because the group join has a left outer kind but no full
  // one.
  return bind_sides(row, flag, false, kind_ == PLAN_KIND_GROUP_JOIN_LEFT);
}

// The left input is a key-group reader (the hash operators'): it stands on the first row
// of a group, steps through the group's rows and back to its first row.
int GroupJoinIterator::do_next(int direction) {
  // The right input is read once per left group, not once per left row. A group L1, L2 with
  // matching right rows R1, R2 comes out as L1R1, L2R1, L1R2, L2R2.
  invalidate_sides();
  JoinServices* svc = join_services();
  const bool outer = kind_ == PLAN_KIND_GROUP_JOIN_LEFT;
  for (;;) {
    switch (state_) {
      case GJ_NEXT_GROUP: {
        jn_unnull(&right_side_);
        set_state_flags(JOIN_MATCHED, false);
        const int g = svc->kgroup_next_group(left(), direction);
        if (g == IT_NO_ROW) {
          state_ = GJ_END;
          return IT_NO_ROW;
        }
        if (g != IT_OK) return IT_ERROR;
        it_close(right());
        if (const int r = it_open(right(), direction); r != IT_OK) return r;
        state_ = GJ_SCAN;
        continue;
      }
      case GJ_SCAN: {
        const int r = it_fetch(right(), direction);
        if (r == IT_OK) {
          // The left input stands on the first row of its group, whose keys are those of the whole
          // group, so one key comparison per right row is enough.
          if (!jn_keys_equal(left_keys(), right_keys(), key_count()) || !pair_qualifies()) continue;
          set_state_flags(JOIN_MATCHED, true);
          state_ = GJ_GROUP_ROWS;
          return IT_OK;
        }
        if (r != IT_NO_ROW) return r;
        if (outer && (state_word() & JOIN_MATCHED) == 0) {
          // The group found no partner. The reader goes back to its first row, which is returned
          // now; GJ_NULLED then returns the other rows while the right side stays NULL.
          if (svc->kgroup_rewind_group(left(), direction) != IT_OK) return IT_ERROR;
          jn_null_extend(&right_side_);
          state_ = GJ_NULLED;
          return IT_OK;
        }
        state_ = GJ_NEXT_GROUP;
        continue;
      }
      case GJ_GROUP_ROWS: {
        // The group's further rows with the same right row, then back to its first row for
        // the next right row.
        const int l = it_fetch(left(), direction);
        if (l == IT_OK) return IT_OK;
        // IT_NO_ROW from the reader means the end of the group here, not of the input; further
        // groups come only from kgroup_next_group.
        if (l != IT_NO_ROW) return l;
        if (svc->kgroup_rewind_group(left(), direction) != IT_OK) return IT_ERROR;
        state_ = GJ_SCAN;
        continue;
      }
      case GJ_NULLED: {
        const int l = it_fetch(left(), direction);
        if (l == IT_OK) return IT_OK;
        if (l != IT_NO_ROW) return l;
        state_ = GJ_NEXT_GROUP;
        continue;
      }
      default:
        return IT_NO_ROW;
    }
  }
}

// ---- HashJoinIterator ----------------------------------------------------------------------------

HashJoinIterator::HashJoinIterator(const NodeSpec* shape, int kind) : KeyJoinIterator(shape), kind_(kind) {
  const JoinShape* j = shape_of(shape);
  if (j == nullptr) return;
  // The size of parameters_ decides how much is copied, so hash_parameters must be at least that
  // large.
  std::memcpy(parameters_, j->hash_parameters, sizeof parameters_);
  if (j->build_left) set_state_flags(JOIN_BUILD_LEFT, true);
  if (j->outer) set_state_flags(JOIN_HASH_OUTER, true);
}

HashJoinIterator::~HashJoinIterator() {
  if (row_ != nullptr) expr_vector_free(row_);
  // row_ has just been freed, so the PlanIterator part must not keep it as its output row and free
  // it again.
  set_output_row(nullptr);
  // The scan goes before the work table whose rows it reads.
  if (scan_ != nullptr) scan_->destroy(1);
  if (result_ != nullptr) {
    wt_destroy(result_);
    plan_free(result_);
  }
}

// The result work table holds the rows the parent reads; the node's output is the
// columns of its scan.
NodeVector* HashJoinIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 0;
  // A repeated bind returns the same row, so a finished binding is not built twice.
  if (row_ != nullptr) return row_;
  result_ = static_cast<WorkTable*>(plan_alloc(sizeof(WorkTable), nullptr, HEAP_TAG_WORK_TABLE));
  if (result_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The block is raw memory; its fields need their initial values before wt_create and the
  // definition test below work with them.
  new (result_) WorkTable{};
  wt_create(result_, this, statement_context());
  if (result_->definition == nullptr || !wt_add_columns(result_, row)) return nullptr;
  TableInstance* inst = wt_new_instance(result_, statement_context());
  if (inst == nullptr) return nullptr;
  instance_ = inst;
  template_ = row;
  AccessScanShape s;
  s.instance = inst;
  scan_ = it_new_table_scan(&s);
  if (scan_ == nullptr) return nullptr;
  // The scan reads each row into the instance's column-reference nodes.
  row_ = expr_vector_new(nullptr, row->count);
  if (row_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < row->count; ++i) {
    // Entry i of the output is column i of the work table, so the parent's column order is kept.
    ExprNode* c = dml_ensure_column_node_at(inst, i);
    if (c == nullptr) return nullptr;
    *expr_vector_at(row_, i) = c;
  }
  set_output_row(row_);
  return row_;
}

// The inputs are read forward whatever the fetch direction (the join reads each from its
// start); only the result scan follows the direction.
int HashJoinIterator::do_open(int) {
  // Opening computes no rows. Clearing computed_ makes the next first fetch run the join.
  computed_ = false;
  scan_open_ = false;
  if (const int r = it_open(left(), IT_FORWARD); r != IT_OK) return r;
  if (const int r = it_open(right(), IT_FORWARD); r != IT_OK) {
    // The node does not count as open after this failure, so the left input is not left open under
    // it.
    it_close(left());
    return r;
  }
  return IT_OK;
}

int HashJoinIterator::do_first(int direction) {
  // The whole join runs at the first fetch. Later first fetches only open the scan again, until
  // do_open or do_close clears computed_.
  if (!computed_) {
    if (result_ == nullptr) {
      service_unavailable("hash join without a bound output row");
      return IT_ERROR;
    }
    if (wt_empty(result_) != 1) return IT_ERROR;
    JoinServices* svc = join_services();
    // This choice can send the join straight to the indexed method without trying the hash join.
    bool fallback = opt_take_alt_path();
    int r = IT_ERROR;
    if (!fallback) {
      bool exhausted = false;
      r = svc->hashjoin_run(this, &exhausted);
      // Out of memory with both inputs sound: the indexed method computes the same rows.
      fallback = r != IT_OK && exhausted && left()->state() != IT_STATE_FAILED &&
                 right()->state() != IT_STATE_FAILED && !err_pending();
    }
    if (fallback) {
      TaskContext* task = thr_current_task();
      // Counts both ways into the indexed method, the chosen path and the fallback for lack of
      // memory. Without a current task no connection is passed.
      ctr_add(db_current(), task != nullptr ? task->connection : nullptr, CTR_INDEXED_FALLBACK, 1);
      // The index join starts from an empty result (the hash join may have written rows).
      r = wt_empty(result_) == 1 ? svc->indexjoin_run(this) : IT_ERROR;
    }
    if (r != IT_OK) return IT_ERROR;
    computed_ = true;
  }
  if (const int o = it_open(scan_, direction); o != IT_OK) return o;
  scan_open_ = true;
  return it_fetch(scan_, direction);
}

int HashJoinIterator::do_next(int direction) { return it_fetch(scan_, direction); }
int HashJoinIterator::do_refetch(int direction) { return it_refetch(scan_, direction); }

int HashJoinIterator::do_rewind(int direction) {
  // Before the first fetch no scan is open and there is nothing to move. After it only the scan
  // goes back, and the stored rows are used again without rerunning the join.
  if (scan_open_) return it_rewind(scan_, direction);
  return IT_OK;
}

int HashJoinIterator::do_close() {
  int r = IT_OK;
  // A failed step does not stop the later ones, so both inputs are closed in any case and the
  // failure is reported at the end.
  if (result_ != nullptr && result_->definition != nullptr && wt_empty(result_) != 1) r = IT_ERROR;
  if (scan_open_ && it_close(scan_) == IT_ERROR) r = IT_ERROR;
  scan_open_ = false;
  computed_ = false;
  if (jn_close_both(this) == IT_ERROR) r = IT_ERROR;
  return r;
}

// ---- builders ---------------------------------------------------------------------------------------

HashJoinIterator* it_new_hash_join(const NodeSpec* shape) {
  const bool outer = shape_of(shape) != nullptr && shape_of(shape)->outer;
  const int kind = outer ? PLAN_KIND_HASH_JOIN_OUTER : PLAN_KIND_HASH_JOIN_INNER;
  // kind is passed twice: once to choose the heap tag of the node's memory and once for the
  // constructor. The result is null when the allocation fails.
  return iter_new_node<HashJoinIterator>(shape->owner, kind, shape, kind);
}

GroupJoinIterator* it_new_group_join(const NodeSpec* shape) {
  const bool outer = shape_of(shape) != nullptr && shape_of(shape)->outer;
  const int kind = outer ? PLAN_KIND_GROUP_JOIN_LEFT : PLAN_KIND_GROUP_JOIN_INNER;
  return iter_new_node<GroupJoinIterator>(shape->owner, kind, shape, kind);
}

NestedLoopJoinIterator* it_new_nl_join(const NodeSpec* shape) {
  const JoinShape* j = shape_of(shape);
  // full_outer is tested first, so a shape with both flags set becomes a full join; a missing join
  // shape gives the inner kind.
  const int kind = j != nullptr && j->full_outer ? PLAN_KIND_NL_JOIN_FULL
                   : j != nullptr && j->outer    ? PLAN_KIND_NL_JOIN_LEFT
                                                 : PLAN_KIND_NL_JOIN_INNER;
  return iter_new_node<NestedLoopJoinIterator>(shape->owner, kind, shape, kind);
}

MergeJoinIterator* it_new_merge_join(const NodeSpec* shape) {
  const JoinShape* j = shape_of(shape);
  // With both flags set the kind is full, and the constructor reads outer once more to set
  // JOIN_LEFT_OUTER beside JOIN_FULL_OUTER.
  const int kind = j != nullptr && j->full_outer ? PLAN_KIND_MERGE_JOIN_FULL
                   : j != nullptr && j->outer    ? PLAN_KIND_MERGE_JOIN_LEFT
                                                 : PLAN_KIND_MERGE_JOIN_INNER;
  return iter_new_node<MergeJoinIterator>(shape->owner, kind, shape, kind);
}

SimpleJoinIterator* it_new_simple_join(const NodeSpec* shape) {
  // There is a single kind, since this join's scan returns matching pairs only and never
  // null-extends a side.
  return iter_new_node<SimpleJoinIterator>(shape->owner, PLAN_KIND_SIMPLE_JOIN, shape);
}
