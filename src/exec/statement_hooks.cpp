// The execution folder's statement hooks (see statement_hooks.h).
#include "exec/statement_hooks.h"

#include "catalog/table_def.h"
#include "exec/statement_context.h"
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

void exec_install_statement_hooks() { plan_set_statement_hooks(&g_exec_statement_hooks); }
void exec_uninstall_statement_hooks() { plan_set_statement_hooks(nullptr); }
