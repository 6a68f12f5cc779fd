// The statement parser's entry and error raisers. SqlComponent::parse sets up a
// ParseContext, runs the table-driven parser (parse_run) over the lexer's tokens and
// reports the outcome in the caller's SqlStatusRecord. Errors unwind from the point of
// detection to the parse entry by the one parser-abandon exception (ParseAbandon); nothing
// unwinds past the component's interface.
//
// The grammar (grammar.y) is an LALR(1) grammar from which the build generates the
// tables; parse_run drives them and the grammar's reduce actions build the tree.
//
// Thread-safety: a parse works on its own context; parallel parses use separate contexts.
#pragma once

#include <cstdint>

#include "sql/lexer.h"

class HeapAllocatorObject;
class CharClassifier;
class ValueStreamObject;
struct ParseOptions;
struct SqlStatusRecord;

// Parse modes (the last argument of the parse operation).
enum ParseMode : int32_t {
  PARSE_MODE_STATEMENTS = 0,
  PARSE_MODE_EXPRESSION = 1,
  PARSE_MODE_2 = 2,
  PARSE_MODE_3 = 3,
  PARSE_MODE_DIALECT4 = 4,
  PARSE_MODE_DIALECT5 = 5,
  PARSE_MODE_DIALECT6 = 6,
  PARSE_MODE_TOKENIZER = 7,
  PARSE_MODE_QUERY_FLAG = 8,
  PARSE_MODE_SIMPLE_EXPRESSION = 9,
};

// The parser-abandon exception: thrown only by the raisers below, caught only by the parse
// entry (parse_statement) and the other component operations that set an unwind point.
class ParseAbandon final {
 public:
  explicit ParseAbandon(int code) noexcept : code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The start token the lexer returns first in a mode (0 for none).
TokenCode parse_start_token(int32_t mode);
// The dialect whose reserved keywords a mode's lexer takes as keywords: the default dialect
// for modes 0 and 4, the second for 5 and 6, and 0 (both) for the other modes.
uint8_t parse_mode_reserved_dialect(int32_t mode);

// SqlComponent::parse: always 0; the outcome is in status and *out_tree.
int32_t parse_statement(ValueStreamObject* source, const CharClassifier* classifier,
                        HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                        void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                        StatementRecord** out_tree, int32_t mode);

// After a successful parse: procedure-like roots (kinds 41, 60, 90) of modes 0, 4 and 5 take
// the first query statement and the reference list; mode 8 marks a query detail (query
// flag bit 0); mode 9 flags a simple-expression detail (statement flag 0x10).
void parse_post_process(ParseContext* ctx, int32_t mode);
bool parse_is_simple_expression(const ParseNode* node);

// Conformance checks of the actions: below error level N a construct is error 251 at the
// current token; below warning level N the status becomes 481 and the parse goes on.
void parse_require_level1(ParseContext* ctx);
void parse_require_level2(ParseContext* ctx);
void parse_require_level3(ParseContext* ctx);
// The check of one grammar rule at its level (1 to 3). `site` names the rule (the grammar
// writes its own line there) so that a test can see which rules a text reached.
void parse_require_level_at(ParseContext* ctx, uint32_t level, uint32_t site);
// Test hook: called with the site and level of every rule check before it takes effect.
extern void (*test_conformance_hook)(uint32_t site, uint32_t level);

// The parser driver: 0 accepted, 1 failed.
int parse_run(ParseContext* ctx);
int parse_grow_stacks(ParseContext* ctx, int capacity);

// Error raisers: record the row in the context's status with the text (else the current
// token's text, else message 5049's text), call the statement-trace hook and unwind to the
// parse entry. Without an unwind point they report a component assertion.
[[noreturn]] void parse_syntax_error(ParseContext* ctx, const char* text);
[[noreturn]] void parse_raise_at_token(ParseContext* ctx, uint32_t row, const char* text);
[[noreturn]] void parse_raise_text(ParseContext* ctx, uint32_t row, const char* text);
[[noreturn]] void parse_raise_message(ParseContext* ctx, uint32_t message_number, uint32_t row);
