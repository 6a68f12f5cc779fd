// Statement execution for SQL texts that reach the server's statement entry
// (server/statement_entry.h): what its StatementEntryServices forward to (the server, the
// layer above, installs a thin implementation over these routines).
//
// parse: the text is parsed with the database's classifier (built from its collation) and
// the connection's parse options, then bound against the database's catalog as the
// connection's effective user (tables by name among the user's own; permissions through
// the user's grants, a DBA holding every one). The statement's nodes live in a heap of their
// own, released by free_statement with everything bound to them.
// execute: a query (kind 17) is prepared, optimised and built into a plan; its result set
// is started on the connection's result consumer (cur_start_result_set, described) and
// every row's result columns are sent (cur_send_row) before the rows-ended mark. The
// definition kinds of this folder go to their executors (stmt_definition_executor); INSERT,
// UPDATE, DELETE and TRUNCATE to dml_statements.h, WRITETEXT and READTEXT to
// text_pointers.h, the transaction statements to txn_statements.h. Every other kind still answers "not available" (291).
//
// Also installs the planners' table lookup over the catalog (by name, as the current
// connection's user).
//
// Thread-safety: the members run on the task serving the statement's connection; the
// statement bookkeeping is guarded by a mutex (statements of many connections at once).
#pragma once

#include <cstdint>

class Connection;
class SqlComponentInterface;
struct ParseNode;
struct SqlParseSite;
class StatementContext;
struct StatementRecord;

// Parses and binds a text for the connection's database (syntax mode 0 for client texts,
// else the parse mode asked for): the statement, or null with the error recorded.
StatementRecord* stmt_exec_parse(Connection* connection, const char* text, uint32_t length, int32_t syntax_mode);
// The connection's database may refuse a parsed statement before it is bound (the utility
// database takes only its own statements): the check answers false with the error raised,
// and the parse then answers none. Installed by the statement entry (none: every
// statement is taken).
using StatementAdmission = bool (*)(Connection* connection, const StatementRecord* statement);
void stmt_exec_set_admission(StatementAdmission check);
// The same for a text the engine wrote itself: parsed with quoted identifiers on (such texts
// write every name as a double-quoted identifier with its quotes doubled, and so does the SQL
// component when it prints a condition back), whatever the connection's setting.
StatementRecord* stmt_exec_parse_generated(Connection* connection, const char* text, uint32_t length,
                                           int32_t syntax_mode = 0);
// True for a batch (kind 90 of the second dialect's batch texts) of plain statements only:
// queries, INSERT, UPDATE, DELETE and connection settings (SET name ON|OFF|n), no
// procedure name or parameters. stmt_exec_parse binds each of its queries and data changes;
// the caller runs them one by one with stmt_exec_execute.
bool stmt_exec_plain_batch(const StatementRecord* statement);
// As stmt_exec_parse (first dialect), except that a text that does not parse records no
// error: null with *syntax_offset where the parse stopped. An error of the binding that
// follows the parse stays recorded (null, the offset 0).
StatementRecord* stmt_exec_parse_quiet(Connection* connection, const char* text, uint32_t length,
                                       uint32_t* syntax_offset);
// Whether the statement was bound at its parse (queries and data changes are).
bool stmt_exec_bound(const StatementRecord* statement);
// A zeroed block of `size` bytes that lives as long as the statement, or null.
void* stmt_exec_tree_block(StatementRecord* statement, size_t size);
// A node of another statement's tree bound for the connection on a record of its own,
// which keeps the tables it opened (released by stmt_exec_free); null with the error
// recorded. A query expression (a sub-query run on its own) becomes a query (kind 17)
// ready for preparation; an expression has every name in it resolved, its sub-queries'
// tables included.
StatementRecord* stmt_exec_bind_query_node(Connection* connection, ParseNode* query);
StatementRecord* stmt_exec_bind_expression_node(Connection* connection, ParseNode* expression);
// Releases a statement of stmt_exec_parse and everything bound to it; null is ignored.
void stmt_exec_free(StatementRecord* statement);
// Runs the executor of `kind`: ERR_SUCCESS (473), or the error row with the error recorded.
uint32_t stmt_exec_execute(Connection* connection, StatementRecord* statement, int32_t kind);
// A query (kind 17) on a plan its caller keeps between runs. *plan null: the plan is built
// (a statement carrying STMT_FLAG_PARAMETER_NODES gets value nodes for its markers);
// otherwise it is the caller's plan, reset and opened for this run. The rows go to the
// connection's consumer. On success *plan is the plan, its cursor closed, for the caller to
// keep or destroy; on failure the plan is destroyed and *plan is null.
uint32_t stmt_exec_run_query_plan(Connection* connection, StatementRecord* statement, StatementContext** plan);
// A searched UPDATE or DELETE (`kind`) on a plan its caller keeps between runs
// (dml_statements.h: stmt_execute_searched_kept), under the connection's conversion setting.
struct DmlKeptChange;
uint32_t stmt_exec_run_kept_change(Connection* connection, StatementRecord* statement, int32_t kind,
                                   DmlKeptChange** kept, bool nodes, bool* reused, bool* folded);

// The parse site of a connection (what conn_current_parse_site answers for it, see
// sql/sql_parse_site.h): the SQL language component set with stmt_set_sql_component, a
// classifier over the connection's database's collation and the connection's parse options,
// as its statements are parsed. The site's records are the connection's own (kept until
// stmt_forget_parse_site, which the connection's end calls through
// stmt_dml_forget_connection), refreshed at each call. False (nothing recorded) without a
// component or a connection.
bool stmt_parse_site(Connection* connection, SqlParseSite* out);
// The component the parse sites name (once, at start-up, before any statement runs).
void stmt_set_sql_component(SqlComponentInterface* component);
void stmt_forget_parse_site(Connection* connection);

// The planners' table lookup over the catalog; installed with the statement services.
void stmt_install_execution_services();
void stmt_remove_execution_services();
