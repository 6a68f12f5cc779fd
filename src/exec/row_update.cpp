// Row update. See row_update.h.
#include "exec/row_update.h"

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/dml_collect.h"
#include "exec/dml_columns.h"
#include "exec/row_delete.h"
#include "exec/row_insert.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "exec/trigger_context.h"
#include "exec/work_table.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/queue_lock.h"
#include "runtime/task_context.h"
#include "access/stored_table.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Gives null for a missing vector or an index past its end, so callers can probe a column that has
// no assigned value without checking the vector first.
ExprNode* at(NodeVector* v, uint32_t i) { return v != nullptr && i < v->count ? *expr_vector_at(v, i) : nullptr; }

ColumnDef* column_at(const TableInstance* inst, uint32_t position) {
  // Walks the column list, so the cost grows with the table's width; callers use it only for a
  // refused or differing value or a NULL assignment. Null when no column has the position.
  for (ColumnDef* c = inst->table != nullptr ? inst->table->columns : nullptr; c != nullptr; c = c->next)
    if (c->position == position) return c;
  return nullptr;
}

// Evaluates only once per node. A failure is left in the task's error state, so callers test
// err_pending after a run of these calls.
void evaluate(ExprNode* v) {
  if (v != nullptr && (v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
}

// Statuses a searched update defers rather than fails on.
bool deferrable(uint32_t s) {
  // A foreign-key refusal is deferred only while the task's end check is off. defer_row turns the
  // check on for the first such row, and from then on this status no longer counts as deferrable.
  return s == ERR_CHECK_VIOLATED || s == ERR_DUPLICATE_UNIQUE || s == ERR_DUPLICATE_KEY ||
         (s == ERR_FK_RESTRICT && (dml_end_check_flags() & DML_TASK_END_CHECK) == 0);
}

// Mask handed to trg_list_has_action_kind. A table with a matching action never has its rows
// deferred, and a match in its after-row list makes the update turn on the end check.
constexpr uint32_t kUpdActionKinds = 0xE;

}  // namespace

// The assigned nodes are reused from row to row, so the marks of the previous row must be wiped
// before dml_mark_changed_values, which only adds marks. With all_changed each value present is
// marked as changed without being compared.
void dml_clear_change_flags(NodeVector* values, bool all_changed) {
  if (values == nullptr) return;
  for (uint32_t i = 0; i < values->count; ++i) {
    ExprNode* v = *expr_vector_at(values, i);
    if (v == nullptr) continue;
    v->flags &= ~(EXPR_CHANGED | DML_VALUE_SAME_KEY);
    if (all_changed) v->flags |= EXPR_CHANGED;
  }
}

// Compares old and new values column by column and marks the assigned nodes that differ. Returns 1
// when any value changed, 0 when none did, and -1 with the error raised when NULL is assigned to a
// column that refuses it.
int dml_mark_changed_values(TableInstance* inst, NodeVector* current, NodeVector* assigned, bool null_check) {
  bool any = false;
  const uint32_t n = tinst_column_total(inst);
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* a = at(assigned, i);
    ExprNode* o = at(current, i);
    // A column without an assigned node, or whose assigned node is the current node itself, cannot
    // differ.
    if (a == nullptr || o == nullptr || a == o) continue;
    evaluate(a);
    evaluate(o);
    const bool new_null = (a->flags & EXPR_NULL) != 0;
    const bool old_null = (o->flags & EXPR_NULL) != 0;
    // This test comes before the NULL-to-NULL shortcut below, so assigning NULL to a column that
    // refuses it fails even when the stored value is NULL already.
    if (new_null && null_check) {
      ColumnDef* c = column_at(inst, i);
      if (c != nullptr && !c->accepts_null()) {
        const char* cn = c->name_text();
        err_set2(ERR_NULL_KEY_REFUSED, cn != nullptr ? cn : "", tinst_error_name(inst));
        return -1;
      }
    }
    if (new_null && old_null) continue;
    bool changed = false;
    bool same_key = false;
    if (old_null || new_null) {
      changed = true;
    } else {
      const TypeDescriptor* d = o->type.descriptor;
      const int code = d->type_code();
      // Java objects count as changed without a comparison; the order of the two tests keeps equal
      // from being called for them.
      if (code == TYPE_JAVA_OBJECT || d->equal(&o->value, &a->value) == 0) {
        changed = true;
      } else if (d->has_class(TYPE_CLASS_STRING) && d->identical(&o->value, &a->value) == 0) {
        // Only strings have a representation beyond their value (letter case under a
        // case-insensitive collation, trailing blanks).
        changed = true;
        // Example: 'Abc' becoming 'ABC' under a case-insensitive collation is equal but not
        // identical, so it gets both EXPR_CHANGED and DML_VALUE_SAME_KEY, while 'abc' becoming
        // 'abd' gets EXPR_CHANGED alone.
        same_key = true;
      }
    }
    if (!changed) continue;
    a->flags |= EXPR_CHANGED;
    if (same_key) a->flags |= DML_VALUE_SAME_KEY;
    any = true;
  }
  return any ? 1 : 0;
}

// Raises each column's maximum to a larger value assigned by the update: with a maximum of 100,
// assigning 150 makes it 150 and assigning 90 leaves it. The assigned nodes are read as they
// stand, so they must have been evaluated before the call.
void dml_raise_autoinc_maxima(TableInstance* inst) {
  TableDef* t = inst->table;
  if (t == nullptr || !t->has_flag(TDEF_AUTONUMBER)) return;
  // The comparison and the store below must be one step. Without the lock two tasks could both
  // read 100, one store 150 and the other then store 120, lowering the maximum.
  QueueLockGuard g(&t->load_lock);
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    if (!c->is_autonumbered()) continue;
    ExprNode* v = at(inst->assigned, c->position);
    if (v == nullptr || (v->flags & EXPR_NULL) != 0) continue;
    const int64_t n = dml_value_as_int64(v);
    if (n <= c->autonumber_max) continue;
    // A value past the end of this database's partition leaves the maximum alone. With global id 2
    // and a partition size of 1000 the end is 3000, so 3500 is ignored; taking it over would make
    // the partition look used up.
    if ((c->flags & COL_GLOBAL_AUTONUMBER) != 0 && n > dml_partition_end(t, c)) continue;
    c->autonumber_max = n;
  }
}

// Fills out with one node per column: the assigned node where there is one, else the current node.
// The entries are borrowed pointers, not copies, so the image must be built again when a trigger
// may have put other nodes in place. False leaves an error pending.
bool dml_build_new_row(TriggerContext* triggers, std::vector<ExprNode*>* out) {
  TableInstance* inst = triggers->instance;
  const uint32_t n = tinst_column_total(inst);
  out->assign(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    // The current node is made even for an assigned column, because dml_update_one_row reads the
    // old value of each column without a null test.
    ExprNode* cur = dml_ensure_column_node_at(inst, i);
    if (cur == nullptr) return false;
    ExprNode* a = at(inst->assigned, i);
    (*out)[i] = a != nullptr ? a : cur;
  }
  return true;
}

// False means that a difference was found and reported; only the first differing column is named.
// True also covers a row without expected values and a failure on the way, so the caller has to
// look at the error state as well.
bool dml_compare_expected_values(TableInstance* inst, DmlConnectionState* conn) {
  NodeVector* expected = inst->expected_values;
  if (expected == nullptr) return true;
  const uint32_t n = tinst_column_total(inst);
  for (uint32_t i = 0; i < n && i < expected->count; ++i) {
    ExprNode* e = *expr_vector_at(expected, i);
    // A column without an expected value is not compared.
    if (e == nullptr) continue;
    ExprNode* o = at(inst->current_values, i);
    if (o == nullptr) o = dml_ensure_column_node_at(inst, i);
    if (o == nullptr) return true;  // the error is pending
    evaluate(e);
    evaluate(o);
    if (err_pending()) return true;
    const bool e_null = (e->flags & EXPR_NULL) != 0;
    const bool o_null = (o->flags & EXPR_NULL) != 0;
    // Unlike an SQL comparison, NULL matches NULL here; NULL against a value is a difference.
    bool same = e_null == o_null;
    if (same && !o_null) {
      const TypeDescriptor* d = o->type.descriptor;
      same = d != nullptr && d->equal(&o->value, &e->value) != 0;
    }
    if (same) continue;
    // A warning: the update goes on. A connection that asks for it has every assigned
    // value of the row counted as changed.
    ColumnDef* c = column_at(inst, i);
    const char* cn = c != nullptr ? c->name_text() : nullptr;
    err_set2(ERR_ROW_VALUE_CHANGED, cn != nullptr ? cn : "", tinst_error_name(inst));
    if (conn != nullptr && (conn->flags & DMLCONN_OPTIMISTIC_ALL) != 0)
      inst->flags |= TINST_OPTIMISTIC_FAILED | TINST_CHANGE_ALL_VALUES;
    return false;
  }
  return true;
}

// Makes the expected values be evaluated afresh for the next row. Constants keep their value, as
// it cannot vary between rows.
void dml_invalidate_expected_values(TableInstance* inst) {
  NodeVector* expected = inst->expected_values;
  for (uint32_t i = 0; expected != nullptr && i < expected->count; ++i)
    if (ExprNode* e = *expr_vector_at(expected, i); e != nullptr && (e->flags & EXPR_CONSTANT) == 0) expr_invalidate(e);
}

namespace {

// Keeps the row's new image (and, for the update's after triggers, the old values of the
// assigned columns) for the end of the statement and deletes the stored row.
uint32_t defer_row(StatementContext* context, TriggerContext* triggers, BtreeRowId row,
                   const std::vector<ExprNode*>& image, DmlDeferral* deferral, uint32_t status) {
  TableInstance* inst = triggers->instance;
  // The work table is made only when the first row is refused. The list of old columns is fixed at
  // that moment, so the rows deferred by one statement share one layout.
  if (deferral->table == nullptr) {
    deferral->first_error = status;
    deferral->old_columns.clear();
    if ((triggers->flags & (TRG_AFTER_ROW | TRG_AFTER_STATEMENT)) != 0) {
      // Only assigned columns need their old value kept, since for the others it equals the new
      // image. With four columns of which 1 and 3 are assigned, old_columns is {1, 3} and a kept
      // row is six values wide, the old ones in slots 4 and 5.
      for (uint32_t i = 0; i < image.size(); ++i)
        if (at(inst->assigned, i) != nullptr) deferral->old_columns.push_back(i);
    }
    deferral->table = dml_new_row_table(inst, deferral->old_columns.data(),
                                        static_cast<uint32_t>(deferral->old_columns.size()));
    if (deferral->table == nullptr) return err_current_number();
  }
  // The refusal is not final, and left pending it would end the loop in dml_update_all_rows.
  err_clear();
  if (status == ERR_FK_RESTRICT) dml_end_check_flags() |= DML_TASK_END_CHECK;
  const uint32_t width = static_cast<uint32_t>(image.size() + deferral->old_columns.size());
  NodeVector* v = expr_vector_new(nullptr, width);
  if (v == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return ERR_OUT_OF_MEMORY;
  }
  for (uint32_t i = 0; i < image.size(); ++i) *expr_vector_at(v, i) = image[i];
  for (uint32_t j = 0; j < deferral->old_columns.size(); ++j)
    *expr_vector_at(v, static_cast<uint32_t>(image.size()) + j) = at(inst->current_values, deferral->old_columns[j]);
  // The new image is put away before the stored row is deleted, so a failure here leaves the
  // stored row in place.
  const uint32_t st = wt_insert_row(deferral->table, trg_transition_instance(deferral->table), v);
  expr_vector_free(v);
  if (st != ERR_SUCCESS) return st;
  ++deferral->rows;
  // The stored row goes now (its entries, log record and undo entry), without triggers.
  inst->stored.row = row;
  return dml_delete_one_row(context, nullptr, row, inst, false);
}

}  // namespace

// Updates one row: evaluate, check the expected values, fire before triggers, find the real
// changes, store, fire after triggers. Status 0 also covers a row whose values did not change, one
// handled by an instead-of trigger and one that was deferred. A null deferral makes each refusal
// final.
uint32_t dml_update_one_row(StatementContext* context, TriggerContext* triggers, BtreeRowId row, DmlDeferral* deferral) {
  TableInstance* inst = triggers->instance;
  if (row.slot == ROW_SLOT_NONE) {
    err_set1(ERR_NO_ROW_IDENTIFIER, tinst_error_name(inst));
    return ERR_NO_ROW_IDENTIFIER;
  }
  std::vector<ExprNode*> image;
  if (!dml_build_new_row(triggers, &image)) return err_current_number();
  const uint32_t n = tinst_column_total(inst);
  // Both sides are evaluated before triggers run or anything is stored, so assignments read the
  // old row. With a = 1 and b = 2, setting a = b and b = a yields a = 2 and b = 1.
  for (uint32_t i = 0; i < n; ++i) {
    evaluate(*expr_vector_at(inst->current_values, i));
    evaluate(at(inst->assigned, i));
  }
  if (err_pending()) return err_current_number();
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return err_current_number();
  // The optimistic check: the row must still hold the values its cursor read (warning 480).
  inst->flags &= ~(TINST_OPTIMISTIC_FAILED | TINST_CHANGE_ALL_VALUES);
  // The result is not needed: a difference shows in the instance's flags, which were cleared just
  // above so that the previous row's outcome does not carry over.
  dml_compare_expected_values(inst, conn);
  if (err_pending()) return err_current_number();
  const uint32_t tf = triggers->flags;
  if ((tf & TRG_ROW) != 0) trg_save_new_values(triggers);
  if ((tf & (TRG_BEFORE_ROW | TRG_INSTEAD_OF)) != 0 && (inst->flags & TINST_LOG_ONLY) == 0) {
    // The offset from TRG_BASE_UPDATE picks the event: 0 for before-row and instead-of triggers, 2
    // for after-row triggers, 3 for after-statement triggers.
    trg_fire(triggers, TRG_BASE_UPDATE + 0);
    if (err_pending() || (tf & TRG_INSTEAD_OF) != 0) {
      trg_restore_new_values(triggers);
      return err_pending() ? err_current_number() : 0;
    }
    // A trigger may itself have moved or deleted the row. The old values gathered above belong to
    // the given page and slot, so the update is refused unless the instance still stands there.
    if (inst->stored.row.slot == ROW_SLOT_NONE || inst->stored.row.page != row.page ||
        inst->stored.row.slot != row.slot) {
      trg_restore_new_values(triggers);
      err_set1(ERR_ROW_CHANGED_BY_TRIGGER, tinst_error_name(inst));
      return ERR_ROW_CHANGED_BY_TRIGGER;
    }
    // The triggers may have assigned other values.
    if (!dml_build_new_row(triggers, &image)) return err_current_number();
    // Values assigned by a trigger may not be evaluated yet. A failure is caught by the error test
    // after dml_invalidate_computed.
    for (uint32_t i = 0; i < n; ++i) evaluate(at(inst->assigned, i));
  }
  auto restore = [&] {
    if ((tf & TRG_ROW) != 0) trg_restore_new_values(triggers);
  };
  // Done after the triggers, because a computed column may depend on a value they have just
  // assigned.
  dml_invalidate_computed(inst);
  if (err_pending()) {
    restore();
    return err_current_number();
  }
  if ((inst->flags & TINST_LOG_ONLY) != 0) {
    // Changed only in the log: one row-touch record naming the assigned columns; no row,
    // index or undo change.
    dml_clear_change_flags(inst->assigned, true);
    // When the table is not logged or no log service is installed, a log-only update does nothing
    // and still succeeds.
    if (inst->stored.log.logged()) {
      if (StabLogServices* log = stab_log_services()) {
        std::vector<ExprNode*> old_values(n, nullptr);
        for (uint32_t i = 0; i < n; ++i) old_values[i] = *expr_vector_at(inst->current_values, i);
        log->log_row_touch(inst->stored.log, inst->stored.layout, old_values.data(), image.data());
      }
    }
    restore();
    return err_pending() ? err_current_number() : 0;
  }
  // What really changes.
  dml_clear_change_flags(inst->assigned, (inst->flags & TINST_CHANGE_ALL_VALUES) != 0);
  const int any = dml_mark_changed_values(inst, inst->current_values, inst->assigned, true);
  if (any < 0) {
    restore();
    return err_current_number();
  }
  // An assignment that changes nothing, such as setting 5 where 5 is stored, ends here: the row is
  // not written, no after-row trigger fires and no transition row is kept.
  if (any == 0 && (inst->flags & TINST_CHANGE_ALL_VALUES) == 0) {
    restore();
    return 0;
  }
  // Raised before the store and not lowered if the store fails; a refused update can therefore
  // leave a gap in the generated values.
  dml_raise_autoinc_maxima(inst);
  std::vector<ExprNode*> old_values(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) old_values[i] = *expr_vector_at(inst->current_values, i);
  // Only the indexes whose key changed are maintained; all their entries or none.
  const uint32_t st = tinst_update_row(inst, row, old_values.data(), image.data());
  if (st != STAB_OK) {
    // Lets a statement pass through states that break a key. With unique keys 1, 2, 3 and k = k +
    // 1, row 1 collides with 2 and is put aside, row 2 collides with 3 and is put aside, row 3
    // becomes 4, and the kept rows 2 and 3 are inserted at the end. Tables with matching actions
    // are left out.
    if (deferral != nullptr && deferrable(st) && inst->table != nullptr &&
        !trg_list_has_action_kind(inst->table, TRG_BASE_UPDATE + 0, kUpdActionKinds) &&
        !trg_list_has_action_kind(inst->table, TRG_BASE_UPDATE + 2, kUpdActionKinds)) {
      const uint32_t d = defer_row(context, triggers, row, image, deferral, st);
      // The row's old and new images are known now; its insert at the end adds nothing.
      if (d == 0 && (tf & TRG_STATEMENT) != 0 && !err_pending()) {
        inst->stored.row = row;
        trg_store_transition_rows(triggers);
      }
      restore();
      return d;
    }
    restore();
    return st;
  }
  // After-row triggers run before restore, so they still see the row's new values. For a deferred
  // row they fire later, in dml_rebuild_deferred_rows.
  if ((tf & TRG_AFTER_ROW) != 0) trg_fire(triggers, TRG_BASE_UPDATE + 2);
  restore();
  if ((tf & TRG_STATEMENT) != 0 && !err_pending()) trg_store_transition_rows(triggers);
  return err_pending() ? err_current_number() : 0;
}

// Points the target's vectors at the work table's nodes without copying values. The first n nodes
// are the new image and go into assigned, current and row alike.
void dml_rebuild_deferred_row(const DmlDeferral* deferral, NodeVector* nodes, uint32_t n, NodeVector* assigned,
                              NodeVector* current, ExprNode** row) {
  for (uint32_t i = 0; i < n && i < nodes->count; ++i) {
    ExprNode* v = *expr_vector_at(nodes, i);
    *expr_vector_at(assigned, i) = v;
    *expr_vector_at(current, i) = v;
    row[i] = v;
  }
  // Must follow the loop above, as it overwrites part of current. With n = 4 and old_columns {1,
  // 3}, nodes 4 and 5 replace current[1] and current[3]; the other current values stay equal to
  // the new image.
  for (uint32_t j = 0; j < deferral->old_columns.size() && n + j < nodes->count; ++j)
    *expr_vector_at(current, deferral->old_columns[j]) = *expr_vector_at(nodes, n + j);
}

// Inserts the rows put aside by defer_row. It must run after the last row has been updated,
// because only then have the rows they collided with taken their final keys.
uint32_t dml_rebuild_deferred_rows(StatementContext* context, TriggerContext* triggers, DmlDeferral* deferral) {
  (void)context;
  if (deferral->table == nullptr) return 0;
  TableInstance* target = triggers->instance;
  TableInstance* wi = trg_transition_instance(deferral->table);
  NodeVector* nodes = wt_column_nodes(deferral->table, wi, 0);
  uint32_t status = nodes == nullptr ? err_current_number() : 0;
  const uint32_t n = tinst_column_total(target);
  // While the deferred rows go in, the target's values are the deferral row's: its assigned
  // values the new image, its current values the old one (the old-value columns where the
  // row kept them), so that the after-row triggers read the row as it was changed.
  NodeVector* own_assigned = target->assigned;
  NodeVector* own_current = target->current_values;
  NodeVector* fresh_assigned = nodes != nullptr ? expr_vector_new(nullptr, n) : nullptr;
  NodeVector* fresh_current = nodes != nullptr ? expr_vector_new(nullptr, n) : nullptr;
  if (nodes != nullptr && (fresh_assigned == nullptr || fresh_current == nullptr)) {
    err_raise(ERR_OUT_OF_MEMORY);
    status = ERR_OUT_OF_MEMORY;
  }
  if (status == 0) {
    target->assigned = fresh_assigned;
    target->current_values = fresh_current;
    std::vector<ExprNode*> row(n, nullptr);
    // A fetch result other than 1 ends the loop; a failed fetch is told from the end of the table
    // by the error test on the last line.
    for (uint32_t r = wt_fetch(wi, true); r == 1 && status == 0; r = wt_fetch(wi, false)) {
      dml_rebuild_deferred_row(deferral, nodes, n, fresh_assigned, fresh_current, row.data());
      // A row that still collides fails the statement with the insert's error.
      if (const uint32_t st = tinst_insert_row(target, row.data()); st != STAB_OK) {
        status = st;
        break;
      }
      // The row goes in as an insert, but to the user it is an update, so the update's after-row
      // triggers fire, which were held back when the row was deferred.
      if ((triggers->flags & TRG_AFTER_ROW) != 0) trg_fire(triggers, TRG_BASE_UPDATE + 2);
      if (err_pending()) status = err_current_number();
    }
    // The statement's own vectors must be back in place before the temporary ones are freed, or
    // the target would point at freed memory.
    target->assigned = own_assigned;
    target->current_values = own_current;
  }
  if (fresh_assigned != nullptr) expr_vector_free(fresh_assigned);
  if (fresh_current != nullptr) expr_vector_free(fresh_current);
  if (nodes != nullptr) wt_free_column_nodes(nodes);
  dml_drop_row_table(deferral->table);
  deferral->table = nullptr;
  if (status != 0) return status;
  return err_pending() ? err_current_number() : 0u;
}

namespace {

// The columns whose time-stamp default or current-user default is refreshed on update.
void refresh_defaults(TableInstance* inst, DmlConnectionState* conn, const std::vector<ColumnDef*>& stamps) {
  Database* db = inst->table != nullptr ? inst->table->database : nullptr;
  // Each column draws its own stamp. As stamps are strictly increasing, two local stamp columns of
  // one row get different values even when the clock has not moved. Failures are left in the error
  // state for the callers to test.
  for (ColumnDef* c : stamps)
    dml_assign_timestamp(inst, c,
                         dml_next_timestamp(db, conn->timestamp_increment, (c->flags & COL_DEFAULT_KIND_4) != 0));
}

// Picks the stamp columns the statement did not set itself: those with no assigned value or with
// one carrying EXPR_BUILDER_MARK, which a default made. An explicit value is kept. During recovery
// the list is empty, so no new stamps replace the recovered ones.
std::vector<ColumnDef*> stamp_columns(TableInstance* inst) {
  std::vector<ColumnDef*> out;
  if ((dml_task_flags() & DML_TASK_RECOVERY) != 0 || inst->table == nullptr) return out;
  for (ColumnDef* c = inst->table->columns; c != nullptr; c = c->next) {
    if ((c->flags & (COL_DEFAULT_KIND_3 | COL_DEFAULT_KIND_4)) == 0) continue;
    ExprNode* a = tinst_assigned_value(inst, c->position);
    if (a == nullptr || (a->flags & EXPR_BUILDER_MARK) != 0) out.push_back(c);
  }
  return out;
}

}  // namespace

uint32_t dml_update_current_row(StatementContext* context) {
  TableInstance* inst = dml_target_instance(context);
  if (inst == nullptr) return err_current_number();
  return dml_update_row_at(context, inst);
}

uint32_t dml_update_row_at(StatementContext* context, TableInstance* inst) {
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return err_current_number();
  dml_attach_transaction(inst, conn);
  if (inst->stored.row.slot == ROW_SLOT_NONE) {
    err_set1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
    return ERR_CURSOR_NOT_ON_ROW;
  }
  // The lock is taken before triggers run or values are read. A result of 0 with no error pending
  // is reported as the cursor not being on a row.
  if (tinst_lock_current_row(inst, true) == 0) return err_pending() ? err_current_number() : uint32_t{ERR_CURSOR_NOT_ON_ROW};
  TriggerContext tc;
  if (!trg_begin(&tc, inst, TRG_BASE_UPDATE)) {
    // trg_end is called even when trg_begin failed, so the context is ended on each path once it
    // exists.
    trg_end(&tc);
    return err_current_number();
  }
  // Stamps are part of the assigned values, so they have to be set before dml_update_one_row
  // builds the new image.
  refresh_defaults(inst, conn, stamp_columns(inst));
  uint32_t& f = dml_end_check_flags();
  // The flag belongs to the task. An update that finds it already on, such as one run inside
  // another statement, leaves both the check and the reset to whoever turned it on.
  const bool turned_on = (f & DML_TASK_END_CHECK) == 0 && inst->table != nullptr &&
                         trg_list_has_action_kind(inst->table, TRG_BASE_UPDATE + 2, kUpdActionKinds);
  if (turned_on) f |= DML_TASK_END_CHECK;
  // The status is dropped because failures are read from the error state below. No deferral is
  // passed, since with a single row no later change of the statement could clear a collision.
  if (!err_pending()) dml_update_one_row(context, &tc, inst->stored.row, nullptr);
  if (!err_pending() && (tc.flags & TRG_AFTER_STATEMENT) != 0) {
    // Set before the trigger fires so that it can read the count, which is 1 even if no value
    // changed.
    conn->rows_affected = 1;
    trg_fire(&tc, TRG_BASE_UPDATE + 3);
  }
  dml_invalidate_expected_values(inst);
  if (turned_on) {
    f &= ~DML_TASK_END_CHECK;
    if (!err_pending()) conn_pending_fk_violation(conn, inst);
  }
  trg_end(&tc);
  return err_pending() ? err_current_number() : 0;
}

// Returns the number of rows handled, but also 0 on a failure, so a caller must look at the error
// state to tell that from an empty result. A limit of 0 means no limit.
uint64_t dml_update_all_rows(StatementContext* context, uint64_t limit) {
  if (sctx_optimize(context) == 0) return 0;
  TableInstance* inst = dml_target_instance(context);
  if (inst == nullptr || inst->assigned == nullptr) return 0;
  if (dml_mark_target_instances(sctx_first_table_instance(context), 1) == 0) return 0;
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr || !dml_can_fetch(context)) return 0;
  dml_attach_transaction(inst, conn);
  TriggerContext tc;
  if (!trg_begin(&tc, inst, TRG_BASE_UPDATE)) {
    trg_end(&tc);
    return 0;
  }
  // Chosen once, before the first stamp is assigned, and used again for each row.
  const std::vector<ColumnDef*> stamps = stamp_columns(inst);
  // A reference and not a copy: when defer_row turns the end check on during the loop, the test
  // after the loop sees it.
  uint32_t& f = dml_end_check_flags();
  // The end check this statement turns on (for a referential action, or a deferred
  // foreign-key refusal) is run and turned off at its end.
  const bool on_at_entry = (f & DML_TASK_END_CHECK) != 0;
  if (!on_at_entry && inst->table != nullptr && trg_list_has_action_kind(inst->table, TRG_BASE_UPDATE + 2, kUpdActionKinds))
    f |= DML_TASK_END_CHECK;
  DmlDeferral deferral;
  uint64_t count = 0;
  // A condition that reads the target's table again judges every row before the first
  // changes.
  DmlChangedRows source(context, inst, limit);
  while (!err_pending() && source.next() == 1) {
    // Every row gets fresh stamps.
    refresh_defaults(inst, conn, stamps);
    if (err_pending()) break;
    dml_update_one_row(context, &tc, inst->stored.row, &deferral);
    dml_invalidate_expected_values(inst);
    if (err_pending()) break;
    // Unchanged rows, deferred rows and rows taken over by instead-of triggers count too, so
    // inserting the deferred rows later adds nothing to the count.
    ++count;
    if (limit != 0 && count >= limit) break;
  }
  if (!err_pending()) dml_rebuild_deferred_rows(context, &tc, &deferral);
  else if (deferral.table != nullptr) dml_drop_row_table(deferral.table);
  // Runs after the deferred rows are back in the table; earlier, references to them would look
  // broken. A check that was on at entry is left to the outer statement.
  if (!on_at_entry && (f & DML_TASK_END_CHECK) != 0) {
    f &= ~DML_TASK_END_CHECK;
    if (!err_pending()) conn_pending_fk_violation(conn, inst);
  }
  // Statement triggers come last, when the deferred rows are in place and the end check has
  // passed.
  if (!err_pending() && (tc.flags & TRG_AFTER_STATEMENT) != 0) {
    conn->rows_affected = static_cast<int64_t>(count);
    trg_fire(&tc, TRG_BASE_UPDATE + 3);
  }
  trg_end(&tc);
  return err_pending() ? 0 : count;
}
