// The statement compile and execution entry (statement_entry.h).
#include "server/statement_entry.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <vector>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/component_host.h"
#include "runtime/error_table.h"
#include "runtime/memory.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "server/client_channel_texts.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "server/request_log.h"
#include "sql/statement_kinds.h"
#include "optimizer/expr_translate.h"
#include "runtime/date_time.h"
#include "values/client_channel.h"
#include "values/decimal_types.h"
#include "values/packed_decimal.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "statements/statement_execution.h"

namespace {

// The connection's two no-execute flags (Connection::flags).
constexpr uint32_t CONN_NO_EXECUTE_FIRST = 0x40;
constexpr uint32_t CONN_NO_EXECUTE_SECOND = 0x80;
// Execute flags bit 0: 484 in place of 372 and 373.
constexpr uint32_t EXEC_FLAG_ROWS_AS_484 = 0x1;

StatementEntryServices g_unavailable_statement_services;
std::atomic<StatementEntryServices*> g_statement_services{nullptr};

// Kind ranges of one class.
struct KindRange {
  int16_t first;
  int16_t last;
  StatementClass statement_class;
};
constexpr KindRange kClassRanges[] = {
    {0, 5, STMT_CLASS_AUDITED_CHANGE},     {6, 6, STMT_CLASS_DATA_CHANGE},
    {7, 7, STMT_CLASS_AUDITED_CHANGE},     {8, 8, STMT_CLASS_DATA_CHANGE},
    {9, 11, STMT_CLASS_AUDITED_CHANGE},    {12, 12, STMT_CLASS_AUDITED},
    {13, 14, STMT_CLASS_AUDITED_CHANGE},   {16, 16, STMT_CLASS_DATA_CHANGE},
    {18, 18, STMT_CLASS_DATA_CHANGE},      {21, 21, STMT_CLASS_AUDITED_CHANGE},
    {25, 25, STMT_CLASS_AUDITED},          {34, 34, STMT_CLASS_AUDITED_CHANGE},
    {40, 40, STMT_CLASS_CALL},             {41, 42, STMT_CLASS_AUDITED_CHANGE},
    {47, 49, STMT_CLASS_AUDITED_CHANGE},   {60, 60, STMT_CLASS_AUDITED_CHANGE},
    {64, 64, STMT_CLASS_AUDITED_CHANGE},   {65, 66, STMT_CLASS_DATA_CHANGE},
    {67, 67, STMT_CLASS_AUDITED},          {68, 68, STMT_CLASS_AUDITED_CHANGE},
    {69, 70, STMT_CLASS_PLAIN},            {71, 71, STMT_CLASS_AUDITED},
    {73, 73, STMT_CLASS_CHANGE_WITH_EXTENSION}, {76, 86, STMT_CLASS_AUDITED_CHANGE},
    {87, 87, STMT_CLASS_LOG_DEPENDENT},    {88, 88, STMT_CLASS_CHANGE},
    {89, 89, STMT_CLASS_AUDITED_CHANGE},   {90, 90, STMT_CLASS_CALL_CHECK},
    {91, 92, STMT_CLASS_AUDITED_CHANGE},   {93, 93, STMT_CLASS_CHANGE_WITH_EXTENSION},
    {94, 95, STMT_CLASS_AUDITED_CHANGE},   {100, 100, STMT_CLASS_DATA_CHANGE},
    {103, 106, STMT_CLASS_AUDITED_CHANGE}, {108, 108, STMT_CLASS_DATA_CHANGE},
    {122, 123, STMT_CLASS_AUDITED_CHANGE}, {124, 125, STMT_CLASS_DATA_CHANGE},
    {126, 126, STMT_CLASS_AUDITED_ALWAYS}, {127, 127, STMT_CLASS_AUDITED_CHANGE},
    {129, 133, STMT_CLASS_AUDITED_CHANGE}, {143, 145, STMT_CLASS_AUDITED_CHANGE},
    {146, 146, STMT_CLASS_CALL},           {152, 153, STMT_CLASS_AUDITED_CHANGE},
};

// Kinds without an executor.
constexpr KindRange kNoExecutor[] = {
    {29, 29, STMT_CLASS_OTHER},   {35, 39, STMT_CLASS_OTHER},   {43, 46, STMT_CLASS_OTHER},
    {50, 57, STMT_CLASS_OTHER},   {59, 59, STMT_CLASS_OTHER},   {61, 63, STMT_CLASS_OTHER},
    {96, 99, STMT_CLASS_OTHER},   {109, 110, STMT_CLASS_OTHER}, {141, 141, STMT_CLASS_OTHER},
    {150, 150, STMT_CLASS_OTHER},
};

bool skipped(const Connection* c, int32_t kind) {
  if (kind == 87 || kind == 88 || kind == 126) return false;
  // Kinds 40 and 146 need both flags as every other kind does: the second flag is what
  // turns skipping on, the first what it applies to.
  return (c->flags & CONN_NO_EXECUTE_FIRST) != 0 && (c->flags & CONN_NO_EXECUTE_SECOND) != 0;
}

// SET FMTONLY ON: statements are described and not run; the statements that change rows
// (INSERT, UPDATE, DELETE, TRUNCATE and the other data-changing kinds) are skipped as in
// no-execute mode, queries still describe their columns (and send no rows).
bool skipped_for_format_only(const Connection* c, StatementClass statement_class, int32_t kind) {
  return c->format_only && (statement_class == STMT_CLASS_DATA_CHANGE || kind == STMT_TRUNCATE);
}

bool starts_own_result(int32_t kind) {
  switch (kind) {
    case 16: case 17: case 40: case 90: case 101: case 108: return true;
    default: return false;
  }
}

bool reads_own_parameters(int32_t kind) {
  switch (kind) {
    case 6: case 16: case 17: case 18: case 31: case 40: case 75: case 90: case 100: case 101: case 102: case 108:
      return true;
    default:
      return false;
  }
}

// The kinds whose markers take the client's values at execution: queries and the data
// changes.
bool takes_parameter_values(int32_t kind) {
  return kind == STMT_KIND_QUERY || kind == 16 || kind == 6 || kind == 18;
}

// An INSERT runs once for each row of values its request carries (each ended by a status
// item); every other kind takes one list of values.
bool takes_parameter_rows(int32_t kind) { return kind == 16; }

// Reads parameter items up to the end of the list (or of the request's message).
void drain_parameter_items(ClientChannel* channel) {
  for (;;) {
    ParamValue value;
    uint16_t number = 0;
    if (!channel->read_param_value(&value, &number)) break;
    if ((value.flags & PARAM_FLAG_NONE_LEFT) != 0 && (value.flags & PARAM_FLAG_MORE) == 0) break;
  }
}

bool read_only_database(const Connection* c) {
  return c->database != nullptr && (c->database->start_flags & DBSTART_READ_ONLY) != 0;
}

// The answer of a request whose text did not compile.
void answer_failed_compile(RequestCall& call) {
  Connection* c = call.connection;
  if (!req_statement_services()->start_result(c)) return;
  req_drain_results(call.channel);
  req_send_completion(call.channel, c);
  call.channel->cursor_handle(0);
  const bool nothing = err_current_number() == ERR_SYNTAX;
  call.channel->end_of_request(c, 1, 1);
  if (nothing) call.channel->put_info(4, static_cast<uint32_t>(c->row_count_reported));
}

}  // namespace

// ---- The services' "not available" answers ----------------------------------------------

StatementRecord* StatementEntryServices::parse(Connection*, const char*, uint32_t, int32_t) {
  service_unavailable("statement compilation");
  return nullptr;
}
void StatementEntryServices::free_statement(StatementRecord*) {}
uint32_t StatementEntryServices::execute(Connection*, StatementRecord*, int32_t, uint32_t, int) {
  service_unavailable("statement executor");
  return ERR_FATAL;
}
bool StatementEntryServices::start_result(Connection*) { return true; }
bool StatementEntryServices::ends_own_transaction(int32_t) { return false; }

void req_set_statement_services(StatementEntryServices* services) {
  g_statement_services.store(services, std::memory_order_release);
}
StatementEntryServices* req_statement_services() {
  StatementEntryServices* s = g_statement_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_statement_services;
}

// ---- Classification ------------------------------------------------------------------------

StatementClass req_statement_class(int32_t kind) {
  for (const KindRange& r : kClassRanges) {
    if (kind >= r.first && kind <= r.last) return r.statement_class;
  }
  return STMT_CLASS_OTHER;
}

bool req_kind_has_executor(int32_t kind) {
  if (kind < 0 || kind > STMT_KIND_MAX) return false;
  for (const KindRange& r : kNoExecutor) {
    if (kind >= r.first && kind <= r.last) return false;
  }
  return true;
}

bool req_class_changes(StatementClass c) {
  return c == STMT_CLASS_AUDITED_CHANGE || c == STMT_CLASS_CHANGE_WITH_EXTENSION || c == STMT_CLASS_CHANGE ||
         c == STMT_CLASS_AUDITED_ALWAYS;
}

// ---- Compile and execute ---------------------------------------------------------------------

// ---- The utility database ------------------------------------------------------------------

namespace {

bool utility_refused_name(const char* name) {
  if (name == nullptr) return false;
  for (const char* refused : REQ_UTILITY_REFUSED_FUNCTIONS) {
    if (strcasecmp(name, refused) == 0) return true;
  }
  return false;
}

// Whether an expression of a utility query's select list stays within what that database
// answers: no sub-query (it would read tables the database does not have) and no call of
// one of the refused functions (which read other databases and connections).
bool utility_expression_admitted(const ParseNode* n, int depth) {
  if (n == nullptr) return true;
  // Deep nesting is refused rather than followed (the parser bounds it too).
  if (depth > 256) return false;
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: return utility_expression_admitted(op->operand[0], depth + 1);
    case PNC_BINARY:
      return utility_expression_admitted(op->operand[0], depth + 1) &&
             utility_expression_admitted(op->operand[1], depth + 1);
    case PNC_TERNARY:
      return utility_expression_admitted(op->operand[0], depth + 1) &&
             utility_expression_admitted(op->operand[1], depth + 1) &&
             utility_expression_admitted(op->operand[2], depth + 1);
    case PNC_WRAPPER: return n->kind != PN_SELECT_ITEM || utility_expression_admitted(op->operand[0], depth + 1);
    case PNC_OPERAND_LIST: {
      if (!utility_expression_admitted(op->operand[0], depth + 1)) return false;
      for (auto* c = reinterpret_cast<const ListCell*>(op->operand[1]); c != nullptr; c = c->next)
        if (!utility_expression_admitted(static_cast<const ParseNode*>(c->element), depth + 1)) return false;
      return true;
    }
    case PNC_CALL: {
      if (n->kind != PN_BUILTIN_CALL && n->kind != PN_FUNCTION_CALL) return true;
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      const ParseNode* name = call->function_name;
      if (name != nullptr && name->kind == PN_NAME && utility_refused_name(reinterpret_cast<const NameNode*>(name)->name))
        return false;
      for (const ListCell* c = call->arguments; c != nullptr; c = c->next)
        if (!utility_expression_admitted(static_cast<const ParseNode*>(c->element), depth + 1)) return false;
      return true;
    }
    case PNC_QUERY:
    case PNC_JOIN: return false;
    default: return true;
  }
}

}  // namespace

bool req_utility_admits(const StatementRecord* statement) {
  const int32_t kind = statement->kind;
  if ((kind >= STMT_CREATE_DATABASE && kind <= STMT_DROP_DATABASE) || (kind >= STMT_RESTORE && kind <= STMT_STOP_ENGINE))
    return true;
  if (kind != STMT_KIND_QUERY) return false;
  // One query block reading the one-row source (no FROM), nothing grouped, no INTO list.
  auto* root = static_cast<const ParseNode*>(statement->detail);
  if (root == nullptr || root->kind != PN_QUERY_SPEC) return false;
  auto* block = reinterpret_cast<const QuerySpecNode*>(root);
  if (block->common.inner != nullptr || block->into_list != nullptr || block->common.conditions != nullptr ||
      block->common.ordering != nullptr)
    return false;
  for (const ListCell* c = block->select_list; c != nullptr; c = c->next)
    if (!utility_expression_admitted(static_cast<const ParseNode*>(c->element), 0)) return false;
  return true;
}

bool req_on_utility_database(const Connection* connection) {
  const Database* db = connection != nullptr ? connection->database : nullptr;
  return db != nullptr && (db->run_flags.load(std::memory_order_relaxed) & DBRUN_UTILITY) != 0;
}

bool req_admit_parsed(Connection* connection, const StatementRecord* statement) {
  if (!req_on_utility_database(connection) || req_utility_admits(statement)) return true;
  char text[256];
  if (msg_get_text(MSG_NOT_ON_UTILITY_DATABASE, text, sizeof text) > 0) {
    err_set1(ERR_MESSAGE, text);
  } else {
    err_set(ERR_MESSAGE);
  }
  return false;
}

StatementRecord* req_compile_text(Connection* connection, const char* text, uint32_t length, int notify) {
  StatementRecord* statement = req_statement_services()->parse(connection, text, length, 0);
  if (statement == nullptr) return nullptr;
  conn_capture_statement_text(&connection->last_statement_text, text, length);
  if (notify != 0 && connection->client_channel != nullptr) connection->client_channel->send_prepared(0, 0);
  return statement;
}

uint32_t req_execute_text(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode) {
  StatementEntryServices* services = req_statement_services();
  StatementRecord* statement = services->parse(connection, text, length, syntax_mode);
  if (statement == nullptr) return err_current_number();
  conn_capture_statement_text(&connection->last_statement_text, text, length);
  ConnectionResultState saved;
  conn_save_result_state(connection, &saved);
  const uint32_t result = req_execute_statement(connection, statement, 0, 0, 0);
  conn_restore_result_state(connection, saved);
  services->free_statement(statement);
  return result;
}

// ---- Statements run for a component ------------------------------------------------------------

bool req_component_class_admits(uint32_t component_class, int32_t kind) {
  switch (component_class) {
    case COMPONENT_CLASS_CALL: return kind == 40;
    case COMPONENT_CLASS_CHANGE:
      return (kind >= 1 && kind <= 3) || kind == 7 || kind == 8 || kind == 10 || kind == 16 || kind == 18 ||
             kind == 90;
    case COMPONENT_CLASS_DEFINE: return kind == 2 || kind == 3;
    default: return false;
  }
}

namespace {

int32_t component_result() { return err_pending() ? COM_E_FAIL : COM_OK; }

// A nested execution for a component: the connection's result state kept aside.
uint32_t run_nested(Connection* connection, StatementRecord* statement) {
  ConnectionResultState saved;
  conn_save_result_state(connection, &saved);
  const uint32_t result = req_execute_statement(connection, statement, 0, 0, 0);
  conn_restore_result_state(connection, saved);
  return result;
}

}  // namespace

int32_t req_component_compile_query(Connection* connection, const char* text, uint32_t length,
                                    StatementRecord** out) {
  *out = nullptr;
  StatementRecord* statement = req_compile_text(connection, text, length, 0);
  if (statement == nullptr) {
    if (!err_pending()) err_raise(ERR_ROW_WRONG_STATEMENT);
    return COM_E_FAIL;
  }
  if (statement->kind != STMT_KIND_QUERY) {
    req_statement_services()->free_statement(statement);
    err_raise(ERR_ROW_WRONG_STATEMENT);
    return COM_E_FAIL;
  }
  *out = statement;
  return COM_OK;
}

int32_t req_component_execute_text(Connection* connection, const char* text, uint32_t length,
                                   uint32_t component_class) {
  StatementRecord* statement = req_compile_text(connection, text, length, 0);
  if (statement == nullptr) {
    if (!err_pending()) err_raise(ERR_ROW_WRONG_STATEMENT);
    return COM_E_FAIL;
  }
  if (!req_component_class_admits(component_class, statement->kind)) {
    err_raise(ERR_ROW_WRONG_STATEMENT);
  } else {
    const uint32_t previous = connection->component_statement_class;
    connection->component_statement_class = component_class;
    (void)run_nested(connection, statement);
    connection->component_statement_class = previous;
  }
  req_statement_services()->free_statement(statement);
  return component_result();
}

int32_t req_component_execute_statement(Connection* connection, StatementRecord* statement) {
  if (statement == nullptr) {
    err_raise(ERR_ROW_WRONG_STATEMENT);
    return COM_E_FAIL;
  }
  (void)run_nested(connection, statement);
  return component_result();
}

void req_component_free_statement(StatementRecord* statement) {
  if (statement != nullptr) req_statement_services()->free_statement(statement);
}

bool req_skips_statement(const Connection* connection, int32_t kind) {
  return skipped(connection, kind) || skipped_for_format_only(connection, req_statement_class(kind), kind);
}

uint32_t req_execute_by_kind(Connection* connection, StatementRecord* statement, uint32_t key, int answer,
                             StatementClass, bool atomic) {
  const int32_t kind = statement->kind;
  int64_t saved = CONN_NO_POSITION;
  if (atomic) conn_begin_atomic_op(connection, &saved);
  uint32_t result = ERR_SUCCESS;
  if (kind == 72 || kind == 107 || kind == 111) {
    // Statements that have nothing to do here.
  } else if (!req_kind_has_executor(kind)) {
    err_raise(ERR_NO_EXECUTOR);
    result = ERR_NO_EXECUTOR;
  } else {
    result = req_statement_services()->execute(connection, statement, kind, key, answer);
  }
  if (atomic) conn_finish_atomic_op(connection, saved);
  return err_pending() ? err_current_number() : result;
}

uint32_t req_execute_statement(Connection* connection, StatementRecord* statement, uint32_t key, uint32_t flags,
                               int answer) {
  const int32_t kind = statement->kind;
  const StatementClass statement_class = req_statement_class(kind);
  const bool skip = req_skips_statement(connection, kind);
  ClientChannel* channel = connection->client_channel;
  // The client's values of the statement's markers (`?`), compiled into it for this run.
  ParameterValueSet parameters;
  ParameterRowQueue parameter_rows;
  bool parameters_unread = false;
  if (answer != 0 && channel != nullptr) {
    const bool own_result = starts_own_result(kind) && !skip;
    if (!own_result && !req_statement_services()->start_result(connection)) return err_current_number();
    if (!(reads_own_parameters(kind) && !skip)) {
      req_drain_results(channel);
    } else if (statement->parameters != nullptr && takes_parameter_rows(kind)) {
      parameters_unread = !req_read_param_row_queue(channel, &parameter_rows);
    } else if (statement->parameters != nullptr && takes_parameter_values(kind)) {
      parameters_unread = !req_read_param_values(channel, &parameters);
    }
  }
  ParameterValueSet* first = parameter_rows.first.count != 0 ? &parameter_rows.first : &parameters;
  if (first->count != 0 && connection->slot != nullptr) {
    // Only queries and data changes take values here: their values are data, never an
    // identity's password (a GRANT's IDENTIFIED BY takes no marker), so none is withheld.
    rlog_log_params(connection->slot->number, first->values, first->count, false);
  }
  uint32_t result = ERR_SUCCESS;
  if (statement->parameters != nullptr && takes_parameter_values(kind)) {
    // Without values from the client every marker is missing (372) rather than NULL.
    statement->parameter_values = first->values;
    statement->parameter_value_count = first->count;
    if (statement->parameter_values == nullptr) {
      static ExprNode* const kNone[1] = {nullptr};
      statement->parameter_values = kNone;
      statement->parameter_value_count = 0;
    }
  }
  if (parameters_unread) {
    result = err_pending() ? err_current_number() : uint32_t(ERR_PARAMETER_VALUE_INVALID);  // nothing runs
  } else if (statement_class == STMT_CLASS_CALL_CHECK && (connection->flags & CONN_NO_EXECUTE_FIRST) != 0) {
    err_raise(ERR_CALL_IN_NO_EXECUTE);
    result = ERR_CALL_IN_NO_EXECUTE;
  } else if (req_class_changes(statement_class) && read_only_database(connection)) {
    err_raise(ERR_DATABASE_READ_ONLY);
    result = ERR_DATABASE_READ_ONLY;
  } else if (!skip) {
    // A batch of plain statements is no atomic unit: each of its statements is one, so a
    // failing statement takes back its own work and not that of the statements before it.
    const bool atomic = !req_statement_services()->ends_own_transaction(kind) && !stmt_exec_plain_batch(statement);
    ParameterRowQueue* saved_rows = connection->parameter_rows;
    connection->parameter_rows = parameter_rows.row_count() > 1 ? &parameter_rows : nullptr;
    result = req_execute_by_kind(connection, statement, key, answer, statement_class, atomic);
    connection->parameter_rows = saved_rows;
  }
  statement->parameter_values = nullptr;
  statement->parameter_value_count = 0;
  if (answer != 0 && channel != nullptr && takes_parameter_values(kind) && !skip) {
    // A query reads its own parameter items; those it left (at least the list's closing
    // item of a prepared execution) are consumed here, within the request's message: read
    // after it they were taken for a request of an unknown type and answered with a
    // second, failing answer after the rows.
    drain_parameter_items(channel);
  }
  if (answer != 0 && channel != nullptr) {
    req_send_completion(channel, connection);
    channel->cursor_handle(0);
    const uint32_t now = err_current_number();
    if ((flags & EXEC_FLAG_ROWS_AS_484) != 0 && (now == ERR_ROW_372 || now == ERR_ROW_373)) err_set(ERR_ROW_484);
    channel->end_of_request(connection, 1, 1);
    channel->put_info(2, static_cast<uint32_t>(connection->row_count_reported));
  }
  return result;
}

// ---- Requests 25, 31 and 56 --------------------------------------------------------------------

bool req_read_request_text(ClientChannel* channel, const ClientRequest& request, uint32_t limit, char** owned,
                           const char** text, uint32_t* length) {
  *owned = nullptr;
  *text = nullptr;
  *length = 0;
  if (request.data != nullptr && request.length != 0) {
    *text = reinterpret_cast<const char*>(request.data);
    *length = request.length;
    return true;
  }
  if (request.length != CLIENT_REQUEST_LONG_FORM) {
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  uint32_t total = 0;
  if (!channel->read_long_first_length(&total) || total > limit) {
    channel->end_long_value();
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  // The announced length comes from the client: the buffer grows with the bytes that really
  // arrive, so a lying length costs no more memory than the bytes sent.
  constexpr uint32_t kFirstBlock = 64 * 1024;
  uint32_t capacity = total < kFirstBlock ? total : kFirstBlock;
  char* buffer = static_cast<char*>(mem_alloc(size_t(capacity) + 1));
  uint32_t have = 0;
  while (have < total) {
    if (have == capacity) {
      capacity = total - capacity < capacity ? total : capacity * 2;
      char* grown = static_cast<char*>(mem_realloc(buffer, size_t(capacity) + 1));
      if (grown == nullptr) break;  // answered below as a failed read
      buffer = grown;
    }
    uint32_t got = 0;
    if (!channel->read_bytes(buffer + have, capacity - have, &got) || got == 0) break;
    have += got;
  }
  const int ended = channel->end_long_value();
  if (have != total || !ended) {
    mem_free(buffer);
    err_raise(ERR_CLIENT_READ);
    return false;
  }
  buffer[total] = '\0';
  *owned = buffer;
  *text = buffer;
  *length = total;
  return true;
}

namespace {

// The statement of a request's SQL text, compiled (null with the error raised); `owned` gets
// the copy of the text to free afterwards.
StatementRecord* compile_request_text(RequestCall& call, char** owned) {
  const char* text = nullptr;
  uint32_t length = 0;
  if (!req_read_request_text(call.channel, *call.request, UINT32_MAX - 1, owned, &text, &length)) return nullptr;
  // A text sent in the long form is written to the request log once assembled.
  if (*owned != nullptr && call.slot != nullptr && rlog_is_logged(call.request->type)) {
    rlog_log_text(call.slot->number, text, length);
  }
  return req_compile_text(call.connection, text, length, 0);
}

}  // namespace

void req_execute_immediate(RequestCall& call) {
  Connection* c = call.connection;
  char* owned = nullptr;
  StatementRecord* statement = compile_request_text(call, &owned);
  if (statement != nullptr) {
    req_execute_statement(c, statement, 0, 0, 1);
    req_statement_services()->free_statement(statement);
  } else {
    answer_failed_compile(call);
  }
  mem_free(owned);
}

void req_execute_batch(RequestCall& call) {
  Connection* c = call.connection;
  char* owned = nullptr;
  StatementRecord* statement = compile_request_text(call, &owned);
  if (statement == nullptr) {
    answer_failed_compile(call);
  } else if (statement->kind == 40 || (statement->kind == 90 && !stmt_exec_plain_batch(statement))) {
    // Calls stream as a temporary prepared statement (request 26), built with the cursor
    // requests.
    service_unavailable("execute and stream");
    req_send_completion(call.channel, c);
    call.channel->end_of_request(c, 1, 1);
  } else {
    req_execute_statement(c, statement, 0, 0, 1);
  }
  if (statement != nullptr) req_statement_services()->free_statement(statement);
  mem_free(owned);
}

void req_check_sql_text(RequestCall& call) {
  const ClientRequest& r = *call.request;
  if (r.data == nullptr || r.length == 0 || r.length == CLIENT_REQUEST_LONG_FORM) {
    err_raise(ERR_CLIENT_READ);
  } else {
    StatementEntryServices* services = req_statement_services();
    StatementRecord* statement =
        services->parse(call.connection, reinterpret_cast<const char*>(r.data), r.length, 0);
    // A text that does not parse keeps the parser's own error: row 500 of the table is
    // the no-data row, which the client would take for success.
    if (statement != nullptr) services->free_statement(statement);
  }
  call.channel->end_of_request(call.connection, 1, 1);
}

void req_drain_results(ClientChannel* channel) {
  channel->begin_rows(1, 0);
  // Bounded: a client cannot keep the task reading forever within one message, since every
  // read consumes an item and the channel fails at the message's end.
  drain_parameter_items(channel);
  channel->end_result();
}

// ---- Parameter values from the client ------------------------------------------------------------

namespace {

// The largest value a client may send for one parameter in the long form.
constexpr uint32_t kParameterLongLimit = 64u << 20;

// The width of a fixed-size value type, or 0 for the other types.
uint32_t fixed_width(int type) {
  switch (type) {
    case TYPE_TINYINT: case TYPE_BIT: return 1;
    case TYPE_SMALLINT: case TYPE_UNSIGNED_SMALLINT: return 2;
    case TYPE_INT: case TYPE_REAL: case TYPE_UNSIGNED_INT: case TYPE_UNSIGNED_INT_ALT: return 4;
    case TYPE_DOUBLE: case TYPE_BIGINT: case TYPE_UNSIGNED_BIGINT: return 8;
    default: return 0;
  }
}

ExprNode* invalid_value() {
  err_raise(ERR_PARAMETER_VALUE_INVALID);
  return nullptr;
}

}  // namespace

ParameterValueSet::~ParameterValueSet() {
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] != nullptr) expr_free_with_value(values[i]);
  }
  mem_free(values);
}

namespace {

// The bytes of a long-form value, read through the channel into `out` (at its end); false
// with 392 (too long, cut short) or 417 recorded.
bool read_long_value(ClientChannel* channel, std::vector<uint8_t>* out) {
  uint32_t total = 0;
  if (!channel->read_long_first_length(&total) || total > kParameterLongLimit) {
    channel->end_long_value();
    invalid_value();
    return false;
  }
  const size_t start = out->size();
  try {
    out->resize(start + total);
  } catch (const std::bad_alloc&) {
    channel->end_long_value();
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint32_t have = 0;
  while (have < total) {
    uint32_t got = 0;
    if (!channel->read_bytes(out->data() + start + have, total - have, &got) || got == 0) break;
    have += got;
  }
  if (!channel->end_long_value() || have != total) {
    out->resize(start);
    invalid_value();
    return false;
  }
  return true;
}

ExprNode* null_param_node() {
  ExprNode* n = g_default_expr_builder.new_null(TYPE_NONE);
  if (n == nullptr) err_raise(ERR_OUT_OF_MEMORY);
  else n->flags |= EXPR_CONSTANT;
  return n;
}

// One value of `type` from its bytes as the client sent them (a long value already whole).
ExprNode* param_node_from_bytes(int type, const uint8_t* data, uint32_t length);

}  // namespace

ExprNode* req_read_param_value(ClientChannel* channel, const ParamValue& value) {
  if ((value.flags & (PARAM_FLAG_NULL | PARAM_FLAG_EMPTY)) != 0) return null_param_node();
  const uint8_t* data = static_cast<const uint8_t*>(value.data);
  if (data == nullptr && value.length == CLIENT_REQUEST_LONG_FORM) {
    // A long value: its bytes follow through the channel.
    std::vector<uint8_t> bytes;
    if (!read_long_value(channel, &bytes)) return nullptr;
    return param_node_from_bytes(value.type, bytes.data(), uint32_t(bytes.size()));
  }
  return param_node_from_bytes(value.type, data, value.length);
}

namespace {

ExprNode* param_node_from_bytes(int type, const uint8_t* data, uint32_t length) {
  ExprBuilder* b = &g_default_expr_builder;
  static const uint8_t kNoBytes[1] = {0};
  if (data == nullptr && length == 0) data = kNoBytes;
  if (data == nullptr) return invalid_value();
  ExprNode* n = nullptr;
  if (const uint32_t width = fixed_width(type); width != 0) {
    if (length != width) return invalid_value();
    n = b->new_literal_bytes(data, length, type, 0);
  } else {
    switch (type) {
      case TYPE_DATE: case TYPE_TIME: case TYPE_TIMESTAMP: case TYPE_TIMESTAMP_FIXED: {
        // The channel gives the parts of the value; they are written as ISO text, which
        // every date type reads whatever the connection's pictures are.
        DateParts parts;
        if (length != sizeof parts) return invalid_value();
        std::memcpy(&parts, data, sizeof parts);
        char text[48];
        int written = 0;
        if (type == TYPE_DATE) {
          written = std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(parts.year), unsigned(parts.month) + 1,
                                  unsigned(parts.day));
        } else if (type == TYPE_TIME) {
          written = std::snprintf(text, sizeof text, "%02u:%02u:%02u.%06u", unsigned(parts.hour),
                                  unsigned(parts.minute), unsigned(parts.second), unsigned(parts.microseconds));
        } else {
          written = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned(parts.year),
                                  unsigned(parts.month) + 1, unsigned(parts.day), unsigned(parts.hour),
                                  unsigned(parts.minute), unsigned(parts.second), unsigned(parts.microseconds));
        }
        if (written <= 0 || size_t(written) >= sizeof text) return invalid_value();
        n = b->new_literal_bytes(reinterpret_cast<const uint8_t*>(text), uint32_t(written),
                                 type == TYPE_TIMESTAMP_FIXED ? int(TYPE_TIMESTAMP) : type, 0);
        break;
      }
      case TYPE_DECIMAL: case TYPE_DECIMAL_ALT: {
        // A decimal comes in the packed form the server answers decimals in (precision,
        // scale, then precision / 2 + 1 bytes of BCD ending in the sign), or as its text. The
        // two cannot be taken for each other: the packed form's last half-byte is a sign
        // (0xC, 0xD, 0xF), which makes the last character of a text ',', '-', '/', '<',
        // '=', '?' or the like, never the end of a number. A text that is not wholly a
        // number makes no value.
        PackedDecimal packed[DEC_MAX_BYTES];
        if (length >= 3 && data[0] != 0 && data[1] <= data[0] && length == uint32_t(data[0] / 2 + 3) &&
            dec_from_bcd(data + 2, data[0], data[1], packed, dec_working_precision(data[0]))) {
          n = b->new_literal_bytes(packed, 0, TYPE_DECIMAL_INTERNAL, 0);
          break;
        }
        size_t consumed = 0;
        const char* text = reinterpret_cast<const char*>(data);
        if (length == 0 || !dec_parse(text, length, packed, DEC_MAX_DIGITS, &consumed)) return invalid_value();
        while (consumed < length && text[consumed] == ' ') ++consumed;
        if (consumed != length) return invalid_value();
        n = b->new_literal_bytes(packed, 0, TYPE_DECIMAL_INTERNAL, 0);
        break;
      }
      case TYPE_STRING: case TYPE_FIXCHAR: case TYPE_VARCHAR: case TYPE_INTERNAL_INT16:
        n = xlate_make_bytes_constant(b, data, length, length > 0x7FFF ? int(TYPE_LONG_VARCHAR) : int(TYPE_VARCHAR));
        break;
      case TYPE_LONG_VARCHAR:
        n = xlate_make_bytes_constant(b, data, length, TYPE_LONG_VARCHAR);
        break;
      case TYPE_BINARY: case TYPE_BINARY_ALT:
        n = xlate_make_bytes_constant(b, data, length, length > 0x7FFF ? int(TYPE_LONG_BINARY) : int(TYPE_BINARY));
        break;
      case TYPE_LONG_BINARY: case TYPE_LONG_BINARY_ALT:
        n = xlate_make_bytes_constant(b, data, length, TYPE_LONG_BINARY);
        break;
      default:
        return invalid_value();
    }
  }
  if (n == nullptr || err_pending()) {
    if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
    return nullptr;
  }
  return n;
}

void empty_value_set(ParameterValueSet* set) {
  for (uint32_t i = 0; i < set->count; ++i) expr_free_with_value(set->values[i]);
  set->count = 0;
}

// Adds a node to the set; false with 417 when memory ran out (the node is freed).
bool add_value_node(ParameterValueSet* out, ExprNode* node) {
  if (out->count == out->room) {
    const uint32_t room = out->room == 0 ? 8 : out->room * 2;
    auto* grown = static_cast<ExprNode**>(mem_alloc(sizeof(ExprNode*) * room));
    if (grown == nullptr) {
      expr_free_with_value(node);
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    if (out->count != 0) std::memcpy(grown, out->values, sizeof(ExprNode*) * out->count);
    mem_free(out->values);
    out->values = grown;
    out->room = room;
  }
  out->values[out->count++] = node;
  return true;
}

// Reads the value items of the request up to the end of its list. A status item in the list
// (the channel's "more follows") ends a row: with `rows`, each row's values go to a set of
// their own (a row left empty by the list's end is no row); without, all go to `out`.
bool read_value_items(ClientChannel* channel, ParameterValueSet* out,
                      std::vector<std::unique_ptr<ParameterValueSet>>* rows) {
  channel->begin_rows(1, 0);
  bool ok = true;
  ParameterValueSet* current = out;
  if (rows != nullptr) {
    rows->clear();
    rows->push_back(std::make_unique<ParameterValueSet>());
    current = rows->back().get();
  }
  // Bounded: each read consumes an item, and the channel fails at the message's end.
  for (;;) {
    ParamValue value;
    uint16_t number = 0;
    if (!channel->read_param_value(&value, &number)) {
      // The message's end closes the list; any other failure is a value the channel cannot
      // read (an unknown item, a fixed-size value of the wrong size, a date that does not
      // parse).
      if (!channel->input_exhausted() && ok) {
        if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
        ok = false;
      }
      break;
    }
    if ((value.flags & PARAM_FLAG_NONE_LEFT) != 0) {
      if ((value.flags & PARAM_FLAG_MORE) == 0) break;
      if (rows != nullptr && ok) {
        rows->push_back(std::make_unique<ParameterValueSet>());
        current = rows->back().get();
      }
      continue;
    }
    if (!ok) continue;  // the rest of the list is read and dropped
    ExprNode* node = req_read_param_value(channel, value);
    if (node == nullptr) {
      if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
      ok = false;
      continue;
    }
    if (!add_value_node(current, node)) ok = false;
  }
  channel->end_result();
  if (rows == nullptr) {
    if (!ok) empty_value_set(out);
    return ok;
  }
  if (!ok) {
    rows->clear();
    return false;
  }
  // A list closed right after a row's end holds no further row (one row at least).
  if (rows->size() > 1 && rows->back()->count == 0) rows->pop_back();
  return true;
}

}  // namespace

bool req_read_param_values(ClientChannel* channel, ParameterValueSet* out) {
  return read_value_items(channel, out, nullptr);
}

bool req_read_param_rows(ClientChannel* channel, std::vector<std::unique_ptr<ParameterValueSet>>* rows) {
  return read_value_items(channel, nullptr, rows);
}

namespace {

void clear_row_queue(ParameterRowQueue* queue) {
  empty_value_set(&queue->first);
  for (ParameterValueSet& set : queue->handed) empty_value_set(&set);
  queue->values.clear();
  queue->bytes.clear();
  queue->row_ends.clear();
  queue->next = 0;
}

// Keeps one further value's type, flags and bytes; false with the error recorded.
bool keep_raw_value(ClientChannel* channel, const ParamValue& value, ParameterRowQueue* queue) {
  ParameterRowQueue::RawValue raw;
  raw.flags = value.flags;
  raw.type = value.type;
  const size_t start = queue->bytes.size();
  const auto* data = static_cast<const uint8_t*>(value.data);
  if ((value.flags & (PARAM_FLAG_NULL | PARAM_FLAG_EMPTY)) != 0) {
    // no bytes
  } else if (data == nullptr && value.length == CLIENT_REQUEST_LONG_FORM) {
    if (!read_long_value(channel, &queue->bytes)) return false;
  } else if (data == nullptr && value.length != 0) {
    invalid_value();
    return false;
  } else if (value.length != 0) {
    queue->bytes.insert(queue->bytes.end(), data, data + value.length);
  }
  // Offsets are 32-bit: a request holds far fewer bytes than that (the long limit bounds
  // each value), but the store is checked rather than trusted.
  if (queue->bytes.size() > UINT32_MAX) {
    queue->bytes.resize(start);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  raw.offset = uint32_t(start);
  raw.length = uint32_t(queue->bytes.size() - start);
  queue->values.push_back(raw);
  return true;
}

}  // namespace

bool req_read_param_row_queue(ClientChannel* channel, ParameterRowQueue* queue) {
  clear_row_queue(queue);
  channel->begin_rows(1, 0);
  bool ok = true;
  bool further = false;  // past the first row's end
  // Bounded: each read consumes an item, and the channel fails at the message's end.
  for (;;) {
    ParamValue value;
    uint16_t number = 0;
    if (!channel->read_param_value(&value, &number)) {
      // The message's end closes the list; any other failure is a value the channel cannot
      // read (an unknown item, a fixed-size value of the wrong size, a date that does not
      // parse).
      if (!channel->input_exhausted() && ok) {
        if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
        ok = false;
      }
      break;
    }
    if ((value.flags & PARAM_FLAG_NONE_LEFT) != 0) {
      if ((value.flags & PARAM_FLAG_MORE) == 0) break;
      if (ok) {
        if (further) queue->row_ends.push_back(uint32_t(queue->values.size()));
        further = true;
      }
      continue;
    }
    if (!ok) continue;  // the rest of the list is read and dropped
    try {
      if (further) {
        if (!keep_raw_value(channel, value, queue)) ok = false;
        continue;
      }
    } catch (const std::bad_alloc&) {
      err_raise(ERR_OUT_OF_MEMORY);
      ok = false;
      continue;
    }
    ExprNode* node = req_read_param_value(channel, value);
    if (node == nullptr) {
      if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
      ok = false;
      continue;
    }
    if (!add_value_node(&queue->first, node)) ok = false;
  }
  channel->end_result();
  if (!ok) {
    clear_row_queue(queue);
    return false;
  }
  // The list's end closes the last further row; one it left empty is no row.
  const uint32_t last_start = queue->row_ends.empty() ? 0 : queue->row_ends.back();
  if (further && queue->values.size() > last_start) queue->row_ends.push_back(uint32_t(queue->values.size()));
  return true;
}

int req_next_parameter_row(ParameterRowQueue* queue, ExprNode* const** values, uint32_t* count) {
  *values = nullptr;
  *count = 0;
  if (queue->next >= queue->row_ends.size()) return 0;
  const size_t row = queue->next++;
  const uint32_t begin = row == 0 ? 0 : queue->row_ends[row - 1];
  const uint32_t end = queue->row_ends[row];
  // The row handed out two rows ago is done with: its set takes this row's nodes.
  ParameterValueSet* set = &queue->handed[row % 2];
  empty_value_set(set);
  for (uint32_t i = begin; i < end; ++i) {
    const ParameterRowQueue::RawValue& raw = queue->values[i];
    ExprNode* node = (raw.flags & (PARAM_FLAG_NULL | PARAM_FLAG_EMPTY)) != 0
                         ? null_param_node()
                         : param_node_from_bytes(raw.type, queue->bytes.data() + raw.offset, raw.length);
    if (node == nullptr) {
      if (!err_pending()) err_raise(ERR_PARAMETER_VALUE_INVALID);
      empty_value_set(set);
      return -1;
    }
    if (!add_value_node(set, node)) {
      empty_value_set(set);
      return -1;
    }
  }
  *values = set->values;
  *count = set->count;
  return 1;
}

// ---- Result bookkeeping --------------------------------------------------------------------------

void conn_save_result_state(const Connection* connection, ConnectionResultState* out) {
  out->row_count_reported = connection->row_count_reported;
  out->row_count_to_report = connection->row_count_to_report;
  out->cursor_result_bits = connection->flags & (CONN_FLAG_FAILURE | CONN_FLAG_END_OF_ROWS);
  out->result_column_count = connection->result_column_count;
  out->cursor_number = connection->cursor_number;
  out->running_statement = connection->running_statement;
}

void conn_restore_result_state(Connection* connection, const ConnectionResultState& saved) {
  connection->row_count_reported = static_cast<int32_t>(saved.row_count_reported);
  connection->row_count_to_report = static_cast<int32_t>(saved.row_count_to_report);
  connection->flags = (connection->flags & ~(CONN_FLAG_FAILURE | CONN_FLAG_END_OF_ROWS)) | saved.cursor_result_bits;
  connection->result_column_count = saved.result_column_count;
  connection->cursor_number = saved.cursor_number;
  connection->running_statement = saved.running_statement;
}

void conn_finish_atomic_op(Connection* connection, int64_t saved_position) {
  if (err_pending()) {
    conn_rollback_atomic_op(connection, saved_position);
  } else {
    conn_end_atomic_op(connection, saved_position);
  }
}
