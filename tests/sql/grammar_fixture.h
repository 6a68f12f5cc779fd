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
class GrammarFunctions final : public ValueService {
 public:
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args, int32_t* aggregate,
                          int32_t*, int32_t* check, int32_t*, int32_t* keyword_first, int32_t*,
                          int32_t* requires_extra) override {
    *check = 0, *aggregate = 0, *keyword_first = 0, *requires_extra = 0;
    if (std::strcmp(name, "f") == 0) {
      *number = 7, *min_args = 1, *max_args = 2;
      return 0;
    }
    if (std::strcmp(name, "count") == 0) {
      *number = 9, *min_args = 0, *max_args = 1, *aggregate = 1;
      return 0;
    }
    return -1;
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
};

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

  Outcome parse(const std::string& sql, int32_t mode = PARSE_MODE_STATEMENTS, uint32_t flags = 0) {
    ParseOptions options = test_options(flags);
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

  GrammarFunctions functions_;
  HeapAllocatorObject* nodes_ = nullptr;
};

