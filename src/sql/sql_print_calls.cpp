// Engine-side print calls, the connection's ParseOptions block and the tree services that
// statement code reaches without a component call.
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/option_services.h"
#include "sql/bind_internal.h"
#include "sql/parse_options.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/sql_generator.h"
#include "sql/sql_parse_site.h"
#include "values/value_buffer.h"

namespace {

// Size of the message buffer in print_into, passed to the print call as the capacity of the status
// text.
constexpr uint32_t kPrintStatusCapacity = 100;
// The first size of a printed text's buffer; the writer grows it.
constexpr size_t kPrintStartBytes = 255;
// Used both as a PrintRequest's default and as the print_dialect of a freshly filled ParseOptions
// block, so the two places stay in step.
constexpr uint16_t kDefaultPrintDialect = 2;

// What one print call may vary. Only mode has to be given; the entry points below override
// escapes, dialect or near where they differ from the defaults.
struct PrintRequest {
  int32_t mode;
  bool escapes = true;
  uint16_t dialect = kDefaultPrintDialect;
  const void* near = nullptr;  // the block the text is placed near
};

// Prints `tree` into `writer` (open for writing); records the failure. True when printed.
bool print_into(const SqlParseSite& site, ValueStreamObject* writer, void* tree, const PrintRequest& r) {
  // Works on a copy, so the escape bit and the dialect chosen for this one print never reach the
  // connection's own block, which later parses still read.
  ParseOptions options = *site.options;
  options.connection_flag_15 = site.connection_flag_15;
  // The bit is forced both ways: the request decides about escapes whatever the connection's
  // setting says.
  if (r.escapes)
    options.option_flags |= POPT_BACKSLASH_ESCAPES;
  else
    options.option_flags &= ~POPT_BACKSLASH_ESCAPES;
  options.print_dialect = r.dialect;
  char text[kPrintStatusCapacity] = {};
  // The status starts at ERR_SUCCESS with an empty zeroed text, so that after the call a changed
  // row or a first byte other than zero can only come from the print.
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, kPrintStatusCapacity, text};
  HeapAllocatorObject* allocator = conn_task_allocator();
  if (allocator == nullptr) return false;
  const ComResult result = site.component->print(writer, site.classifier, allocator, site.catalog, site.connection,
                                                 &options, &status, static_cast<StatementRecord*>(tree), r.mode);
  // Released before the result is examined, so that the success and failure paths both give the
  // allocator back.
  conn_release_task_allocator(allocator);
  // Both tests are needed: a mode above 6 makes the print answer COM_E_FAIL and leaves the status
  // at ERR_SUCCESS, so the status alone would pass for success.
  if (result == COM_OK && status.row == ERR_SUCCESS) return true;
  // The printer's own error number wins; ERR_TEXT_GENERATION stands in when the print failed
  // without setting one.
  const uint32_t row = status.row != ERR_SUCCESS ? status.row : uint32_t(ERR_TEXT_GENERATION);
  if (text[0] != '\0')
    err_set1(row, text, nullptr);
  else
    err_set(row, nullptr);
  return false;
}

// A new buffer holding the printed text, or null.
ValueBuffer* print_to_buffer(void* tree, const PrintRequest& r) {
  // Common path of the entry points that answer a buffer: find the connection's site, open a
  // writer, print, then hand the buffer over. Null covers a missing site or component, a writer
  // that cannot be opened and a failed print alike.
  SqlParseSite site{};
  if (!conn_current_parse_site(&site) || site.component == nullptr) return nullptr;
  ValueStreamObject writer;
  if (writer.begin_write(kPrintStartBytes, r.near) != COM_OK) return nullptr;
  if (!print_into(site, &writer, tree, r)) {
    // A failed print may have written part of the text, so the buffer is dropped and the caller
    // never sees a truncated statement.
    writer.drop_buffer();
    return nullptr;
  }
  // The buffer leaves the local writer here and belongs to the caller from now on.
  return writer.take_buffer();
}

// Pairs the text with a name, taking SQL_PRINTED_TEXT_NAME for a null or empty one. The text may
// be null after a failed print while the name is still set, so callers must test the text.
SqlPrintedText named(ValueBuffer* text, const char* name) {
  return SqlPrintedText{text, name != nullptr && name[0] != '\0' ? name : SQL_PRINTED_TEXT_NAME};
}

}  // namespace

// Appends to a writer the caller has already opened and still owns. Unlike print_to_buffer it
// drops nothing on failure, so after an answer of 0 the caller decides what happens to text
// already written.
int sql_unparse_to_writer(ValueStreamObject* writer, StatementRecord* tree) {
  SqlParseSite site{};
  if (writer == nullptr || !conn_current_parse_site(&site) || site.component == nullptr) return 0;
  return print_into(site, writer, tree, PrintRequest{SQLGEN_MODE_STATEMENT}) ? 1 : 0;
}

SqlPrintedText sql_unparse_to_text(const char* name, StatementRecord* tree) {
  return named(print_to_buffer(tree, PrintRequest{SQLGEN_MODE_STATEMENT}), name);
}

SqlPrintedText sql_unparse_mode1_to_text(const char* owner_name, ParseNode* expression) {
  return named(print_to_buffer(expression, PrintRequest{SQLGEN_MODE_EXPRESSION}), owner_name);
}

ValueBuffer* sql_unparse_mode1_into(ParseNode* expression, bool escapes) {
  PrintRequest r{SQLGEN_MODE_EXPRESSION};
  // With escapes false, backslashes in quoted texts are written as they stand, even for a
  // connection that has the option on.
  r.escapes = escapes;
  return print_to_buffer(expression, r);
}

ValueBuffer* sql_unparse_to_buffer(const void* block, StatementRecord* tree) {
  PrintRequest r{SQLGEN_MODE_STATEMENT};
  r.near = block;
  return print_to_buffer(tree, r);
}

ValueBuffer* sql_unparse_batch(const void* block, StatementRecord* tree, int flag) {
  PrintRequest r{SQLGEN_MODE_BATCH};
  r.near = block;
  // The flag selects the dialect inversely: 0 prints in dialect 1, any other value in dialect 0.
  r.dialect = flag == 0 ? 1 : 0;
  return print_to_buffer(tree, r);
}

SqlPrintedText sql_unparse_check(ParseNode* condition) {
  return named(print_to_buffer(condition, PrintRequest{SQLGEN_MODE_CHECK}), nullptr);
}

ValueBuffer* sql_unparse_condition(const void* block, ParseNode* condition) {
  PrintRequest r{SQLGEN_MODE_CONDITION};
  r.near = block;
  return print_to_buffer(condition, r);
}

SqlPrintedText sql_unparse_trigger_action(const char* owner_name, const SqlReferentialAction* action) {
  return named(print_to_buffer(const_cast<SqlReferentialAction*>(action), PrintRequest{SQLGEN_MODE_REFERENTIAL_TRIGGER}),
               owner_name);
}

SqlPrintedText sql_unparse_option_setting(const char* owner, const char* name, const char* value) {
  // The record can live on this stack frame because the text is complete before print_to_buffer
  // returns.
  SqlOptionSetting setting{owner, name, value};
  return named(print_to_buffer(&setting, PrintRequest{SQLGEN_MODE_OPTION_SETTING}), nullptr);
}

// ---- ParseOptions ------------------------------------------------------------------------

namespace {

// Option numbers as the option table counts them (built-in option n is number 2n).
enum : int {
  kOptQuotedIdentifiers = 42,
  kOptOption44 = 44,
  kOptTimestampDefault = 46,
  kOptKeywordList = 58,
  kOptErrorLevel = 60,
  kOptWarningLevel = 62,
  kOptOption72 = 72,
  kOptOption74 = 74,
  kOptGlobalNames = 78,
  kOptHexIsBinary = 82,
  kOptFloatIsDouble = 102,
  kOptBackslashEscapes = 106,
  kOptSecretMinLength = 128,
  kOptOption134 = 134,
  kOptOption136 = 136,
  kOptOption138 = 138,
  kOptTextCapture = 172,
  kOptPercentComments = 190,
};

struct OptionBit {
  int option;
  uint32_t bit;
};
// Options that map one to one to a flag; sql_fill_parse_options sets the bit only when the
// option's value is exactly 1. Options with more values, such as 138, are handled there by hand.
constexpr OptionBit kOptionBits[] = {
    {kOptQuotedIdentifiers, POPT_QUOTED_IDENTIFIERS}, {kOptGlobalNames, POPT_GLOBAL_NAMES},
    {kOptHexIsBinary, POPT_HEX_IS_BINARY},            {kOptTimestampDefault, POPT_TIMESTAMP_DEFAULT},
    {kOptFloatIsDouble, POPT_FLOAT_IS_DOUBLE},        {kOptOption74, POPT_OPTION_74},
    {kOptOption44, POPT_OPTION_44},                   {kOptPercentComments, POPT_PERCENT_COMMENTS},
    {kOptBackslashEscapes, POPT_BACKSLASH_ESCAPES},   {kOptOption136, POPT_OPTION_136},
    {kOptOption72, POPT_OPTION_72},
};

struct FormatBit {
  uint16_t version;
  uint32_t bits;
};
// Thresholds, not exact matches: a database of format 34 gets the bits of 20, 26, 33 and 34, but
// not those of 37.
constexpr FormatBit kFormatBits[] = {
    {20, POPT_FORMAT_20}, {26, POPT_FORMAT_26}, {33, POPT_FORMAT_33},
    {34, POPT_FORMAT_34}, {37, POPT_FORMAT_37 | POPT_FORMAT_37_B},
};

// Database flags: (word, bit in the word, option flag).
constexpr uint32_t kDbAnyFunction = 0x80;   // word 0
constexpr uint32_t kDbFlag2 = 0x2;          // word 1
constexpr uint32_t kDbFlag10 = 0x10;        // word 2
constexpr uint32_t kDbTextCapture = 1u << 13;  // word 0, with option 172

bool option_on(const OptionSet* set, int option) { return dbopt_value_word(set, option) == 1; }

}  // namespace

uint32_t sql_fill_parse_options(const ParseOptionSource& source, bool also_user, ParseOptions* block) {
  // Read before the whole block is reset below, since the reset would otherwise lose the user when
  // also_user is false.
  const uint32_t kept_user = block->user_id;
  *block = ParseOptions{};
  const OptionSet* set = source.options;
  uint32_t flags = 0;
  for (const OptionBit& b : kOptionBits)
    if (option_on(set, b.option)) flags |= b.bit;
  for (const FormatBit& f : kFormatBits)
    if (source.format_version >= f.version) flags |= f.bits;
  if ((source.database_flags[0] & kDbAnyFunction) != 0) flags |= POPT_ANY_FUNCTION;
  if ((source.database_flags[1] & kDbFlag2) != 0) flags |= POPT_DB_FLAG_2;
  if ((source.database_flags[2] & kDbFlag10) != 0) flags |= POPT_DB_FLAG_10;
  // Needs both the database's flag and option 172; either one alone leaves the capture off.
  if ((source.database_flags[0] & kDbTextCapture) != 0 && option_on(set, kOptTextCapture)) flags |= POPT_TEXT_CAPTURE;
  const uint32_t option_138 = dbopt_value_word(set, kOptOption138);
  // Option 138 has three outcomes: 1 sets the first bit only, 2 sets both bits, and any other
  // value sets neither.
  if (option_138 == 1 || option_138 == 2) flags |= POPT_OPTION_138_SET;
  if (option_138 == 2) flags |= POPT_OPTION_138_TWO;
  if (source.statement_capture) flags |= POPT_STATEMENT_CAPTURE;
  block->option_flags = flags;
  block->token_buffer_size = source.largest_block_size;
  block->max_precision = source.max_literal_precision;
  block->error_level = uint16_t(dbopt_value_word(set, kOptErrorLevel));
  block->warning_level = uint16_t(dbopt_value_word(set, kOptWarningLevel));
  block->print_dialect = kDefaultPrintDialect;
  block->option_128 = uint16_t(dbopt_value_word(set, kOptSecretMinLength));
  block->option_134 = uint16_t(dbopt_value_word(set, kOptOption134));
  // Option 58's value is an interned name whose bytes hold the keyword bitmap (null when
  // the option has no value); the bitmap is the name's text, not the record itself.
  void* list = dbopt_value_ptr(set, kOptKeywordList);
  // The option's value pointer leads to a pointer to the interned name, hence the extra
  // dereference; either level may be null. The block then points into the name's text and holds no
  // copy of the bitmap.
  InternedName* record = list != nullptr ? *static_cast<InternedName**>(list) : nullptr;
  block->keyword_bitmap =
      record != nullptr ? reinterpret_cast<KeywordBitmap*>(const_cast<char*>(name_text(record))) : nullptr;
  block->user_id = also_user ? source.effective_user_id : kept_user;
  // Answers the user id only when it was stored by this call; 0 means that the block kept its
  // earlier user.
  return also_user ? source.effective_user_id : 0;
}

// Changes the user alone, without the option lookups of a full fill.
void sql_refresh_parse_user(ParseOptions* block, uint32_t effective_user_id) { block->user_id = effective_user_id; }

// ---- Tree services -------------------------------------------------------------------------

ParseNode* sql_unwrap_node(ParseNode* node) { return node == nullptr ? nullptr : bind_strip_wrappers(node); }

// Looks through any depth of parentheses for an integer constant, so ((7)) answers 7. The answer
// is 0 both for a constant 0 and for no constant at all; found tells the two apart.
int32_t sql_unwrap_value(const ParseNode* node, bool* found) {
  *found = false;
  while (node != nullptr && node->kind == PN_PAREN) node = reinterpret_cast<const OperatorNode*>(node)->operand[0];
  if (node == nullptr || node->kind != PN_INTEGER) return 0;
  *found = true;
  return reinterpret_cast<const IntegerNode*>(node)->value;
}
