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
};

// ---- output primitives ----
void sqlgen_emit_token(SqlPrintContext* c, TokenCode code);
void sqlgen_emit_tokens2(SqlPrintContext* c, TokenCode a, TokenCode b);
void sqlgen_emit_tokens3(SqlPrintContext* c, TokenCode a, TokenCode b, TokenCode d);
void sqlgen_emit_token_comma(SqlPrintContext* c, TokenCode code);
void sqlgen_put_char(SqlPrintContext* c, char ch);
void sqlgen_space_if_pending(SqlPrintContext* c);
void sqlgen_put_name(SqlPrintContext* c, const char* name);
void sqlgen_put_quoted(SqlPrintContext* c, const char* text, char quote, size_t length);
void sqlgen_put_text_body(SqlPrintContext* c, const char* text, char quote, size_t length);
void sqlgen_put_string(SqlPrintContext* c, const char* text);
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

// Line comment prefixes of styles 0/1 and 2.
inline constexpr const char SQLGEN_LINE_COMMENT_PREFIX[] = "--";
inline constexpr const char SQLGEN_LINE_COMMENT_PREFIX2[] = "//";
// The fixed text of expression kind 118: a condition that always holds.
inline constexpr const char SQLGEN_RAW_TEXT[] = "1=1";
// Opening and closing texts of batch-wrapped statements in the second dialect.
inline constexpr const char SQLGEN_BATCH_OPEN[] = "execute immediate with quotes on '";
inline constexpr const char SQLGEN_BATCH_CLOSE[] = "'";
// The hexadecimal literal prefix of binary literals.
inline constexpr const char SQLGEN_HEX_PREFIX[] = "0x";
