// The statement API object and the provider parts of a statement context.
#include "exec/statement_api.h"

#include <cstring>
#include <new>

#include "catalog/table_def.h"
#include "exec/exec_registry.h"
#include "exec/statement_context.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/service_unavailable.h"
#include "runtime/stream_frame.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// Parameters are looked up by their key n, not by list position. A missing context gives null,
// like an unknown number.
ExprNode* parameter_node(StatementApi* api, uint32_t n) {
  StatementContext* context = api->context;
  if (context == nullptr) return nullptr;
  return nodelist_find_by_key(&context->parameters, n);
}

bool is_long_type(const ExprNode* node) {
  const TypeDescriptor* d = node->type.descriptor;
  if (d == nullptr) return false;
  const int code = d->type_code();
  return code == TYPE_LONG_VARCHAR || code == TYPE_LONG_BINARY || code == TYPE_LONG_BINARY_ALT;
}

}  // namespace

// The reference is counted on a match even when out is null, so the caller owes a release in that
// case too.
ComResult StatementApi::query_interface(const InterfaceId& id, void** out) {
  if (!iid_equal(id, IID_STATEMENT_API)) {
    if (out != nullptr) *out = nullptr;
    return COM_E_NOINTERFACE;
  }
  add_ref();
  if (out != nullptr) *out = this;
  return COM_OK;
}

uint32_t StatementApi::add_ref() { return static_cast<uint32_t>(++uses); }

// The count stops at zero and reaching it frees nothing; provider parts are ended by
// sctx_free_provider_parts whatever their count.
uint32_t StatementApi::release() {
  if (uses > 0) --uses;
  return static_cast<uint32_t>(uses);
}

// Returns 0 and leaves both outputs untouched when the parameter is unknown or has no type
// descriptor.
int StatementApi::describe_parameter(uint32_t n, int16_t* type_code, int32_t* param) {
  ExprNode* node = parameter_node(this, n);
  if (node == nullptr || node->type.descriptor == nullptr) return 0;
  *type_code = node->type.descriptor->type_code();
  *param = node->type.param;
  return 1;
}

ExprNode* StatementApi::parameter_data(uint32_t n) { return parameter_node(this, n); }

int StatementApi::read_parameter_piece(uint32_t n, uint32_t offset, const uint8_t** data, uint32_t* length,
                                       uint8_t* piece_flags) {
  return sapi_read_value_piece(this, n, offset, data, length, piece_flags);
}

void StatementApi::set_user_data(uintptr_t value) { provider_words[1] = value; }

uintptr_t StatementApi::user_data() { return provider_words[1]; }

uintptr_t StatementApi::provider_handle() { return handle; }

// The statement's capture writer belongs to optimizer capture, which is not built: the
// hooks answer "not available".
int StatementApi::capture_row(const void*, uint32_t) {
  service_unavailable("StatementApi::capture_row");
  return 0;
}

int StatementApi::capture_end() {
  service_unavailable("StatementApi::capture_end");
  return 0;
}

TableDef* StatementApi::result_table() { return result; }

void StatementApi::set_result_table(TableDef* table) { result = table; }

uint32_t StatementApi::parameter_count() { return context != nullptr ? context->parameters.count : 0; }

StatementContext* StatementApi::statement_context() { return context; }

void StatementApi::destroy() {
  // The Java-side object of the third word would be released through the Java layer, which
  // is not built; nothing sets the word yet.
  provider_words[2] = 0;
  // Pieces returned by read_parameter_piece point into this buffer and end with it. Clearing the
  // pointer makes a later read allocate a new one.
  heap_free(transfer);
  transfer = nullptr;
}

// Parts with a null provider are passed over by sctx_close_provider_parts and sctx_parts_forward,
// so this is what makes a part take part in them.
void StatementApi::bind_provider(StatementProvider* provider_interface, uintptr_t provider_handle_word) {
  provider = provider_interface;
  handle = provider_handle_word;
}

// Returns 0 for an unknown parameter or when memory runs out, otherwise 1, with SAPI_PIECE_NO_DATA
// telling that there is nothing at this offset. For a value of 2 * SAPI_PIECE_BYTES + 10 bytes,
// the first two pieces are full and carry SAPI_PIECE_MORE, the third has 10 bytes without it, and
// an offset at the end gives no data.
int sapi_read_value_piece(StatementApi* api, uint32_t n, uint32_t offset, const uint8_t** data, uint32_t* length,
                          uint8_t* piece_flags) {
  *piece_flags = SAPI_PIECE_NO_DATA;
  *data = nullptr;
  *length = 0;
  ExprNode* node = parameter_node(api, n);
  if (node == nullptr) return 0;
  // A parameter that is not of a long type, or is NULL, is a successful answer without data, not
  // an error.
  if (!is_long_type(node) || (node->flags & EXPR_NULL) != 0 || node->value.ptr == nullptr) return 1;
  auto* buffer = static_cast<ValueBufferCore*>(node->value.ptr);
  const uint32_t total = buffer->length;
  // Rejecting offsets at or past the end also keeps the unsigned subtraction below from wrapping.
  if (total == 0 || offset >= total) return 1;
  uint32_t take = total - offset;
  if (take > SAPI_PIECE_BYTES) {
    take = SAPI_PIECE_BYTES;
    *piece_flags |= SAPI_PIECE_MORE;
  }
  // The buffer is made at the first piece and reused, so each read overwrites the data that the
  // previous one on this object returned.
  if (api->transfer == nullptr) {
    api->transfer = static_cast<uint8_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, SAPI_PIECE_BYTES));
    if (api->transfer == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      *piece_flags = SAPI_PIECE_NO_DATA;
      return 0;
    }
  }
  ValueBufferReader reader{};
  buffer->open_reader(&reader, offset);
  const size_t got = sbuf_read(&reader, api->transfer, take);
  sbuf_close(&reader);
  *data = api->transfer;
  *length = static_cast<uint32_t>(got);
  *piece_flags &= static_cast<uint8_t>(~SAPI_PIECE_NO_DATA);
  // With fewer bytes than the recorded length promised, asking for more would be pointless, so the
  // flag is taken back.
  if (got < take) *piece_flags &= static_cast<uint8_t>(~SAPI_PIECE_MORE);  // the value ended early
  return 1;
}

// ---- Provider parts ----------------------------------------------------------------------------

namespace {

// A part is a StatementApi of its own block; the class's destructor is protected, so the
// part type lets the array end it.
class ProviderPart final : public StatementApi {
 public:
  explicit ProviderPart(StatementContext* owner) : StatementApi(owner) {}
};

}  // namespace

// Builds the parts list for a context; a count of 0 gives a list with a null array. On failure
// everything built so far is freed, the error is raised and null is returned.
SctxProviderParts* sctx_parts_init(StatementContext* context, uint16_t count) {
  auto* parts = static_cast<SctxProviderParts*>(heap_alloc(context, HEAP_TAG_GENERIC, sizeof(SctxProviderParts)));
  auto* array = count != 0 ? static_cast<StatementApi**>(heap_alloc(context, HEAP_TAG_GENERIC,
                                                                    sizeof(StatementApi*) * count))
                           : nullptr;
  // Either allocation may have failed, so both pointers are freed, whichever of them is null.
  if (parts == nullptr || (count != 0 && array == nullptr)) {
    heap_free(parts);
    heap_free(array);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The count covers constructed parts only and grows with each one. If the third allocation fails
  // it is 2, and sctx_free_provider_parts ends those two without reading the unset array entries.
  parts->count = 0;
  parts->parts = array;
  for (uint16_t i = 0; i < count; ++i) {
    void* block = heap_alloc(context, HEAP_TAG_STATEMENT_API, sizeof(ProviderPart));
    if (block == nullptr) {
      sctx_free_provider_parts(parts);
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    array[i] = new (block) ProviderPart(context);
    parts->count = static_cast<uint16_t>(i + 1);
  }
  return parts;
}

// Parts are closed and, if asked, released at their provider, but their memory stays until
// sctx_free_provider_parts.
void sctx_close_provider_parts(SctxProviderParts* parts, bool release) {
  if (parts == nullptr) return;
  for (uint16_t i = 0; i < parts->count; ++i) {
    StatementApi* part = parts->parts[i];
    if (part == nullptr || part->provider == nullptr) continue;
    if ((part->flags & SAPI_OPEN_IN_PROVIDER) != 0) {
      part->provider->close_part(part, part->second_entry);
      // Clearing the flag keeps a second call from closing the part again.
      part->flags &= ~SAPI_OPEN_IN_PROVIDER;
    }
    // Release follows close and does not depend on the part having been open.
    if (release) part->provider->release_part(part);
  }
}

// Frees memory without calling close_part or release_part, so sctx_close_provider_parts has to run
// first for parts a provider still holds.
void sctx_free_provider_parts(SctxProviderParts* parts) {
  if (parts == nullptr) return;
  for (uint16_t i = 0; i < parts->count; ++i) {
    StatementApi* part = parts->parts[i];
    if (part == nullptr) continue;
    // The transfer buffer and the table list are reached through the part, so they go before its
    // destructor and its block.
    part->destroy();
    sctx_free_table_list(part->tables);
    part->tables = nullptr;
    // The part was built by placement new in a heap block, so its destructor is called by hand.
    // The cast is valid because sctx_parts_init puts only ProviderPart objects in the array.
    static_cast<ProviderPart*>(part)->~ProviderPart();
    heap_free(part);
  }
  heap_free(parts->parts);
  heap_free(parts);
}

// Hands the object to the provider of each bound part in array order, whether or not the part is
// open.
void sctx_parts_forward(SctxProviderParts* parts, void* object) {
  if (parts == nullptr) return;
  for (uint16_t i = 0; i < parts->count; ++i) {
    StatementApi* part = parts->parts[i];
    if (part != nullptr && part->provider != nullptr) part->provider->forward(object, part);
  }
}
