// The execution folder's statement hooks (see statement_hooks.h).
#include "exec/statement_hooks.h"

#include "catalog/table_def.h"
#include "exec/dml_collect.h"
#include "exec/row_delete.h"
#include "exec/row_update.h"
#include "exec/statement_context.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "exec/table_instance.h"
#include "txn/lock_manager.h"

namespace {

ExecStatementHooks g_exec_statement_hooks;

// The level the current-row lock is taken at for a scan at level 0 or 1.
constexpr uint8_t kCursorLockIsolation = 2;

}  // namespace

void ExecStatementHooks::lock_current_rows(StatementPlan* plan) {
  StatementContext* context = plan->statement_context();
  if (context == nullptr || context->cursor != static_cast<StatementCursor*>(plan)) return;
  if ((context->cursor_flags & SCTX_CURSOR_LOCK_ROWS) == 0 || (context->cursor_flags & SCTX_CURSOR_NO_ROW_LOCKS) != 0) {
    return;
  }
  TableInstance* const* scanned = plan->scanned_tables();
  if (scanned == nullptr) return;
  for (TableInstance* const* p = scanned; *p != nullptr; ++p) {
    TableInstance* inst = *p;
    if (inst->isolation > 1 || (inst->flags & TINST_LOCK_ROWS_FOR_UPDATE) != 0) continue;
    if (inst->table == nullptr || !inst->table->has_flag(TDEF_OWNED_BASE)) continue;
    const uint8_t level = inst->isolation;
    inst->isolation = kCursorLockIsolation;
    const int usable = tinst_lock_current_row(inst, false);
    inst->isolation = level;
    if (usable == 0) return;  // raised (a refusal), or the row went: the fetch reports it
  }
}

bool ExecStatementHooks::row_changed(TableInstance* instance) {
  const RowLock* lock = &instance->row_lock.lock;
  if (!lk_row_is_attached(lock)) return false;
  return (lock->flags & (ROWLOCK_PAGE_CHANGED | ROWLOCK_LATCH_CHANGED)) != 0;
}

namespace {

// The target's current row locked for its change: true on the row, false with the error
// raised (a refused lock, or 363 for a row that went under the cursor).
bool lock_target_for_change(TableInstance* inst) {
  const int locked = dml_lock_positioned_row(inst);
  if (locked > 0) return true;
  if (locked == 0 && !err_pending()) err_raise1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
  return false;
}

// A driver's status as the hook answers it: 0, or the status with its error recorded (a
// driver may answer "not on a row" without recording it).
int change_status(uint32_t status, TableInstance* inst) {
  if (status == 0 && !err_pending()) return 0;
  if (!err_pending()) {
    if (status == ERR_CURSOR_NOT_ON_ROW) {
      err_raise1(ERR_CURSOR_NOT_ON_ROW, tinst_error_name(inst));
    } else {
      err_raise(status);
    }
  }
  return int(err_current_number());
}

// The instance a positioned change changes, locked for the change: 0, or the error row
// recorded (a plan with no single target: 368).
int locked_target(StatementPlan* plan, ChangeTarget* target, TableInstance** inst, StatementContext** context) {
  *inst = StatementPlan::target_instance_of(target);
  *context = plan->statement_context();
  if (*inst == nullptr || *context == nullptr) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return ERR_VIEW_NOT_UPDATABLE;
  }
  if (!lock_target_for_change(*inst)) {
    dml_keep_positioned_lock(*inst);
    return int(err_current_number());
  }
  return 0;
}

}  // namespace

int ExecStatementHooks::update_row(StatementPlan* plan, ChangeTarget* target) {
  TableInstance* inst = nullptr;
  StatementContext* context = nullptr;
  if (const int refused = locked_target(plan, target, &inst, &context); refused != 0) return refused;
  // The driver changes the instance marked as the statement's target.
  const uint32_t marked = inst->flags & TINST_VALUES_ASSIGNED;
  inst->flags |= TINST_VALUES_ASSIGNED;
  const uint32_t status = dml_update_current_row(context);
  inst->flags = (inst->flags & ~TINST_VALUES_ASSIGNED) | marked;
  dml_keep_positioned_lock(inst);
  return change_status(status, inst);
}

int ExecStatementHooks::delete_row(StatementPlan* plan, ChangeTarget* target) {
  TableInstance* inst = nullptr;
  StatementContext* context = nullptr;
  if (const int refused = locked_target(plan, target, &inst, &context); refused != 0) return refused;
  const uint32_t status = dml_delete_row_at(context, inst);
  dml_keep_positioned_lock(inst);
  return change_status(status, inst);
}

void exec_install_statement_hooks() { plan_set_statement_hooks(&g_exec_statement_hooks); }
void exec_uninstall_statement_hooks() { plan_set_statement_hooks(nullptr); }
