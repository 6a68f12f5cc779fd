// Fuzz target: SQL text parsed, printed and parsed again, in every parse mode that has a
// printed form and in each print dialect that mode's grammar reads. Whatever the parser
// accepts must print to text that parses back to the same tree (compared with the grammar
// tests' tree dump), and printing the second tree must give the same text again.
//
// Input: byte 0 picks the mode and dialect, byte 1 the option flags, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/error_state.h"
#include "fuzz_check.h"
#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "fuzz_engine_heaps.h"
#include "sql_test_support.h"
#include "tree_dump.h"
#include "values/value_buffer.h"

namespace {

// Built-in functions the texts may call: "f" and "now" (up to 2 arguments), the aggregates
// "count" and "max" (up to 1 argument); any other name is unknown.
std::vector<TestFunction> fuzz_functions() {
  return {{"f", 7, 0, 2, false}, {"now", 7, 0, 2, false}, {"count", 9, 0, 1, true}, {"max", 9, 0, 1, true}};
}

// One parse and print session: the trees' heaps go when it ends.
class Session {
 public:
  ~Session() {
    for (HeapAllocatorObject* h : heaps_) conn_destroy_tree_allocator(h);
  }

  StatementRecord* parse(const std::string& sql, uint32_t flags, int32_t mode) {
    HeapAllocatorObject* nodes = conn_new_tree_allocator();
    heaps_.push_back(nodes);
    ParseOptions options = test_options(flags);
    ValueBuffer* text = test_text_buffer(sql);
    ValueStreamObject source;
    source.attach(text);
    vbuf_release(text);
    char message[128] = {};
    SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof message, message};
    StatementRecord* tree = nullptr;
    parse_statement(&source, test_ascii_classifier(), nodes, nodes, nullptr, nullptr, &options, &status, &tree,
                    mode);
    error_ = message;
    return status.row == ERR_SUCCESS ? tree : nullptr;
  }

  // "<failed>" when the generator refuses the tree.
  std::string print(StatementRecord* tree, uint16_t dialect, uint32_t flags) {
    return test_print(heaps_.front(), tree, SQLGEN_MODE_STATEMENT, dialect, flags, 1u << 20).text;
  }

  const std::string& error() const { return error_; }

 private:
  std::vector<HeapAllocatorObject*> heaps_;
  std::string error_;
};

// Runs of blanks and line ends become one space: a second print may move a node's line.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const bool blank = ch == ' ' || ch == '\n' || ch == '\r';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : ch;
  }
  return out;
}

// The tokens of a text (code and text), comments and line breaks left out; "<abandoned>"
// ends a text the lexer gives up on.
std::string token_stream(const std::string& sql, uint32_t flags) {
  ParseOptions options = test_options(flags);
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* buffer = test_text_buffer(sql);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  ParseContext ctx{};
  std::string out;
  if (lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, 0)) {
    int marker = 0;
    ctx.unwind_point = &marker;
    try {
      for (size_t guard = 0; guard <= sql.size() + 1; ++guard) {
        const TokenCode t = lex_next_token(&ctx);
        if (t == TOK_END) break;
        out += std::to_string(t) + ":" + std::string(ctx.token_text, ctx.token_length) + " ";
      }
    } catch (const ParseAbandon&) {
      out += "<abandoned>";
    }
    lex_free(&ctx);
  }
  conn_destroy_tree_allocator(nodes);
  return out;
}

std::string without_blanks(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

struct Combination {
  int32_t mode;      // parse mode of the input and of the printed text
  uint16_t dialect;  // print dialect
};
// Each parse mode with the dialects its grammar reads back: dialect 2 keeps each
// statement's own dialect.
constexpr Combination kCombinations[] = {
    {PARSE_MODE_STATEMENTS, 0}, {PARSE_MODE_STATEMENTS, 2}, {PARSE_MODE_DIALECT4, 0},
    {PARSE_MODE_DIALECT4, 2},   {PARSE_MODE_DIALECT5, 1},   {PARSE_MODE_DIALECT5, 2},
    {PARSE_MODE_DIALECT6, 1},   {PARSE_MODE_DIALECT6, 2},
};
constexpr uint32_t kFlagChoices[] = {0, POPT_QUOTED_IDENTIFIERS, POPT_BACKSLASH_ESCAPES,
                                     POPT_QUOTED_IDENTIFIERS | POPT_BACKSLASH_ESCAPES};

}  // namespace

namespace {

void fuzz_one_input(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return;
  static TestFunctions functions{fuzz_functions()};
  g_sql_value_service = &functions;
  const Combination combination = kCombinations[data[0] % (sizeof kCombinations / sizeof kCombinations[0])];
  const uint32_t flags = kFlagChoices[data[1] % 4];
  const std::string sql(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    Session session;
    StatementRecord* first = session.parse(sql, flags, combination.mode);
    if (first != nullptr) {
      const std::string printed = session.print(first, combination.dialect, flags);
      if (printed != "<failed>") {
        StatementRecord* second = session.parse(printed, flags, combination.mode);
        FUZZ_CHECK(second != nullptr, "printed text does not parse: [" + fuzz_visible(printed) + "] " + session.error() +
                                          " (mode " + std::to_string(combination.mode) + ", dialect " +
                                          std::to_string(combination.dialect) + ")");
        const std::string a = dump_statement(first), b = dump_statement(second);
        FUZZ_CHECK(a == b, "printed text parses to another tree: [" + fuzz_visible(printed) + "]\n  " + fuzz_visible(a) + "\n  " + fuzz_visible(b));
        const std::string again = session.print(second, combination.dialect, flags);
        // A line break may move by a token where a node takes the line of another (a call
        // that of its first argument); then only blanks differ and the tokens are the same.
        const bool same_tokens = token_stream(again, flags) == token_stream(printed, flags);
        const bool moved_break = same_tokens && without_blanks(again) == without_blanks(printed);
        if (!moved_break) {
          FUZZ_CHECK(squeeze(again) == squeeze(printed),
                     "printing is not stable: [" + fuzz_visible(printed) + "] then [" + fuzz_visible(again) + "]");
        }
      }
    }
  }
  test_free_tree_allocators();
  err_clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_run_over_engine_heaps(fuzz_one_input, data, size);
  return 0;
}
