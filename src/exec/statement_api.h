// The statement API: the COM-style object through which a table provider other than the
// engine's own storage (another server, the Java side, an extension) sees a statement: its
// parameter values, long parameter values in pieces, and the optimizer-capture hooks.
// Every statement context embeds one; each provider part (a sub-statement served by
// another provider) is one more, allocated with heap tag 42 and bound to its provider.
//
// The operations are virtual in the slot order of exec_registry.h (StatementApiSlot),
// which providers bind to. add_ref and release count uses but never free the object: the
// context (or the part array) owns it and destroy ends it.
//
// Thread-safety: used by the task that serves the statement's connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/component_host.h"

struct ExprNode;
class StatementContext;
class StatementApi;
class TableDef;
struct SctxTableList;

// What the engine asks of a table provider for the parts bound to it.
class StatementProvider {
 public:
  // Closes a part open in the provider (through its first or its second entry).
  virtual void close_part(StatementApi* part, bool second_entry) = 0;
  // Takes a part back (sapi_release_from_provider).
  virtual void release_part(StatementApi* part) = 0;
  // Hands an object of the statement to the provider for one of its parts.
  virtual void forward(void* object, StatementApi* part) = 0;

 protected:
  ~StatementProvider() = default;
};

// Flags of a part.
inline constexpr uint32_t SAPI_OPEN_IN_PROVIDER = 0x1;

// Flag bits of a piece read (sapi_read_value_piece).
inline constexpr uint8_t SAPI_PIECE_NO_DATA = 0x1;
inline constexpr uint8_t SAPI_PIECE_MORE = 0x2;

class StatementApi {
 public:
  explicit StatementApi(StatementContext* owner) : context(owner) {}
  StatementApi(const StatementApi&) = delete;
  StatementApi& operator=(const StatementApi&) = delete;

  // 1: E_NOINTERFACE for any id but IID_STATEMENT_API; else a use is added, *out names the
  // object and 0 is answered.
  virtual ComResult query_interface(const InterfaceId& id, void** out);
  // 2, 3: the new use count; the object is never freed here.
  virtual uint32_t add_ref();
  virtual uint32_t release();
  // 4: the type code and parameter of parameter n (1-based): 1, or 0 without it.
  virtual int describe_parameter(uint32_t n, int16_t* type_code, int32_t* param);
  // 5: the value node of parameter n, or null.
  virtual ExprNode* parameter_data(uint32_t n);
  // 6: reads a piece of a long parameter value (sapi_read_value_piece).
  virtual int read_parameter_piece(uint32_t n, uint32_t offset, const uint8_t** data, uint32_t* length,
                                   uint8_t* flags);
  // 7, 8: the provider's word.
  virtual void set_user_data(uintptr_t value);
  virtual uintptr_t user_data();
  // 9: the provider handle word.
  virtual uintptr_t provider_handle();
  // 10, 11: optimizer capture of the provider's rows (the capture writer of the statement).
  virtual int capture_row(const void* row, uint32_t length);
  virtual int capture_end();
  // 12, 13: the result table (a temporary definition made for the part's rows).
  virtual TableDef* result_table();
  virtual void set_result_table(TableDef* table);
  // 14: the number of parameters of the statement.
  virtual uint32_t parameter_count();
  // 15: the owning statement context.
  virtual StatementContext* statement_context();
  // 16: ends the object: releases the Java-side object and the transfer buffer; the memory
  // stays its owner's.
  virtual void destroy();

  // Binds the part to a provider (a plain operation of the engine, not a slot).
  void bind_provider(StatementProvider* provider_interface, uintptr_t handle);

  uintptr_t provider_words[3] = {};  // [1] set_user_data; [2] a Java-side object
  StatementContext* context;
  uintptr_t handle = 0;
  int32_t uses = 0;
  uint8_t* transfer = nullptr;       // SAPI_PIECE_BYTES, heap tag 1, on first use (task heap)
  bool second_entry = false;         // opened through the provider's second entry
  StatementProvider* provider = nullptr;
  SctxTableList* tables = nullptr;
  TableDef* result = nullptr;
  uint32_t flags = 0;                // SAPI_OPEN_IN_PROVIDER

  // Non-virtual: the object is ended by destroy(); the destructor only ends its storage.
  ~StatementApi() = default;
};

// The provider parts of a context: a count and an array of parts (heap tag 1).
struct SctxProviderParts {
  uint16_t count;
  StatementApi** parts;
};

// Reads a piece of the long value of parameter n from `offset` into the part's transfer
// buffer: 0 without the parameter; else 1 with *flags SAPI_PIECE_NO_DATA (a value that is
// not long, NULL, empty or read to its end) or the piece (at most SAPI_PIECE_BYTES bytes;
// SAPI_PIECE_MORE when more follows). Memory failure: 0 with 417 raised.
int sapi_read_value_piece(StatementApi* api, uint32_t n, uint32_t offset, const uint8_t** data, uint32_t* length,
                          uint8_t* flags);

// A part array of `count` parts, each a new StatementApi of the context (heap tag 42) not
// yet bound: null when memory ran out (417 raised, nothing left allocated).
SctxProviderParts* sctx_parts_init(StatementContext* context, uint16_t count);
// Closes every part open in its provider; with `release` hands each back to its provider.
void sctx_close_provider_parts(SctxProviderParts* parts, bool release);
// Destroys every part and frees the array.
void sctx_free_provider_parts(SctxProviderParts* parts);
// Calls each bound part's provider with the object and the part.
void sctx_parts_forward(SctxProviderParts* parts, void* object);
