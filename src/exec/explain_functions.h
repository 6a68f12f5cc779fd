// Plan text of a prepared statement and the SQL-callable functions that compile a statement
// given as text without running it: its plan as text or XML (plan_explain_statement_text,
// the values layer's PlanServices entry), the SQL language component's text of it, its
// qualified form and its class.
//
// Explaining never runs the statement: every compile mode compiles and optimises only, so
// an explained INSERT, UPDATE or DELETE changes nothing (mode 3's plan statistics would need
// a run; they are left out rather than gathered inside a rolled-back savepoint). The text is
// compiled under the caller's own permissions: odd format codes switch the effective user
// only to the connection's own security record, never to another user, and switch back.
//
// Parsing and binding a statement text belongs to the connection's statement layer; it is
// reached through ExplainStatementServices, which answers "not available" (291) until the
// server installs it.
//
// Thread-safety: runs on the task of the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Connection;
class StatementContext;
class ValueBuffer;
struct CurCompileOptions;
struct ExprNode;
struct StatementRecord;

// Format codes of the explain functions.
inline constexpr int EXPLAIN_TREE = 1;
inline constexpr int EXPLAIN_SHORT = 2;
inline constexpr int EXPLAIN_LONG = 4;
inline constexpr int EXPLAIN_XML = 8;
inline constexpr int EXPLAIN_XML_DESCRIBED = 17;
inline constexpr int EXPLAIN_SHORT_DESCRIBED = 33;
inline constexpr int EXPLAIN_LONG_DESCRIBED = 65;

// Compile modes.
inline constexpr int EXPLAIN_MODE_OPTIMIZE = 1;
inline constexpr int EXPLAIN_MODE_OPTIMIZE_2 = 2;
inline constexpr int EXPLAIN_MODE_STATISTICS = 3;  // compiled only: statistics need a run
inline constexpr int EXPLAIN_MODE_DESCRIBE = 4;


// What the explain functions need of the connection's statement layer.
class ExplainStatementServices {
 public:
  virtual ~ExplainStatementServices() = default;
  // Parses a statement text: the statement, or null with *error_offset the syntax error's
  // position (a syntax error records no error).
  virtual StatementRecord* parse(Connection* connection, ValueBuffer* text, uint32_t* error_offset);
  // Binds a parsed statement under the connection's own permissions (special: the qualify
  // option's mode): true when bound.
  virtual bool bind(Connection* connection, StatementRecord* statement, bool special);
  // The SQL text of a statement in a STATEMENT_TEXT_* mode; null on failure.
  virtual ValueBuffer* statement_text(Connection* connection, StatementRecord* statement, int mode);
  // Releases a statement (its tree and the tables its bind opened).
  virtual void release(Connection* connection, StatementRecord* statement);
  // Switches the effective user to the connection's own security record (on) and back.
  virtual void use_own_security_user(Connection* connection, bool on);
  // A block of `size` bytes that lives as long as the statement's tree (generated names).
  virtual char* tree_block(Connection* connection, StatementRecord* statement, size_t size);
};
void explain_set_statement_services(ExplainStatementServices* services);
ExplainStatementServices* explain_statement_services();

// One result column as the description mode describes it: its position from 1, the type
// it is described with (the declared type when declared types are given, else its own),
// nullability, and its name (empty when it has none).
struct ExplainDescribedColumn {
  uint32_t position = 0;
  int type_code = 0;
  int32_t param = 0;  // length, or precision in the low byte and scale in the high byte
  bool nullable = false;
  bool declared = false;
  std::string name;
};
// The result columns of a compiled query in description mode, walked with the declared
// result types of `options` (entries from options->result_types_from on, when the record
// holds more than 2 typed entries; a code above 30 ends them): result columns left when the
// declared types end raise 372, declared types left when the columns end raise 320 (neither
// over a pending error). Statements other than queries describe no results. False with the
// error pending.
bool explain_describe_results(StatementContext* context, StatementRecord* statement,
                              const CurCompileOptions* options, std::vector<ExplainDescribedColumn>* out);

// The plan text of a prepared statement in a format: sent as column 0 of a row through
// binding list 1 (send_as_row) or as an informational text. Answers the printer's result.
intptr_t plan_text_for_statement(StatementContext* context, int format, bool send_as_row);
// Appends a compiled statement's plan in a format code to *out (which may be replaced by a
// larger buffer): 1 tree dump (exec/tree_dumper.h); 4 and 65 long text; 8 and 17 XML; others
// short text. `sql_text` (may be null) is the statement's text, which the XML plan writes
// before its query. Answers the printer's result.
intptr_t explain_format(StatementContext* context, int format, ValueBuffer** out, ValueBuffer* sql_text = nullptr);
// The compile mode of a format code and its optional second argument (null: none).
int explain_compile_mode(int format, const int32_t* second_argument);

// Gives every table reference of the statement's query blocks that has no correlation name
// of its own (or one equal to its table name) and is neither generated nor derived the name
// QUALIFY_NAME_PATTERN makes of its table name and a running number per table name (1, 2,
// ... across the whole statement, sub-queries before the next block), and makes every
// column reference through it use that name. `make_name` gives a block of the asked size
// that lives as long as the tree (null: that reference keeps its name). Answers the number
// of references renamed.
struct ParseNode;
using QualifyNameBlock = char* (*)(void* cookie, size_t size);
uint32_t qualify_correlation_names(ParseNode* query, QualifyNameBlock make_name, void* cookie);

// Modes of ExplainStatementServices::statement_text and sql_fn_statement_text: the statement
// printed back as a statement (the qualified form's text), or as a batch in the default or
// the second dialect.
inline constexpr int STATEMENT_TEXT_PLAIN = 0;
inline constexpr int STATEMENT_TEXT_DEFAULT_DIALECT = 1;
inline constexpr int STATEMENT_TEXT_SECOND_DIALECT = 2;

// The SQL-callable functions: the node's operands are the arguments. Their SQL names
// (values/function_tables.cpp): qualify_statement (text, optional option), statement_text and
// statement_text_second_dialect (text), statement_report (text, the class).
void sql_fn_statement_text(ExprNode* node, ExprNode* text, int mode);
void sql_fn_qualify_statement(ExprNode* node);
void sql_fn_statement_class(ExprNode* node, ExprNode* text);

// The plan function of format codes 8, 4, 2, 1, 17, 65 and 33: execution's PlanServices
// entry behind plan_explain_statement_text (values/plan_services.h), installed with the
// plan services.
void exec_explain_statement_text(ExprNode* node, int format);
