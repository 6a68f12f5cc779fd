// Internals of the SQL text generator shared by its printers: the print context and the
// output primitives. Printers write only through these, so that spacing, indentation,
// line ends and comments follow one discipline.
//
// Thread-safety: a context belongs to one print call on one task.
#pragma once

#include <cstdint>

#include "sql/parse_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"

struct SqlPrintContext;
using SqlPrinter = void (*)(SqlPrintContext*, void*);

inline constexpr uint32_t SQLGEN_SPACE_PENDING = 0x1;
inline constexpr uint32_t SQLGEN_DIALECT_SWITCHING = 0x2;
inline constexpr uint32_t SQLGEN_CRLF = 0x4;

struct SqlPrintContext {
  ValueStreamObject* out;
  const CharClassifier* classifier;
  HeapAllocatorObject* allocator;
  void* catalog;
  void* connection;
  const ParseOptions* options;
  SqlStatusRecord* status;
  SqlPrinter printer;
  SqlUnwindChain unwind;
  void* tree;
  int32_t mode;
  int32_t column;        // characters on the current line; an indentation step counts 1
  int32_t indentation;   // in steps of two spaces
  int32_t batch_nesting;
  uint16_t line;         // source line the output has reached
  SqlCommentNode* next_comment;
  SqlCommentNode* last_comment;
  ParameterDecl* parameter_list;
  ListCell* declaration_scopes;
  uint32_t flags;        // SQLGEN_* bits
  int32_t dialect;       // 0 or 1
  bool escapes;          // backslashes and unsafe bytes in quoted texts are escaped
  // The temporary table of a SELECT ... INTO #table statement: the grammar moves the INTO
  // target out of the query block, and the first query block printed puts it back.
  const TableRefNode* into_temp;
  char last_char;        // the last character written, so that adjacent tokens never fuse
  // The parameters of the statement printed, in order of appearance (null outside the
  // statement mode): a marker whose number is not its place among them is written ?(n).
  const ListCell* parameters;
};

// ---- output primitives ----
void sqlgen_emit_token(SqlPrintContext* c, TokenCode code);
void sqlgen_emit_tokens2(SqlPrintContext* c, TokenCode a, TokenCode b);
void sqlgen_emit_tokens3(SqlPrintContext* c, TokenCode a, TokenCode b, TokenCode d);
void sqlgen_emit_token_comma(SqlPrintContext* c, TokenCode code);
void sqlgen_put_char(SqlPrintContext* c, char ch);
void sqlgen_space_if_pending(SqlPrintContext* c);
// A name, quoted when it needs quotes or begins with '#' (see sqlgen_put_quoted_name).
void sqlgen_put_name(SqlPrintContext* c, const char* name);
// A label and its colon. The lexer makes a label of a bare word (any word, keywords too) that
// a colon follows at once; a quoted name before a colon is no label, so the word is written
// as it was read.
void sqlgen_put_label(SqlPrintContext* c, const char* label);
// A name in its quoted form, whatever it holds (brackets without quoted identifiers).
void sqlgen_put_quoted_name(SqlPrintContext* c, const char* name);
void sqlgen_put_quoted(SqlPrintContext* c, const char* text, char quote, size_t length);
void sqlgen_put_text_body(SqlPrintContext* c, const char* text, char quote, size_t length);
void sqlgen_put_string(SqlPrintContext* c, const char* text);
// An interned text (a string or name text of the tree) as a quoted literal of its stored
// length (it may hold any byte); a missing text fails.
void sqlgen_put_text(SqlPrintContext* c, const char* text);
void sqlgen_emit_token_string(SqlPrintContext* c, TokenCode code, const char* text);
void sqlgen_put_number(SqlPrintContext* c, int32_t value);
void sqlgen_emit_token_number(SqlPrintContext* c, TokenCode code, int32_t value);
void sqlgen_emit_tokens2_number(SqlPrintContext* c, TokenCode a, TokenCode b, int32_t value);
void sqlgen_put_host_variable(SqlPrintContext* c, const char* name);
void sqlgen_emit_token_name(SqlPrintContext* c, TokenCode code, const char* name);
void sqlgen_emit_tokens2_name(SqlPrintContext* c, TokenCode a, TokenCode b, const char* name);
void sqlgen_put_dot(SqlPrintContext* c);
void sqlgen_put_raw(SqlPrintContext* c, const char* text);
// Writes text as one word (pending space first, pending space after).
void sqlgen_put_word(SqlPrintContext* c, const char* text);

// ---- lines and comments ----
void sqlgen_advance_to_line(SqlPrintContext* c, uint16_t target);
void sqlgen_newline(SqlPrintContext* c);
void sqlgen_sync_line(SqlPrintContext* c, uint16_t line);
void sqlgen_break_line(SqlPrintContext* c);
void sqlgen_end_line(SqlPrintContext* c);

// Batch wrapping of mode 6 in a non-zero dialect: answers 1 when a level was opened.
int sqlgen_batch_open(SqlPrintContext* c);
void sqlgen_batch_close(SqlPrintContext* c, int opened);

// ---- failure ----
[[noreturn]] void sqlgen_fail(SqlPrintContext* c);
// Fails when less than 16 KiB of stack remain.
void sqlgen_check_stack(SqlPrintContext* c);

// Leading keywords of each statement kind (two token codes, 0 = none), indexed by kind.
inline constexpr int32_t SQLGEN_STATEMENT_KINDS = 156;
extern const TokenCode g_sqlgen_leading_keywords[SQLGEN_STATEMENT_KINDS][2];

// ---- printers ----
// Prints one statement and answers the statement that follows it in its list.
StatementRecord* sqlgen_print_statement(SqlPrintContext* c, StatementRecord* statement);
void sqlgen_print_expression(SqlPrintContext* c, const ParseNode* node);
// Search conditions: conjunctions one operand per source line.
void sqlgen_print_condition(SqlPrintContext* c, const ParseNode* node);
// GRANT (grant true: the direction keyword TO) and REVOKE (FROM) of a grant record.
struct GrantRecord;
void sqlgen_print_grant(SqlPrintContext* c, const GrantRecord* g, bool grant);

// ---- query-expression printer ----
void sqlgen_print_query(SqlPrintContext* c, const ParseNode* query);
// The left operand, up to four tokens (0 = none), the right operand and the ON conditions.
void sqlgen_print_join(SqlPrintContext* c, const ParseNode* join, TokenCode a, TokenCode b, TokenCode d,
                       TokenCode e);
void sqlgen_print_row_limit(SqlPrintContext* c, const void* limit);
void sqlgen_print_select_item(SqlPrintContext* c, const ParseNode* item);
// Conditions joined by AND after the keyword; nothing for an empty list. A disjunction is
// bracketed when it stands beside other conditions, so that the conjunction keeps its
// meaning.
void sqlgen_print_conjuncts(SqlPrintContext* c, TokenCode keyword, const ListCell* list);
// Every condition list of a statement body or query block and of its FROM tree, the
// first after the keyword and the others after AND, each list once.
void sqlgen_print_search_conditions(SqlPrintContext* c, TokenCode keyword, const ParseNode* body);
// ORDER BY items (cell value 1 ascending, 2 descending; others fail).
void sqlgen_print_ordering(SqlPrintContext* c, const ListCell* ordering);

// ---- construct printers ----
void sqlgen_print_table_name(SqlPrintContext* c, const TableRefNode* table);
void sqlgen_emit_token_table_name(SqlPrintContext* c, TokenCode code, const TableRefNode* table);
// table '.' member (index and trigger names).
void sqlgen_print_member_name(SqlPrintContext* c, const TableRefNode* table, const char* member);
void sqlgen_print_column_reference(SqlPrintContext* c, const NameNode* name);
void sqlgen_print_variable_name(SqlPrintContext* c, const char* name);
void sqlgen_print_owner_name(SqlPrintContext* c, const char* owner, const char* name);
void sqlgen_print_label(SqlPrintContext* c, const char* label);
// Names separated by ','; elements are NameNodes or TextNode texts (by node kind).
void sqlgen_print_name_list(SqlPrintContext* c, const ListCell* list);
void sqlgen_print_name_element(SqlPrintContext* c, const void* element);
using SqlElementPrinter = void (*)(SqlPrintContext*, const void*);
void sqlgen_print_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode separator,
                       TokenCode terminator);
void sqlgen_print_list_synced(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode separator,
                              TokenCode terminator);
void sqlgen_print_comma_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print, TokenCode terminator);
void sqlgen_print_paren_list(SqlPrintContext* c, const ListCell* list, SqlElementPrinter print);
// Element printers for lists of the statement details: an interned name, a table-name
// record (TableRefNode). A missing or foreign element fails.
void sqlgen_put_name_element(SqlPrintContext* c, const void* element);
void sqlgen_put_table_element(SqlPrintContext* c, const void* element);
// The StatementDetail record a statement kind must have.
struct StatementDetail;
const StatementDetail* sqlgen_detail_of(SqlPrintContext* c, const void* detail);
// One option record of CREATE DATABASE and the file statements (list element printer).
void sqlgen_print_database_option(SqlPrintContext* c, const void* element);
void sqlgen_print_expression_element(SqlPrintContext* c, const void* element);
void sqlgen_print_data_type(SqlPrintContext* c, const DataTypeSpec* type);
// The target type of a cast, held in the node's type fields.
void sqlgen_print_node_type(SqlPrintContext* c, const ParseNode* node);
void sqlgen_print_parameter(SqlPrintContext* c, const ParameterDecl* parameter);
void sqlgen_print_order_item(SqlPrintContext* c, const ListCell* item);
void sqlgen_print_onoff_option(SqlPrintContext* c, TokenCode a, TokenCode b, bool on);
void sqlgen_print_limit_clause(SqlPrintContext* c, int32_t limit);
void sqlgen_print_referential_action(SqlPrintContext* c, TokenCode event, int32_t action);
void sqlgen_print_clustering(SqlPrintContext* c, uint32_t flags, char character);
void sqlgen_print_binary_value(SqlPrintContext* c, const ParseNode* value);
void sqlgen_emit_token_expression(SqlPrintContext* c, TokenCode code, const ParseNode* expression);
// An expression, a second one when present, then ',' and each expression of a list.
void sqlgen_print_expression_list(SqlPrintContext* c, const ParseNode* first, const ParseNode* second,
                                  const ListCell* more);
// Bytes as one word: the hexadecimal prefix and two upper-case digits per byte.
void sqlgen_put_hex_word(SqlPrintContext* c, const char* bytes, size_t length);
// The statements of a list (style 0 plain, 1 bodies, 2 branches, 3 conditional trigger body).
void sqlgen_print_statement_list(SqlPrintContext* c, StatementRecord* first, int style);

// ---- statement detail printers ----
// Prints the detail of a statement kind that is not procedural; answers the statement that
// follows the printed one.
StatementRecord* sqlgen_print_statement_detail(SqlPrintContext* c, StatementRecord* statement);
// Definitions and the smaller statements (sql_definition_printer.cpp), and the procedural
// statements (sql_procedural_printer.cpp); each answers false for a kind it does not print.
bool sqlgen_print_definition(SqlPrintContext* c, StatementRecord* statement);
bool sqlgen_print_procedural(SqlPrintContext* c, StatementRecord* statement);
// Replication and remote statements (sql_replication_printer.cpp); false for other kinds.
struct StatementDetail;
struct CallArgument;
bool sqlgen_print_replication(SqlPrintContext* c, StatementRecord* statement);
// TABLE t [(columns)] [WHERE condition] [PARTITION BY expression] (a StatementDetail: object,
// list of column texts, value, value2).
void sqlgen_print_table_subset(SqlPrintContext* c, const StatementDetail* subset);
// [TO tables] [(expression)] [FOR names] [WITH DATA] (a StatementDetail: list of tables, value,
// list2 of name texts, flags bit 0); the alternate form writes USER before the names.
void sqlgen_print_table_list(SqlPrintContext* c, const StatementDetail* record, bool alternate);
// name '=' expression.
void sqlgen_print_column_assignment(SqlPrintContext* c, const CallArgument* assignment);
// Remote bodies, remote types, database-file and forwarded statements
// (sql_remote_file_printer.cpp).
bool sqlgen_print_remote_file(SqlPrintContext* c, StatementRecord* statement);
// Object-manager, Java, database start and other administration statements
// (sql_admin_printer.cpp); false for a kind it does not print.
bool sqlgen_print_admin(SqlPrintContext* c, StatementRecord* statement);

// Line comment prefixes of styles 0/1 and 2.
inline constexpr const char SQLGEN_LINE_COMMENT_PREFIX[] = "--";
inline constexpr const char SQLGEN_LINE_COMMENT_PREFIX2[] = "//";
// A condition that always holds (the second dialect's endless loop).
inline constexpr const char SQLGEN_RAW_TEXT[] = "1=1";
// Opening and closing texts of batch-wrapped statements in the second dialect: a block,
// so that the statements inside keep their own text (a string wrapper would have to
// double every quote inside).
inline constexpr const char SQLGEN_BATCH_OPEN[] = "begin";
inline constexpr const char SQLGEN_BATCH_CLOSE[] = "end";
// The prefix of a dialect-1 variable whose name needs quotes: @ and the opening quote.
inline constexpr const char SQLGEN_QUOTED_VARIABLE_PREFIX[] = "@\"";
// The hexadecimal literal prefix of binary literals.
inline constexpr const char SQLGEN_HEX_PREFIX[] = "0x";
