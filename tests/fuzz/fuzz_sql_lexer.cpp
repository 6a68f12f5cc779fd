// Fuzz target: the SQL lexer alone, token after token to the end of the text, under each
// combination of the quoting options. A lexical error abandons the text through the
// parser's unwind, which is the only way out besides the end.
#include <cstdint>
#include <string>

#include "runtime/error_state.h"
#include "runtime/component_host.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "fuzz_engine_heaps.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

namespace {

void fuzz_one_input(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return;
  constexpr uint32_t kFlags[] = {0, POPT_QUOTED_IDENTIFIERS, POPT_BACKSLASH_ESCAPES,
                                 POPT_QUOTED_IDENTIFIERS | POPT_BACKSLASH_ESCAPES};
  ParseOptions options = test_options(kFlags[data[0] % 4]);
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* buffer = test_text_buffer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  ParseContext ctx{};
  if (lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, 0)) {
    int marker = 0;
    ctx.unwind_point = &marker;
    try {
      // Every token consumes at least one character, so the text's length bounds the count.
      for (size_t guard = 0; guard <= size + 1; ++guard) {
        if (lex_next_token(&ctx) == TOK_END) break;
      }
    } catch (const ParseAbandon&) {
    }
    lex_free(&ctx);
  }
  conn_destroy_tree_allocator(nodes);
  err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_over_engine_heaps(fuzz_one_input, data, size);
  return 0;
}
