// The duplicate-elimination iterators. See distinct_iterators.h.
#include "exec/distinct_iterators.h"

#include <new>

#include "exec/grouping_iterators.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/alt_path_option.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace {

// Storage comes from plan_alloc, tagged by kind and placed near the owner's heap when the shape
// has an owner; placement new then builds the node in it. When allocation fails, the error is
// raised and null returned before any constructor runs.
template <class T>
T* make_node(const DistinctShape* shape, PlanKind kind) {
  const void* near = shape->owner != nullptr ? shape->owner->heap_owner() : nullptr;
  void* block = plan_alloc(sizeof(T), near, plan_kind_heap_tag(kind));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) T(shape);
}

}  // namespace

DistinctIterator::~DistinctIterator() { expr_vector_free(row_); }

// ---- HashDistinctIterator ----------------------------------------------------------------------

HashDistinctIterator::HashDistinctIterator(const DistinctShape* shape) : DistinctIterator(shape) {
  hash_ = shape->hash;
  // A constructor cannot report failure, so a null table is only noticed in bind_output.
  table_ = grp_new_work_table(this);
}

HashDistinctIterator::~HashDistinctIterator() {
  // The scan reads the work table, so it goes first and the table last. bind_output may have
  // stopped part way, which leaves the later members null.
  if (scan_ != nullptr) scan_->destroy(1);
  grp_end_writer(instance_, columns_);
  grp_free_work_table(table_);
}

// The order matters: the table needs its columns before an instance and its column nodes can be
// made. The scan is made last, so a non-null scan_ means that binding succeeded, which do_first
// relies on. The node's output is the scan's row, not the input's.
NodeVector* HashDistinctIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  row_ = vec_copy(row);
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

int HashDistinctIterator::do_open(int) { return it_open(input(), IT_FORWARD); }

// Before the first fetch there is nothing to rewind. Afterwards the distinct rows are in the work
// table, so only the scan goes back and the input is not read again.
int HashDistinctIterator::do_rewind(int d) {
  if ((state_word() & IT_FETCHED) == 0) return IT_OK;
  return it_rewind(scan_, d);
}

int HashDistinctIterator::fallback() {
  hop_count(CTR_WORK_TABLE_FALLBACKS);
  if (index_ == nullptr) index_ = grp_lookup_index(table_, row_->count);
  // The hash run may have left rows in the table. The whole input is read again below, so those
  // rows must go first.
  if (index_ == nullptr || wt_empty(table_) != 1) return IT_ERROR;
  KeyedWorkTable k;
  kwt_set(&k, this, row_->count, table_, instance_, scan_, index_, row_, columns_);
  if (it_rewind(input(), IT_FORWARD) == IT_ERROR) return IT_ERROR;
  for (;;) {
    const int r = it_fetch(input(), IT_FORWARD);
    if (r == IT_NO_ROW) return IT_OK;
    // Only 3 is a failure; a new row and a duplicate both just move on to the next input row.
    if (r == IT_ERROR || kwt_insert_new(&k) == 3) return IT_ERROR;
  }
}

// All the elimination happens on this first fetch: the whole input is reduced into the work table,
// and only then is the scan opened and its first row returned. The direction matters to the scan
// alone.
int HashDistinctIterator::do_first(int d) {
  if (scan_ == nullptr) {
    // An error already pending from binding is kept rather than replaced.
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
    HashDistinct op(this, &hash_, &parts);
    r = op.run();
    // Only an overflow is worth a second attempt. If run() fails with overflow() true but the
    // input itself has failed, fall_back stays false and IT_ERROR is returned.
    fall_back = r == IT_ERROR && op.overflow() && input()->state() != IT_STATE_FAILED && !err_pending();
  }
  if (fall_back) r = fallback();
  if (r == IT_ERROR) return IT_ERROR;
  if (it_open(scan_, d) == IT_ERROR) return IT_ERROR;
  return it_fetch(scan_, d);
}

int HashDistinctIterator::do_next(int d) { return it_fetch(scan_, d); }
int HashDistinctIterator::do_refetch(int d) { return it_refetch(scan_, d); }

int HashDistinctIterator::do_close() {
  int result = IT_OK;
  if (table_ != nullptr && table_->definition != nullptr && wt_empty(table_) != 1) result = IT_ERROR;
  // The scan is opened only by the first fetch, so it is closed only after one. A failed step is
  // remembered while the remaining ones still run.
  if ((state_word() & IT_FETCHED) != 0 && scan_ != nullptr && it_close(scan_) == IT_ERROR) result = IT_ERROR;
  if (it_close(input()) == IT_ERROR) result = IT_ERROR;
  return result;
}

// ---- SortedDistinctIterator --------------------------------------------------------------------

SortedDistinctIterator::~SortedDistinctIterator() { hop_free_value_vector(last_); }

NodeVector* SortedDistinctIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  row_ = vec_copy(row);
  NodeVector* out = vec_copy(row);
  // The input's nodes change with each fetch, so the last row needs value nodes of its own to be
  // compared against.
  last_ = hop_value_vector(nullptr, row);
  if (row_ == nullptr || out == nullptr || last_ == nullptr) {
    expr_vector_free(out);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  set_output_row(out);
  return out;
}

int SortedDistinctIterator::do_open(int d) {
  have_last_ = false;
  return it_open(input(), d);
}

int SortedDistinctIterator::do_rewind(int d) {
  // Without this reset, an input holding the single row 5 would return nothing after a rewind,
  // since 5 would equal the remembered row.
  have_last_ = false;
  return it_rewind(input(), d);
}

// Equal rows are adjacent in the ordered input, so comparing with one remembered row is enough.
// Input 1, 1, 2 returns 1, skips the second 1 and returns 2.
int SortedDistinctIterator::do_next(int d) {
  for (;;) {
    const int r = it_fetch(input(), d);
    if (r != IT_OK) return r;
    expr_vector_evaluate(row_);
    if (have_last_ && grp_keys_compare(row_, last_, row_->count) == TYPE_CMP_EQUAL) continue;
    grp_keys_save(last_, row_, row_->count);
    have_last_ = true;
    return IT_OK;
  }
}

int SortedDistinctIterator::do_refetch(int d) { return it_refetch(input(), d); }
int SortedDistinctIterator::do_close() {
  have_last_ = false;
  return it_close(input());
}

// ---- WorkTableDistinctIterator -----------------------------------------------------------------

WorkTableDistinctIterator::~WorkTableDistinctIterator() {
  set_output_row(nullptr);
  if (scan_ != nullptr) scan_->destroy(1);
  expr_vector_free(scan_row_);
  hop_free_value_vector(values_);
  kwt_free(&keyed_);
}

NodeVector* WorkTableDistinctIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  row_ = vec_copy(row);
  if (row_ == nullptr || kwt_init(&keyed_, this, row_->count, row_, statement_context()) == nullptr) return nullptr;
  scan_ = grp_new_output_scan(this, keyed_.table, &scan_row_);
  if (scan_ == nullptr) return nullptr;
  // Rows reach the caller from two sources, the input row and the scan's row. Both are assigned
  // into these value nodes, so the output row's nodes stay the same whichever source is used.
  values_ = hop_value_vector(nullptr, scan_row_);
  NodeVector* out = values_ != nullptr ? vec_copy(values_) : nullptr;
  if (out == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  set_output_row(out);
  return out;
}

int WorkTableDistinctIterator::read_input(bool all) {
  for (;;) {
    const int r = it_fetch(input(), IT_FORWARD);
    if (r == IT_NO_ROW) {
      set_state_flags(DISTINCT_INPUT_DONE, true);
      return IT_NO_ROW;
    }
    if (r == IT_ERROR) return IT_ERROR;
    const int k = kwt_insert_new(&keyed_);
    if (k == 3) return IT_ERROR;
    // 2 means the row was stored as new, and row_ still holds it for the caller. A duplicate falls
    // through to the next fetch.
    if (k == 2 && !all) return IT_OK;
  }
}

int WorkTableDistinctIterator::do_open(int d) {
  if (scan_ == nullptr) return IT_ERROR;
  on_appended_ = false;
  if (it_open(input(), IT_FORWARD) == IT_ERROR) return IT_ERROR;
  set_state_flags(DISTINCT_INPUT_DONE, false);
  // A scan that starts from the far end needs every distinct row stored, so the input is drained
  // first. The done bit is cleared before this because read_input sets it.
  if (d != IT_FORWARD && read_input(true) == IT_ERROR) return IT_ERROR;
  return it_open(scan_, d);
}

// The input is never rewound: its distinct rows so far are in the work table. Going forward, the
// scan replays those and do_next then carries on with the input where it stopped.
int WorkTableDistinctIterator::do_rewind(int d) {
  on_appended_ = false;
  if (d != IT_FORWARD && (state_word() & DISTINCT_INPUT_DONE) == 0 && read_input(true) == IT_ERROR) return IT_ERROR;
  return it_rewind(scan_, d);
}

// Stored rows come first, then new input. With input 7, 7, 8 the first call stores and returns 7,
// and the second skips the duplicate and returns 8. After a forward rewind both come from the
// scan.
int WorkTableDistinctIterator::do_next(int d) {
  if (d == IT_FORWARD) {
    // After an appended row the scan stands after its last row: this answers 2 at once.
    const int r = it_fetch(scan_, IT_FORWARD);
    if (r == IT_OK || r == IT_ROW_AGAIN) {
      on_appended_ = false;
      grp_vector_assign(values_, scan_row_);
      return IT_OK;
    }
    if (r != IT_NO_ROW || (state_word() & DISTINCT_INPUT_DONE) != 0) return r;
    const int got = read_input(false);
    if (got != IT_OK) return got;
    on_appended_ = true;
    grp_vector_assign(values_, row_);
    return IT_OK;
  }
  if (on_appended_) {
    // The scan's last row is the row returned last: step onto it first.
    on_appended_ = false;
    // If 7 and then 8 were appended, this fetch lands on 8, which the caller already has, and the
    // next one gives 7. Without it 8 would be returned twice.
    const int r = it_fetch(scan_, IT_BACKWARD);
    if (r != IT_OK && r != IT_ROW_AGAIN) return r;
  }
  const int r = it_fetch(scan_, IT_BACKWARD);
  if (r == IT_OK || r == IT_ROW_AGAIN) {
    grp_vector_assign(values_, scan_row_);
    return IT_OK;
  }
  return r;
}

// The output nodes hold their own copy of the row, so nothing has to be read again.
int WorkTableDistinctIterator::do_refetch(int) { return state() == IT_STATE_ON_ROW ? IT_OK : IT_NO_ROW; }

int WorkTableDistinctIterator::do_close() {
  int result = IT_OK;
  on_appended_ = false;
  // Rows left behind would make the same values look like duplicates after the next open.
  if (keyed_.table != nullptr && wt_empty(keyed_.table) != 1) result = IT_ERROR;
  if (it_close(input()) == IT_ERROR) result = IT_ERROR;
  if (scan_ != nullptr && it_close(scan_) == IT_ERROR) result = IT_ERROR;
  return result;
}

// ---- constructors ----------------------------------------------------------------------------

HashDistinctIterator* it_new_hash_distinct(const DistinctShape* shape) {
  // The kind passed here only selects the heap tag; the node reports its kind through its class's
  // kind(), so the two must agree.
  return make_node<HashDistinctIterator>(shape, PLAN_KIND_HASH_DISTINCT);
}
SortedDistinctIterator* it_new_sorted_distinct(const DistinctShape* shape) {
  return make_node<SortedDistinctIterator>(shape, PLAN_KIND_SORTED_DISTINCT);
}
WorkTableDistinctIterator* it_new_worktable_distinct(const DistinctShape* shape) {
  return make_node<WorkTableDistinctIterator>(shape, PLAN_KIND_WORKTABLE_DISTINCT);
}
