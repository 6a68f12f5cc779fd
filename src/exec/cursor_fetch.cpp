// Client cursors: moves, scrolling fetches with row counting, prefetch, pieces of long
// values and the position the client believes in (see cursor_fetch.h).
#include "exec/cursor_fetch.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "exec/cursor_fetch_client.h"
#include "exec/exec_registry.h"
#include "exec/statement_connection.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "platform/clock.h"
#include "runtime/connection_flags.h"
#include "runtime/connection_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

// ---- The "not available" client services ------------------------------------------------------

uint32_t CursorClientServices::row_limit(Connection*) {
  service_unavailable("conn_row_limit");
  return 0;
}
uint32_t CursorClientServices::text_size(Connection*) {
  service_unavailable("conn_text_size");
  return 0;
}
void CursorClientServices::set_rows_not_moved(Connection*, int32_t) { service_unavailable("conn_set_rows_not_moved"); }
void CursorClientServices::set_row_counts(Connection*, int32_t, int32_t) { service_unavailable("conn_set_row_counts"); }
void CursorClientServices::set_statement_cost(Connection*, int32_t) { service_unavailable("conn_set_statement_cost"); }
// The two flag services work on the connection's own flag word, so they function without an
// installed consumer, unlike the services that report themselves as unavailable.
uint32_t CursorClientServices::flags(Connection* connection) { return conn_flags_word(connection); }
void CursorClientServices::change_flags(Connection* connection, uint32_t mask, uint32_t bits) {
  conn_exchange_flag_bits(connection, mask, bits);
}
void CursorClientServices::capture_error(Connection*) { service_unavailable("proc_capture_error"); }
bool CursorClientServices::count_rows_setting(Connection*) {
  service_unavailable("conn_count_rows_setting");
  return false;
}
int CursorClientServices::plan_setting(Connection*) {
  service_unavailable("conn_plan_setting");
  return 0;
}
bool CursorClientServices::nested_in_procedure(Connection*) {
  service_unavailable("conn_nesting");
  return true;
}
int CursorClientServices::register_cursor(Connection*, StatementContext*) {
  service_unavailable("req_register_cursor");
  return 0;
}
void CursorClientServices::default_decimal(Connection*, int* precision, int* scale) {
  service_unavailable("conn_default_decimal");
  *precision = 0;
  *scale = 0;
}
void* CursorClientServices::start_result_set(Connection*, StatementContext*, int, int) {
  service_unavailable("rc_start_result_set");
  return nullptr;
}
int CursorClientServices::send_column(Connection*, uint32_t, ExprNode*, ExprNode*, int16_t, int32_t) {
  service_unavailable("rc_send_column");
  return 0;
}
// No consumer, no further row: the statement's own values are its only row.
int CursorClientServices::next_parameter_row(Connection*, ExprNode* const** values, uint32_t* count) {
  *values = nullptr;
  *count = 0;
  return 0;
}
int CursorClientServices::send_status_row(Connection*, uint32_t) {
  service_unavailable("chan_send_status_row");
  return 0;
}
int CursorClientServices::rows_ended(Connection*) {
  service_unavailable("chan_rows_ended");
  return 0;
}
int CursorClientServices::extra_column(Connection*, int32_t) {
  service_unavailable("chan_extra_column");
  return 0;
}
int CursorClientServices::empty_column(Connection*) {
  service_unavailable("chan_empty_column");
  return 0;
}
int CursorClientServices::read_piece_request(Connection*, CursorPieceRequest*) {
  service_unavailable("chan_read_piece_request");
  return 0;
}
int CursorClientServices::piece_type(Connection*, int* type_code, uint32_t* length_field) {
  service_unavailable("chan_piece_type");
  *type_code = 0;
  *length_field = 0;
  return 0;
}
void CursorClientServices::end_piece(Connection*) { service_unavailable("chan_end_piece"); }
int CursorClientServices::output_mode(Connection*, int) {
  service_unavailable("chan_output_mode");
  return 0;
}
int CursorClientServices::describe_column(Connection*, const ColumnDescription&) {
  service_unavailable("chan_describe_column");
  return 0;
}
int CursorClientServices::write_text(Connection*, const char*, uint32_t) {
  service_unavailable("vbuf_write_to_client");
  return 0;
}
void CursorClientServices::send_info_text(Connection*, const char*) { service_unavailable("msg_send_info_text"); }

namespace {

CursorClientServices g_unavailable_cursor_client;
// Null means that no consumer is installed; cur_client_services then hands out the fallback object
// above, so callers need no null test.
std::atomic<CursorClientServices*> g_cursor_client{nullptr};

// Error rows of the cursor code.
constexpr uint32_t kErrRowNumberRange = 61;
constexpr uint32_t kErrForwardOnly = 210;
constexpr uint32_t kErrPieceType = 270;
constexpr uint32_t kErrColumnRange = 388;
constexpr uint32_t kErrNoRow = 474;
constexpr uint32_t kWarnRowUpdated = 478;

CursorClientServices* client() { return cur_client_services(); }

void cur_drop_converted(StatementContext* context) {
  // The converted value holds a counted reference that has to be released before the pointer is
  // cleared. Column -1 matches no result column, so the entry cannot be taken for a value of the
  // next row.
  if (context->converted.value != nullptr) ref_release(context->converted.value);
  context->converted.value = nullptr;
  context->converted.column = -1;
}

// Saves the connection's cursor number and sets the statement's for a fetch.
class CursorNumberScope {
 public:
  explicit CursorNumberScope(StatementContext* context) {
    slot_ = sctx_connection_services()->cursor_number(context->connection);
    // The connection may have no slot for the number; slot_ then stays null and the destructor
    // restores nothing. Otherwise the old number comes back on every way out of the fetch, early
    // returns included.
    if (slot_ != nullptr) {
      saved_ = *slot_;
      *slot_ = context->cursor_number;
    }
  }
  ~CursorNumberScope() {
    if (slot_ != nullptr) *slot_ = saved_;
  }
  // Copying is ruled out because a second object would write the saved number back a second time,
  // possibly over a newer one.
  CursorNumberScope(const CursorNumberScope&) = delete;
  CursorNumberScope& operator=(const CursorNumberScope&) = delete;

 private:
  int16_t* slot_ = nullptr;
  int16_t saved_ = 0;
};

// The result column of a 0-based number, or null.
ResultColumn* result_column_at(StatementPlan* plan, uint32_t index) {
  ResultColumn* c = plan->result_columns();
  // The columns form a linked list, so the lookup walks it from the head; an index past the end
  // stops at null, which the caller reports as a column range error.
  for (uint32_t i = 0; c != nullptr && i < index; ++i) c = c->next;
  return c;
}

// A status row for a move result; a send failure turns the status into 4.
int send_status_for(StatementContext* context, int status) {
  const uint32_t row = cursor_status_row(status);
  // Some statuses have no status row; nothing is sent for them and the status passes through
  // unchanged.
  if (row == 0) return status;
  return client()->send_status_row(context->connection, row) != 0 ? status : CURSOR_FAILED;
}

// Raises the move's outcome for a fetch that only positions (or syncs) the cursor.
void raise_position_status(int status) {
  switch (status) {
    case CURSOR_ROW_UPDATED:
      err_raise_if_clear(kWarnRowUpdated);
      break;
    case CURSOR_ROW_DELETED:
      err_raise(ERR_CURSOR_NOT_ON_ROW);
      break;
    case CURSOR_NO_ROW:
      err_raise(kErrNoRow);
      break;
    // CURSOR_ROW needs no message, and CURSOR_FAILED adds none of its own here.
    default:
      break;
  }
}

bool is_piecewise_type(const ExprNode* value) {
  const TypeDescriptor* d = value->type.descriptor;
  return d != nullptr && (d->has_class(TYPE_CLASS_LONG) || d->type_code() == TYPE_JAVA_OBJECT);
}

}  // namespace

void cur_set_client_services(CursorClientServices* services) {
  // The pointer is stored, not the object, so the services have to outlive their use; null brings
  // the fallback back. The release store pairs with the acquire load in cur_client_services, so a
  // task that sees the pointer also sees the object's finished setup.
  g_cursor_client.store(services, std::memory_order_release);
}

CursorClientServices* cur_client_services() {
  CursorClientServices* s = g_cursor_client.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_cursor_client;
}

StatementPlan* cur_plan(StatementContext* context) {
  // A cursor that is not a StatementPlan gives null just as a missing one does; callers handle
  // both cases as having no plan.
  return context->cursor != nullptr ? dynamic_cast<StatementPlan*>(context->cursor) : nullptr;
}

// ---- Result sets and rows ---------------------------------------------------------------------

int cur_start_result_set(StatementContext* context, bool describe) {
  if (client()->start_result_set(context->connection, context, describe ? 1 : 0, 0) == nullptr) {
    err_raise(ERR_CLIENT_READ);
    return 0;
  }
  return 1;
}

int cur_start_result_set_plain(StatementContext* context) { return cur_start_result_set(context, false); }

int cur_evaluate_row(StatementContext* context, bool bound_only) {
  StatementPlan* plan = cur_plan(context);
  if (plan == nullptr) return err_pending() ? 0 : 1;
  uint32_t i = 0;
  // The index advances for skipped columns as well, because bindings are found by column position.
  // If column 1 has no expression, column 2 is still looked up as 2.
  for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++i) {
    if (c->expression == nullptr) continue;
    if (bound_only && sctx_find_entry(context, i, SCTX_RESULT_BINDINGS) == nullptr) continue;
    expr_evaluate(c->expression);
    if (err_pending()) return 0;
  }
  return 1;
}

int cur_send_row(StatementContext* context, uint32_t column, ExprNode* value, int16_t type_code, int32_t param) {
  if (value != nullptr) expr_evaluate(value);
  if (err_pending()) return 0;
  // A missing value and an evaluated NULL look the same to the consumer: both go out as null
  // pointers, with the bound type and parameter still given.
  if (value == nullptr || (value->flags & EXPR_NULL) != 0) {
    return client()->send_column(context->connection, column, nullptr, nullptr, type_code, param) != 0 ? 1 : 0;
  }
  // The consumer converts to the bound type; the node is handed as its own converted form.
  return client()->send_column(context->connection, column, value, value, type_code, param) != 0 ? 1 : 0;
}

int cur_send_row_or_end(StatementContext* context, ExprNode* value, uint32_t column, int list) {
  if (value == nullptr) return client()->rows_ended(context->connection) != 0 ? 1 : 0;
  BindingEntry* entry = sctx_find_entry(context, column, list);
  // A column that nobody bound counts as success without sending anything, so 1 does not prove
  // that data went out.
  if (entry == nullptr) return 1;
  return cur_send_row(context, column, value, entry->type_code, entry->param);
}

int cur_send_current_row(StatementContext* context, int status, bool report_warning) {
  StatementPlan* plan = cur_plan(context);
  Connection* connection = context->connection;
  uint32_t columns = 0;
  if (plan != nullptr) {
    // Every bound column is made available before any is sent, so that an evaluation error
    // stops the row before a part of it went out.
    if (cur_evaluate_row(context, true) == 0) return 0;
    for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++columns) {
      BindingEntry* entry = sctx_find_entry(context, columns, SCTX_RESULT_BINDINGS);
      if (entry == nullptr) continue;
      if (cur_send_row(context, columns, c->expression, entry->type_code, entry->param) == 0) return 0;
    }
  }
  // Binding entries beyond the result columns: extra columns, in order while present.
  for (uint32_t i = columns;; ++i) {
    BindingEntry* entry = sctx_find_entry(context, i, SCTX_RESULT_BINDINGS);
    // The first gap ends the extras: with 3 result columns and bindings at 3, 4 and 6, the entries
    // 3 and 4 are sent and 6 is not.
    if (entry == nullptr) break;
    int ok;
    if (entry->type_code == CUR_BIND_ROW_NUMBER) {
      const int32_t pos = plan != nullptr ? plan->position() : 1;
      // Positions count from 1 at the front and from -1 at the back, while the client gets the
      // distance from that end: 5 becomes 4, and -3 becomes -2. Without a plan the single row has
      // position 1 and is sent as 0.
      ok = client()->extra_column(connection, pos > 0 ? pos - 1 : pos + 1);
    } else {
      ok = client()->empty_column(connection);
    }
    if (ok == 0) return 0;
  }
  uint32_t row = cursor_status_row(status);
  if (status == CURSOR_ROW && report_warning && !err_pending() && err_current_number() != CURSOR_STATUS_ROWS[0]) {
    row = err_current_number();  // the recorded warning goes to the client in place of 473
    err_clear();
  }
  if (row == 0) return 0;
  return client()->send_status_row(connection, row) != 0 ? 1 : 0;
}

// ---- Moves ------------------------------------------------------------------------------------

int cur_fetch_one(StatementContext* context, int32_t p, int option, bool absolute, bool step_back) {
  (void)option;  // the fetch option belongs to cursors over other providers; a plan root has none
  // A forward-only cursor may refetch its row (0) or step on by one (1). Every absolute move is
  // refused, even to row 1, and so is a relative move that joins a pending position and no longer
  // comes to 0 or 1.
  if ((context->flags & SCTX_FORWARD_ONLY) != 0 && (absolute || (p != 0 && p != 1))) {
    err_raise(kErrForwardOnly);
    return CURSOR_FAILED;
  }
  // The converted value belongs to the row being left, so it is dropped before the move, whatever
  // the outcome.
  cur_drop_converted(context);
  StatementPlan* plan = cur_plan(context);
  if (plan == nullptr) {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return CURSOR_FAILED;
  }
  int32_t not_moved = 0;
  int status;
  if (absolute) {
    // The two extreme row numbers are rejected before the plan sees them. The text buffer holds
    // the longest one, -2147483648, which takes 11 characters and the terminator.
    if (p == INT32_MAX || p == INT32_MIN) {
      char text[16];
      std::snprintf(text, sizeof text, "%" PRId32, p);
      err_raise1(kErrRowNumberRange, text);
      return CURSOR_FAILED;
    }
    status = plan->move_absolute(p, &not_moved);
  } else {
    status = plan->move_relative(p, &not_moved);
  }
  client()->set_rows_not_moved(context->connection, not_moved);
  // step_back acts on absolute moves only; a relative move that finds no row leaves the status as
  // it is. The status returned is that of the step, while the connection keeps the not-moved count
  // of the first move.
  if (status == CURSOR_NO_ROW && absolute && step_back) {
    int32_t ignored = 0;
    status = plan->move_relative(-1, &ignored);
  }
  return status;
}

int cur_refresh_current(StatementContext* context) {
  StatementPlan* plan = cur_plan(context);
  if (plan == nullptr) {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return CURSOR_FAILED;
  }
  return plan->refresh_current();
}

void cur_count_rows_sent(StatementContext* context, int status, int32_t rows, bool refetch_current,
                         bool report_total, int mode) {
  int32_t k = rows;
  // A refetched row was counted when it was first fetched, so fetching 4 rows starting with the
  // current one adds 3.
  if (refetch_current && k > 0) --k;
  switch (mode) {
    case CUR_COUNT_PLAIN:
      context->rows_counted += k;
      break;
    case CUR_COUNT_FORWARD:
      context->moving_position += k;
      // Rows count only when the position passes the furthest point reached. At position 10 with
      // high_water 10, 5 more rows give 15 and count 5; after going back to 4, 3 rows give 7 and
      // count nothing.
      if (context->moving_position > 0 && static_cast<uint32_t>(context->moving_position) > context->high_water) {
        context->high_water = static_cast<uint32_t>(context->moving_position);
        context->rows_counted += k;
      }
      break;
    case CUR_COUNT_BACKWARD:
      context->moving_position -= k;
      if (context->moving_position <= 0 &&
          static_cast<int64_t>(1) - context->moving_position > static_cast<int64_t>(context->low_water)) {
        context->low_water = static_cast<uint32_t>(1 - context->moving_position);
        context->rows_counted += k;
      }
      break;
    // CUR_COUNT_NONE comes here. cur_prefetch_rows uses it under a row limit, where
    // cur_update_row_counters counts the rows later, when the client reaches them; the connection
    // still gets its counts and flags below.
    default:
      break;
  }
  Connection* connection = context->connection;
  CursorClientServices* c = client();
  c->set_row_counts(connection, context->rows_counted, report_total ? context->rows_counted : k);
  c->capture_error(connection);
  const uint32_t limit = c->row_limit(connection);
  // Both bits are in the mask of each change, so the previous outcome is cleared and at most one
  // of them is set. Failure is tested first and wins over the end of the rows.
  const uint32_t both = CONN_FLAG_FAILURE | CONN_FLAG_END_OF_ROWS;
  if (err_pending() || status == CURSOR_FAILED) {
    c->change_flags(connection, both, CONN_FLAG_FAILURE);
  } else if ((limit != 0 && context->rows_counted >= 0 && static_cast<uint32_t>(context->rows_counted) >= limit) ||
             status == CURSOR_NO_ROW) {
    c->change_flags(connection, both, CONN_FLAG_END_OF_ROWS);
  } else {
    c->change_flags(connection, both, 0);
  }
}

// The scrolling fetch:
// 1. A relative fetch of 0 refetches the current row (not counted again).
// 2. With a row limit L the fetch is cut to the rows still allowed (L, plus 1 when
//    refetching, minus the rows counted); none allowed: status 3, status row 474 to the
//    client (n > 0) or error 474 (n = 0). An absolute fetch starts counting anew.
// 3. The move (the pending position joins a relative move).
// 4. n = 0 only positions: 478 warning, 363 or 474 error for statuses 1, 2, 3.
// 5. n > 0 sends rows: status 0 rows while wanted (moving on by one), one row of status 1,
//    a status row 363 for 2 or 474 for 3.
// 6. The rows are counted and reported.
int cur_scroll_fetch(StatementContext* context, int32_t p, int32_t n, int option, bool absolute, bool report_total,
                     bool no_status, bool step_back) {
  // Decided from the client's own request, before the pending position is added to p below; a
  // fetch of 0 with a pending position remains a refetch for counting.
  const bool refetch = !absolute && p == 0;
  CursorNumberScope number_scope(context);
  // Cleared so that it covers this fetch alone. At the end it is divided by the rows sent, and
  // cur_prefetch_rows compares that average with its limit to decide whether to read ahead.
  context->fetch_accumulator = 0;
  int mode = CUR_COUNT_PLAIN;
  int status = CURSOR_NO_ROW;
  int32_t sent = 0;
  Connection* connection = context->connection;
  const uint32_t limit = client()->row_limit(connection);
  bool limited_out = false;
  if (limit != 0) {
    if (!absolute) {
      mode = p >= 1 ? CUR_COUNT_FORWARD : CUR_COUNT_BACKWARD;
    } else {
      // An absolute move makes the old marks meaningless, so they start again at 0 and the plain
      // mode counts the rows. The total restarts for row 1 only; for other row numbers the rows
      // counted so far still use up the limit.
      context->moving_position = 0;
      context->high_water = 0;
      context->low_water = 0;
      if (p == 1) context->rows_counted = 0;
    }
    // With limit 10 and 8 rows counted, a fetch of 5 is cut to 2, or to 3 when its first row is a
    // refetch that is not counted again. The sum is made in 64 bits because the limit is a full
    // unsigned 32-bit number.
    const int64_t allowed = static_cast<int64_t>(limit) + (refetch ? 1 : 0) - context->rows_counted;
    if (allowed <= 0) {
      // The cursor does not move and the pending position is kept, but the counting at the end
      // still runs with 0 rows so that the connection's flags are set.
      limited_out = true;
      status = CURSOR_NO_ROW;
      if (n > 0) {
        if (!no_status) status = send_status_for(context, CURSOR_NO_ROW);
      } else {
        err_raise(kErrNoRow);
      }
    } else if (n > allowed) {
      n = static_cast<int32_t>(allowed);
    }
  }
  if (!limited_out) {
    // The client's pending position joins the move; the prefetched rows are behind it now.
    if (!absolute) p += context->row_position;
    context->row_position = 0;
    context->position_base = 0;
    status = (context->flags & SCTX_NO_ROWS) != 0 ? CURSOR_NO_ROW
                                                  : cur_fetch_one(context, p, option, absolute, step_back);
    if (n <= 0) {
      raise_position_status(status);
      if (status == CURSOR_ROW) sent = 1;  // positioning alone counts one row as moved
    } else {
      for (;;) {
        if (status == CURSOR_ROW) {
          if (cur_send_current_row(context, CURSOR_ROW, true) == 0) {
            status = CURSOR_FAILED;
            break;
          }
          ++sent;
          // Stops before another move, so the cursor stays on the last row sent: n = 3 takes the
          // first move and two steps. The status is still CURSOR_ROW, which makes the function
          // return 1.
          if (sent >= n) break;
          status = cur_fetch_one(context, 1, option, false, step_back);
          continue;
        }
        // An updated row goes out with its values and counts as sent, but it ends the fetch even
        // when more rows were wanted.
        if (status == CURSOR_ROW_UPDATED) {
          if (cur_send_current_row(context, CURSOR_ROW_UPDATED, false) == 0) {
            status = CURSOR_FAILED;
          } else {
            ++sent;
          }
        } else if (status == CURSOR_ROW_DELETED || status == CURSOR_NO_ROW) {
          // no_status silences only the end of the rows; a deleted row is reported in any case,
          // since the client would otherwise not learn why the rows stopped.
          if (!no_status || status == CURSOR_ROW_DELETED) status = send_status_for(context, status);
        }
        break;
      }
    }
  }
  cur_count_rows_sent(context, status, sent, refetch, report_total, mode);
  if (sent > 0) context->fetch_accumulator /= static_cast<uint32_t>(sent);
  // A fetch that runs out of rows returns 0 even when some were sent: with n = 5 and 3 rows left,
  // the client has 3 rows and the end status.
  return status == CURSOR_ROW ? 1 : 0;
}

int cur_prefetch_rows(StatementContext* context, int32_t requested, int32_t maximum, int32_t seconds) {
  StatementPlan* plan = cur_plan(context);
  // Reading ahead is optional, so a refusal returns 0 without raising an error. It needs a cheap
  // enough average from the last fetch and a cursor that stands on a row.
  if (context->fetch_accumulator >= CUR_PREFETCH_ACCUMULATOR_LIMIT || plan == nullptr || !plan->on_row()) return 0;
  if ((context->flags & SCTX_OWN_STORAGE_ONLY) == 0) {
    uint32_t i = 0;
    for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++i) {
      // Only bound columns travel with a row. An unbound one would have to be read from the row
      // under the cursor, which reading ahead leaves behind, so one missing binding stops the
      // prefetch unless the flag allows it.
      if (sctx_find_entry(context, i, SCTX_RESULT_BINDINGS) == nullptr) return 0;
    }
  }
  context->fetch_accumulator = 0;
  int64_t n = std::min(requested, maximum);
  CursorNumberScope number_scope(context);
  Connection* connection = context->connection;
  CursorClientServices* c = client();
  int mode = CUR_COUNT_PLAIN;
  if (const uint32_t limit = c->row_limit(connection); limit != 0) {
    // Rows sent ahead are not in rows_counted yet, but row_position is negative by their number
    // and takes them off. With limit 100, 90 counted and 4 rows ahead, 100 - 90 - 4 leaves 6.
    n = std::min<int64_t>(n, static_cast<int64_t>(context->row_position) - context->rows_counted + limit);
    mode = CUR_COUNT_NONE;
  }
  if (n <= 0) return 0;
  const bool report_end = (c->flags(connection) & CONN_FLAG_REPORT_END_AFTER_PREFETCH) != 0;
  const uint64_t frequency = plat_perf_frequency();
  const uint64_t deadline =
      seconds > 0 ? plat_perf_counter() + static_cast<uint64_t>(seconds) * frequency : UINT64_MAX;
  int status = CURSOR_ROW;
  int32_t sent = 0;
  while (sent < n) {
    status = cur_fetch_one(context, 1, 0, false, !report_end);
    if (status == CURSOR_ROW || status == CURSOR_ROW_UPDATED || status == CURSOR_ROW_DELETED) {
      // A deleted row has no values to send, so only its status row goes out; it still takes a
      // place in the prefetched rows, as the counters below show.
      const int ok = status == CURSOR_ROW_DELETED ? send_status_for(context, status) != CURSOR_FAILED
                                                  : cur_send_current_row(context, status, false);
      if (ok == 0) {
        status = CURSOR_FAILED;
        break;
      }
      // The two change in opposite directions, so their sum, the client's place since the last
      // synchronisation, stays the same while the cursor moves ahead. Three prefetched rows take 0
      // and 0 to a base of 3 and a pending position of -3.
      ++context->position_base;
      --context->row_position;
      ++sent;
    } else {
      if (status == CURSOR_NO_ROW && report_end) {
        ++sent;
        err_raise(kErrNoRow);
      }
      break;
    }
    // The clock is read after a row, so at least one row is tried however short the time is. With
    // 0 seconds there is no time limit.
    if (seconds > 0 && plat_perf_counter() >= deadline) break;
  }
  cur_count_rows_sent(context, status, sent, false, false, mode);
  if (sent > 0) context->fetch_accumulator /= static_cast<uint32_t>(sent);
  // Running out of rows or time is a normal end; only a failed move or send gives 0 here.
  return status != CURSOR_FAILED ? 1 : 0;
}

int cur_sync_position(StatementContext* context) {
  const int32_t p = context->row_position;
  if (p == 0) return 1;
  // Goes back or forward by the whole pending distance in one move, for instance -3 after three
  // prefetched rows. If the move fails, the pending position is kept.
  const int status = cur_fetch_one(context, p, 0, false, false);
  if (status == CURSOR_FAILED) return 0;
  // Cursor and client agree again: nothing is pending, nothing is sent ahead.
  context->row_position = 0;
  context->position_base = 0;
  if (status == CURSOR_ROW) return 1;
  if (status == CURSOR_ROW_UPDATED) {
    err_raise_if_clear(kWarnRowUpdated);
  } else {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
  }
  return 0;
}

void cur_update_row_counters(StatementContext* context, int32_t p) {
  if (client()->row_limit(context->connection) != 0) {
    // p is the client's new place and row_position + position_base its old one, so the difference
    // is how far the client moved. With base 3 and a pending -3 the old place is 0, and p = 2
    // moves the position on by 2.
    context->moving_position += p - context->row_position - context->position_base;
    if (context->moving_position > 0 && static_cast<uint32_t>(context->moving_position) > context->high_water) {
      // Only the part above the mark counts: going from 8 to 13 with high_water 10 adds 3.
      context->rows_counted += static_cast<int32_t>(static_cast<uint32_t>(context->moving_position) - context->high_water);
      context->high_water = static_cast<uint32_t>(context->moving_position);
    }
  }
  // What remains is the client's distance from the cursor: place 2 with base 3 gives -1, one row
  // behind. The distance has to fit into 16 bits.
  context->row_position = static_cast<int16_t>(p - context->position_base);
}

// One piece of a column:
// 1. a described result set and the client's piece request (460); only binary pieces
//    (types 11 and 28) with a 16-byte length field (270);
// 2. the pending position first (as cur_sync_position);
// 3. result column `column` (1-based, 388) with the binding entry 0 of list 1;
// 4. long values report their full length;
// 5. the piece: `param + 1` bytes from the requested offset (NULL: rows ended);
// 6. the request binding list goes back to the connection and the per-row nodes are freed.
int cur_get_column_piece(StatementContext* context, uint32_t column) {
  Connection* connection = context->connection;
  CursorClientServices* c = client();
  if (cur_start_result_set(context, true) == 0) return 0;
  CursorPieceRequest request;
  if (c->read_piece_request(connection, &request) == 0) {
    err_raise(ERR_CLIENT_READ);
    return 0;
  }
  if (!request.skip) {
    int type = 0;
    uint32_t length_field = 0;
    c->piece_type(connection, &type, &length_field);
    if ((type != TYPE_BINARY && type != TYPE_BINARY_ALT) || length_field != CUR_PIECE_LENGTH_FIELD) {
      err_raise(kErrPieceType);
      return 0;
    }
  }
  // Prefetching may have left the cursor ahead of the client, so it returns to the client's row
  // before the column is read; otherwise the piece would come from another row.
  if (context->row_position != 0 && cur_sync_position(context) == 0) return 0;
  StatementPlan* plan = cur_plan(context);
  if (plan == nullptr || !plan->on_row()) {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return 0;
  }
  // Column 0 is caught before the subtraction, which would wrap in unsigned arithmetic; it ends in
  // the same range error as a number that is too high.
  ResultColumn* rc = column >= 1 ? result_column_at(plan, column - 1) : nullptr;
  if (rc == nullptr) {
    err_raise(kErrColumnRange);
    return 0;
  }
  BindingEntry* binding = sctx_find_entry(context, 0, SCTX_REQUEST_BINDINGS);
  const int16_t bound_type = binding != nullptr ? binding->type_code : static_cast<int16_t>(TYPE_LONG_BINARY);
  const int32_t bound_param = binding != nullptr ? binding->param : 0;
  ExprNode* value = rc->expression;
  expr_evaluate(value);
  if (err_pending()) return 0;
  ExprNode* piece = nullptr;
  int ok = 1;
  if ((value->flags & EXPR_NULL) == 0) {
    ValueBufferCore* buffer = val_buffer(value);
    const uint32_t full = buffer != nullptr ? buffer->length : 0;
    if (is_piecewise_type(value)) c->set_row_counts(connection, context->rows_counted, static_cast<int32_t>(full));
    // An offset past the end is cut to the length. With 250 bytes and 100 wanted, offset 200 gives
    // 50 bytes and offset 300 gives an empty piece, which is still sent as a value and not as
    // NULL.
    const uint32_t start = std::min(request.offset, full);
    // The parameter is one less than the byte count: 99 asks for 100 bytes, 0 for one, and a
    // negative one for none. Converting before adding keeps the largest parameter from
    // overflowing.
    const uint32_t want = bound_param >= 0 ? static_cast<uint32_t>(bound_param) + 1 : 0;
    const uint32_t length = std::min(want, full - start);
    piece = expr_new_null_detached(nullptr, TYPE_LONG_BINARY);
    if (piece == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return 0;
    }
    // Copied through a small window: a piece may be larger than any one heap block (the
    // buffer goes on in pages of the temporary file as it fills).
    ValueBuffer* out = vbuf_new(piece, length);
    uint8_t window[4096];
    uint32_t done = 0;
    while (out != nullptr && done < length) {
      // A piece of 10000 bytes goes through in steps of 4096, 4096 and 1808. A short read is no
      // error by itself, since the next step continues from the bytes done; a read of nothing or
      // an incomplete append ends the loop.
      const uint32_t step = std::min<uint32_t>(length - done, sizeof window);
      const uint32_t got = buffer->copy_out_range(start + done, window, step);
      if (got == 0 || out->append_bytes(window, got) != got) break;
      done += got;
    }
    if (out == nullptr || done != length) {
      // The buffer is not attached to the node yet, so the two are released separately.
      if (out != nullptr) ref_release(out);
      expr_free(piece);
      err_raise(ERR_OUT_OF_MEMORY);
      return 0;
    }
    // From here the buffer belongs to the node's value and is released through release_value after
    // sending, not by ref_release.
    val_take_buffer(piece, out);
    // The node was created as NULL, and cur_send_row would send no data for it with that flag
    // still set. The evaluated flag marks the value as already present.
    piece->flags = (piece->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
  const int saved_mode = c->output_mode(connection, 1);
  if (piece != nullptr) {
    ok = cur_send_row(context, 0, piece, bound_type, bound_param);
    piece->type.descriptor->release_value(piece);
    expr_free(piece);
  } else {
    ok = c->rows_ended(connection) != 0 ? 1 : 0;
  }
  // The former output mode is put back whether or not the send succeeded; ok carries the result to
  // the end so that the cleanup below runs in both cases.
  c->output_mode(connection, saved_mode);
  sctx_recycle_chunks(connection, context->bindings[SCTX_REQUEST_BINDINGS]);
  // The chunks went back to the connection in the call above, so the context must not keep
  // pointing at them.
  context->bindings[SCTX_REQUEST_BINDINGS] = nullptr;
  // Comes after the send and the copying, because the column's value was read from the current
  // row's nodes.
  plan->recycle_row_nodes();
  c->end_piece(connection);
  return ok;
}
