// The stored table instance and its per-row changes. See table_instance.h.
#include "exec/table_instance.h"

#include "catalog/table_row_access.h"
#include "exec/dml_columns.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

void tinst_open(TableInstance* inst, TableStorage* storage, const RowLayout* layout, BtreeIndex* const* indexes,
                uint32_t index_count, uint32_t object_number, uint8_t isolation, uint32_t flags) {
  stab_init(&inst->stored, storage, layout, object_number, &inst->row_lock.lock, &inst->spare_lock.lock);
  inst->table_id = layout->table_id;
  inst->stored.indexes = indexes;
  inst->stored.index_count = index_count;
  inst->stored.isolation = isolation;
  inst->stored.flags = flags;
  inst->stored.owner = inst;
}

void tinst_close(TableInstance* inst) { stab_drop_access_method(&inst->stored); }

void tinst_set_log(TableInstance* inst, TxnConnection* connection, LogTable* table) {
  inst->stored.log = StabLogTarget{connection, table};
}

void tinst_set_undo(TableInstance* inst, UndoLog* undo, int32_t creator, uint32_t flags) {
  inst->stored.undo = StabUndoTarget{undo, creator, flags};
}

// ---- checks ----

namespace {

bool is_computed(const ExprNode* n) {
  return n->operand_count > 0 && (n->flags & (EXPR_CONSTANT | EXPR_LEAF | EXPR_COLUMN_REF)) == 0;
}

}  // namespace

void tinst_invalidate_row_values(TableInstance* inst, ExprNode* const* values) {
  const uint32_t n = inst->stored.layout->column_count;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* v = values[i];
    if (v == nullptr) continue;
    // A computed value is computed again; a given value stays, but what used it is stale.
    if (is_computed(v)) {
      if ((v->flags & EXPR_EVALUATED) != 0) expr_invalidate(v);
    } else {
      expr_invalidate_dependents(v);
    }
  }
}

int tinst_compute_row_values(TableInstance* inst, ExprNode* const* values, bool update) {
  const uint32_t n = inst->stored.layout->column_count;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* v = values[i];
    if (v != nullptr && (v->flags & EXPR_EVALUATED) == 0 && v->routine != nullptr) expr_evaluate(v);
  }
  if (err_pending()) return 0;
  return dml_check_constraints(inst, values, update);
}

namespace {

// The access folder reaches the instance's checks through its owner pointer.
class TinstRowValueServices final : public StabRowValueServices {
 public:
  // A stored instance no table instance embeds (a catalog cursor's) has no checks.
  bool carries_checks(StabInstance* inst) override { return owner(inst) != nullptr && owner(inst)->checks.any(); }
  void invalidate_row_values(StabInstance* inst, ExprNode* const* values) override {
    if (owner(inst) != nullptr) tinst_invalidate_row_values(owner(inst), values);
  }
  int compute_row_values(StabInstance* inst, ExprNode* const* values) override {
    return owner(inst) != nullptr ? tinst_compute_row_values(owner(inst), values, false) : 1;
  }

 private:
  static TableInstance* owner(StabInstance* inst) { return static_cast<TableInstance*>(inst->owner); }
};

TinstRowValueServices g_tinst_row_values;

}  // namespace

void tinst_install_services() { stab_set_row_value_services(&g_tinst_row_values); }

// ---- lock failures ----

void dml_raise_error(uint32_t status, const char* table_name) {
  if (status == ERR_LOCK_NOT_AVAILABLE && table_name != nullptr) {
    // A bare 350 recorded on the way up gets the table's name.
    if (!err_pending() || err_current_number() == ERR_LOCK_NOT_AVAILABLE) err_set1(status, table_name);
    return;
  }
  if (!err_pending()) err_set(status);
}

int dml_lock_failure(uint32_t status, const char* table_name) {
  if (stab_lock_failure_retries(status)) {
    err_clear();
    return 1;
  }
  dml_raise_error(status, table_name);
  return 0;
}

namespace {

// Runs a row change between deferred and resumed gate waits, again while its refusal asks
// for it (the resume is where the task waits for the exclusive section). The change writes
// its log record and undo entry inside the bracket.
template <class Change>
uint32_t with_retry(const TableInstance* inst, Change change) {
  TaskContext* task = thr_current_task();
  for (;;) {
    sched_defer_gate_waits(task);
    const uint32_t st = change();
    sched_resume_gate_waits(task);
    if (st == STAB_OK) return st;
    if (!dml_lock_failure(st, inst->table_name)) return st;
  }
}

UndoTable undo_table_of(const TableInstance* inst) {
  UndoTable t;
  t.id = static_cast<int32_t>(inst->stored.layout->table_id);
  t.temporary = inst->stored.layout->temporary;
  t.creator = inst->stored.undo.creator;
  t.flags = inst->stored.undo.flags;
  return t;
}

// The update's undo entry: the old values of the assigned columns, in column order.
void record_update_undo(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values,
                        ExprNode* const* new_values) {
  const uint32_t n = inst->stored.layout->column_count;
  inst->undo_bytes.clear();
  inst->undo_changes.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const ExprNode* nv = new_values[i];
    if (nv == nullptr || (nv->flags & EXPR_CHANGED) == 0) continue;
    ExprNode* old = old_values[i];
    UndoColumnChange c;
    c.column = static_cast<uint16_t>(i);
    c.old_null = old == nullptr || (old->flags & EXPR_NULL) != 0;
    // Offsets for now: the bytes may still move while later columns are appended.
    c.old_length = static_cast<uint32_t>(inst->undo_bytes.size());
    if (!c.old_null) tcur_stream_bytes(old, &inst->undo_bytes);
    inst->undo_changes.push_back(c);
  }
  // An empty stream form still names its (non-NULL) value.
  static const uint8_t kNone = 0;
  const uint32_t total = static_cast<uint32_t>(inst->undo_bytes.size());
  for (size_t k = 0; k < inst->undo_changes.size(); ++k) {
    UndoColumnChange& c = inst->undo_changes[k];
    const uint32_t start = c.old_length;
    const uint32_t end = k + 1 < inst->undo_changes.size() ? inst->undo_changes[k + 1].old_length : total;
    c.old_length = end - start;
    if (c.old_null) {
      c.old_bytes = nullptr;
      c.old_length = 0;
    } else {
      c.old_bytes = c.old_length != 0 ? inst->undo_bytes.data() + start : &kNone;
    }
  }
  if (inst->undo_changes.empty()) return;
  const UndoTable t = undo_table_of(inst);
  inst->stored.undo.undo->record_update(UndoRow{row.page, row.slot, t.id}, t, inst->undo_changes.data(),
                                        static_cast<uint32_t>(inst->undo_changes.size()));
}

}  // namespace

uint32_t tinst_insert_row(TableInstance* inst, ExprNode* const* values) {
  const bool compute = inst->checks.any();
  // A key-range insert defers gate waits and decides on its refusals itself.
  if (inst->stored.layout->key_range_locking) {
    const uint32_t st = stab_insert(&inst->stored, values, compute);
    if (st != STAB_OK) dml_raise_error(st, inst->table_name);
    return st;
  }
  return with_retry(inst, [&] { return stab_insert(&inst->stored, values, compute); });
}

int dml_index_key_changed(ExprNode* const* values, const BtreeIndex* index) {
  for (uint32_t c = 0; c < index->key_columns && c < BTREE_MAX_KEY_COLUMNS; ++c) {
    uint32_t column = index->columns[c].row_column == BTREE_ROW_COLUMN_AT_KEY ? c : index->columns[c].row_column;
    const ExprNode* n = values[column];
    if (n != nullptr && (n->flags & (EXPR_CHANGED | DML_VALUE_SAME_KEY)) == EXPR_CHANGED) return 1;
  }
  return 0;
}

uint32_t tinst_update_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values,
                        ExprNode* const* new_values) {
  if (inst->checks.any()) {
    tinst_invalidate_row_values(inst, new_values);
    if (tinst_compute_row_values(inst, new_values, true) == 0) return err_current_number();
  }
  // Only the indexes whose key changes are maintained.
  constexpr uint32_t kMaxIndexes = 64;
  bool small[kMaxIndexes] = {};
  const uint32_t n = inst->stored.index_count;
  bool* changed = n <= kMaxIndexes ? small : new bool[n];
  for (uint32_t i = 0; i < n; ++i) changed[i] = dml_index_key_changed(new_values, inst->stored.indexes[i]) != 0;
  uint32_t st = with_retry(inst, [&] {
    const uint32_t s = stab_update_row(&inst->stored, row, old_values, new_values, changed);
    if (s == STAB_OK && inst->stored.undo.recorded()) record_update_undo(inst, row, old_values, new_values);
    return s;
  });
  if (changed != small) delete[] changed;
  return st;
}

uint32_t tinst_delete_row(TableInstance* inst, BtreeRowId row, ExprNode* const* old_values) {
  return with_retry(inst, [&] {
    if (!inst->stored.undo.recorded()) return stab_delete_row(&inst->stored, row, old_values);
    // The row keeps its slot under its delete mark until the transaction ends, so that a
    // rollback brings it back at its own row id; the undo entry is recorded between the
    // log record and the mark.
    return stab_delete_row_marked(&inst->stored, row, old_values);
  });
}
