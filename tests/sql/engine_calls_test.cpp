// The engine-side parse calls: dialect retry order and memory, the error of the mode that
// got furthest, warnings, and the stored-text options.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "runtime/error_state.h"
#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

namespace {

// A parser double: succeeds in the modes listed, fails elsewhere at the line given per mode.
class ParserDouble final : public SqlComponentStub {
 public:
  // Logs the mode and option flags before deciding the outcome, so a test can read back the retry
  // order and the options each attempt saw. Failure also returns COM_OK: the caller has to look at
  // status->row, and *out stays null.
  ComResult parse(ValueStreamObject* source, const CharClassifier*, HeapAllocatorObject* nodes, HeapAllocatorObject*,
                  void*, void*, const ParseOptions* options, SqlStatusRecord* status, StatementRecord** out,
                  int32_t mode) override {
    modes.push_back(mode);
    flags.push_back(options->option_flags);
    EXPECT_GT(source->length(), 0u);
    *out = nullptr;
    if (succeed.count(mode) != 0) {
      // A warning uses the same row field as an error; the tree in *out is what tells the two
      // apart.
      status->row = warn ? ERR_LANGUAGE_LEVEL_WARNING : ERR_SUCCESS;
      if (warn) std::strcpy(status->text, "");
      *out = static_cast<StatementRecord*>(nodes->alloc(sizeof(StatementRecord), TAG_STATEMENT));
      // The record comes from the caller's node heap and is zeroed first, so every field but kind
      // reads as zero or null.
      std::memset(*out, 0, sizeof(StatementRecord));
      (*out)->kind = mode;
      return COM_OK;
    }
    status->row = ERR_SYNTAX;
    status->line = fail_line[mode];
    // The offset encodes the mode, so a position alone shows which attempt was reported: mode 0
    // gives 10, mode 5 gives 15.
    status->offset = 10u + uint32_t(mode);
    std::snprintf(status->text, status->capacity, "near mode %d", mode);
    return COM_OK;
  }

  std::set<int32_t> succeed;
  // Indexed by mode, so a test may use modes 0 to 9 only. An entry left at zero means a failure
  // that names no line.
  uint16_t fail_line[10] = {};
  bool warn = false;
  std::vector<int32_t> modes;
  std::vector<uint32_t> flags;
};

// Reaches the engine calls through the global g_test_site, which points at this fixture's members.
// Set-up must therefore run before a parse, and tear-down marks the site as unset before those
// members go away.
class EngineCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = test_options(POPT_GLOBAL_NAMES | POPT_TEXT_CAPTURE | POPT_BACKSLASH_ESCAPES);
    // Starts from an empty site so that a field one test changes, such as database_flags, does not
    // carry over into the next.
    g_test_site = SqlParseSite{};
    g_test_site.component = &parser_;
    g_test_site.classifier = test_ascii_classifier();
    g_test_site.options = &options_;
    g_test_site.dialect_memory = &memory_;
    g_test_site.last_error_position = &last_position_;
    g_test_site_set = true;
    err_clear();
    text_ = test_text_buffer("some text");
  }
  void TearDown() override {
    vbuf_release(text_);
    g_test_site_set = false;
    // Live tree heaps must equal the trees handed to the test; an attempt that failed without
    // giving back its heap would raise the count. The comparison has to come before the cleanup
    // below.
    EXPECT_EQ(g_tree_allocators_live, trees_);
    test_free_tree_allocators();
  }
  StatementRecord* parse(uint32_t* offset = nullptr, bool stored = false) {
    uint16_t line = 0;
    // Runs mode 0, the mode that starts the retry sequence.
    StatementRecord* tree = sql_parse_with_retry(text_, 0, offset, stored, &line);
    last_line_ = line;
    if (tree != nullptr) ++trees_;  // the caller owns the tree's heap
    return tree;
  }

  ParserDouble parser_;
  ParseOptions options_{};
  uint8_t memory_ = 0;
  int32_t last_position_ = -1;
  uint16_t last_line_ = 0;
  ValueBuffer* text_ = nullptr;
  int trees_ = 0;
};

TEST_F(EngineCallsTest, DefaultDialectFirst) {
  parser_.succeed = {0};
  StatementRecord* tree = parse();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->kind, 0);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{0}));
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SUCCESS));
}

TEST_F(EngineCallsTest, ModeFiveSuccessIsRememberedForTheNextText) {
  parser_.succeed = {5};
  ASSERT_NE(parse(), nullptr);
  // With the memory at 0, mode 4 is tried before mode 5.
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{0, 4, 5}));
  EXPECT_EQ(memory_, 1);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SUCCESS));  // reset after each failed alternative
  parser_.modes.clear();
  parser_.succeed = {4};
  ASSERT_NE(parse(), nullptr);
  // With the memory at 1, the two alternatives swap places; success in mode 4 then puts the memory
  // back to 0.
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{0, 5, 4}));
  EXPECT_EQ(memory_, 0);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SUCCESS));
}

TEST_F(EngineCallsTest, AllFailReportsTheModeThatGotFurthest) {
  parser_.fail_line[0] = 2;
  parser_.fail_line[4] = 3;
  parser_.fail_line[5] = 7;
  parser_.fail_line[6] = 7;  // a tie keeps the earlier mode
  EXPECT_EQ(parse(), nullptr);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{0, 4, 5, 6, 5}));
  ASSERT_NE(test_recorded_error().row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(test_recorded_error().text1, "near mode 5");
  EXPECT_EQ(test_recorded_error().text2, " on line 7");
  EXPECT_EQ(last_line_, 7);
  EXPECT_EQ(last_position_, 15);
}

TEST_F(EngineCallsTest, NoLineAnywhereReparsesModeZeroAndOffsetPointerSilences) {
  uint32_t offset = 0;
  EXPECT_EQ(parse(&offset), nullptr);
  // With every line at 0 no alternative beats mode 0, so that mode is parsed again. Its offset, 10
  // + 0, goes to the caller's pointer and no error is recorded.
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{0, 4, 5, 6, 0}));
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SUCCESS));
}

TEST_F(EngineCallsTest, WarningKeepsTheTree) {
  parser_.succeed = {0};
  parser_.warn = true;
  ASSERT_NE(parse(), nullptr);
  ASSERT_NE(test_recorded_error().row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_LANGUAGE_LEVEL_WARNING));
}

TEST_F(EngineCallsTest, StoredTextsUseFixedQuotingAndNoCapture) {
  parser_.succeed = {0};
  // The fixture's options have global names and text capture switched on, so finding them off
  // below shows that the stored path removed them.
  ASSERT_NE(parse(nullptr, true), nullptr);
  uint32_t f = parser_.flags.back();
  EXPECT_NE(f & POPT_QUOTED_IDENTIFIERS, 0u);
  EXPECT_NE(f & POPT_BACKSLASH_ESCAPES, 0u);
  EXPECT_EQ(f & POPT_GLOBAL_NAMES, 0u);
  EXPECT_EQ(f & POPT_TEXT_CAPTURE, 0u);
  // With this bit set, an ordinary parse loses backslash escapes even though options_ asks for
  // them.
  g_test_site.database_flags = 0x800;
  ASSERT_NE(parse(), nullptr);
  EXPECT_EQ(parser_.flags.back() & POPT_BACKSLASH_ESCAPES, 0u);
}

TEST_F(EngineCallsTest, OtherModesAreNotRetried) {
  uint16_t line = 0;
  // This test calls the parser directly, so trees_ stays 0 and tear-down expects no live heap.
  g_tree_allocators_live = 0;
  EXPECT_EQ(sql_parse_with_retry(text_, 1, nullptr, false, &line), nullptr);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{1}));
}

}  // namespace
