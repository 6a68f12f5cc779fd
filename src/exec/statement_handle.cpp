// Cursor moves: see statement_handle.h.
#include "exec/statement_handle.h"

#include <cstdio>

#include "exec/exec_registry.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"

namespace {
PlanCursor* sth_plan_cursor(StatementContext* statement) {
  auto* plan = statement != nullptr ? dynamic_cast<PlanCursor*>(statement->cursor) : nullptr;
  if (plan == nullptr) service_unavailable("cursor of a statement");
  return plan;
}
}  // namespace

int cur_fetch_row(StatementContext* statement, int direction) {
  PlanCursor* plan = sth_plan_cursor(statement);
  if (plan == nullptr) return 0;
  for (;;) {
    int32_t not_moved = 0;
    const int r = plan->move_relative(direction == 1 ? 1 : -1, &not_moved);
    if (r == CURSOR_ROW || r == CURSOR_ROW_UPDATED) {
      for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next)
        if (c->expression != nullptr) expr_evaluate(c->expression);
      return err_pending() ? 0 : 1;
    }
    if (r == CURSOR_NO_ROW || r == CURSOR_FAILED || err_pending()) return 0;
    // A row deleted or changed under the move: the next one.
  }
}

int cur_scroll_fetch_raw(StatementContext* statement, int absolute, int32_t n, int32_t* rows_moved) {
  *rows_moved = 0;
  PlanCursor* plan = sth_plan_cursor(statement);
  if (plan == nullptr) return CURSOR_FAILED;
  if (absolute != 0) {
    if (n == INT32_MAX || n == INT32_MIN) {
      char text[16];
      std::snprintf(text, sizeof text, "%d", n);
      err_set1(ERR_CURSOR_MOVE_OUT_OF_RANGE, text);
    }
    return plan->move_absolute(n, rows_moved);
  }
  return plan->move_relative(n, rows_moved);
}
