#include "exec/statement_cursors.h"

#include <algorithm>
#include <new>

#include "access/btree_page.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/grouping_iterators.h"
#include "exec/plan_support.h"
#include "exec/table_instance.h"
#include "exec/statement_roots.h"
#include "exec/table_scan_iterator.h"
#include "exec/work_table.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace {

// A scan of a stored table of the database (not a plan node's work table).
bool cursor_reads_stored_table(TableInstance* inst) {
  if (inst == nullptr || inst->stored.storage == nullptr) return false;
  return inst->table == nullptr || (inst->table->flags & TDEF_WORK_TABLE) == 0;
}

inline uint64_t cursor_pack_locator(const AccRowPosition& p) { return uint64_t{p.page} << 8 | p.slot; }
inline AccRowPosition cursor_unpack_locator(uint64_t v) {
  return AccRowPosition{static_cast<uint32_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

// The value of an evaluated BIGINT node; false when NULL.
bool cursor_node_i64(ExprNode* n, int64_t* out) {
  expr_evaluate(n);
  if ((n->flags & EXPR_NULL) != 0) return false;
  *out = n->value.i64;
  return true;
}

void cursor_set_i64(ExprNode* n, int64_t v) {
  n->value.i64 = v;
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void cursor_set_null(ExprNode* n) {
  n->value.i64 = 0;
  n->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// The unique index a keyset entry finds a row again by: the first unique index of the
// instance's table, or null.
BtreeIndex* keyset_unique_index(TableInstance* inst) {
  for (uint32_t i = 0; i < inst->stored.index_count; ++i) {
    BtreeIndex* x = inst->stored.indexes[i];
    if (x != nullptr && x->unique && x->key_columns > 0 && x->key_columns <= IndexScanIterator::kBoundSlots) return x;
  }
  return nullptr;
}

uint32_t keyset_row_column(const BtreeIndex* index, uint32_t key) {
  const uint16_t c = index->columns[key].row_column;
  return c == 0xffff ? key : c;
}

// Collects the base-table scans of a tree (table and index scans of stored tables).
class KeysetScanCollector final : public PlanSearch {
 public:
  std::vector<TableAccessIterator*> scans;
  bool refused = false;
  intptr_t visit(PlanIterator* node) override {
    if (node->is_kind(PLAN_KIND_TABLE_SCAN) || node->is_kind(PLAN_KIND_INDEX_SCAN)) {
      auto* scan = static_cast<TableAccessIterator*>(node);
      TableInstance* inst = scan->instance();
      if (!cursor_reads_stored_table(inst)) refused = true;
      scans.push_back(scan);
      return 0;
    }
    return node->walk(this);
  }
};

// The keyset shape test: every node of the tree is one that passes base rows through.
class KeysetShapeCheck final : public PlanSearch {
 public:
  intptr_t visit(PlanIterator* node) override {
    switch (node->kind()) {
      case PLAN_KIND_FILTER:
      case PLAN_KIND_GUARD:
      case PLAN_KIND_ROW_LOCK:
      case PLAN_KIND_MEASURE:
      case PLAN_KIND_LIMIT:
      case PLAN_KIND_NL_JOIN_INNER:
      case PLAN_KIND_SIMPLE_JOIN:
        return node->walk(this);
      case PLAN_KIND_TABLE_SCAN:
      case PLAN_KIND_INDEX_SCAN: {
        TableInstance* inst = static_cast<TableAccessIterator*>(node)->instance();
        return cursor_reads_stored_table(inst) ? 0 : 1;
      }
      default:
        return 1;
    }
  }
};

}  // namespace

// ---- WorkTableRoot ------------------------------------------------------------------------------

WorkTableRoot::~WorkTableRoot() {
  if (scan_ != nullptr) scan_->destroy(1);
  if (writer_ != nullptr) tinst_destroy(writer_);
  grp_free_work_table(table_);
  if (wrapped_ != nullptr) wrapped_->destroy(1);
}

PlanIterator* WorkTableRoot::child(uint32_t i) const {
  if (i == 0) return scan_;
  if (i == 1) return wrapped_;
  return nullptr;
}

void WorkTableRoot::set_source(StatementPlan* wrapped, bool read_everything) {
  wrapped_ = wrapped;
  always_read_everything_ = read_everything ? 1 : 0;
  read_everything_ = always_read_everything_;
}

bool WorkTableRoot::make_work_table(NodeVector* columns, NodeVector** row) {
  *row = nullptr;
  table_ = grp_new_work_table(this);
  if (table_ == nullptr || table_->definition == nullptr) return false;
  if (!wt_add_columns(table_, columns)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  writer_ = wt_new_instance(table_, statement_context());
  if (writer_ == nullptr) return false;
  scan_ = grp_new_output_scan(this, table_, row);
  return scan_ != nullptr;
}

bool WorkTableRoot::append_row(NodeVector* values) {
  if (wt_insert_row(table_, writer_, values) != ERR_SUCCESS) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  const AccRowPosition p{writer_->stored.row.page, writer_->stored.row.slot};
  locators_.push_back(cursor_pack_locator(p));
  return true;
}

int WorkTableRoot::stand_on(size_t i) {
  const AccRowPosition p = cursor_unpack_locator(locators_[i]);
  const int r = acc_reposition(scan_, &p);
  if (r == IT_NO_ROW) {
    // A copied row went: the work table is this root's own, so that is a fault.
    err_raise(ERR_FATAL);
    return IT_ERROR;
  }
  return r;
}

int WorkTableRoot::copy_all() {
  for (;;) {
    const int r = copy_next();
    if (r == IT_NO_ROW) return IT_OK;
    if (r != IT_OK) return IT_ERROR;
  }
}

void WorkTableRoot::place_at_end(int direction) {
  cursor_ = direction == IT_FORWARD ? -1 : static_cast<int64_t>(locators_.size());
  set_position(direction == IT_FORWARD ? 1 : static_cast<int32_t>(locators_.size()) + 2);
}

int WorkTableRoot::step(int direction) {
  const int64_t n = static_cast<int64_t>(locators_.size());
  if (direction == IT_FORWARD) {
    if (cursor_ + 1 >= n) {
      // Past the copied rows: copy one more while the input has rows.
      if (read_everything_ == 0 && input_done_ == 0) {
        const int r = copy_next();
        if (r == IT_ERROR) return IT_ERROR;
      }
      if (cursor_ + 1 >= static_cast<int64_t>(locators_.size())) {
        cursor_ = static_cast<int64_t>(locators_.size());
        return IT_NO_ROW;
      }
    }
    ++cursor_;
  } else {
    if (cursor_ > n) cursor_ = n;
    if (cursor_ <= 0) {
      cursor_ = -1;
      return IT_NO_ROW;
    }
    --cursor_;
  }
  return stand_on(static_cast<size_t>(cursor_));
}

void WorkTableRoot::count_step(uint32_t before, int direction, int result) {
  if (result == IT_OK) {
    set_position(position() + direction);
  } else if (result == IT_NO_ROW) {
    if (before == IT_STATE_BEFORE_FIRST && direction == IT_FORWARD) set_position(position() + 1);
    else if (before == IT_STATE_AFTER_LAST && direction != IT_FORWARD) set_position(position() - 1);
    else if (before == IT_STATE_ON_ROW) set_position(position() + direction);
  }
}

int WorkTableRoot::close_parts() {
  int r = IT_OK;
  if (wrapped_ != nullptr && it_close(wrapped_) == IT_ERROR) r = IT_ERROR;
  if (scan_ != nullptr && it_close(scan_) == IT_ERROR) r = IT_ERROR;
  if (table_ != nullptr && table_->definition != nullptr && wt_empty(table_) != 1) r = IT_ERROR;
  locators_.clear();
  cursor_ = -1;
  input_done_ = 0;
  return r;
}

// ---- StaticCursorPlan ---------------------------------------------------------------------------

StaticCursorPlan::~StaticCursorPlan() {
  expr_vector_free(wrapped_row_);
  // The result row's nodes belong to the scan's instance.
  set_output_row(nullptr);
  expr_vector_free(result_row_);
}

NodeVector* StaticCursorPlan::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  if (result_row_ != nullptr) return result_row_;
  if (row == nullptr || row->count == 0) {
    err_raise(ERR_FATAL);
    return nullptr;
  }
  wrapped_row_ = vec_copy(row);
  if (wrapped_row_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  NodeVector* out = nullptr;
  if (!make_work_table(wrapped_row_, &out)) return nullptr;
  result_row_ = out;
  set_output_row(nullptr);
  return out;
}

int StaticCursorPlan::copy_next() {
  if (input_done_ != 0) return IT_NO_ROW;
  const int r = it_fetch(wrapped_, IT_FORWARD);
  if (r == IT_NO_ROW) {
    input_done_ = 1;
    return IT_NO_ROW;
  }
  if (r != IT_OK && r != IT_ROW_AGAIN) {
    input_done_ = 1;
    if (scan_ != nullptr) it_close(scan_);
    return IT_ERROR;
  }
  expr_vector_evaluate(wrapped_row_);
  const bool ok = append_row(wrapped_row_);
  wrapped_->recycle_row_nodes();
  return ok ? IT_OK : IT_ERROR;
}

int StaticCursorPlan::do_open(int direction) {
  if (scan_ == nullptr || wrapped_ == nullptr) {
    err_raise(ERR_FATAL);
    return IT_ERROR;
  }
  // A backward open stands after the last row: every row is copied first.
  read_everything_ = always_read_everything_ != 0 || direction != IT_FORWARD ? 1 : 0;
  locators_.clear();
  input_done_ = 0;
  if (it_open(scan_, direction) == IT_ERROR) return IT_ERROR;
  if (it_open(wrapped_, IT_FORWARD) == IT_ERROR) return IT_ERROR;
  if (read_everything_ != 0 && copy_all() != IT_OK) return IT_ERROR;
  place_at_end(direction);
  return IT_OK;
}

int StaticCursorPlan::do_rewind(int direction) {
  if (copy_all() != IT_OK) return IT_ERROR;
  place_at_end(direction);
  return it_rewind(scan_, direction) == IT_ERROR ? IT_ERROR : IT_OK;
}

int StaticCursorPlan::do_next(int direction) {
  const uint32_t before = state();
  const int r = step(direction);
  count_step(before, direction, r);
  return r;
}

int StaticCursorPlan::do_refetch(int direction) {
  if (cursor_ < 0 || cursor_ >= static_cast<int64_t>(locators_.size())) return IT_NO_ROW;
  (void)direction;
  return stand_on(static_cast<size_t>(cursor_));
}

int StaticCursorPlan::do_close() {
  const int r = close_parts();
  const int base = StatementPlan::do_close();  // sub-plan caches and table holds
  return r == IT_ERROR || base == IT_ERROR ? IT_ERROR : IT_OK;
}

int StaticCursorPlan::row_status() { return state() == IT_STATE_ON_ROW ? CURSOR_ROW : CURSOR_NO_ROW; }

// ---- KeysetCursorPlan ---------------------------------------------------------------------------

KeysetCursorPlan::~KeysetCursorPlan() {
  for (KeysetScanEntry& e : entries_) {
    expr_vector_free(e.stored_keys);
    expr_vector_free(e.current_keys);
  }
  // The locator nodes are this root's; the key nodes belong to the base instances.
  if (key_sources_ != nullptr) {
    for (uint32_t i = 0; i < entries_.size() && i < key_sources_->count; ++i) expr_free(*expr_vector_at(key_sources_, i));
  }
  expr_vector_free(key_sources_);
  expr_vector_free(keyset_row_);
  if (rewrite_row_ != nullptr) {
    for (uint32_t i = 0; i < rewrite_row_->count; ++i) expr_free_with_value(*expr_vector_at(rewrite_row_, i));
  }
  expr_vector_free(rewrite_row_);
}

ExprNode* KeysetCursorPlan::stored_locator(uint32_t i) const {
  return keyset_row_ != nullptr ? *expr_vector_at(keyset_row_, entries_[i].locator_column) : nullptr;
}

ExprNode* KeysetCursorPlan::entry_key(uint32_t i, uint32_t k, bool stored) const {
  NodeVector* v = stored ? keyset_row_ : key_sources_;
  return v != nullptr ? *expr_vector_at(v, entries_[i].key_column + k) : nullptr;
}

PlanIterator* KeysetCursorPlan::child(uint32_t i) const {
  if (i < 2) return WorkTableRoot::child(i);
  return i - 2 < entries_.size() ? entries_[i - 2].scan : nullptr;
}

NodeVector* KeysetCursorPlan::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  if (keyset_row_ != nullptr) return shown_row_;
  if (wrapped_ == nullptr || wrapped_->input() == nullptr) {
    err_raise(ERR_FATAL);
    return nullptr;
  }
  KeysetScanCollector scans;
  scans.visit(wrapped_->input());
  if (scans.refused || scans.scans.empty()) {
    err_raise(ERR_FATAL);
    return nullptr;
  }
  uint32_t columns = 0;
  for (TableAccessIterator* s : scans.scans) {
    KeysetScanEntry e;
    e.scan = s;
    e.for_update = (s->instance()->flags & TINST_LOCK_ROWS_FOR_UPDATE) != 0;
    e.key_index = keyset_unique_index(s->instance());
    e.key_count = e.key_index != nullptr ? e.key_index->key_columns : 0;
    entries_.push_back(e);
    ++columns;
  }
  // Locator columns first, then each entry's key columns.
  for (KeysetScanEntry& e : entries_) {
    e.key_column = columns;
    columns += e.key_count;
  }
  for (uint32_t i = 0; i < entries_.size(); ++i) entries_[i].locator_column = i;
  key_sources_ = expr_vector_new(nullptr, columns);
  rewrite_row_ = expr_vector_new(nullptr, columns);
  if (key_sources_ == nullptr || rewrite_row_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < columns; ++i) *expr_vector_at(rewrite_row_, i) = nullptr;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    ExprNode* n = expr_new_null_detached(nullptr, TYPE_BIGINT);
    if (n == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    expr_mark_nullable(n);
    *expr_vector_at(key_sources_, i) = n;
  }
  for (const KeysetScanEntry& e : entries_) {
    for (uint32_t k = 0; k < e.key_count; ++k) {
      ExprNode* c = dml_ensure_column_node_at(e.scan->instance(), keyset_row_column(e.key_index, k));
      if (c == nullptr) return nullptr;
      *expr_vector_at(key_sources_, e.key_column + k) = c;
    }
  }
  NodeVector* out = nullptr;
  if (!make_work_table(key_sources_, &out)) return nullptr;
  keyset_row_ = out;
  for (KeysetScanEntry& e : entries_) {
    if (e.key_count == 0) continue;
    e.stored_keys = expr_vector_new(nullptr, e.key_count);
    e.current_keys = expr_vector_new(nullptr, e.key_count);
    if (e.stored_keys == nullptr || e.current_keys == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    for (uint32_t k = 0; k < e.key_count; ++k) {
      *expr_vector_at(e.stored_keys, k) = *expr_vector_at(keyset_row_, e.key_column + k);
      *expr_vector_at(e.current_keys, k) = *expr_vector_at(key_sources_, e.key_column + k);
    }
  }
  // The rewrite row: one value node per column, typed as the column.
  for (uint32_t i = 0; i < columns; ++i) {
    ExprNode* source = *expr_vector_at(key_sources_, i);
    ExprNode* n = expr_new_null_detached(nullptr, source->type.descriptor->type_code());
    if (n == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    n->type = source->type;
    expr_mark_nullable(n);
    *expr_vector_at(rewrite_row_, i) = n;
  }
  // The row is the wrapped plan's output row: named here, freed with that plan.
  shown_row_ = row;
  return row;
}

int KeysetCursorPlan::copy_next() {
  if (input_done_ != 0) return IT_NO_ROW;
  const int r = it_fetch(wrapped_, IT_FORWARD);
  if (r == IT_NO_ROW) {
    input_done_ = 1;
    return IT_NO_ROW;
  }
  if (r != IT_OK && r != IT_ROW_AGAIN) {
    input_done_ = 1;
    return IT_ERROR;
  }
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    ExprNode* n = *expr_vector_at(key_sources_, i);
    const AccRowPosition p = acc_current_row_record(entries_[i].scan);
    if (p.slot == PLAN_NO_ROW_SLOT) cursor_set_null(n);
    else cursor_set_i64(n, static_cast<int64_t>(cursor_pack_locator(p)));
  }
  expr_vector_evaluate(key_sources_);
  const bool ok = append_row(key_sources_);
  wrapped_->recycle_row_nodes();
  return ok ? IT_OK : IT_ERROR;
}

int KeysetCursorPlan::do_open(int direction) {
  if (scan_ == nullptr || wrapped_ == nullptr) {
    err_raise(ERR_FATAL);
    return IT_ERROR;
  }
  // A backward open stands after the last row: every row is copied first.
  read_everything_ = always_read_everything_ != 0 || direction != IT_FORWARD ? 1 : 0;
  locators_.clear();
  input_done_ = 0;
  status_ = CURSOR_ROW;
  if (it_open(scan_, direction) == IT_ERROR) return IT_ERROR;
  if (it_open(wrapped_, IT_FORWARD) == IT_ERROR) return IT_ERROR;
  if (read_everything_ != 0 && copy_all() != IT_OK) return IT_ERROR;
  place_at_end(direction);
  return IT_OK;
}

int KeysetCursorPlan::do_rewind(int direction) {
  status_ = CURSOR_ROW;
  if (direction != IT_FORWARD && copy_all() != IT_OK) return IT_ERROR;
  place_at_end(direction);
  return it_rewind(scan_, direction) == IT_ERROR ? IT_ERROR : IT_OK;
}

int KeysetCursorPlan::land(int direction) {
  (void)direction;
  if (refresh_row() != IT_OK) return IT_ERROR;
  plan_statement_hooks()->lock_current_rows(this);
  return IT_OK;
}

int KeysetCursorPlan::do_next(int direction) {
  status_ = CURSOR_ROW;
  const uint32_t before = state();
  int r = step(direction);
  if (r == IT_OK) r = land(direction);
  count_step(before, direction, r);
  return r;
}

int KeysetCursorPlan::do_refetch(int direction) {
  status_ = CURSOR_ROW;
  if (cursor_ < 0 || cursor_ >= static_cast<int64_t>(locators_.size())) return IT_NO_ROW;
  if (stand_on(static_cast<size_t>(cursor_)) != IT_OK) return IT_ERROR;
  return land(direction) == IT_OK ? IT_ROW_AGAIN : IT_ERROR;
}

int KeysetCursorPlan::refresh_row() {
  status_ = CURSOR_ROW;
  if (!entries_ordered_) {
    // Tables read for update are re-read first.
    std::stable_partition(entries_.begin(), entries_.end(), [](const KeysetScanEntry& e) { return e.for_update; });
    entries_ordered_ = true;
  }
  bool rewrite = false;
  for (const KeysetScanEntry& e : entries_) {
    ExprNode* stored = *expr_vector_at(keyset_row_, e.locator_column);
    int64_t locator = 0;
    if (!cursor_node_i64(stored, &locator)) continue;  // the table gave this row nothing
    const AccRowPosition p = cursor_unpack_locator(static_cast<uint64_t>(locator));
    int r = acc_reposition(e.scan, &p);
    if (r == IT_ERROR) return IT_ERROR;
    if (r == IT_OK && e.key_count > 0) {
      // A slot freed by a delete may hold another row now: the stored key says whose it was.
      expr_vector_evaluate(e.current_keys);
      expr_vector_evaluate(e.stored_keys);
      const bool same = grp_keys_compare(e.current_keys, e.stored_keys, e.key_count) == TYPE_CMP_EQUAL;
      if (!same) r = IT_NO_ROW;
    }
    if (r == IT_OK) continue;
    // The row is not where it was: look for it under its key.
    status_ = CURSOR_ROW_UPDATED;
    if (e.key_count == 0) {
      status_ = CURSOR_ROW_DELETED;
      return IT_OK;
    }
    ExprNode* keys[IndexScanIterator::kBoundSlots];
    for (uint32_t k = 0; k < e.key_count; ++k) {
      keys[k] = *expr_vector_at(keyset_row_, e.key_column + k);
      expr_evaluate(keys[k]);
    }
    r = acc_reposition_key(e.scan, e.key_index, keys, e.key_count);
    if (r == IT_ERROR) return IT_ERROR;
    if (r == IT_NO_ROW) {
      status_ = CURSOR_ROW_DELETED;
      return IT_OK;
    }
    // Found at another place: the keyset row takes the new locator.
    if (!rewrite) {
      expr_vector_evaluate(keyset_row_);
      for (uint32_t i = 0; i < keyset_row_->count; ++i) {
        expr_assign_value(*expr_vector_at(rewrite_row_, i), *expr_vector_at(keyset_row_, i));
      }
      rewrite = true;
    }
    cursor_set_i64(*expr_vector_at(rewrite_row_, e.locator_column),
                   static_cast<int64_t>(cursor_pack_locator(acc_current_row_record(e.scan))));
  }
  if (rewrite) {
    // The scan stands on the keyset row: its instance rewrites it.
    if (wt_update_row(table_, scan_->instance(), rewrite_row_) != ERR_SUCCESS) {
      if (!err_pending()) err_raise(ERR_FATAL);
      return IT_ERROR;
    }
  }
  return IT_OK;
}

int KeysetCursorPlan::move_absolute(int32_t n, int32_t* rows_not_moved) {
  *rows_not_moved = 0;
  if (!cursor_usable()) return CURSOR_FAILED;
  if (n == 0) {
    if (it_rewind(this, IT_FORWARD) != IT_OK) return CURSOR_FAILED;
    return CURSOR_NO_ROW;
  }
  if (copy_all() != IT_OK) {
    if (state() != IT_STATE_FAILED) it_close(this);
    set_state(IT_STATE_FAILED);
    return CURSOR_FAILED;
  }
  const int64_t next = next_position();
  const int64_t target = n < 0 ? int64_t{n} + next : int64_t{n} + 1;
  if (target > 1 && target < next) {
    cursor_ = target - 2;
    status_ = CURSOR_ROW;
    if (stand_on(static_cast<size_t>(cursor_)) != IT_OK || land(IT_FORWARD) != IT_OK) {
      do_close();
      set_state(IT_STATE_FAILED);
      return CURSOR_FAILED;
    }
    set_state(IT_STATE_ON_ROW);
    set_state_flags(IT_FETCHED, true);
    set_position(static_cast<int32_t>(target));
    return status_;
  }
  *rows_not_moved = static_cast<int32_t>(target >= next ? target - next : target - 2);
  // No such row: the cursor stands at the nearer end.
  if (it_rewind(this, n > 0 ? IT_BACKWARD : IT_FORWARD) != IT_OK) return CURSOR_FAILED;
  return CURSOR_NO_ROW;
}

int KeysetCursorPlan::do_close() {
  status_ = CURSOR_ROW;
  int r = close_parts();
  const int base = StatementPlan::do_close();
  return r == IT_ERROR || base == IT_ERROR ? IT_ERROR : IT_OK;
}

int KeysetCursorPlan::row_status() {
  if (state() != IT_STATE_ON_ROW) return CURSOR_NO_ROW;
  if (cursor_ < 0 || cursor_ >= static_cast<int64_t>(locators_.size())) return CURSOR_NO_ROW;
  if (stand_on(static_cast<size_t>(cursor_)) != IT_OK || refresh_row() != IT_OK) return CURSOR_FAILED;
  return status_;
}

// ---- Builders -----------------------------------------------------------------------------------

PlanCursor* plan_new_static_cursor(const NodeSpec* shape) {
  return plan_new_root_of<StaticCursorPlan>(shape, PLAN_KIND_STATIC_CURSOR);
}

PlanCursor* plan_new_keyset_cursor(const NodeSpec* shape) {
  return plan_new_root_of<KeysetCursorPlan>(shape, PLAN_KIND_KEYSET_CURSOR);
}

bool plan_keyset_capable(PlanIterator* tree) {
  if (tree == nullptr) return false;
  KeysetShapeCheck check;
  return check.visit(tree) == 0;
}
