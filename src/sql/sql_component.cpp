// The SQL language component object, its factory and its stateless services.
#include "sql/sql_component.h"
#include "sql/sql_generator.h"

#include <cstring>
#include <new>

#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/parser.h"

// Shared by the whole component. Initialise stores the reference obtained from the host, and the
// last release of the component gives it back.
ValueService* g_sql_value_service = nullptr;

namespace {

// Parse options of the minimal contexts of the node services.
ParseOptions minimal_options(uint32_t flags) {
  ParseOptions o{};
  o.option_flags = flags;
  o.token_buffer_size = 256;
  return o;
}

}  // namespace

// Creates the component and registers it with the host. On success the reference taken by
// query_interface stays with the registered component; on each failure after the allocation the
// object is destroyed again before returning. The version is compared first, so a mismatch
// allocates nothing.
extern "C" ComResult sqlc_create_component(uint32_t version, ComponentHost* host, uint32_t registration_value) {
  if (version != COMPONENT_INTERFACE_VERSION) return COM_E_NOINTERFACE;
  void* storage = mem_alloc(sizeof(SqlComponent));
  if (storage == nullptr) return COM_E_OUTOFMEMORY;
  // Built in place in mem_alloc storage, because the final release calls the destructor and
  // mem_free itself instead of using delete.
  auto* component = new (storage) SqlComponent(host, registration_value);
  g_component_host = host;
  g_sql_value_service = nullptr;
  // Also refuses a null host, so the registration call further down is reached only with a host
  // present.
  ComResult r = component->initialise();
  if (r < 0) {
    // No reference has been taken yet, so one is added just to be released: the count goes from 0
    // to 1 and back to 0, which runs the normal destruction path.
    component->add_ref();
    component->release();
    return r;
  }
  void* own = nullptr;
  if (component->query_interface(IID_SQL_COMPONENT, &own) < 0) {
    component->add_ref();
    component->release();
    return COM_E_FAIL;
  }
  if (host->register_component(component, registration_value) < 0) {
    // Here the count already stands at 1 from query_interface, so a single release destroys the
    // component.
    component->release();
    return HOST_E_COMPONENT_INIT;
  }
  return COM_OK;
}

SqlComponent::SqlComponent(ComponentHost* host, uint32_t registration_value)
    : host_(host), registration_value_(registration_value) {}

// Both identifiers lead to the same object. Each success adds a reference that the receiver has to
// release; an unknown identifier sets out to null and leaves the count alone.
ComResult SqlComponent::query_interface(const InterfaceId& id, void** out) {
  if (iid_equal(id, IID_SQL_COMPONENT) || iid_equal(id, IID_COMPONENT_BASE)) {
    add_ref();
    *out = this;
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

uint32_t SqlComponent::add_ref() { return uint32_t(++ref_count_); }

uint32_t SqlComponent::release() {
  // The new count is kept in a local, because the object may already be freed when it is returned.
  int32_t n = --ref_count_;
  if (n == 0) {
    if (g_sql_value_service != nullptr) {
      g_sql_value_service->release();
      g_sql_value_service = nullptr;
    }
    this->~SqlComponent();
    mem_free(this);
  }
  return uint32_t(n);
}

// Gets the value service before touching any shared state, so a failure leaves the previous
// service pointer and the keyword tables as they were.
ComResult SqlComponent::initialise() {
  void* service = nullptr;
  if (host_ == nullptr || host_->query_value_service(IID_VALUE_SERVICE, &service) < 0 || service == nullptr) {
    return HOST_E_COMPONENT_INIT;
  }
  if (g_sql_value_service != nullptr) g_sql_value_service->release();
  g_sql_value_service = static_cast<ValueService*>(service);
  lex_build_keyword_hash();
  lex_prepare_keyword_groups();
  return COM_OK;
}

ComResult SqlComponent::init_char_classes(CharClassifier* c) { return sqlc_init_char_classes(c); }

// Works in two passes. The first gives each byte a general class from the classifier, the second
// overwrites the characters that have a meaning of their own in SQL. The order matters: run the
// other way round, the first pass would wipe out the special classes.
ComResult sqlc_init_char_classes(CharClassifier* c) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    auto ch = static_cast<unsigned char>(b);
    // The letter test comes first, so a byte that the classifier reports as both letter and digit
    // counts as a letter.
    uint8_t cls = c->is_letter(ch) ? CHAR_LETTER : c->is_digit(ch) ? CHAR_DIGIT : CHAR_OTHER;
    c->set_class(ch, cls);
  }
  static const struct {
    unsigned char ch;
    uint8_t cls;
  } kOverrides[] = {
      {'\0', CHAR_END}, {' ', CHAR_BLANK}, {'\t', CHAR_BLANK}, {'\n', CHAR_NEWLINE}, {'\r', CHAR_NEWLINE},
      {'%', CHAR_PERCENT}, {'-', CHAR_COMMENT_START}, {'/', CHAR_COMMENT_START}, {'_', CHAR_LETTER},
      {'#', CHAR_NAME_PREFIX}, {'@', CHAR_NAME_PREFIX}, {'$', CHAR_DOLLAR}, {'.', CHAR_DOT}, {'{', CHAR_QUOTE},
      {'"', CHAR_QUOTE}, {'\'', CHAR_QUOTE}, {'[', CHAR_QUOTE}, {':', CHAR_COLON}, {'?', CHAR_QUESTION},
      {'=', CHAR_EQUALS}, {'&', CHAR_AMPERSAND}, {'|', CHAR_BAR}, {'^', CHAR_CARET}, {'~', CHAR_TILDE},
      {'<', CHAR_LESS}, {'>', CHAR_GREATER}, {'!', CHAR_BANG}, {'*', CHAR_STAR}, {'+', CHAR_SINGLE},
      {',', CHAR_SINGLE}, {'(', CHAR_SINGLE}, {')', CHAR_SINGLE}, {';', CHAR_SINGLE},
  };
  for (const auto& o : kOverrides) c->set_class(o.ch, o.cls);
  return COM_OK;
}

int32_t SqlComponent::name_needs_quotes(const char* name, const CharClassifier* classifier) {
  return lex_name_needs_quotes(name, classifier);
}

int32_t SqlComponent::keyword_text(TokenCode code, char* buffer) { return lex_keyword_text(code, buffer); }

ComResult SqlComponent::parse(ValueStreamObject* source, const CharClassifier* classifier,
                              HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator, void* catalog,
                              void* connection, const ParseOptions* options, SqlStatusRecord* status,
                              StatementRecord** out_tree, int32_t mode) {
  return parse_statement(source, classifier, node_allocator, second_allocator, catalog, connection, options, status,
                         out_tree, mode);
}

ComResult SqlComponent::print(ValueStreamObject* out, const CharClassifier* classifier, HeapAllocatorObject* allocator,
                              void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                              StatementRecord* tree, int32_t mode) {
  return sqlgen_print(out, classifier, allocator, catalog, connection, options, status, tree, mode);
}

// Reads a list of keywords and group names into a bitmap. Commas are skipped wherever they occur,
// so doubled or missing ones make no difference, and an empty list succeeds with no bit set. On
// failure the bits set so far remain, so the result is usable only with COM_OK.
ComResult SqlComponent::parse_keyword_list(ValueStreamObject* source, const CharClassifier* classifier,
                                           HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                                           const ParseOptions* options, KeywordBitmap* result) {
  std::memset(result, 0, sizeof *result);
  // Works on a copy of the options, so that the bitmap can be taken out for this scan without
  // changing the caller's record.
  ParseOptions o = *options;
  o.keyword_bitmap = nullptr;
  ParseContext ctx{};
  if (!lex_init(&ctx, node_allocator, second_allocator, source, classifier, &o, 0)) return COM_E_FAIL;
  ctx.context_flags &= ~CTX_INITIALISED;
  ComResult r = COM_OK;
  int unwind_marker = 0;
  // Only the presence of an unwind point matters, so the address of a local will do. With it set,
  // a failure in the lexer arrives as ParseAbandon and is caught below.
  ctx.unwind_point = &unwind_marker;
  try {
    for (;;) {
      TokenCode t = lex_next_token(&ctx);
      if (t == TOK_END) break;
      if (t == ',') continue;
      // Codes from 256 to 688 set their own bit, apart from 524 and 563, which go on to the next
      // test.
      if (t >= 256 && t <= 688 && t != 524 && t != 563) {
        kw_bitmap_set(result, t);
        continue;
      }
      // An identifier is tried as the name of a keyword group; a result of 0 means the group was
      // known and has been applied.
      if (t == TOK_IDENT && lex_keyword_group_apply(ctx.token_text, ctx.token_length, result) == 0) continue;
      r = COM_E_FAIL;
      break;
    }
  } catch (const ParseAbandon&) {
    r = COM_E_FAIL;
  }
  // Reached from the normal end, a bad token and a caught ParseAbandon alike, so the context is
  // released once on every path after lex_init succeeded.
  lex_free(&ctx);
  return r;
}

ComResult SqlComponent::keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity) {
  return lex_keyword_list_text(bitmap, buffer, capacity);
}

// The context comes from the node allocator and belongs to the caller until tokenizer_close. It is
// cleared before lex_init, and freed here if lex_init fails, so out is non-null only on success.
ComResult SqlComponent::tokenizer_open(ValueStreamObject* source, const CharClassifier* classifier,
                                       HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator,
                                       const ParseOptions* options, ParseContext** out) {
  *out = nullptr;
  auto* ctx = static_cast<ParseContext*>(node_allocator->alloc(sizeof(ParseContext), TAG_PARSE_BUFFER));
  if (ctx == nullptr) return COM_E_FAIL;
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  if (!lex_init(ctx, node_allocator, second_allocator, source, classifier, options,
                parse_start_token(PARSE_MODE_TOKENIZER))) {
    node_allocator->free(ctx);
    return COM_E_FAIL;
  }
  *out = ctx;
  return COM_OK;
}

// The length tells the cases apart, since the pointer is null both for the end and for tokens
// without text. For the input a = b the calls give a with 1, null with 0, b with 1 and finally
// null with -1. The offset is set in all cases, the end included.
const char* SqlComponent::tokenizer_next(ParseContext* ctx, int32_t* out_length, uint32_t* out_offset) {
  TokenCode t;
  int unwind_marker = 0;
  ctx->unwind_point = &unwind_marker;
  try {
    t = lex_next_token(ctx);
  } catch (const ParseAbandon&) {
    t = TOK_END;  // out of memory while interning ends the token stream
  }
  // The marker lives in this call's stack frame, so the pointer to it must not stay in a context
  // that outlives the call.
  ctx->unwind_point = nullptr;
  *out_offset = ctx->consumed;
  if (t == TOK_END) {
    *out_length = -1;
    return nullptr;
  }
  if (t == TOK_IDENT || t == TOK_VARIABLE || t == TOK_HOST_VAR) {
    *out_length = int32_t(ctx->token_length);
    return lex_token_text_value(ctx);
  }
  *out_length = 0;
  return nullptr;
}

ComResult SqlComponent::tokenizer_close(ParseContext* ctx) {
  if (ctx == nullptr) return COM_OK;
  // Read out before lex_free takes the context apart, because it is still needed to free the
  // context itself.
  HeapAllocatorObject* allocator = ctx->node_allocator;
  lex_free(ctx);
  allocator->free(ctx);
  return COM_OK;
}

const char* SqlComponent::intern_name(HeapAllocatorObject* node_allocator, StatementRecord* root, const char* text,
                                      int32_t length) {
  ParseContext ctx{};
  ctx.node_allocator = node_allocator;
  ctx.buffer_allocator = node_allocator;
  ctx.root = root;
  return parse_intern_text(&ctx, PN_NAME_TEXT, text, length);
}

DataTypeSpec* SqlComponent::make_type(HeapAllocatorObject* node_allocator, uint16_t type_code, int32_t length,
                                      uint16_t scale, uint16_t user_type, int32_t format37) {
  // A nonzero format37 becomes option bit 0x8000, the only option that parse_make_type gets to see
  // here.
  ParseOptions o = minimal_options(format37 != 0 ? 0x8000u : 0u);
  ParseContext ctx{};
  ctx.node_allocator = node_allocator;
  ctx.buffer_allocator = node_allocator;
  ctx.option_flags = o.option_flags;
  // No unwind point: a failed check is a component assertion.
  DataTypeSpec* type_spec = parse_make_type(&ctx, type_code, length, scale);
  type_spec->user_type = user_type;
  return type_spec;
}

ParameterDecl* SqlComponent::make_declaration(HeapAllocatorObject* node_allocator, const char* name,
                                              DataTypeSpec* type) {
  ParseContext ctx{};
  ctx.node_allocator = node_allocator;
  ctx.buffer_allocator = node_allocator;
  return parse_new_declaration(&ctx, 1, name, type, nullptr, 2);
}

ListCell* SqlComponent::append_to_list(ListCell* list, ListCell* element) { return list_append_cell(list, element); }

// ---- unwind support ----------------------------------------------------------------------

namespace {
// One link in the chain of active guards. It lives on the stack of sqlc_call_guarded and remembers
// the guard outside it, so guarded calls can nest.
struct GuardFrame {
  void* previous;
};
}  // namespace

// Returns 0 when the routine comes back normally, or else the code it was abandoned with:
// sqlc_throw(7, chain) inside the routine makes this call return 7. The routine must leave only by
// returning or by ParseAbandon, as the outer guard is put back after those two exits.
int32_t sqlc_call_guarded(void (*routine)(void*), void* argument, SqlUnwindChain* chain) {
  GuardFrame frame{chain->head};
  chain->head = &frame;
  int32_t code = 0;
  try {
    routine(argument);
  } catch (const ParseAbandon& abandon) {
    code = abandon.code();
  }
  chain->head = frame.previous;
  return code;
}

// The chain is consulted only to learn whether a guard is active; the jump itself is a C++
// exception. With no guard there is nobody to catch it, so the failure is reported to the host, if
// one is known, and ends in a fatal assertion.
void sqlc_throw(int32_t code, SqlUnwindChain* chain) {
  if (chain == nullptr || chain->head == nullptr) {
    if (g_component_host != nullptr) g_component_host->report_assertion("sqlcomponent", 271, "unwind without a point");
    fatal_component_assert("sqlcomponent", "271", "unwind without a point");
  }
  throw ParseAbandon(code);
}
