// The SQL language component: the COM-style object through which the engine reaches every
// front-end service (parse, print SQL text, bind, keyword and tokenizer services). It is
// created once at start-up by its factory with interface version 2600 and keeps no
// per-connection state: memory, the database's classifier and catalog interface and the
// connection come with every call.
//
// Thread-safety: any number of tasks call the component at once; each call works on its
// own context and allocators. The keyword tables and the value service are set once by
// initialise and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/component_host.h"
#include "sql/keywords.h"
#include "sql/parse_nodes.h"

struct ParseOptions;
struct ParseContext;
class BindCatalog;
class BindConnection;
class BindHostVariables;
struct BoundTableList;

// The caller's status block of parse, print and keyword calls.
struct SqlStatusRecord {
  uint32_t row;         // error-table row; 473 on entry
  uint32_t offset;      // characters consumed minus the current token's length
  uint16_t line;
  uint32_t capacity;    // of text
  char* text;           // the message argument, NUL-terminated, at most capacity - 1 characters
};

// Virtual operations in slot order after the three COM ones (the positions are part of the
// interface: the kind-4 component calls them).
class SqlComponentInterface : public ComObject {
 public:
  virtual ComResult initialise() = 0;                                                    // 3
  virtual ComResult init_char_classes(CharClassifier* classifier) = 0;                   // 4
  virtual int32_t name_needs_quotes(const char* name, const CharClassifier* classifier) = 0;  // 5
  virtual int32_t keyword_text(TokenCode code, char* buffer) = 0;                       // 6
  virtual ComResult parse(ValueStreamObject* source, const CharClassifier* classifier,   // 7
                          HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                          void* catalog, void* connection, const ParseOptions* options,
                          SqlStatusRecord* status, StatementRecord** out_tree, int32_t mode) = 0;
  virtual ComResult print(ValueStreamObject* out, const CharClassifier* classifier,     // 8
                          HeapAllocatorObject* allocator, void* catalog, void* connection,
                          const ParseOptions* options, SqlStatusRecord* status, StatementRecord* tree,
                          int32_t mode) = 0;
  virtual ComResult parse_keyword_list(ValueStreamObject* source, const CharClassifier* classifier,  // 9
                                       HeapAllocatorObject* node_allocator,
                                       HeapAllocatorObject* second_allocator, const ParseOptions* options,
                                       KeywordBitmap* result) = 0;
  virtual ComResult keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity) = 0;  // 10
  virtual ComResult tokenizer_open(ValueStreamObject* source, const CharClassifier* classifier,  // 11
                                   HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                                   const ParseOptions* options, ParseContext** out) = 0;
  virtual const char* tokenizer_next(ParseContext* ctx, int32_t* out_length, uint32_t* out_offset) = 0;  // 12
  virtual ComResult tokenizer_close(ParseContext* ctx) = 0;                             // 13
  // The binder (binder.h): a bound statement's tables opened again, a statement bound
  // (or, with expression mode, the one expression), its second stage.
  virtual ComResult bind_again(HeapAllocatorObject* list_allocator, BindCatalog* catalog,      // 14
                               BindConnection* connection, StatementRecord* statement,
                               BoundTableList** tables) = 0;
  virtual ComResult bind(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,  // 15
                         HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                         BindHostVariables* host_variables, const ParseOptions* options, int32_t expression_mode,
                         StatementRecord* statement, ParseNode* expression, BoundTableList** tables) = 0;
  virtual ComResult bind_finish(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,  // 16
                                BindConnection* connection, BindCatalog* catalog, const ParseOptions* options,
                                StatementRecord* statement, BoundTableList* tables) = 0;
  virtual bool definition_service(const CharClassifier* classifier, BindConnection* connection,  // 17
                                  BindCatalog* catalog, const ParseOptions* options, const ParseNode* tree,
                                  const char** routine_name) = 0;
  virtual bool translation_service(const CharClassifier* classifier, BindConnection* connection,  // 18
                                   const ParseOptions* options, const ParseNode* a, const ParseNode* b) = 0;
  virtual NameNode* column_reference_of(ParseNode* node) = 0;                           // 19
  virtual ParseNode* unwrap_node(ParseNode* node) = 0;                                  // 20
  virtual int32_t unwrap_value(const ParseNode* node) = 0;                              // 21
  virtual ComResult copy_tree(const CharClassifier* classifier, HeapAllocatorObject* allocator,  // 22
                              BindCatalog* catalog, BindConnection* connection, const ParseOptions* options,
                              const void* source, void** out, int32_t mode, int32_t flag) = 0;
  virtual const char* intern_name(HeapAllocatorObject* node_allocator, StatementRecord* root, const char* text,
                                  int32_t length) = 0;                                   // 23
  virtual DataTypeSpec* make_type(HeapAllocatorObject* node_allocator, uint16_t type_code, int32_t length,
                                  uint16_t scale, uint16_t user_type, int32_t format37) = 0;  // 24
  virtual ParameterDecl* make_declaration(HeapAllocatorObject* node_allocator, const char* name,
                                          DataTypeSpec* type) = 0;                       // 25
  virtual ListCell* append_to_list(ListCell* list, ListCell* element) = 0;                // 26

 protected:
  ~SqlComponentInterface() = default;
};

class SqlComponent final : public SqlComponentInterface {
 public:
  SqlComponent(ComponentHost* host, uint32_t registration_value);

  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;
  ComResult initialise() override;
  ComResult init_char_classes(CharClassifier* classifier) override;
  int32_t name_needs_quotes(const char* name, const CharClassifier* classifier) override;
  int32_t keyword_text(TokenCode code, char* buffer) override;
  ComResult parse(ValueStreamObject* source, const CharClassifier* classifier, HeapAllocatorObject* node_allocator,
                  HeapAllocatorObject* second_allocator, void* catalog, void* connection, const ParseOptions* options,
                  SqlStatusRecord* status, StatementRecord** out_tree, int32_t mode) override;
  ComResult print(ValueStreamObject* out, const CharClassifier* classifier, HeapAllocatorObject* allocator,
                  void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                  StatementRecord* tree, int32_t mode) override;
  ComResult parse_keyword_list(ValueStreamObject* source, const CharClassifier* classifier,
                               HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                               const ParseOptions* options, KeywordBitmap* result) override;
  ComResult keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity) override;
  ComResult tokenizer_open(ValueStreamObject* source, const CharClassifier* classifier,
                           HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                           const ParseOptions* options, ParseContext** out) override;
  const char* tokenizer_next(ParseContext* ctx, int32_t* out_length, uint32_t* out_offset) override;
  ComResult tokenizer_close(ParseContext* ctx) override;
  ComResult bind_again(HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                       StatementRecord* statement, BoundTableList** tables) override;
  ComResult bind(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                 HeapAllocatorObject* list_allocator, BindCatalog* catalog, BindConnection* connection,
                 BindHostVariables* host_variables, const ParseOptions* options, int32_t expression_mode,
                 StatementRecord* statement, ParseNode* expression, BoundTableList** tables) override;
  ComResult bind_finish(const CharClassifier* classifier, HeapAllocatorObject* statement_allocator,
                        BindConnection* connection, BindCatalog* catalog, const ParseOptions* options,
                        StatementRecord* statement, BoundTableList* tables) override;
  bool definition_service(const CharClassifier* classifier, BindConnection* connection, BindCatalog* catalog,
                          const ParseOptions* options, const ParseNode* tree, const char** routine_name) override;
  bool translation_service(const CharClassifier* classifier, BindConnection* connection, const ParseOptions* options,
                           const ParseNode* a, const ParseNode* b) override;
  NameNode* column_reference_of(ParseNode* node) override;
  ParseNode* unwrap_node(ParseNode* node) override;
  int32_t unwrap_value(const ParseNode* node) override;
  ComResult copy_tree(const CharClassifier* classifier, HeapAllocatorObject* allocator, BindCatalog* catalog,
                      BindConnection* connection, const ParseOptions* options, const void* source, void** out,
                      int32_t mode, int32_t flag) override;
  const char* intern_name(HeapAllocatorObject* node_allocator, StatementRecord* root, const char* text,
                          int32_t length) override;
  DataTypeSpec* make_type(HeapAllocatorObject* node_allocator, uint16_t type_code, int32_t length, uint16_t scale,
                          uint16_t user_type, int32_t format37) override;
  ParameterDecl* make_declaration(HeapAllocatorObject* node_allocator, const char* name,
                                  DataTypeSpec* type) override;
  ListCell* append_to_list(ListCell* list, ListCell* element) override;

  int32_t ref_count() const { return ref_count_; }

 private:
  ~SqlComponent() = default;  // through release only
  int32_t ref_count_ = 0;
  ComponentHost* host_;
  uint32_t registration_value_;
};

// The component's process-wide value service (obtained from the host at initialisation).
extern ValueService* g_sql_value_service;

// Factory: 0, E_NOINTERFACE for any version but 2600, E_OUTOFMEMORY, E_FAIL, or
// 0x80040013 when initialisation or registration fails.
extern "C" ComResult sqlc_create_component(uint32_t version, ComponentHost* host, uint32_t registration_value);

// The character classes of the lexer over a database's classifier (SqlComponent slot 4).
ComResult sqlc_init_char_classes(CharClassifier* classifier);

// Unwind support of the text generator: runs routine(argument) under a fresh unwind point
// and answers 0 or the code of an unwind that reached it.
struct SqlUnwindChain {
  void* head;
};
int32_t sqlc_call_guarded(void (*routine)(void*), void* argument, SqlUnwindChain* chain);
[[noreturn]] void sqlc_throw(int32_t code, SqlUnwindChain* chain);
