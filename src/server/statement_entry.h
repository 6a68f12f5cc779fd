// The statement compile and execution entry: every SQL text that reaches the engine from a
// client, a component or the engine itself is compiled by req_compile_text (or
// req_execute_text) and executed by req_execute_statement, which classifies it, applies the
// connection's no-execute mode and the read-only rule, and hands it to
// req_execute_by_kind: one table over the statement kinds 0 to 155 that runs the kind's
// executor inside a statement-level undo position (an atomic operation of the connection:
// a failing statement leaves the database as it was at that position).
//
// The parser, the plan construction and the executors are built by the modules of
// statement execution. They are reached through StatementEntryServices, which answers
// "not available" (291) until those modules install it; a kind whose executor does not
// exist at all answers 414 (no executor for the statement kind).
//
// Thread-safety: every entry runs on the task serving the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/request_dispatcher.h"

class Connection;
class ClientChannel;
struct ExprNode;
struct ParamValue;
struct StatementRecord;

// Statement-kind classes of req_execute_statement.
enum StatementClass : uint8_t {
  STMT_CLASS_OTHER = 0,
  STMT_CLASS_AUDITED_CHANGE,
  STMT_CLASS_DATA_CHANGE,
  STMT_CLASS_AUDITED,
  STMT_CLASS_CALL,
  STMT_CLASS_PLAIN,
  STMT_CLASS_CHANGE_WITH_EXTENSION,
  STMT_CLASS_LOG_DEPENDENT,
  STMT_CLASS_CHANGE,
  STMT_CLASS_CALL_CHECK,
  STMT_CLASS_AUDITED_ALWAYS,
};
inline constexpr int32_t STMT_KIND_MAX = 155;
inline constexpr int32_t STMT_KIND_QUERY = 17;
// The rows that become 484 when execute flags bit 0 asks for it.
inline constexpr uint32_t ERR_ROW_372 = 372;
inline constexpr uint32_t ERR_ROW_373 = 373;
inline constexpr uint32_t ERR_ROW_484 = 484;
inline constexpr uint32_t ERR_ROW_NO_EXECUTOR = 414;
inline constexpr uint32_t ERR_ROW_READ_ONLY = 121;
inline constexpr uint32_t ERR_ROW_CALL_NO_EXECUTE = 171;

StatementClass req_statement_class(int32_t kind);
// Whether a kind has an executor at all (kinds 72, 107 and 111 have one that does nothing).
bool req_kind_has_executor(int32_t kind);
// Whether a class changes the database (refused in a read-only database).
bool req_class_changes(StatementClass statement_class);

// The utility database (the built-in database, DBRUN_UTILITY): a client's text compiles
// there only as one of the database-file statements (kinds 112 to 119), RESTORE, START and
// STOP DATABASE, STOP ENGINE (137 to 140), or as one query block without FROM, WHERE, GROUP
// BY, ORDER BY or INTO whose select list holds no sub-query and calls none of the functions
// of REQ_UTILITY_REFUSED_FUNCTIONS, checked on the parse tree before any name is bound.
// Anything else is refused with 425 and message 8299 (a refused query too: a query that is
// not run is never answered as a success).
bool req_utility_admits(const StatementRecord* statement);
bool req_on_utility_database(const Connection* connection);
// The check statement execution makes of each parsed statement before binding it
// (stmt_exec_set_admission, installed with the engine's services): false with 425 and
// message 8299 raised for a statement the connection's utility database does not take.
bool req_admit_parsed(Connection* connection, const StatementRecord* statement);

// What the statement entry needs of statement execution (not built yet).
class StatementEntryServices {
 public:
  virtual ~StatementEntryServices() = default;
  // Parses a text (syntax mode 0 for client texts, 93 for a follow-up text): the
  // statement, or none with the error recorded.
  virtual StatementRecord* parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode);
  virtual void free_statement(StatementRecord* statement);
  // Runs the executor of `kind` (a kind with an executor, not 72, 107 or 111); answers the
  // executor's result (473 success) with the error recorded.
  virtual uint32_t execute(Connection* connection, StatementRecord* statement, int32_t kind, uint32_t key,
                           int answer);
  // Starts a result on the connection's result consumer (cur_start_result_set without a
  // plan); false when it refuses.
  virtual bool start_result(Connection* connection);
  // Whether statements of `kind` end the connection's transaction themselves (definitions
  // commit before and after): they run outside a statement-level atomic operation, whose
  // undo position a commit would leave behind. False by default.
  virtual bool ends_own_transaction(int32_t kind);
};
// Installs (null restores the "not available" answers).
void req_set_statement_services(StatementEntryServices* services);
StatementEntryServices* req_statement_services();

// ---- The entries ----------------------------------------------------------------------------
// Compiles a text (counter 79); with notify the channel's prepared notice is sent.
StatementRecord* req_compile_text(Connection* connection, const char* text, uint32_t length, int notify);
// Compiles and executes without answering the client (a nested execution: the connection's
// result state is restored after it); answers the executor's result.
uint32_t req_execute_text(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode);
// Executes a compiled statement; flags bit 0: 484 in place of 372 and 373; answer 1: the
// completion of a client request is sent.
uint32_t req_execute_statement(Connection* connection, StatementRecord* statement, uint32_t key, uint32_t flags,
                               int answer);
uint32_t req_execute_by_kind(Connection* connection, StatementRecord* statement, uint32_t key, int answer,
                             StatementClass statement_class, bool atomic);
// Whether a statement of the kind is skipped without an error: the connection's no-execute
// flags, or SET FMTONLY ON for the statements that change rows (they are described, not run).
bool req_skips_statement(const Connection* connection, int32_t kind);

// Requests 25, 31 and 56. A query sent with 25 or 31 streams its rows to the client as the
// answer (described, the rows, their end), ahead of the completion.
void req_execute_immediate(RequestCall& call);
void req_execute_batch(RequestCall& call);
void req_check_sql_text(RequestCall& call);

// Reads and discards the rest of the client's parameter values of the current request.
void req_drain_results(ClientChannel* channel);

// The client's values of a statement's host parameters, read from the request (values
// numbered from 0 in the order they come). The nodes are owned by the set.
struct ParameterValueSet {
  ParameterValueSet() = default;
  ParameterValueSet(const ParameterValueSet&) = delete;
  ParameterValueSet& operator=(const ParameterValueSet&) = delete;
  ~ParameterValueSet();
  ExprNode** values = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
};
// One value from the client as an expression node of its own type (a string for data type
// 18, a NULL node for a NULL or empty value); none with error 392 when the bytes make no
// value of the type. Long-form values are read through the channel.
ExprNode* req_read_param_value(ClientChannel* channel, const ParamValue& value);
// Reads every value of the request up to the end of its list into `out`. False with the
// error recorded (392, or the channel's read failure); the set is then emptied.
bool req_read_param_values(ClientChannel* channel, ParameterValueSet* out);
// Reads the values of the request as rows: a status item (item 132 on the native channel)
// ends a row and another may follow; the list's end ends the last one (a row left empty by
// it is no row, but a list without values is one empty row). False with the error recorded;
// the rows are then gone.
bool req_read_param_rows(ClientChannel* channel, std::vector<std::unique_ptr<ParameterValueSet>>* rows);
// The rows of parameter values of one request (Connection::parameter_rows): the first is
// the statement's own values, made into nodes when the request is read; the further rows
// are kept as the client's bytes (a few bytes a value, in ordinary memory) and made into
// nodes one row at a time as the statement asks for them (req_next_parameter_row), the
// nodes of a row handed out before the last freed then. A request of many rows so holds
// the nodes of at most three rows in the engine's heaps, never one node per value of the
// request: those heaps take their pages from the page cache, which the statement's own
// pages need.
struct ParameterRowQueue {
  // One further value: its type and flags as the channel read it, its bytes at `offset`
  // of `bytes` (a long value already read whole).
  struct RawValue {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint8_t type = 0;
  };
  ParameterValueSet first;
  std::vector<RawValue> values;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> row_ends;  // each further row's end in `values`
  size_t next = 0;                 // the next further row to hand out
  ParameterValueSet handed[2];     // the last two rows handed out
  // Rows in all, the first among them.
  size_t row_count() const { return 1 + row_ends.size(); }
};
// Reads the request's values as rows into `queue` (emptied first), as req_read_param_rows
// reads them: the first row made into nodes, the further rows kept as bytes. False with the
// error recorded (a value the channel cannot read, a long value too long or cut short, or
// a value of the first row that makes no value); the queue is then empty.
bool req_read_param_row_queue(ClientChannel* channel, ParameterRowQueue* queue);
// The next further row of `queue` as nodes: 1 with `values` and `count` set (the nodes
// stay until two more rows have been handed out or the queue goes), 0 when no row is
// left, -1 with 392 recorded when a value's bytes make no value of its type.
int req_next_parameter_row(ParameterRowQueue* queue, ExprNode* const** values, uint32_t* count);

// The connection's result bookkeeping around a nested execution.
struct ConnectionResultState {
  int64_t row_count_reported = -1;
  int64_t row_count_to_report = -1;
  uint32_t cursor_result_bits = 0;
  uint32_t result_column_count = 0;
  int16_t cursor_number = 0;
  StatementRecord* running_statement = nullptr;  // the statement whose result is described
};
void conn_save_result_state(const Connection* connection, ConnectionResultState* out);
void conn_restore_result_state(Connection* connection, const ConnectionResultState& saved);

// ---- Statements run for a component ------------------------------------------------------------
// A component (through the component host) compiles and runs SQL on the connection it works
// for. Each run is a nested execution: the connection's result state is saved before and
// restored after, so the client's statement that called the component reports its own rows.
// Results: COM_OK (0) or COM_E_FAIL with the error recorded.
//
// The classes of texts a component may run, and the kinds each admits (row 417 otherwise).
inline constexpr uint32_t COMPONENT_CLASS_CALL = 0;      // kind 40 only
inline constexpr uint32_t COMPONENT_CLASS_CHANGE = 2;    // kinds 1-3, 7, 8, 10, 16, 18, 90
inline constexpr uint32_t COMPONENT_CLASS_DEFINE = 3;    // kinds 2 and 3
inline constexpr uint32_t ERR_ROW_WRONG_STATEMENT = 417;
bool req_component_class_admits(uint32_t component_class, int32_t kind);
// Compiles a text that must be a query (417 otherwise, the statement freed).
int32_t req_component_compile_query(Connection* connection, const char* text, uint32_t length,
                                    StatementRecord** out);
// Compiles and runs a text of a class; the class is the connection's component statement
// class while it runs (the previous one restored after).
int32_t req_component_execute_text(Connection* connection, const char* text, uint32_t length,
                                   uint32_t component_class);
// Runs a statement the component compiled; frees one.
int32_t req_component_execute_statement(Connection* connection, StatementRecord* statement);
void req_component_free_statement(StatementRecord* statement);

// The end of an atomic operation of an executor: with an error pending the connection rolls
// back to the position, otherwise the operation ends there.
void conn_finish_atomic_op(Connection* connection, int64_t saved_position);

// A text request's text: the body, or the long form read through the channel into a new
// heap text (mem_free). False with 460 recorded when the body is missing, the long form
// cannot be read or it is larger than `limit`.
bool req_read_request_text(ClientChannel* channel, const ClientRequest& request, uint32_t limit, char** owned,
                           const char** text, uint32_t* length);
