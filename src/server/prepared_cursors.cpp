// Describe, cursor open, fetch and change requests of a client connection
// (prepared_statements.h): requests 27, 28, 33, 35 to 43, 45, 46 and 69.
//
// An open query cursor keeps its run in its CursorRecord: the StatementContext of the plan
// it runs on and the values the client sent with the open. A plan whose markers are
// parameter nodes goes back to the prepared statement when the cursor closes
// (conn_end_cursor_run); the next open with the same flags and values of the same types
// runs it again with the new values (plan_cache.h: req_take_cursor_plan). A plan that folded
// its values in as constants is destroyed on close.
#include <cstring>
#include <memory>
#include <vector>

#include "exec/cursor_fetch.h"
#include "exec/cursor_prepare.h"
#include "exec/exec_registry.h"
#include "exec/optimizer_entries.h"
#include "exec/result_desc.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/connection_flags.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/service_unavailable.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/handle_tables.h"
#include "server/plan_cache.h"
#include "server/prepared_statements.h"
#include "server/statement_entry.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "optimizer/cursor_settings.h"
#include "optimizer/optimizer.h"
#include "statements/positioned_changes.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/client_channel.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/value_buffer.h"
#include "values/type_codes.h"

namespace {

// Connection counters: 53 repositions, 81 open cursors.
constexpr int CURSOR_COUNTER_REPOSITIONS = 53;
constexpr int CURSOR_COUNTER_OPEN = 81;
// The channel question whose answer tells the TDS conventions apart.
constexpr int32_t CHANNEL_QUESTION_TDS_CONVENTIONS = 4;

uint32_t cursor_body_u32(const ClientRequest& r, uint32_t at) {
  return uint32_t{r.data[at]} | (uint32_t{r.data[at + 1]} << 8) | (uint32_t{r.data[at + 2]} << 16) |
         (uint32_t{r.data[at + 3]} << 24);
}
uint16_t cursor_body_u16(const ClientRequest& r, uint32_t at) {
  return static_cast<uint16_t>(r.data[at] | (r.data[at + 1] << 8));
}

// The body holds at least `minimum` bytes (460 otherwise; the long form never does).
bool cursor_body_holds(const ClientRequest& r, uint32_t minimum) {
  if (r.data == nullptr || r.length == CLIENT_REQUEST_LONG_FORM || r.length < minimum) {
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  return true;
}

uint32_t& cursor_counter(Connection* c, int number) { return c->counters[number - CONN_COUNTER_FIRST]; }

StatementRecord* statement_of(const PreparedRecord* record) {
  return record != nullptr ? static_cast<StatementRecord*>(record->statement) : nullptr;
}
StatementContext* plan_of(const CursorRecord* cursor) { return static_cast<StatementContext*>(cursor->plan); }

// The number of values a statement's markers take (the highest marker number + 1).
uint32_t marker_count(const StatementRecord* statement) {
  uint32_t count = 0;
  for (const ListCell* cell = statement->parameters; cell != nullptr; cell = cell->next) {
    const auto* marker = static_cast<const ParameterNode*>(cell->element);
    if (marker != nullptr && marker->number >= 0 && uint32_t(marker->number) + 1 > count) {
      count = uint32_t(marker->number) + 1;
    }
  }
  return count;
}

// Fills `values` with one NULL per marker (the values a statement is described with).
bool null_values(const StatementRecord* statement, ParameterValueSet* values) {
  const uint32_t count = marker_count(statement);
  if (count == 0) return true;
  values->values = static_cast<ExprNode**>(mem_alloc(sizeof(ExprNode*) * count));
  if (values->values == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  values->room = count;
  for (uint32_t i = 0; i < count; ++i) {
    ExprNode* n = g_default_expr_builder.new_null(TYPE_NONE);
    if (n == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    n->flags |= EXPR_CONSTANT;
    values->values[values->count++] = n;
  }
  return true;
}

// Every result column is bound in the type its description announced, so that the scrolling
// fetch sends each one (a column without a binding is not sent).
bool bind_result_columns(Connection* c, StatementContext* context) {
  StatementPlan* plan = cur_plan(context);
  uint32_t i = 0;
  for (ResultColumn* column = plan->result_columns(); column != nullptr; column = column->next, ++i) {
    int16_t code = 0;
    int32_t param = 0;
    if (column->expression != nullptr && column->expression->type.descriptor != nullptr) {
      desc_send_type(c, &column->expression->type, &code, &param);
    }
    if (sctx_set_entry(context, code, param, i, SCTX_RESULT_BINDINGS) == nullptr) return false;
  }
  return true;
}

void destroy_plan(StatementContext* context) {
  if (context == nullptr) return;
  sctx_close_cursor(context);
  opt_destroy_statement(context);
}

// The values a build or a kept plan reads, set on the statement while it is planned.
class StatementValues {
 public:
  StatementValues(StatementRecord* statement, const ParameterValueSet& values) : statement_(statement) {
    static ExprNode* const kNoValues[1] = {nullptr};
    if (statement->parameters != nullptr) {
      // Without values every marker is missing (372) rather than NULL.
      statement->parameter_values = values.values != nullptr ? values.values : kNoValues;
      statement->parameter_value_count = values.count;
    }
  }
  ~StatementValues() {
    statement_->parameter_values = nullptr;
    statement_->parameter_value_count = 0;
  }
  StatementValues(const StatementValues&) = delete;
  StatementValues& operator=(const StatementValues&) = delete;

 private:
  StatementRecord* statement_;
};

// The cursor flags a client's open asks of the plan: the bits the open carries that name a
// cursor behaviour (read-only and the row-lock choices; bit 0 is the close at the end of the
// transaction, which the optimizer only describes). A client gives no other bit a meaning,
// so a stray one never asks for a setting the plan cannot keep (494).
constexpr int32_t kNotACursor = -1;
constexpr uint16_t kCursorSettingsBits = CURSOR_FLAG_MARK | CUR_FLAG_READ_ONLY | CUR_FLAG_LOCK_ROWS | CUR_FLAG_NO_ROW_LOCKS;
int32_t cursor_settings_flags(uint16_t open_flags) { return int32_t(open_flags & kCursorSettingsBits); }

// Builds and opens the plan of a query for the values set on the statement
// (StatementValues): compiled into it as constants, or, with `nodes`, held in parameter
// nodes so that the plan can run again with other values. *nodes is cleared when the plan
// folded a value in after all (it then serves this run only). A cursor's open hands its
// flags (`cursor_flags`, kNotACursor for a plan that only describes) to the optimizer as the
// requested cursor settings. Null with the error recorded.
StatementContext* build_query_plan(Connection* c, StatementRecord* statement, bool* nodes,
                                   int32_t cursor_flags = kNotACursor) {
  StatementRecord* const running = c->running_statement;
  c->running_statement = statement;
  const bool wanted = *nodes;
  if (wanted) statement->flags |= STMT_FLAG_PARAMETER_NODES;
  StatementContext* context = nullptr;
  bool ok = true;
  for (int attempt = 0; context == nullptr && attempt < 2; ++attempt) {
    context = opt_prepare_statement(nullptr, statement);
    if (context == nullptr) break;
    if (context->connection == nullptr) context->connection = c;
    QueryOptimizer* optimizer = opt_statement_optimizer(context);
    if (optimizer != nullptr && cursor_flags != kNotACursor) {
      opt_cursor_settings_from_flags(&optimizer->cursor, uint32_t(cursor_flags));
    }
    ok = sctx_optimize(context) != 0 && !err_pending();
    if (ok && (statement->flags & STMT_FLAG_PARAMETER_NODES) != 0 && optimizer != nullptr &&
        opt_parameter_nodes_converted(optimizer)) {
      // A value met something of another type: as a node it would not be compared as the
      // constant it is. Built again with the values folded in.
      destroy_plan(context);
      context = nullptr;
      statement->flags &= ~STMT_FLAG_PARAMETER_NODES;
    }
  }
  *nodes = wanted && (statement->flags & STMT_FLAG_PARAMETER_NODES) != 0;
  statement->flags &= ~STMT_FLAG_PARAMETER_NODES;
  if (context != nullptr) {
    if (ok && cur_plan(context) == nullptr) {
      service_unavailable("a query without a plan");
      ok = false;
    }
    if (ok) ok = bind_result_columns(c, context) && !err_pending();
    if (!ok) {
      if (!err_pending()) err_raise(ERR_FATAL);
      destroy_plan(context);
      context = nullptr;
    }
  }
  c->running_statement = running;
  return context;
}

bool open_cursor_run(Connection* c, ClientChannel* channel, CursorRecord* cursor, uint16_t flags,
                     ParameterValueSet* values);

// The cursor open of request 33 for a cursor given its statement: the client's values are
// read, the plan built and the cursor marked open. False with the error recorded (the
// cursor stays closed).
bool open_query_cursor(Connection* c, ClientChannel* channel, CursorRecord* cursor, uint16_t flags) {
  StatementRecord* statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
  cursor->open_flags = flags;
  const int32_t kind = statement->kind;
  if (kind != STMT_KIND_QUERY) {
    req_drain_results(channel);
    // Calls open as procedure cursors, which need the procedure interpreter.
    if (kind == 40 || kind == 90) {
      service_unavailable("procedure cursors");
    } else {
      err_raise(ERR_ROW_CURSOR_KIND);
    }
    return false;
  }
  auto* values = new ParameterValueSet;
  if (statement->parameters != nullptr) {
    if (!req_read_param_values(channel, values)) {
      delete values;
      return false;
    }
  } else {
    req_drain_results(channel);
  }
  return open_cursor_run(c, channel, cursor, flags, values);
}

// The run of a query cursor over its statement with the values (owned from here on); a
// cursor that server-side code opens has no channel, and no client sees the open.
bool open_cursor_run(Connection* c, ClientChannel* channel, CursorRecord* cursor, uint16_t flags,
                     ParameterValueSet* values) {
  StatementRecord* statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
  cursor->open_flags = flags;
  auto* record = static_cast<PreparedRecord*>(cursor->statement);
  StatementContext* context = nullptr;
  bool reusable = false;
  PlanVersions versions = req_plan_versions(c);
  {
    StatementValues set(statement, *values);
    // The plan of an earlier open of the statement, when it suits these values and flags.
    StatementRecord* const running = c->running_statement;
    c->running_statement = statement;
    context = req_take_cursor_plan(c, record, statement, flags);
    c->running_statement = running;
    if (context != nullptr) {
      versions.catalog = record->plan_catalog_version;
      versions.schema = record->plan_schema_version;
      reusable = true;
    } else if (!err_pending()) {
      uint32_t types = 0;
      bool nodes = req_plan_wants_nodes(record, statement, &types);
      const bool wanted = nodes;
      context = build_query_plan(c, statement, &nodes, cursor_settings_flags(flags));
      if (context != nullptr && wanted && !nodes) req_plan_refuse_types(record, types);
      // A plan without markers runs again as it is; one that folded a value serves this open.
      reusable = context != nullptr && (statement->parameters == nullptr || nodes);
    }
  }
  if (context == nullptr) {
    delete values;
    return false;
  }
  // The TDS conventions describe the result at the open (the channel keeps the cursor's
  // row format from it); the native client asks for the description itself.
  if (channel == nullptr) {
    // Nothing to tell a client.
  } else if (channel->query_capability(CHANNEL_QUESTION_TDS_CONVENTIONS)) {
    StatementRecord* const running = c->running_statement;
    c->running_statement = statement;
    const bool started = cur_start_result_set(context, true) != 0;
    c->running_statement = running;
    if (!started) {
      destroy_plan(context);
      delete values;
      return false;
    }
  } else {
    channel->begin_rows(0, 0);
  }
  // A cursor opened read-only changes no row (245).
  if ((flags & CUR_FLAG_READ_ONLY) != 0) cur_plan(context)->set_read_only(true);
  cursor->plan = context;
  cursor->values = values;
  cursor->pending_position = 0;
  cursor->plan_reusable = reusable;
  cursor->plan_schema_version = versions.schema;
  cursor->plan_catalog_version = versions.catalog;
  cursor->flags |= CURSOR_OPEN;
  cursor->nesting_level = c->nesting_level;
  ++cursor_counter(c, CURSOR_COUNTER_OPEN);
  return true;
}

// The open cursor a request names: null (379 raised when `raise`) for an unknown handle or a
// cursor without a run.
CursorRecord* open_cursor_of(Connection* c, const ClientRequest& r, bool raise) {
  CursorRecord* cursor = conn_find_cursor(c, cursor_body_u32(r, 0), raise);
  if (cursor == nullptr) return nullptr;
  if ((cursor->flags & CURSOR_OPEN) == 0 || cursor->plan == nullptr) {
    if (raise) err_raise(ERR_ROW_UNKNOWN_CURSOR);
    return nullptr;
  }
  return cursor;
}

// A pending row position the client set (request 37) joins the row counters before the
// cursor moves again.
void apply_pending_position(CursorRecord* cursor) {
  if (cursor->pending_position == 0) return;
  cur_update_row_counters(plan_of(cursor), static_cast<int16_t>(cursor->pending_position));
  cursor->pending_position = 0;
}

// Row nodes the fetch made go back to the plan once the rows are sent.
void recycle_rows(CursorRecord* cursor) {
  if (StatementPlan* plan = cur_plan(plan_of(cursor))) plan->recycle_row_nodes();
}

// Fetch flags of requests 35 and 36 (doc/native-protocol.md; the TDS channel's cursor fetch
// writes the same record): bit 0 an absolute move, bit 1 no status row at the end of the rows,
// bit 3 an absolute move past the end steps back onto the last row.
constexpr uint16_t FETCH_FLAG_ABSOLUTE = 0x1;
constexpr uint16_t FETCH_FLAG_NO_STATUS = 0x2;
constexpr uint16_t FETCH_FLAG_STEP_BACK = 0x8;

// The scrolling fetch of up to n rows after a move of p (absolute or relative); the rows
// fetched (the count the completion reports). n = 0 only positions the cursor.
int32_t run_fetch(Connection* c, ClientChannel* channel, CursorRecord* cursor, int32_t p, int32_t n, uint16_t flags) {
  StatementContext* context = plan_of(cursor);
  channel->begin_rows(0, 0);
  apply_pending_position(cursor);
  c->row_count_to_report = 0;
  cur_scroll_fetch(context, p, n, 0, (flags & FETCH_FLAG_ABSOLUTE) != 0, false, (flags & FETCH_FLAG_NO_STATUS) != 0,
                   (flags & FETCH_FLAG_STEP_BACK) != 0);
  recycle_rows(cursor);
  return c->row_count_to_report > 0 ? c->row_count_to_report : 0;
}

void answer_fetch(RequestCall& call, int32_t fetched) {
  Connection* c = call.connection;
  req_send_completion(call.channel, c);
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_FETCHED_ROWS, static_cast<uint32_t>(fetched));
}

// ---- Describe ----------------------------------------------------------------------------

// The name an input description gives a marker.
const char* marker_name(const ParameterNode* marker) {
  return marker != nullptr && marker->key != nullptr && marker->key[0] != '\0' ? marker->key : "?";
}

// Input: one description per marker, in their order. Markers take a value of any type, which
// the statement converts: each is described as a nullable character value.
void describe_markers(Connection* c, const StatementRecord* statement, uint16_t mode) {
  uint32_t number = 1;
  for (const ListCell* cell = statement->parameters; cell != nullptr && !err_pending(); cell = cell->next) {
    const auto* marker = static_cast<const ParameterNode*>(cell->element);
    const char* name = marker_name(marker);
    desc_column(c, number++, TYPE_VARCHAR, DESC_MARKER_LENGTH, true, 0, 0, 0, name,
                static_cast<uint32_t>(std::strlen(name)), DESC_FLAG_NULLABLE, nullptr,
                static_cast<uint16_t>(mode & ~(DESC_MODE_COLUMN | DESC_MODE_TABLE | DESC_MODE_OWNER)));
  }
}

// Output: a query's result columns, from the cursor's plan when it has one, else from a plan
// built for the description (every marker NULL) and destroyed after it. Other statements
// deliver no rows and describe nothing.
void describe_results(Connection* c, StatementRecord* statement, StatementContext* context, uint16_t mode) {
  if (statement->kind != STMT_KIND_QUERY) return;
  StatementContext* own = nullptr;
  if (context == nullptr) {
    ParameterValueSet values;
    if (!null_values(statement, &values)) return;
    StatementValues set(statement, values);
    bool nodes = false;
    own = build_query_plan(c, statement, &nodes);
    if (own == nullptr) return;
    context = own;
  }
  desc_result_columns(statement, 1, context, mode);
  destroy_plan(own);
}

// Requests 27, 28, 45, 46: the statement (or the cursor's) described; completion status 3.
void run_describe(RequestCall& call, bool of_cursor, bool output) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  if (cursor_body_holds(r, REQ_MIN_DESCRIBE)) {
    const uint16_t mode = cursor_body_u16(r, 4) & DESCRIBE_OPTION_MASK;
    StatementRecord* statement = nullptr;
    StatementContext* context = nullptr;
    if (of_cursor) {
      CursorRecord* cursor = conn_find_cursor(c, cursor_body_u32(r, 0), true);
      if (cursor != nullptr) {
        statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
        if (statement == nullptr) err_raise(ERR_ROW_CURSOR_NO_STATEMENT);
        if ((cursor->flags & CURSOR_OPEN) != 0) context = plan_of(cursor);
      }
    } else {
      statement = statement_of(conn_find_statement(c, cursor_body_u32(r, 0), true));
    }
    if (statement != nullptr && !err_pending()) {
      call.channel->begin_rows(0, 0);
      if (output) {
        describe_results(c, statement, context, mode);
      } else {
        describe_markers(c, statement, mode);
      }
      call.channel->end_description();
    }
  }
  call.channel->completion(COMPLETION_DESCRIBED, static_cast<int32_t>(c->completion_value), -1);
  call.channel->end_of_request(c, 1, 1);
}

}  // namespace

// ---- Cursor runs ------------------------------------------------------------------------------

bool req_open_server_cursor(Connection* connection, CursorRecord* cursor, PreparedRecord* record, uint16_t flags) {
  if ((cursor->flags & CURSOR_OPEN) != 0) {
    err_raise(ERR_ROW_CURSOR_ALREADY_OPEN);
    return false;
  }
  if (record != nullptr) cursor->statement = record;
  StatementRecord* statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
  if (statement == nullptr) {
    err_raise(ERR_ROW_CURSOR_NO_STATEMENT);
    return false;
  }
  if (statement->kind != STMT_KIND_QUERY) {
    if (statement->kind == 40 || statement->kind == 90) {
      service_unavailable("procedure cursors");
    } else {
      err_raise(ERR_ROW_CURSOR_KIND);
    }
    return false;
  }
  return open_cursor_run(connection, nullptr, cursor, flags, new ParameterValueSet);
}

void req_describe_to_channel(Connection* connection, StatementRecord* statement, CursorRecord* cursor) {
  StatementContext* context = nullptr;
  if (cursor != nullptr) {
    statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
    if ((cursor->flags & CURSOR_OPEN) != 0) context = plan_of(cursor);
  }
  if (statement == nullptr) {
    err_raise(ERR_ROW_CURSOR_NO_STATEMENT);
    return;
  }
  ClientChannel* channel = connection->client_channel;
  if (channel != nullptr) channel->begin_rows(0, 0);
  describe_results(connection, statement, context, 0);
  if (channel != nullptr) channel->end_description();
}

void conn_release_cursor_run(Connection*, CursorRecord* cursor) {
  destroy_plan(plan_of(cursor));
  cursor->plan = nullptr;
  delete static_cast<ParameterValueSet*>(cursor->values);
  cursor->values = nullptr;
  cursor->pending_position = 0;
  cursor->plan_reusable = false;
}

void conn_end_cursor_run(Connection* connection, CursorRecord* cursor) {
  StatementContext* context = plan_of(cursor);
  if (context != nullptr && cursor->plan_reusable) {
    // The plan goes back to its prepared statement for the next open (or is freed there).
    cursor->plan = nullptr;
    req_keep_cursor_plan(connection, static_cast<PreparedRecord*>(cursor->statement), context, cursor->open_flags,
                         PlanVersions{cursor->plan_catalog_version, cursor->plan_schema_version});
  }
  conn_release_cursor_run(connection, cursor);
}

bool conn_cursor_uses_table(const CursorRecord* cursor, const void* table) {
  StatementContext* context = plan_of(cursor);
  if (context == nullptr) return false;
  if (table == nullptr) return true;
  for (TableInstance* instance = sctx_first_table_instance(context); instance != nullptr; instance = instance->next) {
    if (instance->table == table) return true;
  }
  return false;
}

// ---- Describe ----------------------------------------------------------------------------------

void req_describe_input(RequestCall& call) { run_describe(call, false, false); }
void req_describe_output(RequestCall& call) { run_describe(call, false, true); }
void req_describe_cursor_input(RequestCall& call) { run_describe(call, true, false); }
void req_describe_cursor_output(RequestCall& call) { run_describe(call, true, true); }

// ---- Open ----------------------------------------------------------------------------------------

void req_declare_cursor(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  PreparedRecord* record = nullptr;
  uint16_t flags = 0;
  if (cursor_body_holds(r, REQ_MIN_OPEN_CURSOR)) {
    record = conn_find_statement(c, cursor_body_u32(r, 0), true);
    // The fetch count at offset 4 limits prefetching, which this server does not do.
    flags = cursor_body_u16(r, 6);
    if (record != nullptr && statement_of(record) == nullptr) {
      err_raise(ERR_ROW_UNKNOWN_STATEMENT);
      record = nullptr;
    }
  }
  if ((c->flags & CONN_FLAG_CLIENT_NEWER_2_5) == 0) flags &= static_cast<uint16_t>(~(CURSOR_OPEN_NO_ROW_LOCKS | CURSOR_OPEN_LOCK_ROWS));
  CursorRecord* cursor = nullptr;
  bool values_read = false;
  if (record != nullptr) {
    char* name = nullptr;
    int owned = 0;
    if (!call.channel->read_cursor_name(&name, &owned) || name == nullptr || name[0] == '\0') {
      err_raise(ERR_CLIENT_READ);
    } else {
      cursor = conn_find_cursor_by_name(c, name);
      if (cursor != nullptr && (cursor->flags & (CURSOR_OPEN | CURSOR_STATEMENT_ONLY)) != 0) {
        err_raise(ERR_ROW_CURSOR_ALREADY_OPEN);
        cursor = nullptr;
      } else if (cursor == nullptr) {
        cursor = conn_new_cursor(c, name);  // null at the cursor limit (error raised)
      }
    }
    if (owned != 0) mem_free(name);
    if (cursor != nullptr) {
      cursor->statement = record;
      values_read = true;
      open_query_cursor(c, call.channel, cursor, flags);
    }
  }
  if (!values_read) req_drain_results(call.channel);
  uint32_t handle = HANDLE_NONE;
  int32_t estimate = 0;
  if (cursor != nullptr && (cursor->flags & CURSOR_OPEN) != 0 && !err_pending()) {
    handle = conn_register_cursor(c, cursor);
    if (handle == HANDLE_NONE) err_raise1(ERR_LIMIT_REACHED, "cursor handles");
    if (StatementPlan* plan = cur_plan(plan_of(cursor))) estimate = plan->row_estimate();
  }
  if (handle == HANDLE_NONE && cursor != nullptr) {
    // A failed open leaves the cursor closed and gone from its nesting level.
    conn_close_cursor(c, cursor, 0);
    if ((cursor->flags & CURSOR_DECLARED) == 0) {
      for (CursorRecord** link = &c->cursor_list; *link != nullptr; link = &(*link)->next) {
        if (*link == cursor) {
          conn_unlink_cursor_after(c, link);
          break;
        }
      }
    }
  }
  call.channel->cursor_handle(handle);
  c->last_handle = handle;
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_ROW_COUNT, static_cast<uint32_t>(c->row_count_reported));
  call.channel->put_info(INFO_RESULT_SETS, handle != HANDLE_NONE ? 1u : 0u);
  call.channel->put_info(INFO_ESTIMATE, static_cast<uint32_t>(estimate));
  if ((c->flags & CONN_FLAG_CLIENT_NEWER_2_5) != 0 && handle != HANDLE_NONE) {
    // The cursor flags the plan took (the row-lock choices only for such clients).
    call.channel->put_info(INFO_CURSOR_FLAGS, plan_of(cursor)->cursor_flags);
  }
}

// ---- Fetch -------------------------------------------------------------------------------------

void req_fetch(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  int32_t fetched = 0;
  if (cursor_body_holds(r, REQ_MIN_FETCH)) {
    CursorRecord* cursor = conn_find_cursor(c, cursor_body_u32(r, 0), true);
    if (cursor != nullptr && (cursor->flags & CURSOR_STATEMENT_ONLY) == 0) {
      if ((cursor->flags & CURSOR_OPEN) == 0 || cursor->plan == nullptr) {
        err_raise(ERR_ROW_UNKNOWN_CURSOR);
      } else {
        const int32_t p = static_cast<int32_t>(cursor_body_u32(r, 4));
        fetched = run_fetch(c, call.channel, cursor, p, cursor_body_u16(r, 8), cursor_body_u16(r, 10));
      }
    }
  }
  answer_fetch(call, fetched);
}

void req_fetch_block(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  int32_t fetched = 0;
  if (cursor_body_holds(r, REQ_MIN_FETCH_BLOCK)) {
    CursorRecord* cursor = open_cursor_of(c, r, true);
    const uint32_t count = cursor_body_u32(r, 4);
    if (cursor != nullptr && (r.data[14] & FETCH_BLOCK_NOTHING) == 0) {
      if (count > FETCH_BLOCK_MAX_ROWS) {
        err_raise(ERR_CLIENT_READ);
      } else {
        const int32_t move = static_cast<int16_t>(cursor_body_u16(r, 10));
        fetched = run_fetch(c, call.channel, cursor, move, static_cast<int32_t>(count), cursor_body_u16(r, 8));
      }
    }
  }
  answer_fetch(call, fetched);
}

void req_set_cursor_current(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  // An unknown or closed cursor is ignored without error; a short body is 460.
  if (cursor_body_holds(r, REQ_MIN_SET_CURRENT)) {
    if (CursorRecord* cursor = open_cursor_of(c, r, false)) cursor->pending_position = cursor_body_u16(r, 4);
  }
  call.channel->end_of_request(c, 1, 1);
}

void req_cursor_position(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  if (cursor_body_holds(r, REQ_MIN_REPOSITION)) {
    if (CursorRecord* cursor = open_cursor_of(c, r, true)) {
      ++cursor_counter(c, CURSOR_COUNTER_REPOSITIONS);
      // A fetch of no rows only positions the cursor (474 when it lands on no row).
      run_fetch(c, call.channel, cursor, static_cast<int32_t>(cursor_body_u32(r, 4)), 0, cursor_body_u16(r, 8));
    }
  }
  call.channel->completion(COMPLETION_POSITIONED, static_cast<int32_t>(c->completion_value), -1);
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_ROW_COUNT, static_cast<uint32_t>(c->row_count_reported));
}

void req_next_result_set(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  // Only procedure cursors have further result sets; a query cursor answers the warning.
  if (cursor_body_holds(r, REQ_MIN_CURSOR) && open_cursor_of(c, r, true) != nullptr && !err_pending()) {
    err_raise_if_clear(WARN_ROW_NO_MORE_RESULT_SETS);
  }
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_RESULT_SETS, 0);
}

void req_cursor_rewind(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  int32_t estimate = 0;
  if (cursor_body_holds(r, REQ_MIN_CURSOR)) {
    if (CursorRecord* cursor = open_cursor_of(c, r, true)) {
      cursor->pending_position = 0;
      StatementContext* context = plan_of(cursor);
      context->row_position = 0;
      context->position_base = 0;
      sctx_cursor_rewind(context);
      recycle_rows(cursor);
      if (StatementPlan* plan = cur_plan(context)) estimate = plan->row_estimate();
    }
  }
  call.channel->completion(COMPLETION_POSITIONED, static_cast<int32_t>(c->completion_value), -1);
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_ESTIMATE, static_cast<uint32_t>(estimate));
}

// ---- Changes through a cursor ------------------------------------------------------------------

namespace {

// A cursor whose statement delivers no rows has no row to change (373).
constexpr uint32_t ERR_ROW_CURSOR_NO_RESULT_SET = 373;

enum class CursorChange { insert, update, remove };

// Requests 39 (insert rows through the cursor), 40 (update its current row) and 41 (delete
// it). Values (39, 40): one value item per result column, in their order, closed by item 0;
// fewer values leave the rest of the columns as they are (40) or to their defaults (39).
// Request 39 may carry several rows, each ended by a status item (132): they go in together
// or not at all, and the answer counts them.
// Request 41: two string items (owner and table of the target; empty for none), then item 0.
void run_cursor_change(RequestCall& call, CursorChange change) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  bool items_read = false;
  // A change in a transaction that held no change before it is committed at the request's
  // end (outside nested transactions).
  const bool had_changes = c->txn.undo != nullptr && c->txn.undo->position().records != 0;
  if (cursor_body_holds(r, REQ_MIN_CURSOR)) {
    CursorRecord* cursor = open_cursor_of(c, r, true);
    StatementRecord* statement = cursor != nullptr ? statement_of(static_cast<PreparedRecord*>(cursor->statement)) : nullptr;
    if (cursor != nullptr && statement != nullptr && statement->kind != STMT_KIND_QUERY) {
      err_raise(ERR_ROW_CURSOR_NO_RESULT_SET);
      cursor = nullptr;
    }
    if (cursor != nullptr) {
      StatementContext* context = plan_of(cursor);
      ParameterValueSet values;
      char* owner = nullptr;
      char* table = nullptr;
      items_read = true;
      bool read = false;
      std::vector<std::unique_ptr<ParameterValueSet>> rows;
      if (change == CursorChange::remove) {
        read = call.channel->read_two_strings(&owner, &table) != 0;
        req_drain_results(call.channel);
        if (!read) err_raise(ERR_CLIENT_READ);
      } else if (change == CursorChange::insert) {
        read = req_read_param_rows(call.channel, &rows);
      } else {
        read = req_read_param_values(call.channel, &values);
      }
      if (read && !err_pending()) {
        apply_pending_position(cursor);
        switch (change) {
          case CursorChange::insert: {
            std::vector<CursorPutRow> put(rows.size());
            for (size_t i = 0; i < rows.size(); ++i) put[i] = CursorPutRow{rows[i]->values, rows[i]->count};
            stmt_cursor_put_rows(c, context, put.data(), static_cast<uint32_t>(put.size()));
            break;
          }
          case CursorChange::update: stmt_cursor_update_row(c, nullptr, context, values.values, values.count); break;
          case CursorChange::remove: stmt_cursor_delete_row(c, context, owner, table, true); break;
        }
      }
      recycle_rows(cursor);
      mem_free(owner);
      mem_free(table);
    }
  }
  if (!items_read) req_drain_results(call.channel);
  const int32_t rows = err_pending() || c->row_count_to_report < 0 ? 0 : c->row_count_to_report;
  req_send_completion(call.channel, c);
  if (!err_pending() && !had_changes && c->txn.nesting == 0) txn_commit_nested(&c->txn);
  call.channel->end_of_request(c, 1, 1);
  call.channel->put_info(INFO_ROW_COUNT, static_cast<uint32_t>(rows));
}

}  // namespace

namespace {

// The text of a marker's value (at most `room` - 1 bytes: a longer one names no cursor).
// False with 372 raised when the statement has no value for it.
bool marker_text(const StatementRecord* statement, const ParameterNode* marker, char* out, size_t room) {
  ExprNode* value = marker->number >= 0 && uint32_t(marker->number) < statement->parameter_value_count
                        ? statement->parameter_values[marker->number]
                        : nullptr;
  if (value == nullptr) {
    err_raise(ERR_PARAMETER_MISSING);
    return false;
  }
  if ((value->flags & EXPR_EVALUATED) == 0) expr_evaluate(value);
  bool text = false;
  if (value->type.descriptor != nullptr) {
    switch (value->type.descriptor->type_code()) {
      case TYPE_VARCHAR: case TYPE_FIXCHAR: case TYPE_STRING: case TYPE_LONG_VARCHAR: text = true; break;
      default: break;
    }
  }
  // A value that is no text names no cursor.
  ValueBufferCore* buffer = text && (value->flags & EXPR_NULL) == 0 ? val_buffer(value) : nullptr;
  if (err_pending() || buffer == nullptr || buffer->length >= room) {
    out[0] = '\0';
    return !err_pending();
  }
  ValueBufferReader reader{};
  buffer->open_reader(&reader, 0);
  size_t n = 0;
  uint8_t byte = 0;
  while (n + 1 < room && vstream_get_byte(&reader, &byte)) out[n++] = char(byte);
  sbuf_close(&reader);
  out[n] = '\0';
  return true;
}

}  // namespace

bool conn_is_positioned_statement(const StatementRecord* statement, int32_t kind) {
  if (statement == nullptr || statement->detail == nullptr) return false;
  if (kind == STMT_UPDATE) return static_cast<const UpdateBodyNode*>(statement->detail)->cursor != nullptr;
  if (kind == STMT_DELETE) return static_cast<const DeleteBodyNode*>(statement->detail)->cursor != nullptr;
  return false;
}

uint32_t conn_run_positioned_statement(Connection* c, StatementRecord* statement, int32_t kind) {
  const bool update = kind == STMT_UPDATE;
  ParseNode* reference = static_cast<ParseNode*>(update ? static_cast<UpdateBodyNode*>(statement->detail)->cursor
                                                        : static_cast<DeleteBodyNode*>(statement->detail)->cursor);
  // WHERE CURRENT OF a host variable names the cursor by the variable's value.
  char named[CURSOR_NAME_MAX + 1] = {};
  const char* name = nullptr;
  if (reference != nullptr && reference->kind == PN_NAME) {
    name = reinterpret_cast<NameNode*>(reference)->name;
  } else if (reference != nullptr && reference->kind == PN_PARAMETER) {
    if (!marker_text(statement, reinterpret_cast<const ParameterNode*>(reference), named, sizeof named)) {
      return err_current_number();
    }
    name = named;
  }
  CursorRecord* cursor = name != nullptr ? conn_find_cursor_by_name(c, name) : nullptr;
  if (cursor == nullptr || (cursor->flags & CURSOR_OPEN) == 0 || cursor->plan == nullptr) {
    err_raise(ERR_ROW_UNKNOWN_CURSOR);
    return err_current_number();
  }
  StatementRecord* cursor_statement = statement_of(static_cast<PreparedRecord*>(cursor->statement));
  if (cursor_statement != nullptr && cursor_statement->kind != STMT_KIND_QUERY) {
    err_raise(ERR_ROW_CURSOR_NO_RESULT_SET);
    return err_current_number();
  }
  apply_pending_position(cursor);
  StatementContext* context = plan_of(cursor);
  if (update) {
    stmt_cursor_update_row(c, statement, context, nullptr, 0);
  } else {
    const ParseNode* target = static_cast<DeleteBodyNode*>(statement->detail)->target;
    const TableRefNode* ref = nullptr;
    if (target != nullptr && target->kind == PN_TABLE_REF) ref = reinterpret_cast<const TableRefNode*>(target);
    if (target != nullptr && target->kind == PN_FROM_ITEM) ref = reinterpret_cast<const FromItemNode*>(target)->table;
    const char* owner = ref != nullptr && ref->owner != nullptr && ref->owner[0] != '\0' ? ref->owner : nullptr;
    stmt_cursor_delete_row(c, context, owner, ref != nullptr ? ref->table : nullptr, false);
  }
  recycle_rows(cursor);
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}

void req_cursor_insert(RequestCall& call) { run_cursor_change(call, CursorChange::insert); }
void req_cursor_update(RequestCall& call) { run_cursor_change(call, CursorChange::update); }
void req_cursor_delete(RequestCall& call) { run_cursor_change(call, CursorChange::remove); }

void req_cursor_refresh(RequestCall& call) {
  Connection* c = call.connection;
  const ClientRequest& r = *call.request;
  if (cursor_body_holds(r, REQ_MIN_REFRESH)) {
    CursorRecord* cursor = open_cursor_of(c, r, false);
    if (cursor == nullptr) {
      // An unknown or closed cursor: an empty result set.
      if (req_statement_services()->start_result(c)) call.channel->put_empty(0);
    } else {
      call.channel->begin_rows(0, 0);
      apply_pending_position(cursor);
      StatementContext* context = plan_of(cursor);
      const int status = cur_refresh_current(context);
      if (status == CURSOR_ROW || status == CURSOR_ROW_UPDATED) {
        cur_send_current_row(context, status, false);
      } else {
        call.channel->send_status(ERR_CURSOR_NOT_ON_ROW, 0);
      }
      recycle_rows(cursor);
    }
  }
  call.channel->end_of_request(c, 1, 1);
}
