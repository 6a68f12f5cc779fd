// Parse entry and error raisers. The grammar driver (parse_run) and its tables are built
// from grammar.y.
#include "sql/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "sql/parse_options.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/statement_services.h"

namespace {

// Common end of the raisers below. The argument text travels in the context's token buffer and the
// error row in ctx->status. The throw then unwinds parse_run to the catch in parse_statement,
// which copies both out. A null text with token_fallback set leaves the buffer as it is, so the
// current token becomes the argument.
[[noreturn]] void raise(ParseContext* ctx, uint32_t row, const char* text, bool token_fallback) {
  char message[128];
  if (text == nullptr && token_fallback && ctx->token_text != nullptr && ctx->token_length > 0) {
    text = nullptr;  // the token's own text stays in the buffer
  } else if (text == nullptr && token_fallback) {
    // No token to show (the end of the text): the text of message 5049 stands for it.
    if (msg_get_text(MSG_SYNTAX_ERROR_NEAR_END, message, int(sizeof message)) <= 0) message[0] = '\0';
    text = message;
  }
  if (text != nullptr && ctx->token_text != nullptr) {
    // A capacity of 0 counts as 1, because cap - 1 would otherwise wrap to a huge unsigned value.
    // With capacity 8, a text of 10 characters keeps its first 7 and the NUL.
    size_t cap = ctx->message_capacity > 0 ? ctx->message_capacity : 1;
    size_t n = std::strlen(text);
    if (n > cap - 1) n = cap - 1;
    // The source may itself lie in the token buffer, so an overlapping move is needed.
    std::memmove(ctx->token_text, text, n);
    ctx->token_text[n] = '\0';
  }
  ctx->status = row;
  stmt_no_op(ctx->connection);
  // The unwind point is set only while parse_statement's try block is active. Without it nothing
  // there would catch the throw, so raising is treated as a fatal assertion.
  if (ctx->unwind_point == nullptr) {
    if (g_component_host != nullptr) g_component_host->report_assertion("parser", __LINE__, "no unwind point");
    fatal_component_assert("parser", "no unwind point", "");
  }
  throw ParseAbandon(-1);
}

}  // namespace

// Walks the tree recursively against a fixed list of kinds; a null node or an unlisted kind makes
// the whole expression not simple. For instance a + 1 (kind 2 over 83 and 88) is simple, while a
// modulo (kind 6) is not, whatever its operands.
bool parse_is_simple_expression(const ParseNode* n) {
  if (n == nullptr) return false;
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (n->kind) {
    case 30: case 81: case 83: case 86: case 87: case 88: case 89: case 91: case 92: case 93: case 94: return true;
    case 7: case 13: case 22: case 29: case 31: case 33: case 34: case 35: case 36: case 42: case 47:
      // Only the first operand decides for these kinds; anything else the record carries is not
      // looked at.
      return parse_is_simple_expression(op->operand[0]);
    case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
    case 17: case 18: case 19: case 27: case 37:
      return parse_is_simple_expression(op->operand[0]) && parse_is_simple_expression(op->operand[1]);
    case 28: case 41:
      // All three operands must be present, since a null one answers false.
      return parse_is_simple_expression(op->operand[0]) && parse_is_simple_expression(op->operand[1]) &&
             parse_is_simple_expression(op->operand[2]);
    case 48: return false;  // its first part is never a simple expression on its own
    default: return false;
  }
}

void parse_post_process(ParseContext* ctx, int32_t mode) {
  StatementRecord* root = ctx->root;
  switch (mode) {
    case PARSE_MODE_STATEMENTS:
    case PARSE_MODE_DIALECT4:
    case PARSE_MODE_DIALECT5:
      if ((root->kind == 41 || root->kind == 60 || root->kind == 90) && root->detail != nullptr) {
        auto* p = static_cast<ProcedureDefinition*>(root->detail);
        // The context is a local of parse_statement, so what the definition needs from it must be
        // copied into the tree before the parse ends.
        p->first_query = ctx->first_query;
        p->references = ctx->references;
      }
      break;
    case PARSE_MODE_QUERY_FLAG: {
      auto* n = static_cast<ParseNode*>(root->detail);
      // The kind is tested before the cast because only these two records are read as QueryCommon;
      // another expression stays unmarked.
      if (n != nullptr && (n->kind == PN_QUERY_SPEC || n->kind == PN_SET_OPERATION)) {
        reinterpret_cast<QueryCommon*>(n)->query_flags |= QUERY_FLAG_MODE8;
      }
      break;
    }
    case PARSE_MODE_SIMPLE_EXPRESSION:
      if (parse_is_simple_expression(static_cast<const ParseNode*>(root->detail))) root->flags |= STMT_FLAG_SIMPLE_EXPRESSION;
      break;
    default: break;
  }
}

uint8_t parse_mode_reserved_dialect(int32_t mode) {
  switch (mode) {
    case PARSE_MODE_STATEMENTS:
    case PARSE_MODE_DIALECT4: return KEYWORD_RESERVED_DIALECT0;
    case PARSE_MODE_DIALECT5:
    case PARSE_MODE_DIALECT6: return KEYWORD_RESERVED_DIALECT1;
    default: return 0;
  }
}

// The token is passed to lex_init to select what the grammar accepts. The three expression modes
// share one token and differ only later, in parse_post_process.
TokenCode parse_start_token(int32_t mode) {
  switch (mode) {
    case PARSE_MODE_STATEMENTS: return TOK_START_STATEMENTS;
    case PARSE_MODE_EXPRESSION:
    case PARSE_MODE_QUERY_FLAG:
    case PARSE_MODE_SIMPLE_EXPRESSION: return TOK_START_EXPRESSION;
    case PARSE_MODE_2: return TOK_START_MODE2;
    case PARSE_MODE_3: return TOK_START_MODE3;
    case PARSE_MODE_DIALECT4: return TOK_START_DIALECT4;
    case PARSE_MODE_DIALECT5: return TOK_START_DIALECT5;
    case PARSE_MODE_DIALECT6: return TOK_START_DIALECT6;
    default: return 0;
  }
}

void parse_point_at_token_text(ParseContext* ctx, const char* text, uint32_t span) {
  // Oldest first within the span, so that "frob frob" points at the first word.
  const uint32_t limit = uint32_t(ParseContext::kRecentTokens);
  // Capping by recent_next keeps the subtraction below from going under zero early in a text. With
  // a ring of 8, recent_next 10 and span 3, the slots visited are 7, 0 and 1. Without a match
  // token_start stays unchanged.
  const uint32_t n = std::min(std::min(ctx->recent_next, limit), span);
  for (uint32_t k = n; k >= 1; --k) {
    const uint32_t i = (ctx->recent_next - k) % limit;
    if (ctx->recent_texts[i] == text) {
      ctx->token_start = ctx->recent_starts[i];
      return;
    }
  }
}

void parse_syntax_error(ParseContext* ctx, const char* text) { raise(ctx, ERR_SYNTAX, text, true); }
void parse_raise_at_token(ParseContext* ctx, uint32_t row, const char* text) { raise(ctx, row, text, true); }
// A null text becomes an empty one, so the argument is blank and the current token is not shown in
// its place.
void parse_raise_text(ParseContext* ctx, uint32_t row, const char* text) { raise(ctx, row, text ? text : "", false); }
void parse_raise_message(ParseContext* ctx, uint32_t message_number, uint32_t row) {
  // The numbered message's text is the error's argument (empty when the catalog has none).
  char message[256];
  if (msg_get_text(message_number, message, int(sizeof message)) <= 0) message[0] = '\0';
  raise(ctx, row, message, false);
}

namespace {

// Conformance: context flag bits 3-5 hold the error level, bits 6-8 the warning level.
void require_level(ParseContext* ctx, uint32_t level) {
  // Undoes the packing in parse_statement: error level 3 and warning level 1 are stored as 24 + 64
  // = 88, and 88 >> 3 & 7 gives 3, 88 >> 6 & 7 gives 1.
  const uint32_t error_level = (ctx->context_flags >> 3) & 7;
  const uint32_t warning_level = (ctx->context_flags >> 6) & 7;
  if (error_level < level) parse_raise_at_token(ctx, ERR_LANGUAGE_LEVEL, nullptr);
  // A warning does not unwind; the parse goes on and a status already set is kept. With error
  // level 3 and warning level 1, a level 2 construct ends up here.
  if (warning_level < level && ctx->status == ERR_SUCCESS) ctx->status = ERR_LANGUAGE_LEVEL_WARNING;
}

}  // namespace

void parse_require_level1(ParseContext* ctx) { require_level(ctx, 1); }
void parse_require_level2(ParseContext* ctx) { require_level(ctx, 2); }
void parse_require_level3(ParseContext* ctx) { require_level(ctx, 3); }

void (*test_conformance_hook)(uint32_t site, uint32_t level) = nullptr;

void parse_require_level_at(ParseContext* ctx, uint32_t level, uint32_t site) {
  // Called before the check, which may throw, so the hook also sees the sites that are refused.
  if (test_conformance_hook != nullptr) test_conformance_hook(site, level);
  require_level(ctx, level);
}

int parse_grow_stacks(ParseContext* ctx, int capacity) {
  (void)ctx;
  return capacity;
}

// The return value is 0 on success and failure alike; callers must read status->row, and *out_tree
// stays null after an error.
int32_t parse_statement(ValueStreamObject* source, const CharClassifier* classifier,
                        HeapAllocatorObject* node_allocator, HeapAllocatorObject* second_allocator, void* catalog,
                        void* connection, const ParseOptions* options, SqlStatusRecord* status,
                        StatementRecord** out_tree, int32_t mode) {
  ParseContext ctx{};
  *out_tree = nullptr;
  status->row = ERR_SUCCESS;
  if (!lex_init(&ctx, node_allocator, second_allocator, source, classifier, options, parse_start_token(mode))) {
    status->row = ERR_SYNTAX;
    if (status->capacity > 0) std::snprintf(status->text, status->capacity, "%s", "out of memory");
    return 0;
  }
  ctx.catalog = catalog;
  ctx.connection = connection;
  ctx.status = ERR_SUCCESS;
  if (mode == PARSE_MODE_2) ctx.context_flags |= CTX_MODE2;
  ctx.reserved_dialect = parse_mode_reserved_dialect(mode);
  // The remainder keeps each level within its three bits, so a large error level cannot spill into
  // the warning bits; 9 is stored as 1.
  ctx.context_flags |= uint32_t(options->error_level % 8) << 3 | uint32_t(options->warning_level % 8) << 6;
  bool unwound = false;
  int unwind_marker = 0;
  // Only the fact that the pointer is not null matters; the marker's value is never read.
  ctx.unwind_point = &unwind_marker;
  try {
    // Inside the try block because the allocation can itself raise an error.
    ctx.root = parse_new_statement(&ctx, 0);
    // A status set during the parse is more specific and is not overwritten by the general syntax
    // error.
    if (parse_run(&ctx) != 0 && ctx.status == ERR_SUCCESS) ctx.status = ERR_SYNTAX;
  } catch (const ParseAbandon&) {
    unwound = true;
  }
  ctx.unwind_point = nullptr;
  if (unwound || ctx.status != ERR_SUCCESS) {
    status->row = ctx.status;
    // The position is that of the token the parse stopped at (its first character and the
    // line it starts on), not where the lexer's look-ahead happens to stand.
    status->offset = ctx.token_start;
    status->line = ctx.token_line;
    if (status->capacity > 0 && status->text != nullptr) {
      // The token buffer holds either the argument placed by raise or the token's own text; it is
      // cut to the caller's capacity, NUL included.
      size_t n = ctx.token_text != nullptr ? std::strlen(ctx.token_text) : 0;
      if (n > status->capacity - 1) n = status->capacity - 1;
      if (n > 0) std::memcpy(status->text, ctx.token_text, n);
      status->text[n] = '\0';
    }
    // After a mere warning the parse ran to its end, so the caller gets the tree together with the
    // warning row.
    if (!unwound && ctx.status == ERR_LANGUAGE_LEVEL_WARNING) *out_tree = ctx.root;
  } else {
    parse_post_process(&ctx, mode);
    *out_tree = ctx.root;
  }
  // Must follow the copy of token_text above. The tree lives in the caller's node allocator and
  // lasts as long as that heap.
  lex_free(&ctx);
  return 0;
}
