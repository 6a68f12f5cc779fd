// The dialect retry of the engine-side parse call over the real grammar: a text that parses
// only in the second dialect's batch mode (5) is tried in modes 0, 4, 5 the first time and
// in modes 0, 5 afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/error_state.h"
#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql/sql_engine_calls.h"
#include "sql/statement_kinds.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

namespace {

// The component's parse operation over the real parser, recording the modes asked for.
class RecordingParser final : public SqlComponentStub {
 public:
  ComResult parse(ValueStreamObject* source, const CharClassifier* classifier, HeapAllocatorObject* nodes,
                  HeapAllocatorObject* second, void* catalog, void* connection, const ParseOptions* options,
                  SqlStatusRecord* status, StatementRecord** out, int32_t mode) override {
    modes.push_back(mode);
    parse_statement(source, classifier, nodes, second, catalog, connection, options, status, out, mode);
    return COM_OK;
  }

  std::vector<int32_t> modes;
};

class GrammarRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = test_options();
    g_test_site = SqlParseSite{};
    g_test_site.component = &parser_;
    g_test_site.classifier = test_ascii_classifier();
    g_test_site.options = &options_;
    g_test_site.dialect_memory = &memory_;
    g_test_site.last_error_position = &last_position_;
    g_test_site_set = true;
    err_clear();
  }
  void TearDown() override {
    g_test_site_set = false;
    test_free_tree_allocators();
  }
  StatementRecord* parse(const char* sql) {
    ValueBuffer* text = test_text_buffer(sql);
    uint16_t line = 0;
    uint32_t offset = 0;
    parser_.modes.clear();
    StatementRecord* tree = sql_parse_with_retry(text, 0, &offset, false, &line);
    vbuf_release(text);
    return tree;
  }

  RecordingParser parser_;
  ParseOptions options_{};
  uint8_t memory_ = 0;
  int32_t last_position_ = -1;
};

TEST_F(GrammarRetryTest, ASecondDialectTextIsFoundAndRemembered) {
  StatementRecord* tree = parse("declare @x int\nselect @x = 1");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->kind, 90);
  EXPECT_EQ(tree->marker, 1);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{PARSE_MODE_STATEMENTS, PARSE_MODE_DIALECT4, PARSE_MODE_DIALECT5}));
  EXPECT_EQ(memory_, 1);
  tree = parse("if @x > 1 print 'big' else print 'small'");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->kind, 36);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{PARSE_MODE_STATEMENTS, PARSE_MODE_DIALECT5}));
  // A default-dialect text needs no retry.
  tree = parse("select a from t");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->kind, STMT_SELECT);
  EXPECT_EQ(parser_.modes, (std::vector<int32_t>{PARSE_MODE_STATEMENTS}));
}

TEST_F(GrammarRetryTest, ATextNoDialectReadsFails) {
  EXPECT_EQ(parse("select from where"), nullptr);
  EXPECT_EQ(parser_.modes.size(), 5u);  // 0, 4, 5, 6, then the mode that got furthest again
}

}  // namespace
