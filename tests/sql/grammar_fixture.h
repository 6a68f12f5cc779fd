// Test fixture of the grammar tests: parses a text in a mode and answers the status (row,
// line, offset, text) and the printed tree. The value service knows two functions: "f"
// (1 or 2 arguments) and the aggregate "count" (0 or 1 argument).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql_test_support.h"
#include "tree_dump.h"
#include "values/value_buffer.h"

// Two functions: "f" (1 or 2 arguments) and the aggregate "count" (0 or 1 argument).
inline std::vector<TestFunction> GrammarFunctions_list() { return {{"f", 7, 1, 2, false}, {"count", 9, 0, 1, true}}; }

struct Outcome {
  uint32_t row;
  uint16_t line;
  uint32_t offset;
  std::string text;
  std::string tree;
  StatementRecord* statement;
};

class GrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sql_value_service = &functions_;
    nodes_ = conn_new_tree_allocator();
  }
  void TearDown() override {
    conn_destroy_tree_allocator(nodes_);
    g_sql_value_service = nullptr;
  }

  // Parses in mode 0 at the conformance levels of options_error_level / options_warning_level.
  Outcome parse_at_levels(const std::string& sql) { return parse(sql, PARSE_MODE_STATEMENTS, 0, true); }

  Outcome parse(const std::string& sql, int32_t mode = PARSE_MODE_STATEMENTS, uint32_t flags = 0,
                bool levels = false) {
    ParseOptions options = test_options(flags);
    if (levels) {
      options.error_level = options_error_level;
      options.warning_level = options_warning_level;
    }
    options.option_128 = options_secret_min_length;
    ValueBuffer* text = test_text_buffer(sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), nodes_, nodes_, nullptr, nullptr, &options, &status, &tree,
                    mode);
    return Outcome{status.row, status.line, status.offset, message, dump_statement(tree), tree};
  }

  TestFunctions functions_{GrammarFunctions_list()};
  uint16_t options_error_level = 3;
  uint16_t options_warning_level = 3;
  uint16_t options_secret_min_length = 0;
  HeapAllocatorObject* nodes_ = nullptr;
};

