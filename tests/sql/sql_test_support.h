// Shared fixtures of the SQL front-end tests: an ASCII classifier, text sources, the
// recorded error and the connection-site double.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/component_host.h"
#include "sql/sql_parse_site.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/sql_component.h"

struct ValueBuffer;

// A classifier over an ASCII collation with the SQL component's character classes.
CharClassifier* test_ascii_classifier();
ValueBuffer* test_text_buffer(const std::string& text);
ParseOptions test_options(uint32_t flags = 0);

// The error recorded in the current task's (or thread's) error state: its row
// (ERR_SUCCESS when none) and its first two argument texts.
struct RecordedError {
  uint32_t row;
  std::string text1;
  std::string text2;
};
RecordedError test_recorded_error();

// The connection-site double: conn_current_parse_site answers g_test_site when set.
extern SqlParseSite g_test_site;
extern bool g_test_site_set;
extern int g_tree_allocators_live;
// Destroys the trees whose heaps the code under test handed to its caller.
void test_free_tree_allocators();

// test_heap_used_blocks: the used blocks of the global engine heap, for balance checks.
#include "runtime/engine_heap_harness.h"

// The value service of the parser tests: the built-in functions a test's texts may call, by
// name, each with its number, argument range and whether it is an aggregate; any other name
// is unknown.
struct TestFunction {
  const char* name;
  uint16_t number;
  int32_t min_args;
  int32_t max_args;
  bool aggregate;
  bool by_name = false;  // arguments are given by name (tables or their columns)
};
class TestFunctions final : public ValueService {
 public:
  explicit TestFunctions(std::vector<TestFunction> functions) : functions_(std::move(functions)) {}
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args, int32_t* aggregate,
                          int32_t*, int32_t* check, int32_t* by_name, int32_t* keyword_first, int32_t*,
                          int32_t* requires_extra) override {
    *check = 0, *aggregate = 0, *keyword_first = 0, *requires_extra = 0;
    for (const TestFunction& f : functions_) {
      if (std::string(name) != f.name) continue;
      *number = f.number, *min_args = f.min_args, *max_args = f.max_args, *aggregate = f.aggregate ? 1 : 0;
      if (f.by_name) *by_name = 1;
      return 0;
    }
    return -1;
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}

 private:
  std::vector<TestFunction> functions_;
};

// Runs body on the calling thread as a task of the task package (thread mode), so that
// code taking queue locks has its thread record.
void run_as_task(const std::function<void()>& body);

// What the text generator printed for a tree: the text ("<failed>" when it refused), the
// status row and the status text.
struct TestPrinted {
  std::string text;
  uint32_t row;
  std::string error_text;
};
// Prints `tree` in `mode` with the test options (`flags`) and `dialect`, into a stream of
// `capacity` bytes, with `allocator` as the generator's heap.
TestPrinted test_print(HeapAllocatorObject* allocator, void* tree, int32_t mode, uint16_t dialect, uint32_t flags = 0,
                       uint32_t capacity = 8000);
// The whole content of a written value stream.
class ValueStreamObject;
std::string test_read_all(ValueStreamObject& stream);

// A fixture that builds parse trees by hand: a tree heap and a parse context over it with
// the ASCII classifier and a root statement; the heap goes at the end of the test.
class TreeBuildingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HeapAllocatorObject* nodes_ = nullptr;
  ParseContext ctx_{};
  char buffer_[512] = {};
  int marker_ = 0;
};

// A language component whose operations other than parse refuse or answer nothing; the
// parser doubles of the tests derive from it and give parse their behaviour.
class SqlComponentStub : public SqlComponentInterface {
 public:
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  ComResult initialise() override { return COM_OK; }
  ComResult init_char_classes(CharClassifier*) override { return COM_OK; }
  int32_t name_needs_quotes(const char*, const CharClassifier*) override { return 0; }
  int32_t keyword_text(TokenCode, char*) override { return 0; }
  ComResult print(ValueStreamObject*, const CharClassifier*, HeapAllocatorObject*, void*, void*, const ParseOptions*,
                  SqlStatusRecord*, StatementRecord*, int32_t) override {
    return COM_E_FAIL;
  }
  ComResult parse_keyword_list(ValueStreamObject*, const CharClassifier*, HeapAllocatorObject*, HeapAllocatorObject*,
                               const ParseOptions*, KeywordBitmap*) override {
    return COM_E_FAIL;
  }
  ComResult keyword_list_text(const KeywordBitmap*, char*, size_t) override { return COM_E_FAIL; }
  ComResult tokenizer_open(ValueStreamObject*, const CharClassifier*, HeapAllocatorObject*, HeapAllocatorObject*,
                           const ParseOptions*, ParseContext**) override {
    return COM_E_FAIL;
  }
  const char* tokenizer_next(ParseContext*, int32_t*, uint32_t*) override { return nullptr; }
  ComResult tokenizer_close(ParseContext*) override { return COM_OK; }
  ComResult bind_again(HeapAllocatorObject*, BindCatalog*, BindConnection*, StatementRecord*,
                       BoundTableList**) override {
    return COM_E_FAIL;
  }
  ComResult bind(const CharClassifier*, HeapAllocatorObject*, HeapAllocatorObject*, BindCatalog*, BindConnection*,
                 BindHostVariables*, const ParseOptions*, int32_t, StatementRecord*, ParseNode*,
                 BoundTableList**) override {
    return COM_E_FAIL;
  }
  ComResult bind_finish(const CharClassifier*, HeapAllocatorObject*, BindConnection*, BindCatalog*,
                        const ParseOptions*, StatementRecord*, BoundTableList*) override {
    return COM_E_FAIL;
  }
  bool definition_service(const CharClassifier*, BindConnection*, BindCatalog*, const ParseOptions*,
                          const ParseNode*, const char**) override {
    return false;
  }
  bool translation_service(const CharClassifier*, BindConnection*, const ParseOptions*, const ParseNode*,
                           const ParseNode*) override {
    return false;
  }
  NameNode* column_reference_of(ParseNode*) override { return nullptr; }
  ParseNode* unwrap_node(ParseNode* node) override { return node; }
  int32_t unwrap_value(const ParseNode*) override { return 0; }
  ComResult copy_tree(const CharClassifier*, HeapAllocatorObject*, BindCatalog*, BindConnection*, const ParseOptions*,
                      const void*, void**, int32_t, int32_t) override {
    return COM_E_FAIL;
  }
  const char* intern_name(HeapAllocatorObject*, StatementRecord*, const char*, int32_t) override { return nullptr; }
  DataTypeSpec* make_type(HeapAllocatorObject*, uint16_t, int32_t, uint16_t, uint16_t, int32_t) override {
    return nullptr;
  }
  ParameterDecl* make_declaration(HeapAllocatorObject*, const char*, DataTypeSpec*) override { return nullptr; }
  ListCell* append_to_list(ListCell* list, ListCell*) override { return list; }
};
