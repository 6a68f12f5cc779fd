// The grouping iterators. See grouping_iterators.h.
#include "exec/grouping_iterators.h"

#include <new>
#include <vector>

#include "access/index_flags.h"
#include "access/index_storage.h"
#include "catalog/option_descriptors.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/alt_path_option.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/segarray.h"
#include "runtime/task_context.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace {


// static_cast checks nothing, so a plan that a node reports here has to be a PlanCursor. The
// result then converts to the cursor's PlanOwner base, and a node without a plan gives null.
PlanOwner* owner_of(PlanIterator* node) {
  StatementPlan* plan = node->owning_plan();
  return plan != nullptr ? static_cast<PlanCursor*>(plan) : nullptr;
}

const void* heap_near(const NodeSpec* shape) { return shape->owner != nullptr ? shape->owner->heap_owner() : nullptr; }

// Allocates and constructs in two steps, so a failed allocation raises the error before any
// constructor runs. A non-null result does not prove the node complete: the sorted node's
// constructor can raise ERR_OUT_OF_MEMORY and still return, and the hash node may hold a null work
// table until bind_output checks it.
template <class T>
T* make_grouping_node(const GroupingShape* shape, PlanKind kind) {
  void* block = plan_alloc(sizeof(T), heap_near(shape), plan_kind_heap_tag(kind));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) T(shape);
}


}  // namespace

// ---- shared helpers ---------------------------------------------------------------------------

bool grp_null_warning_option() {
  TaskContext* task = thr_current_task();
  // The order matters: the task is tested before its connection is read, and both services before
  // either is called.
  if (task == nullptr || task->connection == nullptr || !conn_services_installed() || !dbopt_services_installed())
    return false;
  const OptionSet* set = conn_option_set(task->connection);
  return set != nullptr && dbopt_value_word(set, bopt_number(BOPT_ANSI_WARNINGS)) != 0;
}


// Pairs with grp_free_work_table: the block comes from heap_alloc and the object from placement
// new, so a plain delete must not be used on it.
WorkTable* grp_new_work_table(PlanIterator* node) {
  void* block = heap_alloc(nullptr, HEAP_TAG_WORK_TABLE, sizeof(WorkTable));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* wt = new (block) WorkTable();
  wt_create(wt, node, node->statement_context());
  return wt;
}

// Undoes grp_new_work_table in reverse: the table's contents, then the C++ object, then the block.
// Null is accepted because a node's destructor may run after its table could not be allocated.
void grp_free_work_table(WorkTable* table) {
  if (table == nullptr) return;
  wt_destroy(table);
  table->~WorkTable();
  heap_free(table);
}

// On success the caller holds the vector in *row and the scan holds scan_row. These are two
// separate vectors naming the same column nodes, so freeing one leaves the other usable. On
// failure *row stays null, everything made here is released, and an error is pending.
TableScanIterator* grp_new_output_scan(PlanIterator* node, WorkTable* table, NodeVector** row) {
  *row = nullptr;
  TableInstance* instance = wt_new_instance(table, node->statement_context());
  if (instance == nullptr) return nullptr;
  const uint32_t n = table->definition->column_count;
  NodeVector* columns = expr_vector_new(nullptr, n);
  NodeVector* scan_row = expr_vector_new(nullptr, n);
  bool ok = columns != nullptr && scan_row != nullptr;
  for (uint32_t i = 0; ok && i < n; ++i) {
    ExprNode* c = dml_ensure_column_node_at(instance, i);
    ok = c != nullptr;
    if (ok) *expr_vector_at(columns, i) = *expr_vector_at(scan_row, i) = c;
  }
  AccessScanShape shape;
  shape.owner = owner_of(node);
  shape.instance = instance;
  // Any earlier failure arrives here as a null scan, so one cleanup path serves both the column
  // loop and the scan's construction.
  TableScanIterator* scan = ok ? it_new_table_scan(&shape) : nullptr;
  if (scan == nullptr) {
    expr_vector_free(columns);
    expr_vector_free(scan_row);
    tinst_destroy(instance);
    // An error already raised by a callee is kept, since it is more precise than the general
    // out-of-memory one.
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  scan->set_output_row(scan_row);
  *row = columns;
  return scan;
}

void grp_end_writer(TableInstance* instance, NodeVector* columns) {
  if (instance != nullptr) {
    // The instance's row-value vector names the column nodes: it goes first.
    expr_vector_free(instance->current_values);
    instance->current_values = nullptr;
    tinst_destroy(instance);
  }
  wt_free_column_nodes(columns);
}

IndexDef* grp_lookup_index(WorkTable* table, uint32_t key_count) { return kwt_create_lookup_index(table, key_count); }

// ---- DistinctMemo ----------------------------------------------------------------------------

bool DistinctMemo::init(ExprNode* distinct_argument) {
  // Builds two one-entry vectors, because grp_keys_compare works on vectors: pair[0] names the
  // live argument, pair[1] a value node made to match it. last points into pair[1] and is not
  // owned separately. After a false return, free() releases whatever was made.
  argument = distinct_argument;
  pair[0] = expr_vector_new(nullptr, 1);
  if (pair[0] == nullptr) return false;
  *expr_vector_at(pair[0], 0) = argument;
  NodeVector* value = hop_value_vector(nullptr, pair[0]);
  pair[1] = value;
  if (value == nullptr) return false;
  last = expr_vector_node(value, 0);
  return true;
}

// Compares the argument's current value, so the caller has to evaluate the argument first.
bool DistinctMemo::equal() { return grp_keys_compare(pair[0], pair[1], 1) == TYPE_CMP_EQUAL; }
void DistinctMemo::remember() { expr_assign_value(last, argument); }
// Marks the memo as NULL, which the scalar node reads as nothing remembered yet. The test on last
// lets it run when init was never called.
void DistinctMemo::clear() {
  if (last != nullptr) hop_set_null(last);
}
// Resetting the whole struct drops last, which pointed into pair[1], and makes a later clear() do
// nothing.
void DistinctMemo::free() {
  expr_vector_free(pair[0]);
  hop_free_value_vector(pair[1]);
  *this = DistinctMemo{};
}

// ---- GroupingIterator ------------------------------------------------------------------------

GroupingIterator::GroupingIterator(const GroupingShape* shape) : UnaryIterator(shape) {
  group_keys_ = shape->group_keys;
  set_state_flags(GRP_NULL_WARNING, grp_null_warning_option());
}

// Runs after the derived destructor. row_ is only a copied vector, so the nodes it names are left
// alone.
GroupingIterator::~GroupingIterator() {
  if (accumulators_built_) aggset_free_storage(&accumulators_);
  expr_vector_free(row_);
}

bool GroupingIterator::build_accumulators(NodeVector* out) {
  targets_ = out;
  // Set before the build, so the destructor also releases the storage of a build that failed part
  // way.
  accumulators_built_ = true;
  if (aggset_build(&accumulators_, out, out, group_keys_, nullptr, nullptr)) return true;
  err_raise(ERR_OUT_OF_MEMORY);
  return false;
}

// Brings each accumulator back to its no-rows result. A later first value then replaces that
// result where the target is NULL, or is added to it where it is not.
void GroupingIterator::reset_accumulators() {
  const uint32_t n = accumulators_.accumulators != nullptr ? accumulators_.accumulators->requested : 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (Accumulator* acc = *static_cast<Accumulator**>(segarr_elem(accumulators_.accumulators, i))) {
      // What the nodes above computed from the last group's result is stale: the results
      // are written into the nodes directly, which tells their dependents nothing.
      expr_invalidate_dependents(acc->target());
      acc->empty_into_node();
    }
  }
}

// Feeds the current input row to the aggregates chosen by feed. Accumulator i belongs to output
// entry group_keys_ + i: with two grouping columns, accumulator 0 is entry 2. The EXPR_DISTINCT
// flag is read from that entry.
void GroupingIterator::accumulate(GrpFeed feed, bool warn) {
  const uint32_t n = accumulators_.accumulators != nullptr ? accumulators_.accumulators->requested : 0;
  for (uint32_t i = 0; i < n; ++i) {
    Accumulator* acc = *static_cast<Accumulator**>(segarr_elem(accumulators_.accumulators, i));
    if (acc == nullptr) continue;
    const bool distinct = (expr_vector_node(targets_, group_keys_ + i)->flags & EXPR_DISTINCT) != 0;
    if ((feed == GrpFeed::Plain && distinct) || (feed == GrpFeed::Distinct && !distinct)) continue;
    ExprNode* target = acc->target();
    // An aggregate without an argument skips the NULL test and so counts every row it is fed.
    if (ExprNode* argument = acc->argument(); argument != nullptr) {
      expr_evaluate(argument);
      if ((argument->flags & EXPR_NULL) != 0) {
        // The warning is not raised over a pending error, which would otherwise be replaced.
        if (warn && !err_pending()) err_set_row(ERR_NULL_ELIMINATED_IN_AGGREGATE);
        continue;
      }
    }
    // The target's NULL flag doubles as the no-value-yet mark. For a sum over 3, NULL, 4 that
    // starts as NULL, 3 is stored by first_into_node, the NULL never gets here, and 4 is added to
    // give 7.
    if ((target->flags & EXPR_NULL) != 0) {
      acc->first_into_node();
      target->flags &= ~EXPR_NULL;
    } else {
      acc->add_into_node();
    }
    if (err_pending()) return;
  }
}

// Kinds 19, 20 and 21 read the whole input forward whatever the direction asked.
int GroupingIterator::do_open(int) { return it_open(input(), IT_FORWARD); }
int GroupingIterator::do_rewind(int) { return it_rewind(input(), IT_FORWARD); }
// The row lives in the output nodes and not in the input, so there is nothing to read again: being
// on a row is enough.
int GroupingIterator::do_refetch(int) { return state() == IT_STATE_ON_ROW ? IT_OK : IT_NO_ROW; }
int GroupingIterator::do_close() { return it_close(input()); }

// ---- ScalarAggregateIterator -------------------------------------------------------------------

ScalarAggregateIterator::ScalarAggregateIterator(const GroupingShape* shape) : GroupingIterator(shape) {
  set_state_flags(GRP_HAS_DISTINCT, shape->distinct_aggregates);
}

ScalarAggregateIterator::~ScalarAggregateIterator() { distinct_.free(); }

NodeVector* ScalarAggregateIterator::bind_output(NodeVector* row, int* flag) {
  // Two copies are made: row_ is kept by the base class for row_vector(), and out becomes the
  // output row whose nodes the accumulators write into.
  row_ = vec_copy(row);
  NodeVector* out = vec_copy(row);
  if (row_ == nullptr || out == nullptr) {
    expr_vector_free(out);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  set_output_row(out);
  if (!build_accumulators(out)) return nullptr;
  plain_count_ = row->count;
  if ((state_word() & GRP_HAS_DISTINCT) != 0) {
    for (uint32_t i = 0; i < row->count; ++i) {
      ExprNode* n = expr_vector_node(row, i);
      if (n == nullptr || (n->flags & EXPR_DISTINCT) == 0) continue;
      plain_count_ = i;
      // The first DISTINCT aggregate supplies the argument for all of them, so the search stops
      // here.
      if (!distinct_.init(expr_pair(n, 0)->operand)) {
        err_raise(ERR_OUT_OF_MEMORY);
        return nullptr;
      }
      break;
    }
  }
  *flag = 1;
  return out;
}

// Plain aggregates take every row; DISTINCT ones take a row only when the argument changes, which
// relies on equal values being adjacent. For 5, 5, 7 a plain sum gets 17 and a DISTINCT sum 12.
// Without a DISTINCT argument one pass feeds everything.
void ScalarAggregateIterator::accumulate_row() {
  const bool warn = grp_null_warning_option();
  accumulate(distinct_.argument != nullptr ? GrpFeed::Plain : GrpFeed::All, warn);
  if (distinct_.argument == nullptr) return;
  expr_evaluate(distinct_.argument);
  if ((distinct_.argument->flags & EXPR_NULL) != 0) return;
  // The NULL test comes first because a NULL last means no value has been remembered since
  // clear().
  if ((distinct_.last->flags & EXPR_NULL) == 0 && distinct_.equal()) return;
  distinct_.remember();
  accumulate(GrpFeed::Distinct, warn);
}

// Drains the whole input before returning its single row. With an empty input the loop ends at
// once and a row is still returned, holding the results left by reset_accumulators.
int ScalarAggregateIterator::do_first(int direction) {
  reset_accumulators();
  distinct_.clear();
  for (;;) {
    const int r = it_fetch(input(), IT_FORWARD);
    if (r == IT_NO_ROW) break;
    if (r == IT_ERROR) return IT_ERROR;
    accumulate_row();
    if (err_pending()) return IT_ERROR;
  }
  return do_next(direction);
}

// Moves over a result of exactly one row, by position alone. Forward from before the first row, or
// backward from after the last, lands on it; from the row itself either direction leaves it. A
// state outside these three is an error.
int ScalarAggregateIterator::do_next(int direction) {
  const uint32_t s = state();
  if (s == IT_STATE_BEFORE_FIRST && direction == IT_FORWARD) return IT_OK;
  if (s == IT_STATE_AFTER_LAST && direction != IT_FORWARD) return IT_OK;
  if (s == IT_STATE_BEFORE_FIRST || s == IT_STATE_AFTER_LAST || s == IT_STATE_ON_ROW) return IT_NO_ROW;
  return IT_ERROR;
}

int ScalarAggregateIterator::do_close() {
  distinct_.clear();
  // The output nodes keep their evaluated results otherwise, and would show them after a reopen.
  if (NodeVector* out = output_row(); out != nullptr) expr_vector_invalidate(out);
  return GroupingIterator::do_close();
}

// ---- SortedGroupIterator -----------------------------------------------------------------------

SortedGroupIterator::SortedGroupIterator(const GroupingShape* shape) : GroupingIterator(shape) {
  if (shape->distinct_argument != nullptr && !distinct_.init(shape->distinct_argument)) err_raise(ERR_OUT_OF_MEMORY);
}

SortedGroupIterator::~SortedGroupIterator() {
  expr_vector_free(current_keys_);
  hop_free_value_vector(key_values_);
  distinct_.free();
}

NodeVector* SortedGroupIterator::bind_output(NodeVector* row, int* flag) {
  row_ = vec_copy(row);
  // With no grouping columns a one-entry vector is still allocated, and its count is set to 0
  // below.
  current_keys_ = expr_vector_new(nullptr, group_keys_ == 0 ? 1 : group_keys_);
  output_ = vec_copy(row);
  if (row_ == nullptr || current_keys_ == nullptr || output_ == nullptr) {
    expr_vector_free(output_);
    output_ = nullptr;
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  current_keys_->count = group_keys_;
  for (uint32_t i = 0; i < group_keys_; ++i) *expr_vector_at(current_keys_, i) = expr_vector_node(row, i);
  key_values_ = hop_value_vector(nullptr, current_keys_);
  if (key_values_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The output's key entries become value nodes because do_next reads one row past the group: by
  // the time the group is returned, the input's own key nodes already show the next key. This has
  // to precede build_accumulators, which works from output_.
  for (uint32_t i = 0; i < group_keys_; ++i) *expr_vector_at(output_, i) = expr_vector_node(key_values_, i);
  set_output_row(output_);
  *flag = 0;
  return build_accumulators(output_) ? output_ : nullptr;
}

int SortedGroupIterator::do_open(int direction) {
  // Zero means no group has been returned and no row read ahead, so the next do_next fetches one
  // and skips nothing.
  last_direction_ = 0;
  return it_open(input(), direction);
}

int SortedGroupIterator::do_rewind(int direction) {
  last_direction_ = 0;
  return it_rewind(input(), direction);
}

int SortedGroupIterator::do_close() {
  last_direction_ = 0;
  if (output_ != nullptr) expr_vector_invalidate(output_);
  return it_close(input());
}

// distinct_seen_ is false at the start of each group, so its first row feeds the DISTINCT
// aggregates even when the previous group ended on the same value. If one group ends with 5 and
// the next begins with 5, both count it.
void SortedGroupIterator::accumulate_row() {
  const bool warn = grp_null_warning_option();
  bool plain_only = false;
  if (distinct_.argument != nullptr) {
    expr_evaluate(distinct_.argument);
    plain_only = distinct_seen_ && distinct_.equal();
    if (!plain_only) {
      distinct_seen_ = true;
      distinct_.remember();
    }
  }
  accumulate(plain_only ? GrpFeed::Plain : GrpFeed::All, warn);
}

// Returns one group per call and leaves the input on the first row of the next one, or at its end.
// A following call in the same direction therefore starts without a fetch. For keys 1, 1, 2, 2, 3
// the first forward call reads both 1s and stops on the first 2.
int SortedGroupIterator::do_next(int d) {
  reset_accumulators();
  PlanIterator* in = input();
  if (d != last_direction_) {
    int r = it_fetch(in, d);
    if (r != IT_OK) {
      last_direction_ = 0;
      return r;
    }
    // The input stands one row beyond the returned group, so the fetch above moved back into it.
    // With keys 1, 1, 2, 2, 3 and group 2 just returned, the input was on 3; going backward reads
    // 2, skips to 1, and group 1 is accumulated from there.
    if (last_direction_ != 0) {
      // A change of direction: step over the group just returned.
      expr_vector_evaluate(current_keys_);
      grp_keys_save(key_values_, current_keys_, group_keys_);
      for (;;) {
        r = it_fetch(in, d);
        if (r != IT_OK) {
          last_direction_ = 0;
          return r;
        }
        expr_vector_evaluate(current_keys_);
        if (grp_keys_compare(current_keys_, key_values_, group_keys_) != TYPE_CMP_EQUAL) break;
      }
    }
    last_direction_ = d;
  }
  // The previous call ran into the end of the input while finishing its group, so no group is left
  // in this direction.
  if (in->state() != IT_STATE_ON_ROW) {
    last_direction_ = 0;
    return IT_NO_ROW;
  }
  expr_vector_evaluate(current_keys_);
  // Saved before any further fetch, since both the loop's comparison and the output row depend on
  // this copy.
  grp_keys_save(key_values_, current_keys_, group_keys_);
  distinct_seen_ = false;
  int r;
  do {
    accumulate_row();
    if (err_pending()) return IT_ERROR;
    r = it_fetch(in, d);
    if (r != IT_OK) break;
    expr_vector_evaluate(current_keys_);
  } while (grp_keys_compare(current_keys_, key_values_, group_keys_) == TYPE_CMP_EQUAL);
  // Reaching the end of the input still completes the group just gathered; the next call reports
  // IT_NO_ROW.
  return r == IT_ERROR ? IT_ERROR : IT_OK;
}

// ---- HashGroupIterator -------------------------------------------------------------------------

HashGroupIterator::HashGroupIterator(const GroupingShape* shape) : GroupingIterator(shape) {
  hash_ = shape->hash;
  table_ = grp_new_work_table(this);
}

// The order matters: the reading scan and the writing instance both refer to the table, so they
// end before it is freed.
HashGroupIterator::~HashGroupIterator() {
  if (scan_ != nullptr) scan_->destroy(1);  // ends its instance and the output row's nodes
  grp_end_writer(instance_, columns_);
  grp_free_work_table(table_);
}

NodeVector* HashGroupIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  row_ = vec_copy(row);
  // The columns are added before either instance is made, because the output scan takes its width
  // from the definition's column count.
  if (row_ == nullptr || table_ == nullptr || table_->definition == nullptr || !wt_add_columns(table_, row)) return nullptr;
  instance_ = wt_new_instance(table_, statement_context());
  if (instance_ == nullptr) return nullptr;
  columns_ = wt_column_nodes(table_, instance_, 0);
  if (columns_ == nullptr) return nullptr;
  NodeVector* out = nullptr;
  scan_ = grp_new_output_scan(this, table_, &out);
  if (scan_ == nullptr) return nullptr;
  set_output_row(out);
  return out;
}

// Groups the input again through a keyed work table, writing into the same table that scan_ reads,
// so do_first continues alike after either method. The index is made once and kept for later
// executions.
int HashGroupIterator::fallback() {
  hop_count(CTR_WORK_TABLE_FALLBACKS);
  if (index_ == nullptr) index_ = grp_lookup_index(table_, group_keys_);
  // The hash attempt may have left rows behind; they have to go, or their groups would be counted
  // twice.
  if (index_ == nullptr || wt_empty(table_) != 1) return IT_ERROR;
  GroupWorkTable g;
  gwt_init(&g, (state_word() & GRP_NULL_WARNING) != 0);
  kwt_set(&g.keyed, this, group_keys_, table_, instance_, scan_, index_, row_, columns_);
  if (!gwt_begin(&g)) return IT_ERROR;
  // The hash attempt may have consumed part of the input, so it is read again from its start.
  int result = it_rewind(input(), IT_FORWARD) == IT_ERROR ? IT_ERROR : IT_OK;
  while (result == IT_OK) {
    const int r = it_fetch(input(), IT_FORWARD);
    if (r == IT_NO_ROW) break;
    // A result of 3 from gwt_add_row is treated as failure. The loop then ends, and gwt_end still
    // runs.
    if (r == IT_ERROR || gwt_add_row(&g) == 3) result = IT_ERROR;
  }
  gwt_end(&g);
  return result;
}

// Builds all groups, then serves them from the work table. The input is always read forward; d
// applies only to the scan over the results.
int HashGroupIterator::do_first(int d) {
  if (scan_ == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return IT_ERROR;
  }
  int r = IT_ERROR;
  bool fall_back = opt_take_alt_path();
  if (!fall_back) {
    HashNodeParts parts;
    parts.input = input();
    parts.row = row_;
    parts.out_table = table_;
    parts.out_instance = instance_;
    parts.key_count = group_keys_;
    parts.null_warning = (state_word() & GRP_NULL_WARNING) != 0;
    HashGrouping op(this, &hash_, &parts);
    r = op.ready() ? op.run() : IT_ERROR;
    // Only an overflow is retried. A failed input or a pending error would be hidden by a second
    // attempt, so those are returned. The hash operator leaves scope at the end of this block,
    // before fallback() uses the table.
    fall_back = r == IT_ERROR && op.overflow() && input()->state() != IT_STATE_FAILED && !err_pending();
  }
  if (fall_back) r = fallback();
  if (r == IT_ERROR) return IT_ERROR;
  if (it_open(scan_, d) == IT_ERROR) return IT_ERROR;
  return it_fetch(scan_, d);
}

int HashGroupIterator::do_next(int d) { return it_fetch(scan_, d); }
int HashGroupIterator::do_refetch(int d) { return it_refetch(scan_, d); }
int HashGroupIterator::do_rewind(int d) {
  // Before the first fetch the scan has not been opened and the input not read. Afterwards the
  // groups are in the table, so rewinding the scan is enough and nothing is regrouped.
  if ((state_word() & IT_FETCHED) == 0) return IT_OK;
  return it_rewind(scan_, d);
}

// Each step runs even if an earlier one failed, so the input is closed in every case and the
// failure is reported at the end. The scan is closed only after a fetch, because do_first is what
// opens it.
int HashGroupIterator::do_close() {
  int result = IT_OK;
  if (table_ != nullptr && table_->definition != nullptr && wt_empty(table_) != 1) result = IT_ERROR;
  if ((state_word() & IT_FETCHED) != 0 && scan_ != nullptr && it_close(scan_) == IT_ERROR) result = IT_ERROR;
  if (it_close(input()) == IT_ERROR) result = IT_ERROR;
  return result;
}

// ---- WorkTableGroupIterator --------------------------------------------------------------------

WorkTableGroupIterator::WorkTableGroupIterator(const GroupingShape* shape) : GroupingIterator(shape) {
  // Fixes the warning choice at construction, unlike the scalar and sorted nodes, which ask the
  // option again for each row.
  gwt_init(&group_, (state_word() & GRP_NULL_WARNING) != 0);
}

// The scan reads the table held by group_.keyed, so it ends first.
WorkTableGroupIterator::~WorkTableGroupIterator() {
  if (scan_ != nullptr) scan_->destroy(1);
  kwt_free(&group_.keyed);
}

NodeVector* WorkTableGroupIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  row_ = vec_copy(row);
  if (row_ == nullptr || kwt_init(&group_.keyed, this, group_keys_, row_, statement_context()) == nullptr) return nullptr;
  NodeVector* out = nullptr;
  scan_ = grp_new_output_scan(this, group_.keyed.table, &out);
  set_output_row(out);
  return out;
}

int WorkTableGroupIterator::do_open(int d) {
  // Kept for do_first, which positions the scan again once the groups are written.
  open_direction_ = d;
  if (scan_ == nullptr) return IT_ERROR;
  if (it_open(input(), IT_FORWARD) == IT_ERROR) return IT_ERROR;
  return it_open(scan_, d);
}

int WorkTableGroupIterator::do_first(int d) {
  if (!gwt_begin(&group_)) return IT_ERROR;
  int result = IT_OK;
  for (;;) {
    const int r = it_fetch(input(), IT_FORWARD);
    if (r == IT_NO_ROW) break;
    if (r == IT_ERROR || gwt_add_row(&group_) == 3) {
      result = IT_ERROR;
      break;
    }
  }
  gwt_end(&group_);
  if (result == IT_ERROR) return IT_ERROR;
  // The scan was opened before the groups existed, so it is rewound after gwt_end to start over
  // the finished table.
  if (it_rewind(scan_, open_direction_) == IT_ERROR) return IT_ERROR;
  return do_next(d);
}

int WorkTableGroupIterator::do_next(int d) { return it_fetch(scan_, d); }
int WorkTableGroupIterator::do_refetch(int d) { return it_refetch(scan_, d); }
int WorkTableGroupIterator::do_rewind(int d) {
  // Before the first fetch this also sets the direction do_first will use; afterwards it
  // repositions over stored groups without reading the input.
  open_direction_ = d;
  return it_rewind(scan_, d);
}

// Empties the table so that the next open starts without old groups. As in the hash node, a
// failure does not stop the remaining steps.
int WorkTableGroupIterator::do_close() {
  int result = IT_OK;
  if (group_.keyed.table != nullptr && wt_empty(group_.keyed.table) != 1) result = IT_ERROR;
  if (scan_ != nullptr && it_close(scan_) == IT_ERROR) result = IT_ERROR;
  if (it_close(input()) == IT_ERROR) result = IT_ERROR;
  return result;
}

// ---- constructors ----------------------------------------------------------------------------

ScalarAggregateIterator* it_new_scalar_aggregate(const GroupingShape* shape) {
  // The kind passed here and below only selects the heap tag; the node reports its kind through
  // its class.
  return make_grouping_node<ScalarAggregateIterator>(shape, PLAN_KIND_SCALAR_AGGREGATE);
}
SortedGroupIterator* it_new_sorted_group(const GroupingShape* shape) {
  return make_grouping_node<SortedGroupIterator>(shape, PLAN_KIND_SORTED_GROUP);
}
HashGroupIterator* it_new_hash_group(const GroupingShape* shape) {
  return make_grouping_node<HashGroupIterator>(shape, PLAN_KIND_HASH_GROUP);
}
WorkTableGroupIterator* it_new_worktable_group(const GroupingShape* shape) {
  return make_grouping_node<WorkTableGroupIterator>(shape, PLAN_KIND_WORKTABLE_GROUP);
}
