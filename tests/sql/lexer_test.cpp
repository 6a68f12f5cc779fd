// The lexer over a table of texts: token codes, texts, values, lines, comments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/component_host.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql_test_support.h"
#include "values/packed_decimal.h"
#include "values/value_buffer.h"

namespace {

// Runs the lexer over short SQL texts and checks the codes, texts, values, line numbers and
// comments it reports. Most tests go through lex(), which sets up a context, pulls tokens until
// TOK_END, copies what it needs into plain structs and tears the context down. Tests about pointer
// identity or text capture drive the context by hand, because copies would hide what they check.
// In both cases the order is the same: lex_init, then the unwind point, then the tokens, then
// lex_free, and last the tree allocator.
struct Tok {
  TokenCode code;
  std::string text;   // the token text buffer
  std::string value;  // the interned text for text-valued tokens
  // Copied for every token whatever its code; the tests read it only for integers and hex
  // integers.
  int32_t int_value;
  uint16_t line;
  // -1 for a bare "?", the given number for "?(12)".
  int32_t parameter;
};

// Holds copies only, since lex() destroys the context and the node allocator before it returns
// this.
struct Lexed {
  std::vector<Tok> tokens;
  std::vector<std::pair<uint16_t, std::string>> comments;  // (line, text) in order
  // Runs parallel to comments: 0 for "--", 1 for "%", 2 for "//" and 3 for a block comment.
  std::vector<uint16_t> styles;
  uint32_t context_flags = 0;
};

// Decides whether lex() may read the token value as a text pointer. Integers and decimals are
// listed too, but lex() tests for them first and renders them from their packed form.
bool text_valued(TokenCode t) {
  switch (t) {
    case TOK_IDENT: case TOK_VARIABLE: case TOK_LABEL: case TOK_TEMP_NAME: case TOK_DECIMAL:
    case TOK_APPROX: case TOK_STRING: case TOK_BRACE: case TOK_PARAM: case TOK_HOST_VAR:
    case TOK_INTEGER: case TOK_HEX_INT: case TOK_BINARY:
      return true;
    default:
      return false;
  }
}

// Lexes the whole text with the given option flags and returns everything as copies. A keyword
// whose bit is set in the bitmap comes back as a plain identifier; null leaves all keywords on.
Lexed lex(const std::string& text, uint32_t flags = 0, const KeywordBitmap* bitmap = nullptr) {
  Lexed out;
  ParseOptions options = test_options(flags);
  options.keyword_bitmap = const_cast<KeywordBitmap*>(bitmap);
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* buffer = test_text_buffer(text);
  ValueStreamObject source;
  source.attach(buffer);
  // The source stays attached to the buffer, so the local reference can go before the first token
  // is read.
  vbuf_release(buffer);
  ParseContext ctx{};
  EXPECT_TRUE(lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, 0));
  // Bad text is expected back as a TOK_BAD token and not as an unwind, so the address of a local
  // will do here.
  int marker = 0;
  ctx.unwind_point = &marker;
  // The bound turns a lexer that never reaches TOK_END into a finite, overlong token list instead
  // of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    TokenCode t = lex_next_token(&ctx);
    // TOK_END is not stored, so token counts in the tests leave it out and an empty text gives an
    // empty list.
    if (t == TOK_END) break;
    // The text is copied by length, as the context's buffer is used again for the next token.
    Tok tok{t, std::string(ctx.token_text, ctx.token_length), "", ctx.token_int, ctx.token_line,
            ctx.parameter_number};
    // Numbers are compared in their converted form, not as typed: "12.5e3" is read back from the
    // packed value as "12500".
    if ((t == TOK_INTEGER || t == TOK_DECIMAL) && ctx.token_value != 0) {
      char digits[300];
      size_t n = dec_to_text(lex_token_decimal(&ctx), digits, sizeof digits - 1);
      tok.value.assign(digits, n);
    } else if (text_valued(t) && ctx.token_value != 0) {
      const char* v = lex_token_text_value(&ctx);
      // Hex, binary and string values may contain zero bytes, so their length comes from the text
      // node; strlen would stop early. The other kinds are names without such bytes.
      size_t n = t == TOK_HEX_INT || t == TOK_BINARY || t == TOK_STRING ? text_node_of(v)->length : std::strlen(v);
      // A long string is stored as linked pieces, each with its own length. Only the piece that
      // the token points at is copied, so the value is not the full string then.
      if (t == TOK_STRING && text_node_of(v)->header.kind == PN_TEXT_PIECE) n = text_piece_of(v)->length;
      tok.value.assign(v, n);
    }
    out.tokens.push_back(tok);
  }
  // The list is circular and the root points at its last comment, so next is the first one. The
  // loop must test after the step, because the start node is also the end mark.
  if (ctx.root != nullptr && ctx.root->comments != nullptr) {
    SqlCommentNode* first = ctx.root->comments->next;
    SqlCommentNode* c = first;
    do {
      out.comments.emplace_back(c->line, std::string(c->text, c->length));
      out.styles.push_back(c->style);
      c = c->next;
    } while (c != first);
  }
  // Read after the last token, so that it includes flags raised anywhere in the text, and before
  // lex_free.
  out.context_flags = ctx.context_flags;
  lex_free(&ctx);
  // The same allocator was passed twice to lex_init but is destroyed once, after the context that
  // used it.
  conn_destroy_tree_allocator(nodes);
  return out;
}

std::vector<TokenCode> codes(const Lexed& l) {
  std::vector<TokenCode> v;
  for (const Tok& t : l.tokens) v.push_back(t.code);
  return v;
}

// The rows sit on the borders between token kinds. An odd digit count is padded on the left, so
// 0x123 gives the bytes 01 23, and five whole bytes become a string, while nine digits are bad.
// 2147483647 is the largest 32-bit integer and the next number turns decimal. 1e-200 stays
// approximate, 1e-400 collapses to 0 and 1e400 is refused.
TEST(Lexer, LiteralsTable) {
  struct Case {
    const char* text;
    TokenCode code;
    std::string value;
  } cases[] = {
      {"0x123", TOK_HEX_INT, std::string("\x01\x23", 2)},
      {"0x1", TOK_HEX_INT, std::string("\x01", 1)},
      {"0x0102030405", TOK_STRING, std::string("\x01\x02\x03\x04\x05", 5)},
      {"0x123456789", TOK_BAD, ""},
      {"0x", TOK_BAD, ""},
      {"2147483647", TOK_INTEGER, "2147483647"},
      {"2147483648", TOK_DECIMAL, "2147483648"},
      {"12.5e3", TOK_DECIMAL, "12500"},
      {".5", TOK_DECIMAL, ".5"},
      {"1e400", TOK_BAD, ""},
      {"1e-200", TOK_APPROX, "1e-200"},
      {"1e-400", TOK_DECIMAL, "0"},
      {"'it''s'", TOK_STRING, "it's"},
      {"\"q\"\"q\"", TOK_STRING, "q\"q"},
      {"[a b]", TOK_IDENT, "a b"},
      {"[a]]", TOK_IDENT, "a"},
      {"{fn now()}", TOK_BRACE, "fn now()"},
      {"@@x", TOK_VARIABLE, "@@x"},
      {"@v", TOK_VARIABLE, "@v"},
      {"#t", TOK_TEMP_NAME, "#t"},
      {":host", TOK_HOST_VAR, "host"},
      {"$5", TOK_INTEGER, "5"},
      {"$abc", TOK_IDENT, "$abc"},
      {"abc1", TOK_IDENT, "abc1"},
  };
  for (const Case& c : cases) {
    Lexed l = lex(c.text);
    ASSERT_FALSE(l.tokens.empty()) << c.text;
    EXPECT_EQ(l.tokens[0].code, c.code) << c.text;
    // For a bad token just the code is fixed; its value is left open.
    if (c.code != TOK_BAD) {
      EXPECT_EQ(l.tokens[0].value, c.value) << c.text;
    }
  }
  // The bytes 01 23 are read high byte first: 1 * 256 + 35 = 291.
  EXPECT_EQ(lex("0x123").tokens[0].int_value, 0x123);
  EXPECT_EQ(lex("2147483647").tokens[0].int_value, 2147483647);
  EXPECT_EQ(lex("0x12", POPT_HEX_IS_BINARY).tokens[0].code, TOK_BINARY);
  // The same text is a string without this option, as the table above shows.
  EXPECT_EQ(lex("\"q\"\"q\"", POPT_QUOTED_IDENTIFIERS).tokens[0].code, TOK_IDENT);
}

TEST(Lexer, NumbersAlternateBetweenTwoValueAreas) {
  ParseOptions options = test_options();
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* buffer = test_text_buffer("1.5 2.5 3.5");
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  ParseContext ctx{};
  ASSERT_TRUE(lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, 0));
  int marker = 0;
  ctx.unwind_point = &marker;
  ASSERT_EQ(lex_next_token(&ctx), TOK_DECIMAL);
  // The pointer is kept on purpose instead of a copy, to see whether reading the next number
  // disturbs it.
  const PackedDecimal* first = lex_token_decimal(&ctx);
  ASSERT_EQ(lex_next_token(&ctx), TOK_DECIMAL);
  const PackedDecimal* second = lex_token_decimal(&ctx);
  EXPECT_NE(first, second);
  char text[32];
  // The returned length is the index of the terminator, and the size passed leaves one byte free
  // for it.
  text[dec_to_text(first, text, sizeof text - 1)] = '\0';
  EXPECT_STREQ(text, "1.5");  // still intact while the look-ahead number is read
  ASSERT_EQ(lex_next_token(&ctx), TOK_DECIMAL);
  // The third number lands in the first area again, so a decimal pointer survives one further
  // number and is overwritten by the second.
  EXPECT_EQ(lex_token_decimal(&ctx), first);
  lex_free(&ctx);
  conn_destroy_tree_allocator(nodes);
}

TEST(Lexer, OperatorsAndMarkers) {
  Lexed l = lex("= == =* < <= <> > >= >> != !< !> ~= *= * || | & ^ + , ( ) ; . : %");
  // Several spellings share a code: "<>", "!=" and "~=" are all TOK_NE, "!<" is TOK_GE and "!>" is
  // TOK_LE. Single characters without a name of their own use the character itself as the code.
  std::vector<TokenCode> expected = {TOK_EQ, TOK_EQ_EQ, TOK_EQ_STAR, TOK_LT, TOK_LE, TOK_NE, TOK_GT,
                                     TOK_GE, TOK_SHIFT, TOK_NE, TOK_GE, TOK_LE, TOK_NE, TOK_STAR_EQ,
                                     '*', TOK_CONCAT, '|', '&', '^', '+', ',', '(', ')', ';', '.', ':', '%'};
  EXPECT_EQ(codes(l), expected);

  // The parenthesised number belongs to the marker, so no '(' or ')' token appears. The last
  // marker lacks its closing parenthesis and still yields 5.
  Lexed m = lex("? ?(12) :? ?(5");
  ASSERT_EQ(m.tokens.size(), 4u);
  EXPECT_EQ(m.tokens[0].code, TOK_PARAM);
  EXPECT_EQ(m.tokens[0].parameter, -1);
  EXPECT_EQ(m.tokens[0].value, "?");
  EXPECT_EQ(m.tokens[1].parameter, 12);
  EXPECT_EQ(m.tokens[2].code, TOK_PARAM);
  EXPECT_EQ(m.tokens[3].parameter, 5);
}

// With the option, the lexer has to look past the name: before "=" it stays a variable, otherwise
// it becomes a host variable and loses one "@".
TEST(Lexer, GlobalNamesDependOnTheOption) {
  Lexed assign = lex("@@x = 1", POPT_GLOBAL_NAMES);
  EXPECT_EQ(assign.tokens[0].code, TOK_VARIABLE);
  EXPECT_EQ(assign.tokens[0].value, "@@x");
  Lexed alone = lex("@@x", POPT_GLOBAL_NAMES);
  EXPECT_EQ(alone.tokens[0].code, TOK_HOST_VAR);
  EXPECT_EQ(alone.tokens[0].value, "@x");
  Lexed off = lex("@@x");
  EXPECT_EQ(off.tokens[0].code, TOK_VARIABLE);
  EXPECT_EQ(off.tokens[0].value, "@@x");
}

TEST(Lexer, KeywordsLabelsAndTheKeywordCall) {
  Lexed l = lex("SELECT a FROM t");
  EXPECT_EQ(codes(l), (std::vector<TokenCode>{KW_SELECT, TOK_IDENT, KW_FROM, TOK_IDENT}));
  // A colon directly after the word makes it a label even if the word is a keyword, and the colon
  // still follows as its own token.
  Lexed label = lex("begin: select");
  EXPECT_EQ(label.tokens[0].code, TOK_LABEL);
  EXPECT_EQ(label.tokens[0].value, "begin");
  EXPECT_EQ(label.tokens[1].code, ':');
  EXPECT_EQ(label.tokens[2].code, KW_SELECT);
  EXPECT_EQ(lex("begin :").tokens[0].code, KW_BEGIN);  // only a colon directly after the name
  // The word and its "(" form one token, even across a line end, so no '(' is in the expected
  // list. The last "with" has no parenthesis and keeps its plain keyword code.
  Lexed call = lex("with (nolock) with\n  (x) with x");
  EXPECT_EQ(codes(call), (std::vector<TokenCode>{TOK_KEYWORD_CALL, TOK_IDENT, ')', TOK_KEYWORD_CALL, TOK_IDENT, ')',
                                                 576, TOK_IDENT}));
  EXPECT_EQ(call.tokens[3].line, 1);
  EXPECT_EQ(call.tokens[4].line, 2);
  KeywordBitmap map{};
  // A set bit switches the keyword off.
  kw_bitmap_set(&map, KW_SELECT);
  EXPECT_EQ(lex("select", 0, &map).tokens[0].code, TOK_IDENT);
  // A name with digits or $ is never a keyword.
  EXPECT_EQ(lex("select1").tokens[0].code, TOK_IDENT);
}

TEST(Lexer, CommentsAreKeptWithTheirLines) {
  Lexed l = lex("select -- first\nfrom /* two\n   lines /* nested */ end */ t // slash\n% pct");
  EXPECT_EQ(codes(l), (std::vector<TokenCode>{KW_SELECT, KW_FROM, TOK_IDENT, '%', TOK_IDENT}));
  ASSERT_EQ(l.comments.size(), 3u);
  EXPECT_EQ(l.comments[0], std::make_pair(uint16_t(1), std::string(" first")));
  // The block comment is filed under the line where it starts, nested comment marks are kept, and
  // the indentation after the inner line end is dropped.
  EXPECT_EQ(l.comments[1], std::make_pair(uint16_t(2), std::string(" two\nlines /* nested */ end ")));
  EXPECT_EQ(l.comments[2], std::make_pair(uint16_t(3), std::string(" slash")));
  EXPECT_EQ(l.styles, (std::vector<uint16_t>{0, 3, 2}));
  EXPECT_EQ(l.tokens[2].line, 3);
  EXPECT_EQ(l.tokens[4].line, 4);

  Lexed pct = lex("a % comment\nb", POPT_PERCENT_COMMENTS);
  EXPECT_EQ(codes(pct), (std::vector<TokenCode>{TOK_IDENT, TOK_IDENT}));
  EXPECT_EQ(pct.styles, (std::vector<uint16_t>{1}));

  Lexed dash = lex("select--x\nfrom");
  EXPECT_EQ(codes(dash), (std::vector<TokenCode>{KW_SELECT, KW_FROM}));
  // An open block comment swallows the rest of the text without a bad token.
  Lexed unterminated = lex("a /* never closed");
  EXPECT_EQ(codes(unterminated), (std::vector<TokenCode>{TOK_IDENT}));
}

TEST(Lexer, LineEndsAndUnterminatedQuotes) {
  Lexed l = lex("a\r\nb\nc");
  EXPECT_EQ(l.tokens[1].line, 2);
  EXPECT_EQ(l.tokens[2].line, 3);
  EXPECT_NE(l.context_flags & CTX_CRLF_SEEN, 0u);
  EXPECT_EQ(lex("a\nb").context_flags & CTX_CRLF_SEEN, 0u);
  // A quote or bracket that is never closed comes back as that single character, not as TOK_BAD.
  EXPECT_EQ(lex("'open").tokens[0].code, '\'');
  EXPECT_EQ(lex("[open").tokens[0].code, '[');
}

TEST(Lexer, OverlongNamesAreBadAndLongStringsGoToPieces) {
  std::string name(5000, 'n');
  Lexed l = lex(name + " x");
  // Two tokens mean that the whole overlong name was consumed; a leftover tail would show up as a
  // further name.
  ASSERT_EQ(l.tokens.size(), 2u);
  EXPECT_EQ(l.tokens[0].code, TOK_BAD);
  EXPECT_EQ(l.tokens[0].text, std::string(10, 'n') + LEX_ELLIPSIS);
  EXPECT_EQ(l.tokens[1].code, TOK_IDENT);

  std::string body(10000, 's');
  Lexed s = lex("'" + body + "' y");
  ASSERT_EQ(s.tokens.size(), 2u);
  EXPECT_EQ(s.tokens[0].code, TOK_STRING);
  EXPECT_EQ(s.tokens[1].code, TOK_IDENT);
}

TEST(Lexer, BackslashEscapesOnlyWithTheOption) {
  EXPECT_EQ(lex("'a\\nb'", POPT_BACKSLASH_ESCAPES).tokens[0].value, "a\nb");
  // The escape needs two hex digits: \x41 becomes "A", while \x4 stays as written.
  EXPECT_EQ(lex("'\\x41\\x4'", POPT_BACKSLASH_ESCAPES).tokens[0].value, "A\\x4");
  EXPECT_EQ(lex("'a\\nb'").tokens[0].value, "a\\nb");
}

TEST(Lexer, InterningSharesTextsWithinAStatement) {
  ParseOptions options = test_options();
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  ValueBuffer* buffer = test_text_buffer("abc x abc 'abc'");
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  ParseContext ctx{};
  // The non-zero start token is handed out first, before any text is read.
  ASSERT_TRUE(lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, TOK_START_STATEMENTS));
  int marker = 0;
  ctx.unwind_point = &marker;
  EXPECT_EQ(lex_next_token(&ctx), TOK_START_STATEMENTS);
  ASSERT_EQ(lex_next_token(&ctx), TOK_IDENT);
  const char* first = lex_token_text_value(&ctx);
  lex_next_token(&ctx);
  ASSERT_EQ(lex_next_token(&ctx), TOK_IDENT);
  // Equal names give the same pointer, so names can be compared without looking at their
  // characters.
  EXPECT_EQ(lex_token_text_value(&ctx), first);
  ASSERT_EQ(lex_next_token(&ctx), TOK_STRING);
  EXPECT_NE(lex_token_text_value(&ctx), first);  // another kind, another node
  lex_free(&ctx);
  conn_destroy_tree_allocator(nodes);
}

}  // namespace

namespace {

// Arbitrary bytes never crash the lexer or run past its buffers (the sanitizer builds
// check the memory side); every run ends with TOK_END.
TEST(Lexer, ArbitraryInputAlwaysEnds) {
  // The fixed seed produces the same texts on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the upper ones are used.
    return seed >> 16;
  };
  // Characters that open or close quotes, comments, numbers and markers, so that random texts
  // often reach those paths. The terminator is left out by the sizeof - 1 below.
  const char pieces[] = "'\"[]{}-/*%$@#:?0x1e.9\\\r\n \tselect with(";
  for (int run = 0; run < 3000; ++run) {
    std::string text;
    size_t n = next() % 200;
    for (size_t i = 0; i < n; ++i) {
      text += (next() % 3 == 0) ? char(next() % 256) : pieces[next() % (sizeof pieces - 1)];
    }
    for (uint32_t flags : {0u, POPT_QUOTED_IDENTIFIERS | POPT_GLOBAL_NAMES | POPT_PERCENT_COMMENTS |
                                   POPT_BACKSLASH_ESCAPES | POPT_HEX_IS_BINARY}) {
      Lexed l = lex(text, flags);
      // Texts have at most 199 bytes, so the limit is at most 200 tokens. A run that never ended
      // would be stopped by lex() at 1000 tokens and fail here.
      ASSERT_LE(l.tokens.size(), text.size() + 1);
    }
  }
}

}  // namespace

namespace {

TEST(Lexer, CaptureKeepsTheDefinitionSourceWithAHeader) {
  ParseOptions options = test_options(POPT_TEXT_CAPTURE);
  HeapAllocatorObject* nodes = conn_new_tree_allocator();
  std::string body = "() begin select 1; " + std::string(300, 'x') + " end";
  ValueBuffer* buffer = test_text_buffer("create procedure p" + body);
  ValueStreamObject source;
  source.attach(buffer);
  vbuf_release(buffer);
  ParseContext ctx{};
  ASSERT_TRUE(lex_init(&ctx, nodes, nodes, &source, test_ascii_classifier(), &options, 0));
  int marker = 0;
  ctx.unwind_point = &marker;
  EXPECT_EQ(lex_next_token(&ctx), KW_CREATE);
  EXPECT_EQ(lex_next_token(&ctx), KW_PROCEDURE);
  EXPECT_EQ(lex_next_token(&ctx), TOK_IDENT);
  // Capture starts only after the name has been read, yet the result must also contain the three
  // tokens before it.
  lex_start_capture(&ctx);
  // The tokens are dropped; reading them is what moves the rest of the source into the capture.
  while (lex_next_token(&ctx) != TOK_END) {
  }
  lex_finish_capture(&ctx, 41, "dba", "p");
  ASSERT_NE(ctx.root, nullptr);
  std::string captured;
  for (TextPiece* p = ctx.root->captured_text; p != nullptr; p = p->next) captured.append(p->text, p->length);
  // The header line is built from the owner and name given at the end, and a closing brace is
  // added after the source.
  EXPECT_EQ(captured, "{procedure dba.p}\ncreate procedure p" + body + "}");
  lex_free(&ctx);
  conn_destroy_tree_allocator(nodes);
}

}  // namespace
