// The SQL lexer: turns the text handed to the SQL language component into tokens for the
// parser and for the component's tokenizer service. It reads characters through a
// ValueStreamObject in blocks of 128, classifies them through the database's
// CharClassifier, recognises keywords through the keyword hash, interns the texts of names
// and literals in the statement being built, keeps comments with the statement and, on
// request, captures the source text of a definition.
//
// Thread-safety: a ParseContext is used by one task; the keyword tables it reads are
// read-only after the component's initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/keywords.h"
#include "sql/parse_nodes.h"
#include "sql/token_codes.h"
#include "values/packed_decimal.h"

class HeapAllocatorObject;
class CharClassifier;
class ValueStreamObject;
struct ParseOptions;
struct CorrelationScope;

// Character classes assigned by SqlComponent::init_char_classes.
enum CharClass : uint8_t {
  CHAR_LETTER = 1, CHAR_DIGIT = 2, CHAR_NAME_PREFIX = 3, CHAR_QUOTE = 4, CHAR_EQUALS = 5,
  CHAR_LESS = 6, CHAR_GREATER = 7, CHAR_BAR = 8, CHAR_AMPERSAND = 9, CHAR_CARET = 10,
  CHAR_TILDE = 11, CHAR_BANG = 12, CHAR_STAR = 13, CHAR_COLON = 14, CHAR_QUESTION = 15,
  CHAR_DOT = 16, CHAR_COMMENT_START = 17, CHAR_PERCENT = 18, CHAR_DOLLAR = 19,
  CHAR_NEWLINE = 20, CHAR_BLANK = 21, CHAR_OTHER = 22, CHAR_END = 23, CHAR_SINGLE = 24,
};

// Context flags used by the lexer.
inline constexpr uint32_t CTX_CRLF_SEEN = 0x1;
inline constexpr uint32_t CTX_LAST_WAS_KEYWORD = 0x2;
inline constexpr uint32_t CTX_DECIMAL_AREA = 0x4;
inline constexpr uint32_t CTX_NO_GLOBAL_NAMES = 0x200;
inline constexpr uint32_t CTX_INITIALISED = 0x400;
inline constexpr uint32_t CTX_END_OF_INPUT = 0x800;
inline constexpr uint32_t CTX_MODE2 = 0x1000;
inline constexpr uint32_t CTX_SINGLE_BYTE = 0x2000;
inline constexpr uint32_t CTX_CAPTURE = 0x4000;

// Option flag bits (ParseOptions word 0) that the lexer reads.
inline constexpr uint32_t OPT_QUOTED_IDENTIFIERS = 0x1;
inline constexpr uint32_t OPT_GLOBAL_NAMES = 0x2;
inline constexpr uint32_t OPT_HEX_IS_BINARY = 0x80;
inline constexpr uint32_t OPT_PERCENT_COMMENTS = 0x2000;
inline constexpr uint32_t OPT_BACKSLASH_ESCAPES = 0x4000;
inline constexpr uint32_t OPT_TEXT_CAPTURE = 0x400000;

inline constexpr size_t LEX_READ_BLOCK = 128;
inline constexpr size_t LEX_CAPTURE_BLOCK = 128;
// The text put after the first 10 characters of an over-long name or number.
inline constexpr const char LEX_ELLIPSIS[] = "...";

// Parser fields follow the lexer's; the parser (parser.h) owns their meaning.
struct ParseContext {
  // ---- lexer
  HeapAllocatorObject* node_allocator;
  HeapAllocatorObject* second_allocator;
  HeapAllocatorObject* buffer_allocator;  // the node allocator
  ValueStreamObject* source;
  const CharClassifier* classifier;
  void* catalog;
  void* connection;
  uint32_t option_flags;
  void* unwind_point;  // non-null while an unwind to the parse entry is possible

  uintptr_t token_value;  // keyword code, interned text, decimal value or TextPiece list
  char* token_text;       // token text buffer (token_buffer_size bytes)
  uint32_t token_length;
  uint32_t consumed;      // characters read from the source
  char saved_keyword[KEYWORD_TEXT_MAX + 1];
  uint32_t saved_keyword_length;
  uint16_t token_line;
  uint16_t current_line;  // starts at 1
  // The line of the first token of the rule being reduced (0: the rule took no token); the
  // grammar sets it before each action. The token_line of a reduction is that of the
  // look-ahead, which may stand lines after the phrase.
  uint16_t rule_line;
  uint32_t token_start;   // characters before the current token's first character
  uint32_t context_flags;
  uint16_t token_buffer_size;
  uint16_t options_word2_low;
  uint16_t message_capacity;
  uint16_t comment_piece_limit;  // token buffer size - 16
  uint16_t name_limit;           // token buffer size - 36
  uint16_t secret_min_length;
  int32_t parameter_number;      // of the last marker; -1 for a plain marker
  uint16_t max_numeric_precision;
  int32_t token_int;             // value of TOK_INTEGER and TOK_HEX_INT tokens
  // Two packed-decimal areas used alternately, so that a number still on the parser's
  // value stack is not overwritten by the look-ahead token (CTX_DECIMAL_AREA selects).
  PackedDecimal decimal_areas[2][DEC_MAX_BYTES];
  // Beside each area: the literal's precision (low byte) and scale (high byte) as written,
  // 0 when it had an exponent (the digits decide then).
  uint16_t decimal_written[2];
  char lookahead;
  uint32_t read_size;
  uint32_t source_left;
  uint32_t read_pos;
  char read_buffer[LEX_READ_BLOCK];
  uint32_t capture_count;
  char* capture_buffer;          // LEX_CAPTURE_BLOCK bytes once capture started
  TextPiece* capture_pieces;
  const KeywordBitmap* keyword_bitmap;
  TokenCode pending_start_token;
  // The dialect whose reserved keywords are keywords (KEYWORD_RESERVED_DIALECT0 or 1; set by
  // the parse entry from the mode); a reserved keyword of the other dialect only lexes as a
  // name. 0 (expression modes, the tokenizer): every reserved keyword is a keyword.
  uint8_t reserved_dialect;

  // ---- parser
  StatementRecord* root;
  StatementRecord* first_query;
  struct GeneratedCallRecord* references;  // generated procedure calls, in order of creation
  ListCell* declared_names;      // names the root's DECLARE statements declare
  ListCell* statement_list_stack;
  int32_t into_mode;
  uint32_t status;
  uint32_t next_serial;
  int16_t pending_kind;
  CorrelationScope* correlation_scope;
  // Where the last few tokens with a text began, so that an error found after look-ahead
  // can point at the word it names (an unknown first word of a statement).
  static constexpr int kRecentTokens = 8;
  const char* recent_texts[kRecentTokens];
  uint32_t recent_starts[kRecentTokens];
  uint32_t recent_next;
};
// Points the error offset at the token whose text is `text` (an interned text the lexer
// handed over) among the last `span` tokens with a text, the oldest first; leaves it
// unchanged when none of them is.
void parse_point_at_token_text(ParseContext* ctx, const char* text, uint32_t span);

// Sets up the lexer fields of a zeroed context for a run over source. token_buffer_size
// is the database's largest block (ParseOptions word 1); pending_start_token 0 for none.
// Answers false when the token buffer cannot be allocated.
bool lex_init(ParseContext* ctx, HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
              ValueStreamObject* source, const CharClassifier* classifier, const ParseOptions* options,
              TokenCode pending_start_token);
// Frees the token, read and capture buffers.
void lex_free(ParseContext* ctx);

TokenCode lex_next_token(ParseContext* ctx);
char lex_advance(ParseContext* ctx);

// Interns text (length or -1 for strlen) of the given kind in the root statement's text
// tree; identical texts of one statement share one node. nullptr text gives nullptr.
const char* parse_intern_text(ParseContext* ctx, int32_t kind, const char* text, int32_t length);
TextPiece* parse_append_text_piece(ParseContext* ctx, TextPiece* list, const char* text, size_t length);
void lex_record_comment(ParseContext* ctx, uint16_t style, uint16_t start_line, const char* text, size_t length);
void lex_start_capture(ParseContext* ctx);
// Acts on statement kinds 4, 5, 41, 47, 48, 60, 143 and 144.
void lex_finish_capture(ParseContext* ctx, int32_t statement_kind, const char* owner, const char* object_name);

// Precision used for numeric literals when the options give none.
inline constexpr int LEX_DEFAULT_PRECISION = 127;

// Token texts of the convenience accessors.
inline const char* lex_token_text_value(const ParseContext* ctx) {
  return reinterpret_cast<const char*>(ctx->token_value);
}
inline const PackedDecimal* lex_token_decimal(const ParseContext* ctx) {
  return reinterpret_cast<const PackedDecimal*>(ctx->token_value);
}

// The line a node made by the current grammar action starts on: its rule's first token, or
// the look-ahead's line for a rule that took none.
inline uint16_t parse_node_line(const ParseContext* ctx) {
  return ctx->rule_line != 0 ? ctx->rule_line : ctx->token_line;
}
