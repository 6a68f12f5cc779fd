// Rows of an UPDATE or DELETE collected before the first change (dml_collect.h).
#include "exec/dml_collect.h"

#include <algorithm>
#include <unordered_set>

#include "exec/exec_registry.h"
#include "exec/plan_builder.h"
#include "exec/plan_support.h"
#include "optimizer/optimizer.h"
#include "runtime/error_codes.h"
#include "access/stored_table.h"
#include "exec/row_insert.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_manager.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace {

bool sub_plans_read_table(const StatementPlan* plan, const TableDef* table, int depth) {
  if (plan == nullptr || depth > 64) return false;
  for (StatementPlan* s = plan->first_sub_plan(); s != nullptr; s = s->next_sub_plan()) {
    for (TableInstance* i = s->first_table_instance(); i != nullptr; i = i->next) {
      if (i->table == table) return true;
    }
    if (sub_plans_read_table(s, table, depth + 1)) return true;
  }
  return false;
}

// The rows collected so far, by identifier: a row the search meets again is not taken twice.
using CollectedRowSet = std::unordered_set<uint64_t>;
uint64_t row_key(BtreeRowId row) { return (uint64_t{row.page} << 8) | row.slot; }

// A detached copy of a node's value (evaluated first): a node of the value's type, marked
// evaluated and constant. Null with the error raised.
ExprNode* carried_copy(ExprNode* e) {
  if ((e->flags & EXPR_EVALUATED) == 0) expr_evaluate(e);
  if (err_pending()) return nullptr;
  ExprNode* copy = g_default_expr_builder.new_null(e->type.descriptor != nullptr ? e->type.descriptor->type_code() : 0);
  if (copy == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  copy->type = e->type;
  if ((e->flags & EXPR_NULL) == 0) {
    copy->type.descriptor->assign(copy, e);
    copy->flags &= ~EXPR_NULL;
  }
  copy->flags |= EXPR_EVALUATED | EXPR_CONSTANT;
  return copy;
}

// Gives a carried node the value copied with its row.
void carried_restore(ExprNode* node, ExprNode* copy) {
  expr_set_null(node);
  if ((copy->flags & EXPR_NULL) == 0) {
    node->type.descriptor->assign(node, copy);
    node->flags &= ~EXPR_NULL;
  }
  node->flags |= EXPR_EVALUATED;
  // What read the value before reads it again.
  expr_invalidate_dependents(node);
}

}  // namespace

bool dml_statement_reads_target_again(StatementContext* context, const TableInstance* target) {
  if (context == nullptr || target == nullptr || target->table == nullptr) return false;
  auto* plan = dynamic_cast<StatementPlan*>(context->cursor);
  if (plan == nullptr) return false;
  // Another instance of the target's table beside it (UPDATE t ... FROM t t2): its rows
  // must be read as the statement found them, whatever the join order.
  for (TableInstance* i = plan->first_table_instance(); i != nullptr; i = i->next) {
    if (i != target && i->table == target->table) return true;
  }
  return sub_plans_read_table(plan, target->table, 0);
}

bool dml_collect_rows(StatementContext* context, TableInstance* target, uint64_t limit, std::vector<BtreeRowId>* rows) {
  CollectedRowSet seen;
  while (!err_pending() && dml_fetch_next(context) == 1) {
    if (!seen.insert(row_key(target->stored.row)).second) continue;
    rows->push_back(target->stored.row);
    if (limit != 0 && rows->size() >= limit) break;
  }
  return !err_pending();
}

int dml_reposition_target(TableInstance* target, BtreeRowId row) {
  bool found = false;
  const uint32_t st = stab_fetch_by_id(&target->stored, row, nullptr, &found);
  if (st != STAB_OK) {
    dml_raise_error(st, target->table_name);
    return -1;
  }
  if (!found) return 0;
  // The column values read the row they now stand on.
  target->flags &= ~TINST_ROW_CACHED;
  if (target->current_values != nullptr) {
    for (uint32_t i = 0; i < target->current_values->count; ++i) {
      if (ExprNode* v = *expr_vector_at(target->current_values, i)) expr_invalidate(v);
    }
  }
  return err_pending() ? -1 : 1;
}

DmlChangedRows::DmlChangedRows(StatementContext* context, TableInstance* target, uint64_t limit)
    : context_(context), target_(target), collect_(dml_statement_reads_target_again(context, target)) {
  if (!collect_) return;
  if (QueryOptimizer* o = plan_owned_optimizer(dynamic_cast<StatementPlan*>(context->cursor))) {
    for (const auto& column : o->update_columns) carried_.push_back(column.second);
    // What the SET values' sub-queries read of the other tables goes with the row too.
    for (ExprNode* column : o->update_correlation) {
      if (std::find(carried_.begin(), carried_.end(), column) == carried_.end()) carried_.push_back(column);
    }
  }
  // An UPDATE's new values are computed as the rows are collected, from the table as the
  // statement found it (a SET sub-query over the target's table must not see the rows
  // changed before its own); the default pass's values are made again for every row.
  if (target->assigned != nullptr) {
    for (uint32_t i = 0; i < target->assigned->count; ++i) {
      ExprNode* value = *expr_vector_at(target->assigned, i);
      if (value != nullptr && (value->flags & EXPR_BUILDER_MARK) == 0) computed_.push_back(value);
    }
  }
  if (carried_.empty() && computed_.empty()) {
    dml_collect_rows(context, target, limit, &rows_);
    return;
  }
  CollectedRowSet seen;
  while (!err_pending() && dml_fetch_next(context) == 1) {
    // A row the search finds again (two rows of another table join it) is changed once,
    // with the values it was first found with.
    if (!seen.insert(row_key(target->stored.row)).second) continue;
    rows_.push_back(target->stored.row);
    for (ExprNode* n : carried_) {
      ExprNode* copy = carried_copy(n);
      if (copy == nullptr) return;
      carried_values_.push_back(copy);
    }
    for (ExprNode* n : computed_) {
      ExprNode* copy = carried_copy(n);
      if (copy == nullptr) return;
      computed_values_.push_back(copy);
    }
    if (limit != 0 && rows_.size() >= limit) break;
  }
}

DmlChangedRows::~DmlChangedRows() {
  for (ExprNode* n : carried_values_) expr_free_with_value(n);
  for (ExprNode* n : computed_values_) expr_free_with_value(n);
}

int DmlChangedRows::next() {
  if (err_pending()) return 0;
  if (!collect_) {
    int r = dml_fetch_next(context_);
    // Every row is changed under its exclusive lock, and from its latest committed values.
    // A row is read again and judged again once: the lock is held from then on.
    BtreeRowId judged{0, ROW_SLOT_NONE};
    while (r == 1) {
      const BtreeRowId row = target_->stored.row;
      // A row judged again may have had its key changed meanwhile: an index scan meets it
      // again under its new key, and it is changed once.
      if (!judged_again_.empty() && std::find(judged_again_.begin(), judged_again_.end(), row) != judged_again_.end()) {
        r = dml_fetch_next(context_);
        continue;
      }
      const int locked = dml_lock_target_row(target_);
      if (locked < 0) return 0;
      const bool same = row.page == judged.page && row.slot == judged.slot;
      if (locked == 1 || (locked == 2 && same)) {
        if (same) judged_again_.push_back(row);
        return 1;
      }
      if (locked == 2) judged = row;
      // Locked after it was read: judged again by the statement's cursor (which moves on
      // when the row went or no longer qualifies), then locked again.
      if (locked == 2) r = dml_refetch_current(context_);
      if (locked == 0 || r == 0) r = dml_fetch_next(context_);
    }
    return 0;
  }
  while (at_ < rows_.size()) {
    const size_t at = at_;
    if (!carried_.empty()) {
      ExprNode* const* values = carried_values_.data() + at * carried_.size();
      for (size_t i = 0; i < carried_.size(); ++i) carried_restore(carried_[i], values[i]);
    }
    const int r = dml_reposition_target(target_, rows_[at_++]);
    if (r != 1) {
      if (r != 0) return 0;
      continue;
    }
    // The collected row read again under its lock: a row that went is passed over.
    const int locked = dml_lock_target_row(target_);
    if (locked < 0) return 0;
    if (locked == 0) continue;
    target_->flags &= ~TINST_ROW_READ_AGAIN;
    // The new values computed when the row was collected, given back once the row is read
    // again (reading it invalidates whatever depends on its columns).
    if (!computed_.empty()) {
      ExprNode* const* values = computed_values_.data() + at * computed_.size();
      for (size_t i = 0; i < computed_.size(); ++i) carried_restore(computed_[i], values[i]);
    }
    return 1;
  }
  return 0;
}

int dml_lock_target_row(TableInstance* target) {
  if (target->stored.storage == nullptr || target->stored.row.slot == ROW_SLOT_NONE) return 1;
  // A row its scan read without a row lock to take (a source with no lock manager behind it)
  // is changed as it was read.
  if (!lk_row_is_attached(&target->row_lock.lock)) return 1;
  if (tinst_lock_current_row(target, true) == 0) return err_pending() ? -1 : 0;
  if ((target->flags & TINST_ROW_READ_AGAIN) == 0) return 1;
  target->flags &= ~TINST_ROW_READ_AGAIN;
  return 2;
}

int dml_lock_positioned_row(TableInstance* target) {
  if (target->stored.storage == nullptr || target->stored.row.slot == ROW_SLOT_NONE) return 0;
  RowLock* lock = &target->row_lock.lock;
  if (!lk_row_is_attached(lock)) {
    lk_row_attach(lock, RowKey{target->stored.row.page, target->stored.row.slot}, 0, 0);
    if (!lk_row_is_attached(lock)) return 0;
  }
  if (tinst_lock_current_row(target, true) == 0) return err_pending() ? -1 : 0;
  if ((target->flags & TINST_ROW_READ_AGAIN) == 0) return 1;
  target->flags &= ~TINST_ROW_READ_AGAIN;
  return 2;
}

void dml_keep_positioned_lock(TableInstance* target) {
  RowLock* lock = &target->row_lock.lock;
  if (!lk_row_is_attached(lock)) return;
  if (lock->mode != LK_MODE_NONE && lock->owner != nullptr) {
    lk_owner_keep_row_lock(lock->owner, lock);
  } else {
    lk_row_release_if_attached(lock);
  }
  target->held_mode = LK_MODE_NONE;
}

int dml_refetch_current(StatementContext* context) {
  auto* plan = dynamic_cast<PlanCursor*>(context->cursor);
  // A row source of another kind reads no stored rows to judge again.
  if (plan == nullptr) return 1;
  const int r = plan->refresh_current();
  if (err_pending() || r == CURSOR_FAILED) return -1;
  return r == CURSOR_ROW || r == CURSOR_ROW_UPDATED ? 1 : 0;
}
