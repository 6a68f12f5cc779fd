// Cursor moves: see statement_handle.h.
#include "exec/statement_handle.h"

#include <cstdio>

#include "exec/exec_registry.h"
#include "exec/handle_request_services.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "values/expr_node.h"

namespace {
// A null statement, a statement with no cursor and a cursor that is not a PlanCursor all end the
// same way: service_unavailable is called and null comes back, so callers test only for null.
PlanCursor* sth_plan_cursor(StatementContext* statement) {
  auto* plan = statement != nullptr ? dynamic_cast<PlanCursor*>(statement->cursor) : nullptr;
  if (plan == nullptr) service_unavailable("cursor of a statement");
  return plan;
}
}  // namespace

int cur_fetch_row(StatementContext* statement, int direction) {
  PlanCursor* plan = sth_plan_cursor(statement);
  if (plan == nullptr) return 0;
  // Each pass moves one row on from where the last one landed, so deleted rows are passed until a
  // row can be shown, an end is reached or an error is pending. CURSOR_ROW_UPDATED counts as a row
  // to show and ends the loop too.
  for (;;) {
    int32_t not_moved = 0;
    // Any direction other than 1 moves backward, 0 included.
    const int r = plan->move_relative(direction == 1 ? 1 : -1, &not_moved);
    if (r == CURSOR_ROW || r == CURSOR_ROW_UPDATED) {
      for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next)
        if (c->expression != nullptr) expr_evaluate(c->expression);
      return err_pending() ? 0 : 1;
    }
    // The pending-error test matters for the deleted status: without it the loop would go on
    // moving with an error already raised.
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
    // An out-of-range position has its error set above but still comes here;
    // StatementPlan::move_absolute refuses to move while an error is pending.
    return plan->move_absolute(n, rows_moved);
  }
  return plan->move_relative(n, rows_moved);
}

// ---- Statement handles ----------------------------------------------------------------------

namespace {

Connection* sth_current_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// The statement kinds that change rows: DELETE, INSERT, UPDATE.
constexpr int32_t kSthKindDelete = 6;
constexpr int32_t kSthKindInsert = 16;
constexpr int32_t kSthKindUpdate = 18;
// A described column of a result set (kinds from 0x4000 up describe other things).
constexpr uint32_t kSthResultColumnKinds = 0x4000;

class ResultSetCapture final : public DescriptionCapture {
 public:
  void column(const ColumnDescription& c) override {
    // The flag is only ever set, so one result column is enough whatever is described before or
    // after it.
    if (c.type < kSthResultColumnKinds) found = true;
  }
  bool found = false;
};

}  // namespace

StatementHandle::~StatementHandle() {
  // A handle whose compilation failed has no record, so there is nothing to drop from the
  // connection.
  if (record != nullptr) cur_handle_services()->drop_statement(connection, record);
}

// The caller owns the handle and deletes it. On failure the handle is deleted here, and its
// destructor also drops a record that was registered although an error is pending.
StatementHandle* cur_new_statement_handle(const char* text, uint32_t length) {
  auto* handle = new StatementHandle;
  handle->connection = sth_current_connection();
  if (handle->connection == nullptr) {
    service_unavailable("statement handle without a connection");
  } else {
    handle->record = cur_handle_services()->compile_statement(handle->connection, text, length);
  }
  if (err_pending() || handle->record == nullptr) {
    // A failure that left no error gets ERR_FATAL, so a null answer comes with an error pending.
    if (!err_pending()) err_raise(ERR_FATAL);
    delete handle;
    return nullptr;
  }
  return handle;
}

StatementRecord* sth_statement(const StatementHandle* handle) {
  return handle != nullptr && handle->record != nullptr ? cur_handle_services()->statement_of(handle->record)
                                                        : nullptr;
}

void sth_describe_output(StatementHandle* handle) {
  cur_handle_services()->describe_statement(handle->connection, handle->record);
}

bool sth_has_result_set(StatementHandle* handle) {
  // The known flag is kept apart from the answer so that "no result set" is cached as well;
  // testing has_result_set alone would describe such a statement again at every call.
  if (handle->result_set_known == 0) {
    ResultSetCapture capture;
    cur_capture_description(handle->connection, &capture, handle->record, nullptr);
    ++handle->result_set_describes;
    handle->has_result_set = capture.found ? 1 : 0;
    handle->result_set_known = 1;
  }
  return handle->has_result_set != 0;
}

uint32_t sth_execute(StatementHandle* handle, uint32_t option) {
  return cur_handle_services()->execute_statement(handle->connection, handle->record, option);
}

// Counts by walking the parameter list at every call; a handle without a statement gives 0.
uint32_t sth_parameter_count(StatementHandle* handle) {
  const StatementRecord* statement = sth_statement(handle);
  uint32_t count = 0;
  if (statement != nullptr)
    for (const ListCell* cell = statement->parameters; cell != nullptr; cell = cell->next) ++count;
  return count;
}

bool sth_is_data_change(StatementHandle* handle) {
  const StatementRecord* statement = sth_statement(handle);
  // Without a statement the answer is false, the same as for a statement that changes no rows.
  if (statement == nullptr) return false;
  return statement->kind == kSthKindDelete || statement->kind == kSthKindInsert || statement->kind == kSthKindUpdate;
}
