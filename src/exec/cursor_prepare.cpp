// Statement preparation (see cursor_prepare.h).
#include "exec/cursor_prepare.h"

#include <cstring>

#include "catalog/table_def.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_fetch_client.h"
#include "exec/exec_registry.h"
#include "exec/optimizer_entries.h"
#include "exec/statement_checks.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "runtime/connection_flags.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/message_format.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"

namespace {

constexpr uint32_t kErrLocalTempInStoredQuery = 112;
constexpr uint32_t kErrNotServed = ERR_NOT_SUPPORTED;  // 413
constexpr uint32_t kMsgNotServed = 7960;
constexpr uint32_t kWarnPlanAvailable = 476;
// Where the row count of a statement without an estimate is found.
constexpr int32_t kCountRowsTarget = 1000000000;

CursorClientServices* prep_client() { return cur_client_services(); }

// Marks the connection as compiling for a scope (connection flag 0x4000).
class CompilingScope {
 public:
  // Saves the compiling bit as it stood, so was_ is either 0 or CONN_FLAG_COMPILING, and then sets
  // it. A nested scope finds the bit already set and leaves it set when it ends; the outermost
  // scope restores the original state.
  explicit CompilingScope(Connection* connection) : connection_(connection) {
    was_ = prep_client()->flags(connection) & CONN_FLAG_COMPILING;
    prep_client()->change_flags(connection, CONN_FLAG_COMPILING, CONN_FLAG_COMPILING);
  }
  ~CompilingScope() { prep_client()->change_flags(connection_, CONN_FLAG_COMPILING, was_); }
  // A copy would restore the flag a second time, possibly while the first scope is still running.
  CompilingScope(const CompilingScope&) = delete;
  CompilingScope& operator=(const CompilingScope&) = delete;

 private:
  Connection* connection_;
  uint32_t was_ = 0;
};

// Null when no task is current.
Connection* task_connection() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// The detail pointer is read as a parse node for STMT_SELECT alone, because the cast has no check
// of its own. A null statement and any other kind give null.
const ParseNode* query_of(const StatementRecord* statement) {
  return statement != nullptr && statement->kind == STMT_SELECT ? static_cast<const ParseNode*>(statement->detail)
                                                                : nullptr;
}

}  // namespace

// NaN compares false with everything, so it needs the test cost != cost; without it NaN would
// reach the integer cast, which is undefined. A negative cost becomes 0 and a fraction is cut off:
// 12.9 gives 12.
int32_t cur_saturated_cost(double cost) {
  if (cost > PREP_COST_LIMIT || cost != cost) return PREP_COST_SATURATED;
  return cost < 0 ? 0 : static_cast<int32_t>(cost);
}

// Statements of kinds 75, 97 and 99 (served by a provider), set operations and query blocks
// may become cursors. (A query block whose flag bit 0 is set is accepted as well: the check
// that would stop there has no bearing on the cursor.)
int cur_check_statement_shape(StatementRecord* statement) {
  if (statement == nullptr) return 0;
  // These kinds are accepted before query_of is asked, since it answers null for everything but
  // STMT_SELECT and they would be refused.
  if (statement->kind == CUR_KIND_UNLOAD_QUERY || statement->kind == CUR_KIND_PROVIDER_CALL ||
      statement->kind == CUR_KIND_REMOTE_CALL) {
    return 1;
  }
  const ParseNode* top = query_of(statement);
  if (top == nullptr) return 0;
  return top->kind == PN_SET_OPERATION || top->kind == PN_QUERY_SPEC ? 1 : 0;
}

// Works on a 32-bit copy of the caller's flags, adjusts it for the statement and the context's
// storage, then stores the low 16 bits. With SCTX_OWN_STORAGE_ONLY set, the caller's flags stay as
// given, apart from the read-only bit the statement may add. The statement may be null, the
// context may not.
void cur_set_cursor_flags(StatementContext* context, StatementRecord* statement, int level, uint32_t flags) {
  uint32_t f = flags;
  if (statement != nullptr && (statement->flags & STMT_FLAG_QUERY_FLAG) != 0) f |= CUR_FLAG_READ_ONLY;
  if ((context->flags & SCTX_OWN_STORAGE_ONLY) == 0) {
    f &= ~uint32_t{CUR_FLAG_0x80};
    // Extension rows are forced to read-only and lose FOR_UPDATE. Provider parts are added for a
    // cursor that is not forward-only: flags 0 with three parts end as 0x402 (PROVIDER_PARTS and
    // READ_ONLY), and 0x4 ends as 0x6.
    if ((context->flags & SCTX_EXTENSION_ROWS) != 0) {
      if ((f & CUR_FLAG_FORWARD_ONLY) == 0) f |= CUR_FLAG_PROVIDER_PARTS;
      // Runs after the line that adds the bit, so it also removes a bit the caller passed in: with
      // no parts list, or a single part, the flag never survives.
      if (context->provider_parts == nullptr || context->provider_parts->count <= 1) f &= ~uint32_t{CUR_FLAG_PROVIDER_PARTS};
      f &= ~uint32_t{CUR_FLAG_FOR_UPDATE};
      f |= CUR_FLAG_READ_ONLY;
    } else if (!((statement != nullptr && statement->kind == CUR_KIND_PROVIDER_CALL) ||
                 (f & CUR_FLAG_PROVIDER_PARTS) != 0)) {
      // Reached for rows that are neither extension rows, a provider call nor provider parts. The
      // cursor becomes forward-only whatever the caller asked: flags 0 end as 0x4.
      f &= ~uint32_t{CUR_FLAG_0x4000 | CUR_FLAG_0x80};
      f |= CUR_FLAG_FORWARD_ONLY;
    }
  }
  context->cursor_flags = static_cast<uint16_t>(f);
  // The context keeps a mirror of this bit in its own flags. It is cleared as well as set, because
  // cur_reprepare runs this again on a context that may still carry the old value.
  context->flags = (f & CUR_FLAG_COPY_TO_STATEMENT) != 0 ? (context->flags | SCTX_CURSOR_FLAG_800)
                                                         : (context->flags & ~SCTX_CURSOR_FLAG_800);
  // Comes last because the isolation must see the final flags, not those the caller passed.
  sctx_set_isolation(context, level, (f & CUR_FLAG_READ_ONLY) != 0, (f & CUR_FLAG_FORWARD_ONLY) != 0);
}

// FOR_UPDATE, from either the flags or the declaration, outweighs each reason to restrict.
// Declaration 0xC (RESTRICTION and OWN_COLUMNS) with updatable_setting on sets
// SCTX_NO_POSITIONED_CHANGE; 0xE adds FOR_UPDATE and clears it. Without CUR_DECL_RESTRICTION the
// result is not used and the bit is set.
void cur_set_change_restriction(StatementContext* context, uint32_t declaration, uint32_t flags, bool updatable_setting) {
  bool restricted = (flags & CUR_FLAG_READ_ONLY) != 0 || (declaration & CUR_DECL_READ_ONLY) != 0 ||
                    (updatable_setting && (declaration & CUR_DECL_OWN_COLUMNS) != 0);
  if ((flags & CUR_FLAG_FOR_UPDATE) != 0 || (declaration & CUR_DECL_FOR_UPDATE) != 0) restricted = false;
  if ((declaration & CUR_DECL_RESTRICTION) != 0) {
    context->flags = restricted ? (context->flags | SCTX_NO_POSITIONED_CHANGE) : (context->flags & ~SCTX_NO_POSITIONED_CHANGE);
  } else {
    context->flags |= SCTX_NO_POSITIONED_CHANGE;
  }
}

StatementContext* cur_compile(void* heap, StatementRecord* statement, int level, uint32_t flags, bool optimize_only) {
  StatementContext* context = opt_prepare_statement(heap, statement);
  if (context == nullptr) return nullptr;
  // A context can come back together with a pending error, so a non-null answer alone is not
  // success.
  if (err_pending()) {
    opt_destroy_statement(context);
    return nullptr;
  }
  cur_set_cursor_flags(context, statement, level, flags);
  // Has to be set before cur_finish_prepare, whose sctx_optimize call acts on it. Nothing is
  // optimised during the compile here.
  if (optimize_only) context->flags |= SCTX_OPTIMIZE_ONLY;
  if (sctx_destroy_if_error(context) != 0) return nullptr;
  return context;
}

// Estimates after the plan is open:
// 1. optimise and open (a failure destroys the context);
// 2. the plan's row estimate and cost;
// 3. an unknown estimate with counted rows asked: the rows not moved by a move to row
//    1,000,000,000 give the exact count, and the cursor goes back before the first row;
// 4. the connection's reported counts are the estimate; with the plan setting, warning 476
//    tells that a plan text is available;
// 5. the statement cost, saturated.
StatementContext* cur_finish_prepare(StatementContext* context, bool count_rows, bool report) {
  if (context == nullptr) return nullptr;
  if (sctx_optimize(context) == 0 || err_pending()) {
    opt_destroy_statement(context);
    return nullptr;
  }
  StatementPlan* plan = cur_plan(context);
  // Without a plan the estimate and the cost are both 0, and the counting below is skipped.
  int32_t estimate = plan != nullptr ? plan->row_estimate() : 0;
  const double cost = plan != nullptr ? plan->first_cost() : 0.0;
  // A negative estimate means unknown. Counting runs through the whole result, so it is done just
  // when the caller asks for it; otherwise the negative value is reported as it is.
  if (estimate < 0 && count_rows && plan != nullptr) {
    int32_t not_moved = 0;
    const int there = plan->move_absolute(kCountRowsTarget, &not_moved);
    int32_t ignored = 0;
    // The move back is not tried after a failed move forward; the failure is carried over so that
    // one test covers both.
    const int back = there == CURSOR_FAILED ? CURSOR_FAILED : plan->move_absolute(0, &ignored);
    if (there == CURSOR_FAILED || back == CURSOR_FAILED || err_pending()) {
      opt_destroy_statement(context);
      return nullptr;
    }
    // Row 1,000,000,000 lies 999,999,999 rows past row 1. With not_moved at 999,999,994, the
    // estimate is 999,999,999 - 999,999,994 = 5.
    estimate = (kCountRowsTarget - 1) - not_moved;
    // Stored in the plan too, so that later readers of the estimate get the counted value.
    plan->set_row_estimate(estimate);
  }
  Connection* connection = context->connection;
  prep_client()->set_row_counts(connection, estimate, estimate);
  if (report && prep_client()->plan_setting(connection) == 1 && plan != nullptr) err_raise_if_clear(kWarnPlanAvailable);
  prep_client()->set_statement_cost(connection, cur_saturated_cost(cost));
  if (sctx_destroy_if_error(context) != 0) return nullptr;
  return context;
}

// 1. the shape check (a statement of another shape is the caller's fault: 103603);
// 2. the compile; a context compiled outside a procedure is registered as a cursor of the
//    request (unless the connection binds on the client and no registration is asked);
// 3. the estimates.
StatementContext* cur_prepare_statement(void* heap, StatementRecord* statement, int level, uint32_t flags,
                                        int result_set_request, int second_request, bool register_cursor, int option) {
  (void)result_set_request;
  (void)second_request;
  (void)option;
  // Tested before the compile, so no context exists yet that would have to be released.
  if (cur_check_statement_shape(statement) == 0) fatal_internal_error(CUR_CHECK_NOT_A_CURSOR);
  StatementContext* context = cur_compile(heap, statement, level, flags);
  if (context == nullptr) return nullptr;
  Connection* connection = context->connection;
  CursorClientServices* c = prep_client();
  if (!err_pending() && !c->nested_in_procedure(connection) &&
      ((c->flags(connection) & CONN_FLAG_CLIENT_BINDING_MODE) == 0 || register_cursor)) {
    c->register_cursor(connection, context);
  }
  return cur_finish_prepare(context, c->count_rows_setting(connection), true);
}

// Compiles without optimising or opening: the context does not pass through cur_finish_prepare.
// The flags 6 are READ_ONLY (0x2) and FORWARD_ONLY (0x4).
StatementContext* cur_prepare_checked(void* heap, StatementRecord* statement, StatementContext* outer) {
  (void)outer;
  if (cur_check_statement_shape(statement) == 0) fatal_internal_error(CUR_CHECK_NOT_A_CURSOR);
  return cur_compile(heap, statement, -1, 6);
}

StatementContext* cur_prepare_with_options(void* heap, StatementRecord* statement, bool flag,
                                           const CurCompileOptions* options, bool optimize_only) {
  if (cur_check_statement_shape(statement) == 0) fatal_internal_error(CUR_CHECK_NOT_A_CURSOR);
  // Of the options record just the flags are read here; a null record adds none.
  const uint32_t flags = (flag ? uint32_t{CUR_FLAG_COPY_TO_STATEMENT} : 0u) | (options != nullptr ? options->flags : 0u);
  return cur_compile(heap, statement, -1, flags, optimize_only);
}

// The context must not be null, as its flags are written before cur_finish_prepare tests it. On
// failure that call destroys the context, so the old pointer is dead when null comes back.
StatementContext* cur_reprepare(StatementContext* context, StatementRecord* statement, int level, uint32_t flags) {
  cur_set_cursor_flags(context, statement, level, flags);
  CursorClientServices* c = prep_client();
  return cur_finish_prepare(context, c->count_rows_setting(context->connection), true);
}

StatementContext* cur_compile_internal(void* heap, StatementRecord* statement, bool flag_a, bool flag_b) {
  StatementContext* context = nullptr;
  {
    // The inner block ends the scope right after the compile, so the connection flag is restored
    // on success and failure alike, before the table list is freed.
    CompilingScope compiling(task_connection());
    context = cur_compile(heap, statement, -1, flag_a ? uint32_t{CUR_FLAG_COPY_TO_STATEMENT} : 0u, flag_b);
  }
  if (context != nullptr) {
    sctx_free_table_list(context->tables);
    // Cleared so that no later reader or destroy step meets the freed list.
    context->tables = nullptr;
  }
  return context;
}

StatementContext* cur_compile_query_node(void* heap, ParseNode* query, bool optimize_only) {
  // The record lives on this stack frame, so nothing may keep a pointer to it after the return.
  // The kind and detail are what query_of needs to find the query again.
  StatementRecord record{};
  record.kind = STMT_SELECT;
  record.detail = query;
  return cur_compile_internal(heap, &record, false, optimize_only);
}

StatementContext* cur_compile_view_query(ParseNode* query, bool bind_only) {
  StatementContext* context = cur_compile_query_node(nullptr, query, bind_only);
  if (context == nullptr) return nullptr;
  if (SctxTableList* tables = context->tables; tables != nullptr) {
    for (uint32_t i = 0; i < tables->count; ++i) {
      TableDef* table = tables->items[i];
      if (table != nullptr && table->kind == TABLE_KIND_TEMP_LOCAL) {
        const char* name = table->name_text();
        err_raise1(kErrLocalTempInStoredQuery, name != nullptr ? name : "");
        opt_destroy_statement(context);
        return nullptr;
      }
    }
  }
  return context;
}

StatementContext* cur_prepare_provider_statement(StatementContext* context, int level, uint32_t flags,
                                                 StatementRecord* statement) {
  (void)level;
  (void)flags;
  if (statement != nullptr && statement->kind == CUR_KIND_UNLOAD_QUERY) {
    // The text of message 7960 is formatted first and then passed as the argument of error 413.
    char text[256] = {};
    msg_format(kMsgNotServed, text, sizeof text);
    err_raise1(kErrNotServed, text);
    if (context != nullptr) sctx_destroy(context);
    return nullptr;
  }
  // Provider parts (the extension provider's sub-statements) are served once the provider
  // interface of the SQL component's kind-4 process is reachable from here.
  err_raise(ERR_FATAL);
  if (context != nullptr) sctx_destroy(context);
  return nullptr;
}

StatementContext* cur_prepare_substatement(StatementRecord* statement, SctxTableList* tables) {
  (void)tables;
  StatementContext* context = cur_compile_internal(nullptr, statement, false, false);
  // Set after the compile, which therefore runs without it. The context arrives with its table
  // list already freed by cur_compile_internal.
  if (context != nullptr) context->flags |= SCTX_DESCRIBE_ONLY;
  return context;
}
