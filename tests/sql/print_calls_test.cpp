// The engine-side print calls: each prints in its mode with the connection's options and
// gives the same text as the text generator called directly, names its text, honours the
// escape and dialect switches, and turns a refused tree into a recorded error and no text.
// Also the connection's ParseOptions block built from its options, and the tree services.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/option_services.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/sql_generator.h"
#include "sql/sql_parse_site.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

namespace print_calls_test {

// The component as the engine reaches it: parse and print are the real operations.
class PrintingComponent final : public SqlComponentStub {
 public:
  // Passes every argument through unchanged.
  ComResult parse(ValueStreamObject* source, const CharClassifier* classifier, HeapAllocatorObject* nodes,
                  HeapAllocatorObject* second, void* catalog, void* connection, const ParseOptions* options,
                  SqlStatusRecord* status, StatementRecord** out, int32_t mode) override {
    return parse_statement(source, classifier, nodes, second, catalog, connection, options, status, out, mode);
  }
  ComResult print(ValueStreamObject* out, const CharClassifier* classifier, HeapAllocatorObject* allocator,
                  void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                  StatementRecord* tree, int32_t mode) override {
    // Noted before printing, so the tests can see which dialect and flags a call chose even if the
    // tree is refused.
    last_dialect = options->print_dialect;
    last_flags = options->option_flags;
    return sqlgen_print(out, classifier, allocator, catalog, connection, options, status, tree, mode);
  }
  uint16_t last_dialect = 0;
  uint32_t last_flags = 0;
};

// Copies the buffer into a string and gives up the caller's reference, so each buffer may be
// passed here once. Null becomes "<null>", which makes a missing text visible in a comparison.
std::string text_of(ValueBuffer* b) {
  if (b == nullptr) return "<null>";
  std::string s(vbuf_length(b), '\0');
  ValueStreamObject reader;
  reader.attach(b);
  // An empty text skips the read.
  if (!s.empty()) reader.read(s.data(), s.size());
  // The reader is finished with the buffer before the reference is released.
  reader.end_read();
  vbuf_release(b);
  return s;
}

// Sets up the connection site that the print calls look up through globals, with the real
// operations behind it. The node allocator lives as long as the test, so parsed trees stay valid
// between calls.
class PrintCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = test_options();
    // Starts from an empty site so that nothing from an earlier test is left in it.
    g_test_site = SqlParseSite{};
    g_test_site.component = &component_;
    g_test_site.classifier = test_ascii_classifier();
    g_test_site.options = &options_;
    g_test_site_set = true;
    nodes_ = conn_new_tree_allocator();
    // The error state is global too; without this an earlier error would make the err_pending
    // checks wrong.
    err_clear();
  }
  void TearDown() override {
    conn_destroy_tree_allocator(nodes_);
    g_test_site_set = false;
    err_clear();
  }

  // Parses with fresh default options, bypassing the site, so a test's changes to the site do not
  // affect the tree. The nodes come from nodes_ and outlive this call.
  StatementRecord* parse(const std::string& sql) {
    ParseOptions options = test_options();
    ValueBuffer* text = test_text_buffer(sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    // The message buffer and its size travel in the status record, so a failed parse can show its
    // text below.
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), nodes_, nodes_, nullptr, nullptr, &options, &status, &tree,
                    PARSE_MODE_STATEMENTS);
    EXPECT_EQ(status.row, uint32_t(ERR_SUCCESS)) << sql << ": " << message;
    return tree;
  }
  // Expects a select with at least one item. A PN_SELECT_ITEM wrapper is stepped over so that
  // callers get the expression itself.
  ParseNode* first_item(StatementRecord* s) {
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    auto* item = static_cast<ParseNode*>(q->select_list->element);
    return item->kind == PN_SELECT_ITEM ? reinterpret_cast<OperatorNode*>(item)->operand[0] : item;
  }
  // Expects a where clause: the first cell of the condition list is read without a check.
  ParseNode* condition(StatementRecord* s) {
    auto* q = static_cast<QuerySpecNode*>(s->detail);
    return static_cast<ParseNode*>(q->common.conditions->element);
  }
  // Gives the text to compare against, straight from the generator. Dialect 2 and the backslash
  // flag are what the print calls use when nothing else is asked for, so a change of those
  // defaults has to be made here too.
  std::string direct(void* tree, int32_t mode, uint16_t dialect = 2) {
    return test_print(nodes_, tree, mode, dialect, options_.option_flags | POPT_BACKSLASH_ESCAPES).text;
  }

  PrintingComponent component_;
  ParseOptions options_{};
  HeapAllocatorObject* nodes_ = nullptr;
};

TEST_F(PrintCallsTest, EachCallPrintsInItsModeAndNamesItsText) {
  StatementRecord* s = parse("select a + 1 from t where a > 2 and b = 'x'");
  ASSERT_NE(s, nullptr);
  const std::string statement = direct(s, SQLGEN_MODE_STATEMENT);
  // Rules out a refused print on the direct side before its text is used as the measure for the
  // calls below.
  ASSERT_NE(statement, "<failed>");

  // Without a name the text gets the default one; a given name is handed back, as the next call
  // shows.
  SqlPrintedText t = sql_unparse_to_text(nullptr, s);
  EXPECT_STREQ(t.name, SQL_PRINTED_TEXT_NAME);
  EXPECT_EQ(text_of(t.text), statement);
  t = sql_unparse_to_text("v_text", s);
  EXPECT_STREQ(t.name, "v_text");
  EXPECT_EQ(text_of(t.text), statement);
  EXPECT_EQ(text_of(sql_unparse_to_buffer(nullptr, s)), statement);

  ValueStreamObject writer;
  // This form writes into a stream the caller has opened, and returns 1 instead of a text.
  ASSERT_EQ(writer.begin_write(4000, nullptr), COM_OK);
  EXPECT_EQ(sql_unparse_to_writer(&writer, s), 1);
  EXPECT_EQ(test_read_all(writer), statement);

  ParseNode* item = first_item(s);
  t = sql_unparse_mode1_to_text("owner", item);
  EXPECT_STREQ(t.name, "owner");
  EXPECT_EQ(text_of(t.text), direct(item, SQLGEN_MODE_EXPRESSION));
  EXPECT_EQ(text_of(sql_unparse_condition(nullptr, condition(s))), direct(condition(s), SQLGEN_MODE_CONDITION));
  t = sql_unparse_check(condition(s));
  EXPECT_STREQ(t.name, SQL_PRINTED_TEXT_NAME);
  EXPECT_EQ(text_of(t.text), direct(condition(s), SQLGEN_MODE_CHECK));

  // The generator takes an option setting as a struct; the print call builds the same from its
  // separate arguments.
  SqlOptionSetting setting{nullptr, "quoted_identifier", "On"};
  t = sql_unparse_option_setting(nullptr, "quoted_identifier", "On");
  EXPECT_EQ(text_of(t.text), direct(&setting, SQLGEN_MODE_OPTION_SETTING));
  EXPECT_FALSE(err_pending());
}

TEST_F(PrintCallsTest, TheTriggerOfAReferentialActionIsNamedByItsOwner) {
  // One-element lists made by hand, pairing column p1 with key k1. The cast is needed because list
  // elements are not const.
  ListCell column{nullptr, const_cast<char*>("p1"), 0};
  ListCell key{nullptr, const_cast<char*>("k1"), 0};
  SqlReferentialAction action{'D', 0, false, "o", "child", "o", "parent", &column, &key, nullptr, 2};
  SqlPrintedText t = sql_unparse_trigger_action("child", &action);
  EXPECT_STREQ(t.name, "child");
  const std::string text = text_of(t.text);
  EXPECT_EQ(text, direct(&action, SQLGEN_MODE_REFERENTIAL_TRIGGER));
  // Equality alone would also hold if both sides left out the table name.
  EXPECT_NE(text.find("child"), std::string::npos) << text;
}

TEST_F(PrintCallsTest, EscapesAndDialectFollowTheCall) {
  // The SQL text holds a single backslash: 'a\b'.
  StatementRecord* s = parse("select 'a\\b'");
  ASSERT_NE(s, nullptr);
  ParseNode* item = first_item(s);
  // The second argument switches the backslash flag on or off for this call, and the component has
  // recorded what arrived.
  const std::string with = text_of(sql_unparse_mode1_into(item, true));
  EXPECT_NE(component_.last_flags & POPT_BACKSLASH_ESCAPES, 0u);
  const std::string without = text_of(sql_unparse_mode1_into(item, false));
  EXPECT_EQ(component_.last_flags & POPT_BACKSLASH_ESCAPES, 0u);
  EXPECT_NE(with, without);  // one doubles the backslash, the other writes it as it is

  // The batch form picks its own dialect, and in reverse: 0 gives dialect 1 and 1 gives dialect 0.
  // The other calls use 2.
  EXPECT_NE(text_of(sql_unparse_batch(nullptr, s, 0)), "<null>");
  EXPECT_EQ(component_.last_dialect, 1);
  EXPECT_NE(text_of(sql_unparse_batch(nullptr, s, 1)), "<null>");
  EXPECT_EQ(component_.last_dialect, 0);
}

TEST_F(PrintCallsTest, ARefusedTreeGivesNoTextAndRecordsTheError) {
  StatementRecord* s = parse("select 1");
  ASSERT_NE(s, nullptr);
  s->kind = 9999;  // no printer for such a statement
  SqlPrintedText t = sql_unparse_to_text(nullptr, s);
  // The refusal reaches the caller as a null text plus a recorded error, so both have to be looked
  // at.
  EXPECT_EQ(t.text, nullptr);
  EXPECT_TRUE(err_pending());
  EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
  err_clear();
  // Without a connection site nothing is printed.
  g_test_site_set = false;
  EXPECT_EQ(sql_unparse_to_buffer(nullptr, s), nullptr);
  // The writer form reports the same situation as 0, the opposite of its 1 for success.
  EXPECT_EQ(sql_unparse_to_writer(nullptr, s), 0);
}

TEST_F(PrintCallsTest, UnwrapValueLooksBehindParentheses) {
  bool found = false;
  // All three pairs of parentheses are passed before the value is read.
  EXPECT_EQ(sql_unwrap_value(first_item(parse("select (((5)))")), &found), 5);
  EXPECT_TRUE(found);
  // The result is 0 here as well as for a real zero, so only the found flag tells them apart.
  EXPECT_EQ(sql_unwrap_value(first_item(parse("select 'x'")), &found), 0);
  EXPECT_FALSE(found);
  ParseNode* inner = first_item(parse("select ((a))"));
  ParseNode* bare = sql_unwrap_node(inner);
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(bare->kind, PN_PAREN);
  // Null passes through, so callers need not test first.
  EXPECT_EQ(sql_unwrap_node(nullptr), nullptr);
}

// Option words by option number, and option 58's value (the address of its record).
class OptionWords final : public OptionServices {
 public:
  // An option that was not set reads as 0, which means off.
  uint32_t value_word(const OptionSet*, int option_number) override {
    auto it = words.find(option_number);
    return it == words.end() ? 0 : it->second;
  }
  // Returns the address of the field and not its content, so the reader has to follow one more
  // pointer to reach the record.
  void* value_ptr(const OptionSet*, int option_number) override {
    return option_number == 58 ? static_cast<void*>(&bitmap) : nullptr;
  }
  std::map<int, uint32_t> words;
  void* bitmap = nullptr;  // the InternedName of option 58
};

// Each row sets one option and compares the entire flag word, so a stray bit fails as well. Option
// 138 shows the cases: 1 sets one bit, 2 sets two bits and 3 sets none. The second half fills in
// the source record and checks the other fields of the block.
TEST(ParseOptionsBlock, FlagsComeFromOptionsFormatAndDatabaseFlags) {
  OptionWords words;
  dbopt_set_services(&words);
  struct Row {
    int option;
    uint32_t value;
    uint32_t bits;
  } rows[] = {
      {42, 1, POPT_QUOTED_IDENTIFIERS},  {78, 1, POPT_GLOBAL_NAMES},      {82, 1, POPT_HEX_IS_BINARY},
      {46, 1, POPT_TIMESTAMP_DEFAULT},   {102, 1, POPT_FLOAT_IS_DOUBLE},  {74, 1, POPT_OPTION_74},
      {44, 1, POPT_OPTION_44},           {190, 1, POPT_PERCENT_COMMENTS}, {106, 1, POPT_BACKSLASH_ESCAPES},
      {136, 1, POPT_OPTION_136},         {72, 1, POPT_OPTION_72},         {138, 1, POPT_OPTION_138_SET},
      {138, 2, POPT_OPTION_138_SET | POPT_OPTION_138_TWO},                {138, 3, 0},
      {42, 2, 0},  // on means exactly 1
  };
  // All zero, so in the table loop the flags can only come from the options.
  ParseOptionSource source{};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    // Replaces the whole map, so the previous row's option is off again.
    words.words = {{r.option, r.value}};
    ParseOptions block{};
    sql_fill_parse_options(source, false, &block);
    EXPECT_EQ(block.option_flags, r.bits);
    EXPECT_EQ(block.print_dialect, 2);
  }

  words.words = {{60, 3}, {62, 2}, {128, 8}, {134, 5}, {172, 1}};
  // Option 58 holds an interned name whose text is the bitmap.
  alignas(InternedName) static char record[offsetof(InternedName, key) + 64] = {};
  words.bitmap = record;
  // The bitmap begins where the name's text begins, not at the start of the record.
  KeywordBitmap* list = reinterpret_cast<KeywordBitmap*>(record + offsetof(InternedName, key));
  // Format flags add up by threshold: 34 switches on those for 20, 26, 33 and 34, but not those
  // for 37.
  source.format_version = 34;
  source.database_flags[0] = 0x80 | (1u << 13);
  source.database_flags[1] = 0x2;
  source.database_flags[2] = 0x10;
  source.largest_block_size = 4096;
  source.max_literal_precision = 30;
  source.statement_capture = true;
  source.effective_user_id = 7;
  ParseOptions block{};
  // Filled in beforehand to see which fields the call keeps and which it resets.
  block.user_id = 3;
  block.nested = 1;  // per-call words start at zero
  // Without the user the call returns 0 and leaves user_id alone; with it, further down, it stores
  // 7 and returns 7.
  EXPECT_EQ(sql_fill_parse_options(source, false, &block), 0u);
  EXPECT_EQ(block.user_id, 3u);  // kept without also_user
  EXPECT_EQ(block.option_flags, POPT_FORMAT_20 | POPT_FORMAT_26 | POPT_FORMAT_33 | POPT_FORMAT_34 |
                                    POPT_ANY_FUNCTION | POPT_DB_FLAG_2 | POPT_DB_FLAG_10 | POPT_TEXT_CAPTURE |
                                    POPT_STATEMENT_CAPTURE);
  EXPECT_EQ(block.error_level, 3);
  EXPECT_EQ(block.warning_level, 2);
  EXPECT_EQ(block.option_128, 8);
  EXPECT_EQ(block.option_134, 5);
  EXPECT_EQ(block.token_buffer_size, 4096u);
  EXPECT_EQ(block.max_precision, 30);
  // The block points into the record and holds no copy, so the record has to live as long as the
  // block is used.
  EXPECT_EQ(block.keyword_bitmap, list);
  EXPECT_EQ(block.nested, 0u);
  EXPECT_EQ(sql_fill_parse_options(source, true, &block), 7u);
  EXPECT_EQ(block.user_id, 7u);
  sql_refresh_parse_user(&block, 9);
  EXPECT_EQ(block.user_id, 9u);

  source.format_version = 37;
  words.words = {};
  // Filling the same block again rebuilds the flags: with the options gone, their bits go too,
  // while format 37 now adds both of its flags.
  sql_fill_parse_options(source, false, &block);
  EXPECT_EQ(block.option_flags & (POPT_FORMAT_37 | POPT_FORMAT_37_B), POPT_FORMAT_37 | POPT_FORMAT_37_B);
  EXPECT_EQ(block.option_flags & POPT_TEXT_CAPTURE, 0u);  // the database flag alone is not enough
  // The service object is a local, so the global pointer must be cleared before it goes out of
  // scope.
  dbopt_set_services(nullptr);
}

}  // namespace print_calls_test
