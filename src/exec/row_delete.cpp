// Row delete. See row_delete.h.
#include "exec/row_delete.h"

#include <vector>

#include "access/btree_entry.h"
#include "access/index_flags.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/dml_collect.h"
#include "exec/row_insert.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "exec/table_instance_row.h"
#include "exec/trigger_context.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task_context.h"
#include "txn/index_entry_locks.h"
#include "txn/txn_end.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace {

// The referential actions of the delete's after-row list turn the end check on.
constexpr uint32_t kActionKinds = 0xE;

}  // namespace

// Returns 0 both when an error was raised and when no instance qualifies, so a caller that must
// tell them apart looks at the error state. An instance with flag bit 0x2 is not marked on either
// path.
uint32_t dml_mark_target_instances(TableInstance* first, int update) {
  if (first == nullptr) return 0;
  // A delete over one instance has no other candidate, so that instance is marked without asking
  // for TINST_VALUES_ASSIGNED; with two or more, the flag picks the target out of the list.
  if (update == 0 && first->next == nullptr && (first->flags & 0x2) == 0) {
    first->flags |= TINST_LOCK_ROWS_FOR_UPDATE;
    return 1;
  }
  uint32_t marked = 0;
  for (TableInstance* i = first; i != nullptr; i = i->next) {
    if ((i->flags & 0x2) != 0) continue;
    // An update's target is known by its list of assigned columns, a delete's by the flag.
    const bool target = update != 0 ? i->assigned != nullptr : (i->flags & TINST_VALUES_ASSIGNED) != 0;
    if (!target) continue;
    TableDef* t = i->table;
    const Database* db = t != nullptr ? t->database : nullptr;
    // Temporary tables stay writable in a database started read-only, so they are left out of the
    // refusal below.
    const bool temporary = t != nullptr && (t->kind == TABLE_KIND_TEMP_GLOBAL || t->kind == TABLE_KIND_TEMP_LOCAL);
    if (db != nullptr && (db->start_flags & DB_START_READ_ONLY_FLAG) != 0 && !temporary) {
      err_set(ERR_DATABASE_READ_ONLY);
      return 0;
    }
    i->flags |= TINST_LOCK_ROWS_FOR_UPDATE;
    ++marked;
  }
  return marked;
}

// Must succeed before dml_delete_one_row reads the row: its loop dereferences the node of every
// column without a null test. Nodes made before a failure stay in place.
bool dml_prepare_delete(TableInstance* inst) {
  const uint32_t n = tinst_column_total(inst);
  for (uint32_t i = 0; i < n; ++i)
    if (dml_ensure_column_node_at(inst, i) == nullptr) return false;
  return true;
}

// Raises at most one violation, the first found. The indexes are walked twice, so a key that is
// still referenced (362) on any index is reported ahead of a missing parent (366), whatever the
// index order.
uint32_t conn_pending_fk_violation(DmlConnectionState*, TableInstance* inst) {
  TableDef* table = inst != nullptr ? inst->table : nullptr;
  const char* table_name = table != nullptr ? table->name_text() : "";
  // The counts the index layer kept while the check was on: a key of this table that rows
  // still reference (362: table, foreign key, referencing table), or a foreign key of this
  // table whose rows name a key that is not there (366: foreign key, table).
  if (BtreeEntryServices* s = btree_entry_services(); s != nullptr && inst != nullptr) {
    for (uint32_t i = 0; i < inst->stored.index_count; ++i) {
      const BtreeIndex* index = inst->stored.indexes[i];
      if (index == nullptr) continue;
      const BtreeIndex* referencing[1] = {nullptr};
      // One slot is enough, since the message names a single referencing key.
      if (index->referencing_head != nullptr && s->pending_ri_referencing(index, referencing, 1) != 0 &&
          referencing[0] != nullptr) {
        const InternedName* other = table != nullptr && table->database != nullptr
                                        ? cat_table_name_by_id(table->database, referencing[0]->table_id)
                                        : nullptr;
        // A table that references itself is named from the instance; otherwise the catalog's name
        // is used, or an empty text when the lookup finds none.
        const char* other_name = referencing[0]->table_id == (table != nullptr ? table->id() : 0) ? table_name
                                 : other != nullptr ? name_text(other)
                                                    : "";
        err_set3(ERR_FK_RESTRICT, table_name, referencing[0]->name != nullptr ? referencing[0]->name : "", other_name);
        return ERR_FK_RESTRICT;
      }
    }
    for (uint32_t i = 0; i < inst->stored.index_count; ++i) {
      const BtreeIndex* index = inst->stored.indexes[i];
      if (index == nullptr || (index->index_flags & IDX_FOREIGN_KEY) == 0 || s->pending_ri(index) == 0) continue;
      err_set2(ERR_FK_NO_PARENT, index->name != nullptr ? index->name : "", table_name);
      return ERR_FK_NO_PARENT;
    }
  }
  return 0;
}

// The pending checks hang on the transaction's lock owner, so without a connection or a
// transaction there is nothing to forget.
void conn_free_pending_fk_checks(DmlConnectionState* conn) {
  if (conn != nullptr && conn->txn != nullptr) lk_owner_forget_pending_ri(conn->txn->locks);
}

// The order matters: the values are read while the row still exists, the before-row triggers may
// then veto or replace the delete, and the after-row work runs only once the storage has removed
// the row.
uint32_t dml_delete_one_row(StatementContext* context, TriggerContext* triggers, BtreeRowId row,
                            TableInstance* inst, bool alternative_log) {
  (void)context;
  (void)alternative_log;  // the log writer has one delete record form so far
  if (!tinst_on_row(inst) || row.slot == ROW_SLOT_NONE) {
    err_set1(ERR_NO_ROW_IDENTIFIER, tinst_error_name(inst));
    return ERR_NO_ROW_IDENTIFIER;
  }
  if (!dml_prepare_delete(inst)) return err_current_number();
  // The whole row, read into the column nodes.
  const uint32_t n = tinst_column_total(inst);
  // Holds pointers to the instance's own column nodes, not copies, so the nodes must stay alive
  // until tinst_delete_row has used them.
  std::vector<ExprNode*> values(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* v = *expr_vector_at(inst->current_values, i);
    // A column the statement has already evaluated for this row is not evaluated again. Errors are
    // looked for once, after the loop.
    if ((v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
    values[i] = v;
  }
  if (err_pending()) return err_current_number();
  const uint32_t tf = triggers != nullptr ? triggers->flags : 0;
  if ((tf & (TRG_BEFORE_ROW | TRG_INSTEAD_OF)) != 0) {
    trg_fire(triggers, TRG_BASE_DELETE + 0);
    if (err_pending()) return err_current_number();
    // The trigger has done the work, so this counts as success: the searched delete adds the row
    // to its count although nothing was removed here.
    if ((tf & TRG_INSTEAD_OF) != 0) return 0;
    // A trigger that deleted or moved the row leaves nothing to delete here.
    if (!tinst_on_row(inst) || inst->stored.row.page != row.page || inst->stored.row.slot != row.slot) {
      err_set1(ERR_ROW_CHANGED_BY_TRIGGER, tinst_error_name(inst));
      return ERR_ROW_CHANGED_BY_TRIGGER;
    }
  }
  dml_invalidate_computed(inst);
  if (err_pending()) return err_current_number();
  // Every index entry leaves or none does (the storage puts the removed ones back, and a
  // put-back that fails stops the database); the log record and undo entry follow.
  const uint32_t st = tinst_delete_row(inst, row, values.data());
  if (st != STAB_OK) return st;
  if ((tf & TRG_AFTER_ROW) != 0) trg_fire(triggers, TRG_BASE_DELETE + 2);
  // Skipped when an after-row trigger raised an error, since the statement is failing by then.
  if ((tf & TRG_STATEMENT) != 0 && !err_pending()) trg_store_transition_rows(triggers);
  return err_pending() ? err_current_number() : 0;
}

uint32_t dml_delete_row_at(StatementContext* context, TableInstance* inst) {
  if (inst == nullptr) {
    inst = dml_target_instance(context);
    if (inst == nullptr) return 0;
    if (context != nullptr && (context->flags & SCTX_READ_ONLY) != 0) {
      err_set(ERR_VIEW_NOT_UPDATABLE);
      return 0;
    }
  }
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr) return err_current_number();
  dml_attach_transaction(inst, conn);
  TriggerContext tc;
  // Every exit from here on passes through trg_end, even when trg_begin itself fails.
  if (!trg_begin(&tc, inst, TRG_BASE_DELETE)) {
    trg_end(&tc);
    return err_current_number();
  }
  if (!tinst_on_row(inst)) {
    err_set1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
  } else if (tinst_lock_current_row(inst, true) == 0) {
    // The row went under the position: nothing is deleted, and the caller is told so.
    if (!err_pending()) err_set1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
  } else if (dml_prepare_delete(inst)) {
    // A copy, not a reference: dml_delete_one_row compares it with the instance's position after
    // the triggers ran, and a reference would move along with that position.
    const BtreeRowId row = inst->stored.row;
    uint32_t& f = dml_end_check_flags();
    // True only if this call sets the bit. When an enclosing statement has set it already, the bit
    // and the final check are left to that statement.
    const bool turned_on = (f & DML_TASK_END_CHECK) == 0 && inst->table != nullptr &&
                           trg_list_has_action_kind(inst->table, TRG_BASE_DELETE + 2, kActionKinds);
    if (turned_on) f |= DML_TASK_END_CHECK;
    // The status is dropped on purpose of the flow below, which reads the task's error state
    // instead.
    dml_delete_one_row(context, &tc, row, inst, false);
    if (turned_on) {
      f &= ~DML_TASK_END_CHECK;
      if (!err_pending()) conn_pending_fk_violation(conn, inst);
    }
    if (!err_pending() && (tc.flags & TRG_AFTER_STATEMENT) != 0) {
      conn->rows_affected = 1;
      trg_fire(&tc, TRG_BASE_DELETE + 3);
    }
  }
  trg_end(&tc);
  return err_pending() ? err_current_number() : 0;
}

uint32_t dml_delete_current_row(StatementContext* context) { return dml_delete_row_at(context, nullptr); }

namespace {

// Rows are fetched and deleted one at a time until the cursor ends, an error is pending or the
// limit is reached. An error makes the result 0, even if rows were deleted before it.
uint64_t delete_rows_worker(StatementContext* context, bool fast, uint64_t limit) {
  if (sctx_optimize(context) == 0) return 0;
  TableInstance* inst = dml_target_instance(context);
  if (inst == nullptr) return 0;
  if ((context->flags & SCTX_READ_ONLY) != 0) {
    err_set(ERR_VIEW_NOT_UPDATABLE);
    return 0;
  }
  DmlConnectionState* conn = dml_connection_state(context);
  if (conn == nullptr || !dml_can_fetch(context)) return 0;
  dml_attach_transaction(inst, conn);
  TriggerContext tc;
  const bool remote = inst->table != nullptr && inst->table->kind == TABLE_KIND_PROVIDER;
  // Here trg_begin is not called; the context names just the instance and the base, and trg_end
  // still closes it.
  if (fast || remote) {
    tc = TriggerContext{};
    tc.instance = inst;
    tc.base = TRG_BASE_DELETE;
  } else if (!trg_begin(&tc, inst, TRG_BASE_DELETE)) {
    trg_end(&tc);
    return 0;
  }
  // Exactly one target is accepted: none, or two and more, ends the statement with 0 rows.
  if (dml_mark_target_instances(sctx_first_table_instance(context), 0) != 1 || !dml_prepare_delete(inst)) {
    trg_end(&tc);
    return 0;
  }
  uint32_t& f = dml_end_check_flags();
  bool turned_on = false;
  if ((f & DML_TASK_END_CHECK) == 0 && inst->table != nullptr &&
      trg_list_has_action_kind(inst->table, TRG_BASE_DELETE + 2, kActionKinds)) {
    f |= DML_TASK_END_CHECK;
    turned_on = true;
  }
  bool saved = false;
  uint64_t count = 0;
  // A condition that reads the target's table again judges every row before the first goes.
  DmlChangedRows source(context, inst, limit);
  while (source.next() == 1) {
    const BtreeRowId row = inst->stored.row;
    dml_delete_one_row(context, &tc, row, inst, fast);
    if (err_pending()) {
      // A row still referenced by rows this statement deletes later: checked at the end.
      if (err_current_number() == ERR_FK_RESTRICT && !saved && !turned_on && (f & DML_TASK_END_CHECK) == 0) {
        saved = true;
        err_clear();
        f |= DML_TASK_END_CHECK;
        turned_on = true;
        dml_delete_one_row(context, &tc, row, inst, fast);
      }
      if (err_pending()) break;
    }
    ++count;
    // Tested after counting, so with limit 3 the loop stops after the third row without fetching a
    // fourth; limit 0 never stops it.
    if (limit != 0 && count >= limit) break;
  }
  // Fires once per statement, also when no row matched, with rows_affected 0. The count is stored
  // first so that the trigger can see it.
  if (!err_pending() && (tc.flags & TRG_AFTER_STATEMENT) != 0) {
    conn->rows_affected = static_cast<int64_t>(count);
    trg_fire(&tc, TRG_BASE_DELETE + 3);
  }
  // The bit belongs to the task and outlives this statement, so it is cleared on failure too; the
  // pending counts are asked only when no other error stands.
  if (turned_on) {
    f &= ~DML_TASK_END_CHECK;
    if (!err_pending()) conn_pending_fk_violation(conn, inst);
  }
  // A refusal retried under the end check is forgotten when the check passed at the end.
  (void)saved;
  trg_end(&tc);
  return err_pending() ? 0 : count;
}

}  // namespace

uint64_t dml_delete_all_rows(StatementContext* context, uint64_t limit) { return delete_rows_worker(context, false, limit); }

uint64_t dml_delete_all_rows_fast(StatementContext* context) { return delete_rows_worker(context, true, 0); }

// Takes no row lock, attaches no transaction and leaves the end-check bit as it finds it, so all
// of that is the caller's part. The instance must not be null, as its position is read before any
// test.
uint32_t dml_delete_row_logged_alone(StatementContext* context, TableInstance* inst) {
  TriggerContext tc;
  tc.instance = inst;
  tc.base = TRG_BASE_DELETE;
  return dml_delete_one_row(context, &tc, inst->stored.row, inst, true);
}
