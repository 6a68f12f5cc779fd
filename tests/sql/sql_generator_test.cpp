// The SQL text generator: output discipline (spacing, names, quoted texts that the lexer
// reads back exactly, lines and comments) and the expression printer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql/sql_generator_internal.h"
#include "sql_test_support.h"
#include "values/value_buffer.h"

namespace {

// Trees are built with the short helpers below and printed through print. Tests then compare the
// text directly or pass it to lex, which turns it back into tokens and so proves that the lexer
// reads what the generator wrote.
class GeneratorTest : public TreeBuildingTest {
 protected:

  // Prints tree in mode; answers the text, or "<failed>" with the status row in row_.
  std::string print(void* tree, int32_t mode, uint32_t flags = 0, uint16_t dialect = 2) {
    TestPrinted p = test_print(nodes_, tree, mode, dialect, flags, 4000);
    // Row and error text describe the latest print only, so they have to be checked before the
    // next one.
    row_ = p.row;
    error_text_ = p.error_text;
    return p.text;
  }

  const char* intern(int32_t kind, const std::string& s) {
    // Takes the length from the string object instead of looking for a terminator, so a text with
    // a NUL inside arrives whole.
    return parse_intern_text(&ctx_, kind, s.data(), int32_t(s.size()));
  }
  ParseNode* str(const std::string& s) { return &text_node_of(intern(PN_STRING_TEXT, s))->header; }
  ParseNode* name(const char* s) { return &parse_new_name(&ctx_, nullptr, nullptr, intern(PN_NAME_TEXT, s))->header; }
  ParseNode* col(const char* table, const char* s) {
    return &parse_new_name(&ctx_, nullptr, intern(PN_NAME_TEXT, table), intern(PN_NAME_TEXT, s))->header;
  }
  ParseNode* num(int32_t v) { return &parse_new_integer(&ctx_, v)->header; }
  // The second operand may also be a list cell cast to ParseNode, as the IN list test passes it.
  ParseNode* bin(int32_t kind, ParseNode* a, ParseNode* b) { return parse_new_binary(&ctx_, kind, a, b); }
  ParseNode* un(int32_t kind, ParseNode* a) { return parse_new_unary(&ctx_, kind, a); }

  // Lexes text (escape flag as given); answers the tokens' codes and text values.
  std::vector<std::pair<TokenCode, std::string>> lex(const std::string& text, uint32_t flags) {
    std::vector<std::pair<TokenCode, std::string>> tokens;
    ParseOptions options = test_options(flags);
    HeapAllocatorObject* heap = conn_new_tree_allocator();
    ValueBuffer* buffer = test_text_buffer(text);
    ValueStreamObject source;
    source.attach(buffer);
    // The source is read after this release, so the stream has its own hold on the buffer and the
    // local reference can go.
    vbuf_release(buffer);
    ParseContext lc{};
    EXPECT_TRUE(lex_init(&lc, heap, heap, &source, test_ascii_classifier(), &options, 0));
    int marker = 0;
    lc.unwind_point = &marker;
    // Stops after 100 tokens, so a lexer that never reaches TOK_END cannot hang the test. Longer
    // input would be cut off without notice.
    for (int guard = 0; guard < 100; ++guard) {
      TokenCode t = lex_next_token(&lc);
      if (t == TOK_END) break;
      std::string value;
      // Other tokens, keywords among them, are recorded with an empty value.
      if ((t == TOK_STRING || t == TOK_IDENT) && lc.token_value != 0) {
        const char* v = lex_token_text_value(&lc);
        const TextNode* node = text_node_of(v);
        // The length has three sources: the piece record for a text piece, the node for a string,
        // and strlen for an identifier. Using strlen on strings would cut "nul\0byte" to three
        // characters.
        value.assign(v, node->header.kind == PN_TEXT_PIECE ? text_piece_of(v)->length
                        : t == TOK_STRING                  ? node->length
                                                           : std::strlen(v));
      }
      tokens.emplace_back(t, value);
    }
    // The lexer works on memory from this heap, so it is shut down before the heap is destroyed.
    // The returned values are std::string copies and outlive both.
    lex_free(&lc);
    conn_destroy_tree_allocator(heap);
    return tokens;
  }

  uint32_t row_ = 0;
  std::string error_text_;
};

TEST_F(GeneratorTest, StringLiteralsReadBackExactly) {
  // The NUL case gives its length of 8 explicitly, since construction from the bare literal would
  // stop after "nul". The "\x41" case holds a real backslash and must come back as those four
  // characters, not as the letter A.
  const std::string cases[] = {
      "",
      "plain",
      "it's",
      "''",
      "back\\slash",
      "\\x41 not an escape",
      "trailing\\",
      std::string("nul\0byte", 8),
      "line\nfeed",
      "cr\r\nlf",
      "tab\there",
      "\x01\x1f control",
      "high \xe9\xff bytes",
      "\"double\" quotes",
  };
  for (uint32_t flags : {0u, uint32_t(POPT_BACKSLASH_ESCAPES)}) {
    for (const std::string& s : cases) {
      // Without the escape flag the lexer keeps a backslash and cannot carry NUL bytes or
      // bare carriage returns through unchanged: those texts need the flag.
      if (flags == 0 && (s.find('\0') != std::string::npos || s.find('\r') != std::string::npos)) continue;
      std::string printed = print(str(s), SQLGEN_MODE_EXPRESSION, flags);
      // Stops here on a failed print; otherwise "<failed>" would be lexed and reported as a
      // misleading token mismatch.
      ASSERT_EQ(row_, ERR_SUCCESS) << s;
      auto tokens = lex(printed, flags);
      // A quote left undoubled would end the literal early, and "it's" would no longer come back
      // as a single token.
      ASSERT_EQ(tokens.size(), 1u) << printed;
      EXPECT_EQ(tokens[0].first, TOK_STRING) << printed;
      EXPECT_EQ(tokens[0].second, s) << "flags " << flags << " printed " << printed;
      if (flags != 0) {
        // with the flag nothing below 0x20 is written raw
        for (char ch : printed) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << printed;
      }
    }
  }
}

TEST_F(GeneratorTest, EscapesAreTheDocumentedOnes) {
  const uint32_t esc = POPT_BACKSLASH_ESCAPES;
  EXPECT_EQ(print(str("a'b"), SQLGEN_MODE_EXPRESSION, esc), "'a''b'");
  EXPECT_EQ(print(str("a\\b"), SQLGEN_MODE_EXPRESSION, esc), "'a\\\\b'");
  EXPECT_EQ(print(str("a\nb"), SQLGEN_MODE_EXPRESSION, esc), "'a\\x0Ab'");
  // Without the flag the same two texts are written raw. The lexer then keeps a backslash as it
  // stands, so doubling it would change the value.
  EXPECT_EQ(print(str("a\\b"), SQLGEN_MODE_EXPRESSION, 0), "'a\\b'");
  EXPECT_EQ(print(str("a\nb"), SQLGEN_MODE_EXPRESSION, 0), "'a\nb'");
}

TEST_F(GeneratorTest, NamesAreQuotedOnlyWhenNeeded) {
  // Quotes are expected for a reserved word, a leading digit, dollar or hash sign, and a blank or
  // a quote inside. An inner double quote is doubled, so say"hi becomes "say""hi".
  struct Case {
    const char* name;
    const char* printed;
  } cases[] = {
      {"plain_name", "plain_name"},
      {"from", "\"from\""},          // reserved keyword
      {"action", "action"},          // non-reserved keyword stands as a name
      {"1abc", "\"1abc\""},
      {"$1", "\"$1\""},
      {"two words", "\"two words\""},
      {"say\"hi", "\"say\"\"hi\""},
      {"#temp", "\"#temp\""},     // bare, a temporary table's name, which an expression does not take
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print(name(c.name), SQLGEN_MODE_EXPRESSION, POPT_QUOTED_IDENTIFIERS), c.printed) << c.name;
    // and the printed name reads back as the same identifier under quoted identifiers
    std::string printed = print(name(c.name), SQLGEN_MODE_EXPRESSION, POPT_QUOTED_IDENTIFIERS);
    auto tokens = lex(printed, POPT_QUOTED_IDENTIFIERS);
    ASSERT_EQ(tokens.size(), 1u) << printed;
    // The word "action" prints bare and lexes as its keyword, not as TOK_IDENT, so its token code
    // is compared instead of its text.
    if (tok_is_name_keyword(tokens[0].first)) {
      // a non-reserved keyword: the grammar takes it as a name
      EXPECT_EQ(lex_keyword_lookup(c.name, std::strlen(c.name), nullptr), tokens[0].first);
    } else {
      EXPECT_EQ(tokens[0].first, TOK_IDENT) << printed;
      EXPECT_EQ(tokens[0].second, c.name) << printed;
    }
  }
}

TEST_F(GeneratorTest, SpacesOnlyBetweenWordsAndAfterClosingParenthesis) {
  // (a+b)*c = 5 AND x IS NULL OR NOT y IN (1,2)
  ParseNode* sum = un(PN_PAREN, bin(PN_ADD, name("a"), name("b")));
  ParseNode* cmp = bin(PN_EQ, bin(PN_MULTIPLY, sum, name("c")), num(5));
  ParseNode* isnull = un(PN_IS_NULL, name("x"));
  ListCell* list = list_append(&ctx_, nullptr, num(1));
  list = list_append(&ctx_, list, num(2));
  ParseNode* in = bin(PN_IN_LIST, name("y"), reinterpret_cast<ParseNode*>(list));
  // NOT directly above the IN list is merged into "y not in(1,2)" instead of being printed in
  // front of y.
  ParseNode* tree = bin(PN_OR, bin(PN_AND, cmp, isnull), un(PN_NOT, in));
  EXPECT_EQ(print(tree, SQLGEN_MODE_EXPRESSION), "(a+b)*c=5 and x is null or y not in(1,2)");
  // a product as the second operand of a sum has no parentheses of its own
  EXPECT_EQ(print(bin(PN_ADD, name("a"), bin(PN_MULTIPLY, name("b"), name("c"))), SQLGEN_MODE_EXPRESSION), "a+b*c");
  // NOT NOT x keeps both negations: the text must read back to the same tree
  EXPECT_EQ(print(un(PN_NOT, un(PN_NOT, name("x"))), SQLGEN_MODE_EXPRESSION), "not not x");
  EXPECT_EQ(print(col("t", "c"), SQLGEN_MODE_EXPRESSION), "t.c");
  // Operators and numbers join without a blank, even when the number is negative.
  EXPECT_EQ(print(bin(PN_CONCAT, str("a"), num(-3)), SQLGEN_MODE_EXPRESSION), "'a'||-3");
}

TEST_F(GeneratorTest, EqualityWithNullInTheSecondDialect) {
  ParseNode* eq = bin(PN_EQ, name("a"), parse_new_leaf(&ctx_, PN_NULL));
  ParseNode* ne = bin(PN_NE, name("a"), parse_new_leaf(&ctx_, PN_NULL));
  // The dialect is the last argument here and the flags come before it; the print of
  // StatementPrinterTest takes these two the other way round.
  EXPECT_EQ(print(eq, SQLGEN_MODE_EXPRESSION, 0, 0), "a=null");
  EXPECT_EQ(print(eq, SQLGEN_MODE_EXPRESSION, 0, 1), "a is null");
  EXPECT_EQ(print(ne, SQLGEN_MODE_EXPRESSION, 0, 1), "a is not null");
}

TEST_F(GeneratorTest, UnknownKindsAndModesFailCleanly) {
  // The bad node is the right operand, so the failure has to travel up from inside the tree and
  // make the whole print fail, even though "a" could be printed.
  ParseNode* odd = parse_new_leaf(&ctx_, PN_INSERT_BODY);
  EXPECT_EQ(print(bin(PN_ADD, name("a"), odd), SQLGEN_MODE_EXPRESSION), "<failed>");
  EXPECT_EQ(row_, ERR_TEXT_GENERATION);
  EXPECT_EQ(error_text_, SQLGEN_FAIL_TEXT);

  ParseOptions options = test_options(0);
  // Offers no room for a message: length zero and a null text pointer.
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, 0, nullptr};
  ValueStreamObject out;
  ASSERT_EQ(out.begin_write(16, nullptr), COM_OK);
  // A bad mode is reported by the return code alone. The status row still says success and nothing
  // is written, so a caller that looks only at the status would miss it.
  EXPECT_EQ(sqlgen_print(&out, test_ascii_classifier(), nodes_, nullptr, nullptr, &options, &status, name("a"), 7),
            COM_E_FAIL);
  EXPECT_EQ(status.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(out.length(), 0u);
}

TEST_F(GeneratorTest, OptionSettingAndCheck) {
  // Owner, option name and value, in that order. The value follows the rules for string literals,
  // so quotes are doubled, and backslashes too under the flag; a null owner drops the prefix with
  // its dot.
  SqlOptionSetting setting{"dba", "timestamp_format", "it's"};
  EXPECT_EQ(print(&setting, SQLGEN_MODE_OPTION_SETTING, POPT_BACKSLASH_ESCAPES), "set option dba.timestamp_format='it''s'");
  SqlOptionSetting pub{nullptr, "x", "\\"};
  EXPECT_EQ(print(&pub, SQLGEN_MODE_OPTION_SETTING, POPT_BACKSLASH_ESCAPES), "set option x='\\\\'");

  ParseNode* check = parse_new_check(&ctx_, bin(PN_GT, name("a"), num(0)), nullptr, 0);
  // The tree has no PN_PAREN node, so these parentheses are the check printer's own.
  EXPECT_EQ(print(check, SQLGEN_MODE_CHECK), "check(a>0)");
}

// ---- lines and comments, through a context of the tests' own ----

class LineTest : public GeneratorTest {
 protected:
  // Calls the body directly, with no guarded call around it as in StatementPrinterTest, so a body
  // should use only printer calls that succeed.
  std::string run(const std::function<void(SqlPrintContext*)>& body, bool crlf = false, int32_t dialect = 0) {
    ValueStreamObject out;
    EXPECT_EQ(out.begin_write(64, nullptr), COM_OK);
    options_ = test_options(0);
    char text[100] = {};
    status_ = SqlStatusRecord{ERR_SUCCESS, 0, 0, sizeof text, text};
    SqlPrintContext c{};
    c.out = &out;
    c.classifier = test_ascii_classifier();
    c.options = &options_;
    c.status = &status_;
    c.line = 1;
    c.dialect = dialect;
    if (crlf) c.flags |= SQLGEN_CRLF;
    // Has to come before the body, because the line functions take pending comments from the
    // context.
    SqlStatementRecordComments(&c);
    body(&c);
    return test_read_all(out);
  }
  void SqlStatementRecordComments(SqlPrintContext* c) {
    if (ctx_.root->comments != nullptr) {
      c->last_comment = ctx_.root->comments;
      // The root points at the last comment recorded, and that one's next leads round to the
      // first. Printing therefore starts at next and knows from last_comment where to stop.
      c->next_comment = ctx_.root->comments->next;
    }
  }
  void comment(uint16_t style, uint16_t line, const std::string& text) {
    lex_record_comment(&ctx_, style, line, text.data(), text.size());
  }
  ParseOptions options_{};
  SqlStatusRecord status_{};
};

TEST_F(LineTest, CommentsComeBackOnTheirOwnLinesInOrder) {
  // Style 0 prints as "--", style 3 as a block and style 2 as "//"; the number after the style is
  // the source line.
  comment(0, 1, " first");
  comment(3, 2, " block\nover two lines ");
  comment(2, 5, " slashes");
  std::string text = run([](SqlPrintContext* c) {
    sqlgen_sync_line(c, 4);
    sqlgen_emit_tokens2(c, KW_SELECT, '*');
    sqlgen_sync_line(c, 6);
    sqlgen_emit_token(c, KW_FROM);
    sqlgen_put_name(c, "t");
    sqlgen_advance_to_line(c, 7);
  });
  EXPECT_EQ(text, "-- first\n/* block\nover two lines */\nselect*\n// slashes\nfrom t\n");
}

TEST_F(LineTest, ContinuedBlockPiecesPrintAsOneBlockAndCrLfWhenAsked) {
  // Style 4 opens a block and style 5 carries it on, so the two pieces share one pair of
  // delimiters.
  comment(4, 1, "part one ");
  comment(5, 1, "part\ntwo");
  comment(2, 3, "x");
  std::string text = run(
      [](SqlPrintContext* c) {
        sqlgen_emit_token(c, KW_SELECT);
        sqlgen_advance_to_line(c, 4);
      },
      true, 1);
  // in the second dialect a style-2 comment takes the first prefix
  EXPECT_EQ(text, "select /*part one part\r\ntwo*/\r\n--x\r\n");
}

TEST_F(LineTest, IndentationAndSpacing) {
  std::string text = run([](SqlPrintContext* c) {
    sqlgen_emit_token(c, KW_SELECT);
    sqlgen_emit_token(c, '(');
    sqlgen_emit_token(c, KW_NULL);
    sqlgen_emit_token(c, ')');
    sqlgen_emit_token(c, KW_FROM);
    // Raised before the line break, because the new line takes its indentation from this value:
    // level 1 gives two blanks, level 2 four.
    ++c->indentation;
    sqlgen_newline(c);
    sqlgen_emit_token_name(c, KW_FROM, "t");
    ++c->indentation;
    sqlgen_newline(c);
    sqlgen_emit_token(c, TOK_LE);
    sqlgen_put_number(c, -7);
    sqlgen_emit_token(c, ',');
    sqlgen_put_host_variable(c, "h");
    // This and the end call after it yield a single line feed between them, since the line is
    // already empty at the second.
    sqlgen_break_line(c);
    sqlgen_end_line(c);
  });
  EXPECT_EQ(text, "select(null) from\n  from t\n    <=-7,:h\n");
}

}  // namespace

namespace {

class TriggerTest : public GeneratorTest {
 protected:
  ListCell* names(std::initializer_list<const char*> items) {
    ListCell* list = nullptr;
    // The cells hold plain C strings here, not parse nodes. They point at string literals, so
    // nothing may write through them despite the cast.
    for (const char* s : items) list = list_append(&ctx_, list, const_cast<char*>(s));
    return list;
  }
};

TEST_F(TriggerTest, CascadeUpdateWithChangeTest) {
  // 'U' with code 0 is a cascading update, and true asks for the extra change test. The column
  // lists pair by position, p1 with k1 and p2 with k2.
  SqlReferentialAction a{'U', 0, true, "dba", "child", "dba", "parent",
                         names({"p1", "p2"}), names({"k1", "k2"}), nullptr, 2};
  std::string text = print(&a, SQLGEN_MODE_REFERENTIAL_TRIGGER);
  ASSERT_EQ(row_, ERR_SUCCESS) << error_text_;
  // Cuts out the first line, so the trigger name must stand in the heading and not just somewhere
  // in the body.
  std::string head = std::string(text, 0, text.find('\n'));
  EXPECT_NE(head.find(SQLGEN_REFERENTIAL_TRIGGER_NAME), std::string::npos) << text;
  EXPECT_NE(text.find("  update dba.child set p1=new_row.k1,p2=new_row.k2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("where p1=old_row.k1 and p2=old_row.k2 and(p1<>old_row.k1 or p2<>old_row.k2)"),
            std::string::npos)
      << text;
  // The text has to stop right after "end", with no line feed behind it.
  EXPECT_EQ(text.substr(text.size() - 4), "\nend") << text;
}

TEST_F(TriggerTest, SetNullAndSetDefaultAndDelete) {
  SqlReferentialAction null_action{'D', 1, false, nullptr, "child", nullptr, "parent",
                                   names({"p"}), names({"k"}), nullptr, 0};
  std::string text = print(&null_action, SQLGEN_MODE_REFERENTIAL_TRIGGER);
  EXPECT_NE(text.find("update child set p=null\n"), std::string::npos) << text;
  // The line feed in the search text matters: with the change test off, nothing may follow the
  // condition on its line.
  EXPECT_NE(text.find("where p=old_row.k\n"), std::string::npos) << text;

  // Code 2 sets defaults, taken by position from the third list. They are finished SQL texts
  // copied as they are, so 'x' brings its own quotes.
  SqlReferentialAction def{'D', 2, false, nullptr, "child", nullptr, "parent",
                           names({"p", "q"}), names({"k", "l"}), names({"42", "'x'"}), 0};
  text = print(&def, SQLGEN_MODE_REFERENTIAL_TRIGGER);
  EXPECT_NE(text.find("update child set p=42,q='x'\n"), std::string::npos) << text;

  // Code 0 on a delete removes the child rows instead of updating them. The change test keeps its
  // brackets even with a single column.
  SqlReferentialAction cascade_delete{'D', 0, true, nullptr, "child", nullptr, "parent",
                                      names({"p"}), names({"k"}), nullptr, 0};
  text = print(&cascade_delete, SQLGEN_MODE_REFERENTIAL_TRIGGER);
  EXPECT_NE(text.find("delete from child\n"), std::string::npos) << text;
  EXPECT_NE(text.find("where p=old_row.k and(p<>old_row.k)"), std::string::npos) << text;
}

TEST_F(GeneratorTest, ConditionModeOneConjunctPerSourceLine) {
  ParseNode* a = bin(PN_GT, name("a"), num(1));
  ParseNode* b = bin(PN_LT, name("b"), num(2));
  ParseNode* cc = un(PN_PAREN, bin(PN_OR, name("c"), name("d")));
  // The lines are set by hand because the printer breaks the text where a conjunct's source line
  // moves on: 1, 2 and 3 give three output lines.
  a->line = 1;
  b->line = 2;
  cc->line = 3;
  // The nested ANDs print as one flat list, each "and" opening the line of its right operand. The
  // brackets round "c or d" come from the PN_PAREN node.
  ParseNode* tree = bin(PN_AND, bin(PN_AND, a, b), cc);
  tree->line = 1;
  EXPECT_EQ(print(tree, SQLGEN_MODE_CONDITION), "a>1\nand b<2\nand(c or d)");
}

TEST_F(GeneratorTest, StatementKindsWithoutAPrinterFail) {
  StatementRecord* s = parse_new_statement(&ctx_, 17);
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT), "<failed>");
  EXPECT_EQ(row_, ERR_TEXT_GENERATION);
  // The same record is reused with another kind, this time in batch mode, where the print must
  // fail just the same.
  s->kind = 156;
  EXPECT_EQ(print(s, SQLGEN_MODE_BATCH), "<failed>");
  EXPECT_EQ(row_, ERR_TEXT_GENERATION);
}

TEST_F(GeneratorTest, DeepTreesFailInOrderInsteadOfExhaustingTheStack) {
  ParseNode* node = name("x");
  // The tree is built by a loop and needs no deep stack itself; printing is what has to go down
  // through 200000 levels.
  for (int i = 0; i < 200000; ++i) node = un(PN_PAREN, node);
  std::string text;
  // The text is captured by reference and read once run_as_task is back. The expected outcome is
  // an ordinary generator error in row_, so the depth has to be noticed before the stack runs out.
  run_as_task([&] { text = print(node, SQLGEN_MODE_EXPRESSION); });
  EXPECT_EQ(text, "<failed>");
  EXPECT_EQ(row_, ERR_TEXT_GENERATION);
  // a modest depth prints
  ParseNode* small = name("x");
  for (int i = 0; i < 3; ++i) small = un(PN_PAREN, small);
  // Takes the same route as the deep tree, which shows that the failure above came from the depth
  // and not from running inside a task.
  run_as_task([&] { text = print(small, SQLGEN_MODE_EXPRESSION); });
  EXPECT_EQ(text, "(((x)))");
}

}  // namespace
