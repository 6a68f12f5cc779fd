// Engine-side calls of the SQL language component: the routines through which statement
// code parses, prints and binds. They build the arguments each component call needs (an
// options copy, allocators on the right heaps, the database's classifier and catalog, a
// character source over the text, a status record) and turn the outcome into the task's
// error state. Parsing retries the alternative dialects when the default one fails.
//
// Thread-safety: every routine runs on the task of the current connection.
#pragma once

#include <cstdint>

#include "runtime/component_host.h"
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

// ---- Bind calls (sql_engine_bind_calls.cpp) ------------------------------------------------
// Each binds a parsed statement of the current connection through the component's bind
// (or, for a statement bound before, bind again) and second-stage slots, with the
// connection's ParseOptions and the per-call words the caller gives, on the allocators
// and binder interfaces statement execution hands over (StatementServices::bind_site).
// The answer is the statement, bound, or null with the task's error recorded; the tables
// it opened are handed out through *tables (the caller's, as sql_bind_statement of
// binder.h says; a list handed in is the one the statement was bound with before).
class BindHostVariables;
struct BoundTableList;

// The per-call words a bind call sets in its options copy (ParseOptions words 8, 11, 12,
// 13 and 14).
struct SqlBindWords {
  uint32_t p1;      // word 8: names may stay unresolved as routines' qualifiers (bit 0)
  uint32_t p2;      // word 11: no cursor marks
  uint32_t p3;      // word 12: stored expressions are not copied
  uint32_t p5;      // word 13: the second stage stops after the join checks
  uint32_t nested;  // word 14: no permission checks, the second stage only checks
};
// Bind mode 0 runs the second stage on every bound statement; mode 1 only on kinds 1, 31
// and 141 that carry queries of their own (the statements of a procedure body are finished
// one by one as they run). `expression`, when not null, is bound in place of the statement.
StatementRecord* sql_bind_core(StatementRecord* outer, StatementRecord* statement, const SqlBindWords& words,
                               int32_t bind_mode, ParseNode* expression, BoundTableList** tables);
StatementRecord* sql_bind_statement(StatementRecord* outer, StatementRecord* statement, uint32_t p1, uint32_t p2,
                                    uint32_t p3, uint32_t p5, BoundTableList** tables);
StatementRecord* sql_bind_nested_statement(StatementRecord* outer, StatementRecord* statement, uint32_t p2,
                                           BoundTableList** tables);
StatementRecord* sql_bind_in_procedure(StatementRecord* outer, StatementRecord* statement, ParseNode* p4, uint32_t p2,
                                       BoundTableList** tables);

// ---- The kind-4 component and the character classes -----------------------------------------
// The operations of the kind-4 component's first interface that the front end calls, in
// slot order after the three COM ones (the component is loaded by runtime/component_loader).
class SqlKind4Interface : public ComObject {
 public:
  virtual int32_t shutdown(uint32_t argument) = 0;  // 3
  virtual int32_t process(ComObject* sql_component, HeapAllocatorObject* node_allocator,  // 4
                          HeapAllocatorObject* second_allocator, const CharClassifier* classifier, void* catalog,
                          ValueStreamObject* driver, void* connection, const ParseOptions* options, void* context,
                          void** out_result, void** out_second) = 0;
  virtual int32_t compile(ComObject* sql_component, HeapAllocatorObject* node_allocator,  // 5
                          HeapAllocatorObject* second_allocator, const CharClassifier* classifier, void* catalog,
                          ValueStreamObject* driver, void* connection, const ParseOptions* options, void* context,
                          void** out_result, void** out_second) = 0;

 protected:
  ~SqlKind4Interface() = default;
};
// What a kind-4 call made: its result and the node allocator of the heap that holds it
// (the caller's, destroyed with conn_destroy_tree_allocator), null on failure.
struct SqlKind4Result {
  void* result;
  HeapAllocatorObject* heap;
};
// The kind-4 component's process operation over the caller's context: the result, or null
// (no kind-4 component, a negative answer or no result; the heap is destroyed then).
SqlKind4Result sql_kind4_process(void* context);
// Its compile operation: as process, and its second output goes to *statement_field.
SqlKind4Result sql_kind4_compile(void* context, void** statement_field);
// The lexer's character classes over a database's classifier (the component's slot 4),
// when the database is opened; COM_E_FAIL without a component.
ComResult sql_init_char_classes(CharClassifier* classifier);
