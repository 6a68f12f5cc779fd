// The statement hooks of the execution folder: what a statement root (StatementPlan) needs
// of its statement context and table instances, installed into plan_set_statement_hooks.
//   - lock_current_rows: after a fetch that found a row, when the root is its statement's
//     cursor and the statement's cursor flags have 0x200 without 0x2000, the current row of
//     every scanned instance at isolation 0 or 1 that is not read for update and whose table
//     takes row locks (TDEF_OWNED_BASE) is locked with tinst_lock_current_row as if the level
//     were 2; the instance's level is restored afterwards. A refused lock is raised by
//     tinst_lock_current_row, so the fetch fails through the protocol's pending-error test.
//   - row_changed: the row lock of the instance carries a change mark (the row went or was
//     changed under its latch).
//   - update_row, delete_row: the positioned change of the target's current row. The row
//     is locked for the change first (dml_lock_positioned_row: a row read without a lock
//     is locked now and read again under it); a row that went meanwhile, or one that cannot
//     be locked, is 363. The lock then goes to the owner's kept locks. The update
//     writes the values the caller assigned to the target instance (tinst_assign_value)
//     through dml_update_current_row; the delete goes through dml_delete_row_at.
//   - insert_rows keeps "not available" (291): a row inserted through a cursor is built by
//     the statement layer (statements/positioned_changes.h) in an instance of its own, so
//     that the cursor's scan keeps its position.
//
// Thread-safety: the hooks run on the task of the statement's connection.
#pragma once

#include "exec/statement_plan.h"

// The cursor flags of a statement context read by lock_current_rows.
inline constexpr uint16_t SCTX_CURSOR_LOCK_ROWS = 0x200;
inline constexpr uint16_t SCTX_CURSOR_NO_ROW_LOCKS = 0x2000;

class ExecStatementHooks final : public PlanStatementHooks {
 public:
  void lock_current_rows(StatementPlan* plan) override;
  bool row_changed(TableInstance* instance) override;
  int update_row(StatementPlan* plan, ChangeTarget* target) override;
  int delete_row(StatementPlan* plan, ChangeTarget* target) override;
};

// Installs the hooks above (and the uninstall puts back the defaults).
void exec_install_statement_hooks();
void exec_uninstall_statement_hooks();
