// Engine-side calls of the SQL language component: the routines through which statement
// code parses, prints and binds. They build the arguments each component call needs (an
// options copy, allocators on the right heaps, the database's classifier and catalog, a
// character source over the text, a status record) and turn the outcome into the task's
// error state. Parsing retries the alternative dialects when the default one fails.
//
// Thread-safety: every routine runs on the task of the current connection.
#pragma once

#include <cstdint>

#include "sql/parse_nodes.h"

struct ValueBuffer;
struct KeywordBitmap;
struct OptionSet;
struct ParseOptions;
struct SqlOptionSetting;
struct SqlReferentialAction;
class ValueStreamObject;

// Dialect retry order: after mode 0 fails, 4, 5, 6 (5, 4, 6 when mode 5 succeeded last).
StatementRecord* sql_parse_with_retry(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                      uint16_t* out_error_line);
StatementRecord* sql_parse_once(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset, bool stored,
                                uint16_t* out_error_line);
StatementRecord* sql_parse_stored_text(ValueBuffer* text, int32_t mode, uint32_t* out_error_offset);

// Keyword lists (option 58): 1 with *out_bitmap null for an empty text, 1 with a new bitmap
// (task heap, tag 1) for a valid list, 0 for an invalid one.
int sql_parse_keyword_list(ValueBuffer* text, KeywordBitmap** out_bitmap);
// The list text of a bitmap into a new task-heap block of `capacity` bytes; a fixed empty
// text for no bitmap; nullptr on failure.
const char* sql_keyword_list_text(const KeywordBitmap* bitmap, uint32_t capacity);
// 1 when the name must be quoted; only databases with flag 0x800 quote names this way.
int sql_name_needs_quotes(const char* name);

// ---- Print calls (sql_print_calls.cpp) ---------------------------------------------------
// Each prints a tree through the component's print operation in one print mode, with the
// connection's options (escapes on unless said otherwise, print dialect 2 unless said
// otherwise), and records the component's failure (error 292 and the like) in the task's
// error state. Texts are new buffers the caller owns (one reference); null on failure.

// A printed text and the name it is stored under: the given name, or SQL_PRINTED_TEXT_NAME.
struct SqlPrintedText {
  ValueBuffer* text;  // null on failure
  const char* name;
};
inline constexpr const char SQL_PRINTED_TEXT_NAME[] = "generated SQL";

// Mode 0 into the caller's open writer: 1 when printed, else 0.
int sql_unparse_to_writer(ValueStreamObject* writer, StatementRecord* tree);
// Mode 0: a statement's text.
SqlPrintedText sql_unparse_to_text(const char* name, StatementRecord* tree);
// Mode 1: an expression's text, named by its owner's name.
SqlPrintedText sql_unparse_mode1_to_text(const char* owner_name, ParseNode* expression);
// Mode 1 with escapes on or off, as a bare buffer.
ValueBuffer* sql_unparse_mode1_into(ParseNode* expression, bool escapes);
// Mode 0 into a buffer placed near `block`.
ValueBuffer* sql_unparse_to_buffer(const void* block, StatementRecord* tree);
// Mode 6 (a batch); dialect 1 when `flag` is 0, else 0.
ValueBuffer* sql_unparse_batch(const void* block, StatementRecord* tree, int flag);
// Mode 4: a CHECK constraint's text.
SqlPrintedText sql_unparse_check(ParseNode* condition);
// Mode 3: a search condition.
ValueBuffer* sql_unparse_condition(const void* block, ParseNode* condition);
// Mode 2: the trigger a referential action runs, named by its owner's name.
SqlPrintedText sql_unparse_trigger_action(const char* owner_name, const SqlReferentialAction* action);
// Mode 5: a SET OPTION statement for an owner (null: public), an option name and a value.
SqlPrintedText sql_unparse_option_setting(const char* owner, const char* name, const char* value);

// ---- Connection options ------------------------------------------------------------------
// What the connection layer hands over to rebuild a connection's ParseOptions block: its
// option set, its database's format version and three flags words, and its own state.
struct ParseOptionSource {
  const OptionSet* options;
  uint16_t format_version;
  uint32_t database_flags[3];     // the database's three flags words
  uint32_t largest_block_size;    // the database's
  uint8_t max_literal_precision;  // the connection's setting
  bool statement_capture;         // the connection's statement capture is active
  uint32_t effective_user_id;     // 0 without a user
};
// Rebuilds `block` (the table of the option flags: options 42, 78, 82, 46, 102, 74, 44,
// 190, 106, 138, 136, 172 and 72, the format versions and database flags; the levels of
// options 60 and 62; options 128 and 134; option 58's keyword bitmap). The per-call words
// are zero. With `also_user` the effective user's id is stored too and returned; else 0
// and the block's user id is kept.
uint32_t sql_fill_parse_options(const ParseOptionSource& source, bool also_user, ParseOptions* block);
// Stores the effective user's id alone (a user switch).
void sql_refresh_parse_user(ParseOptions* block, uint32_t effective_user_id);

// ---- Tree services -----------------------------------------------------------------------
// The node behind its wrappers (parentheses, select items, qualified names with their
// equivalent, bound column references); null for null.
ParseNode* sql_unwrap_node(ParseNode* node);
// The value of the integer literal behind parentheses, with *found set; 0 and false when
// the node is anything else.
int32_t sql_unwrap_value(const ParseNode* node, bool* found);
