// Table and index scans: the builders, the index scan's first fetch over its bounds and
// its feedback to the statistics. See table_scan_iterator.h.
#include "exec/table_scan_iterator.h"

#include <atomic>
#include <new>

#include "access/index_access.h"
#include "catalog/table_def.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "values/node_vector.h"

namespace {

// Holds a plain pointer that this code never deletes. Null is a normal state, in which
// idx_feedback_range_estimate returns at once.
std::atomic<ScanFeedbackServices*> g_feedback{nullptr};

void* owner_heap(const AccessScanShape* shape) { return shape->owner != nullptr ? shape->owner->heap_owner() : nullptr; }

// The bound values of a vector in key order: the leading set entries (a null entry ends
// the bound). `out` has room for every key column.
uint32_t bound_values(NodeVector* v, uint32_t key_columns, ExprNode** out) {
  // A missing vector counts as an unbounded side: zero values, and `out` is left untouched.
  if (v == nullptr) return 0;
  // Clamping to the key columns keeps writes inside `out`: a vector of 3 entries on a 2-column
  // index yields at most 2.
  const uint32_t n = v->count < key_columns ? v->count : key_columns;
  uint32_t count = 0;
  while (count < n) {
    ExprNode* e = *expr_vector_at(v, count);
    // Later entries cannot narrow a key range once a column is open, so {a, null, c} gives a count
    // of 1.
    if (e == nullptr) break;
    out[count++] = e;
  }
  return count;
}

ExprNode* first_entry(NodeVector* v) { return v != nullptr && v->count > 0 ? *expr_vector_at(v, 0) : nullptr; }

// A value the statistics can learn from: evaluated, not NULL.
bool statistics_bearing(ExprNode* n) { return n != nullptr && (n->flags & EXPR_NULL) == 0; }

}  // namespace

// The release store pairs with the acquire load in it_scan_feedback, so a scan that sees the
// pointer also sees the services object as it was set up before installation.
void it_set_scan_feedback(ScanFeedbackServices* services) { g_feedback.store(services, std::memory_order_release); }
ScanFeedbackServices* it_scan_feedback() { return g_feedback.load(std::memory_order_acquire); }

// ---- builders ------------------------------------------------------------------------------

TableScanIterator* it_new_table_scan(const AccessScanShape* shape) {
  void* block = plan_alloc(sizeof(TableScanIterator), owner_heap(shape), plan_kind_heap_tag(PLAN_KIND_TABLE_SCAN));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) TableScanIterator(shape);
}

IndexScanIterator* it_new_index_scan(const IndexScanShape* shape) {
  void* block = plan_alloc(sizeof(IndexScanIterator), owner_heap(shape), plan_kind_heap_tag(PLAN_KIND_INDEX_SCAN));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) IndexScanIterator(shape);
}

// ---- the index scan ----------------------------------------------------------------------------

IndexScanIterator::IndexScanIterator(const IndexScanShape* shape) : TableAccessIterator(shape) {
  equality_prefix_ = shape->equality_prefix;
  lower_ = shape->lower;
  upper_ = shape->upper;
  index_ = shape->index;
  descending_ = shape->descending;
  set_state_flags(IDX_LOWER_EXCLUSIVE, shape->lower_exclusive);
  set_state_flags(IDX_UPPER_EXCLUSIVE, shape->upper_exclusive);
  if (TableInstance* inst = instance(); inst != nullptr) {
    // The drop comes before the new path is stored, so it runs while the instance still names the
    // old index. An instance already on this index keeps what it has.
    if (inst->stored.path != index_) {
      stab_drop_access_method(&inst->stored);
      inst->stored.path = index_;
    }
    // Both branches write the flag, so a direction left on the instance by earlier use cannot
    // survive into this scan.
    if (descending_) inst->flags |= TINST_DESCENDING;
    else inst->flags &= ~TINST_DESCENDING;
  }
}

IndexScanIterator::~IndexScanIterator() {
  // One vector may serve as both bounds: it is freed once.
  if (upper_ != lower_) expr_vector_free(upper_);
  expr_vector_free(lower_);
  lower_ = upper_ = nullptr;
}

int IndexScanIterator::do_first(int direction) { return idx_first_fetch(this, direction); }
int IndexScanIterator::do_refetch(int direction) {
  // The lambda captures nothing; its downcast holds because the node passed in is this very index
  // scan.
  return acc_refetch_keyed(this, direction,
                           [](TableAccessIterator* n) { return idx_row_in_range(static_cast<IndexScanIterator*>(n)); });
}
void IndexScanIterator::scan_end(int at_end) { idx_feedback_range_estimate(this, at_end); }

int idx_first_fetch(IndexScanIterator* node, int direction) {
  TableInstance* inst = node->instance();
  BtreeIndex* index = node->index();
  // Repeats the constructor's check, because the instance's path may have changed between
  // construction and this fetch.
  if (inst->stored.path != index) {
    stab_drop_access_method(&inst->stored);
    inst->stored.path = index;
  }
  // Each new positioning may give one observation of its own.
  node->set_feedback_given(false);
  // The arrays belong to the node: the range keeps reading them after this call.
  ExprNode** lower = node->lower_values();
  ExprNode** upper = node->upper_values();
  static_assert(IndexScanIterator::kBoundSlots >= BTREE_MAX_KEY_COLUMNS);
  // Without an index there are zero key columns, so both counts below become 0 and the range has
  // no bounds.
  const uint32_t keys = index != nullptr ? index->key_columns : 0;
  // Bound values are evaluated before the range is set: they may be parameters or outer
  // columns of this row.
  const uint32_t lower_count = bound_values(node->lower_bound(), keys, lower);
  const uint32_t upper_count = bound_values(node->upper_bound(), keys, upper);
  for (uint32_t i = 0; i < lower_count; ++i) expr_evaluate(lower[i]);
  for (uint32_t i = 0; i < upper_count; ++i) expr_evaluate(upper[i]);
  // One check after both loops covers every bound value; a failed evaluation stops here, before a
  // range is opened on it.
  if (err_pending()) return IT_ERROR;
  const uint32_t w = node->state_word();
  return acc_first_fetch_range(node, direction, lower, lower_count, (w & IDX_LOWER_EXCLUSIVE) != 0, upper,
                               upper_count, (w & IDX_UPPER_EXCLUSIVE) != 0);
}

namespace {

// How the row's leading key columns sort against bound values in the index's order: < 0
// before, 0 equal over the bound's columns, > 0 after; BTREE_ROW_UNREADABLE with the error
// raised.
int row_against_bound(const BtreeIndex* index, BtreeRowId row, ExprNode* const* values, uint32_t count) {
  // The first differing column decides. With key (a ascending, b descending), row (5, 3) and bound
  // (5, 7): a ties, b compares below and is flipped to above, so the row sorts after the bound.
  for (uint32_t i = 0; i < count; ++i) {
    int c = index->rows->compare_column(index, row, i, values[i]);
    // Must be tested before the sign flip, or a descending column would turn the marker into an
    // ordinary ordering result.
    if (c == BTREE_ROW_UNREADABLE) return c;
    if (!index->columns[i].ascending) c = -c;
    if (c != 0) return c;
  }
  // A bound on fewer columns ties with every row sharing its prefix: row (5, 9) against bound (5)
  // gives 0, so an exclusive bound of (5) shuts out all rows with 5.
  return 0;
}

}  // namespace

int idx_row_in_range(IndexScanIterator* node) {
  TableInstance* inst = node->instance();
  BtreeIndex* index = node->index();
  const BtreeRowId row = inst->stored.row;
  // With no row, or no index able to compare it, there is nothing to test and the row counts as
  // inside.
  if (index == nullptr || index->rows == nullptr || inst->stored.path != index || row.slot == ROW_SLOT_NONE) return 1;
  // The values the range was opened with (evaluated by the first fetch).
  ExprNode* lower[IndexScanIterator::kBoundSlots];
  ExprNode* upper[IndexScanIterator::kBoundSlots];
  // Gathers the nodes into local arrays without evaluating them again, leaving the node's own
  // arrays, which the open range reads, untouched.
  const uint32_t lower_count = bound_values(node->lower_bound(), index->key_columns, lower);
  const uint32_t upper_count = bound_values(node->upper_bound(), index->key_columns, upper);
  const uint32_t w = node->state_word();
  if (lower_count > 0) {
    const int c = row_against_bound(index, row, lower, lower_count);
    // An unreadable row with no error pending is reported as outside, not as a failure.
    if (c == BTREE_ROW_UNREADABLE) return err_pending() ? -1 : 0;
    if (c < 0 || (c == 0 && (w & IDX_LOWER_EXCLUSIVE) != 0)) return 0;
  }
  if (upper_count > 0) {
    const int c = row_against_bound(index, row, upper, upper_count);
    if (c == BTREE_ROW_UNREADABLE) return err_pending() ? -1 : 0;
    if (c > 0 || (c == 0 && (w & IDX_UPPER_EXCLUSIVE) != 0)) return 0;
  }
  return 1;
}

int idx_has_no_bounds(const IndexScanIterator* node) {
  return node->equality_prefix() == 0 && first_entry(node->lower_bound()) == nullptr &&
                 first_entry(node->upper_bound()) == nullptr
             ? 1
             : 0;
}

void idx_feedback_range_estimate(IndexScanIterator* node, int force) {
  ScanFeedbackServices* fb = it_scan_feedback();
  TableInstance* inst = node->instance();
  BtreeIndex* index = node->index();
  // These early exits leave the feedback mark unset, so a later call for the same positioning can
  // still report.
  if (fb == nullptr || inst == nullptr || index == nullptr || inst->stored.storage == nullptr) return;
  if (inst->table != nullptr && (!inst->table->has_flag(TDEF_HAS_STORAGE) || inst->table->id() == 0xFFFFFFFFu)) return;
  NodeVector* lower = node->lower_bound();
  NodeVector* upper = node->upper_bound();
  // Both vectors must exist; a one-sided range is reported only when the open side has a vector
  // whose entry is null or absent.
  if (lower == nullptr || upper == nullptr || node->feedback_given()) return;
  bool complete = false;
  // A complete observation may report zero rows, as a fraction of 0. Otherwise a scan that counted
  // no rows reports nothing.
  if ((force != 0 || node->state() == IT_STATE_AFTER_LAST) && index->key_columns == 1) complete = true;
  else if (node->rows_counted() == 0) return;
  const uint64_t table_rows = inst->table != nullptr ? cat_table_row_count(inst->table) : inst->stored.storage->live_rows.load();
  if (table_rows == 0) return;
  // For example, 50 rows counted in a table of 200 give 0.25. The zero check above protects this
  // division.
  const double fraction = static_cast<double>(node->rows_counted()) / static_cast<double>(table_rows);
  // One observation per positioning: the end of the range and the close that follows it
  // would otherwise report the same rows twice.
  node->set_feedback_given(true);
  const uint32_t prefix = node->equality_prefix() > 0 ? static_cast<uint32_t>(node->equality_prefix()) : 0;
  bool first = true;
  for (uint32_t i = 0; i < prefix && i < lower->count; ++i) {
    ExprNode* v = *expr_vector_at(lower, i);
    // A skipped value leaves `first` set, so the completeness mark passes to the next usable
    // column.
    if (!statistics_bearing(v)) continue;
    *node->equality_observation() = ScanObservation{};
    fb->record_equality(inst->table, index, i, v, fraction, first && complete, node->equality_observation());
    first = false;
  }
  // No range column remains after the prefix; this also keeps columns[prefix] below within the
  // key.
  if (prefix >= index->key_columns) return;
  ExprNode* lo = prefix < lower->count ? *expr_vector_at(lower, prefix) : nullptr;
  ExprNode* hi = prefix < upper->count ? *expr_vector_at(upper, prefix) : nullptr;
  const bool lo_excl = (node->state_word() & IDX_LOWER_EXCLUSIVE) != 0;
  const bool hi_excl = (node->state_word() & IDX_UPPER_EXCLUSIVE) != 0;
  const bool key_descending = !index->columns[prefix].ascending;
  const bool whole = complete && prefix == 0;
  if (lo != nullptr && hi != nullptr) {
    if (!statistics_bearing(lo) || !statistics_bearing(hi)) return;
    // On a descending key the lower bound is the greater value: a range from 90 down to 10 has lo
    // 90 and hi 10, so values and exclusive flags swap together to report 10 as low.
    if (key_descending)
      fb->record_range(inst->table, index, prefix, hi, hi_excl, lo, lo_excl, fraction, whole,
                       node->range_observation());
    else
      fb->record_range(inst->table, index, prefix, lo, lo_excl, hi, hi_excl, fraction, whole,
                       node->range_observation());
  } else if (lo != nullptr) {
    if (!statistics_bearing(lo)) return;
    // Rows past an ascending lower bound are greater: 1, or 1 + 2 = 3 when the bound is included.
    // On a descending key they are smaller: 4, or 4 + 2 = 6.
    int mask = lo_excl ? 1 : 3;
    if (key_descending) mask = lo_excl ? 4 : 6;
    fb->record_one_sided(inst->table, index, prefix, lo, mask, fraction, whole, node->range_observation());
  } else if (hi != nullptr) {
    if (!statistics_bearing(hi)) return;
    // Mirrors the lower case: rows before an ascending upper bound are smaller, and before a
    // descending one greater.
    int mask = hi_excl ? 4 : 6;
    if (key_descending) mask = hi_excl ? 1 : 3;
    fb->record_one_sided(inst->table, index, prefix, hi, mask, fraction, whole, node->range_observation());
  }
}
