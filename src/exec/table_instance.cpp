// The stored table instance and its per-row changes. See table_instance.h.
#include "exec/table_instance.h"

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/expr_node.h"

void tinst_open(TableInstance* inst, TableStorage* storage, const RowLayout* layout, BtreeIndex* const* indexes,
                uint32_t index_count, uint32_t object_number, uint8_t isolation, uint32_t flags) {
  stab_init(&inst->stored, storage, layout, object_number, &inst->row_lock.lock, &inst->spare_lock.lock);
  inst->table_id = layout->table_id;
  inst->stored.indexes = indexes;
  inst->stored.index_count = index_count;
  inst->stored.isolation = isolation;
  inst->stored.flags = flags;
}

void tinst_close(TableInstance* inst) { stab_drop_access_method(&inst->stored); }

void tinst_set_log(TableInstance* inst, TxnConnection* connection, LogTable* table) {
  inst->stored.log = StabLogTarget{connection, table};
}

int dml_lock_failure(uint32_t status, const char* table_name) {
  if (stab_lock_failure_retries(status)) {
    err_clear();
    return 1;
  }
  if (status == ERR_LOCK_NOT_AVAILABLE && table_name != nullptr) err_raise1(status, table_name);
  else if (!err_pending()) err_set(status);
  return 0;
}

namespace {

// Runs a row change between deferred and resumed gate waits, again while its refusal asks
// for it (the resume is where the task waits for the exclusive section).
template <class Change>
uint32_t with_retry(Change change) {
  TaskContext* task = thr_current_task();
  for (;;) {
    sched_defer_gate_waits(task);
    const uint32_t st = change();
    sched_resume_gate_waits(task);
    if (st == STAB_OK) return st;
    if (!dml_lock_failure(st, nullptr)) return st;
  }
}

}  // namespace

uint32_t dml_insert_row(TableInstance* inst, ExprNode* const* values) {
  // A key-range insert defers gate waits and decides on its refusals itself.
  if (inst->stored.layout->key_range_locking) return stab_insert(&inst->stored, values);
  return with_retry([&] { return stab_insert(&inst->stored, values); });
}

int dml_index_key_changed(ExprNode* const* values, const BtreeIndex* index) {
  for (uint32_t c = 0; c < index->key_columns && c < BTREE_MAX_KEY_COLUMNS; ++c) {
    uint32_t column = index->columns[c].row_column == BTREE_ROW_COLUMN_AT_KEY ? c : index->columns[c].row_column;
    const ExprNode* n = values[column];
    if (n != nullptr && (n->flags & EXPR_CHANGED) != 0) return 1;
  }
  return 0;
}

uint32_t dml_update_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values,
                        ExprNode* const* new_values) {
  // Only the indexes whose key changes are maintained.
  constexpr uint32_t kMaxIndexes = 64;
  bool small[kMaxIndexes] = {};
  const uint32_t n = inst->stored.index_count;
  bool* changed = n <= kMaxIndexes ? small : new bool[n];
  for (uint32_t i = 0; i < n; ++i) changed[i] = dml_index_key_changed(new_values, inst->stored.indexes[i]) != 0;
  uint32_t st =
      with_retry([&] { return stab_update_row(&inst->stored, row, old_values, new_values, changed); });
  if (changed != small) delete[] changed;
  return st;
}

uint32_t dml_delete_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values) {
  return with_retry([&] { return stab_delete_row(&inst->stored, row, old_values); });
}
