// The statement driver of the SQL text generator (labels, per-statement dialect switching,
// batch wrapping, unknown kinds) and the construct and query printers on records the
// grammar does not build yet (hints, row limits, derived columns, data types, names of
// four parts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql_test_support.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace {

// Adapts a callable of any type to the function pointer and void pointer pair that
// sqlc_call_guarded takes: go casts the argument back to this Call and runs the body on the
// context. Both members are borrowed pointers, so body and context must outlive the guarded call.
template <typename F>
struct Call {
  F* body;
  SqlPrintContext* c;
  static void go(void* argument) {
    auto* self = static_cast<Call*>(argument);
    (*self->body)(self->c);
  }
};

// Offers two ways to text. print sends a whole tree through test_print, while run sets up a
// context by hand so that a test can call single printers or token functions. The nodes for both
// come from the inherited ctx_.
class StatementPrinterTest : public TreeBuildingTest {
 protected:

  std::string print(void* tree, int32_t mode, uint16_t dialect = 0, uint32_t flags = 0) {
    TestPrinted p = test_print(nodes_, tree, mode, dialect, flags, 4000);
    // Overwritten by each print, so a check of row_ belongs directly after the print it is about.
    row_ = p.row;
    return p.text;
  }

  // Runs a printer on a context of the test's own (mode 1 rules, dialect given).
  template <typename F>
  std::string run(F body, int32_t dialect = 0) {
    ValueStreamObject out;
    EXPECT_EQ(out.begin_write(4000, nullptr), COM_OK);
    options_ = test_options(0);
    // The status record points into this local buffer, so its text can be read only until run
    // returns.
    char text[100] = {};
    status_ = SqlStatusRecord{ERR_SUCCESS, 0, 0, sizeof text, text};
    SqlPrintContext c{};
    c.out = &out;
    c.classifier = test_ascii_classifier();
    c.options = &options_;
    c.status = &status_;
    c.line = 1;
    c.dialect = dialect;
    // A starting value: a body may change the mode on its context, as the batch nesting test does.
    c.mode = SQLGEN_MODE_EXPRESSION;
    Call<F> call{&body, &c};
    // The bodies drop whatever the printers return, so a nonzero result here is the one sign of
    // failure. Text written before the failure is then discarded in favour of the marker string.
    if (sqlc_call_guarded(&Call<F>::go, &call, &c.unwind) != 0) return "<failed>";
    return test_read_all(out);
  }

  const char* intern(int32_t kind, const char* s) { return parse_intern_text(&ctx_, kind, s, int32_t(std::strlen(s))); }
  // Gives the bare text node, which statement details and select item aliases take; name() below
  // wraps the same text in a name node for use as an expression.
  ParseNode* name_text(const char* s) { return &text_node_of(intern(PN_NAME_TEXT, s))->header; }
  ParseNode* name(const char* s) { return &parse_new_name(&ctx_, nullptr, nullptr, intern(PN_NAME_TEXT, s))->header; }
  ParseNode* num(int32_t v) { return &parse_new_integer(&ctx_, v)->header; }

  // A statement whose detail is a name (DROP VARIABLE and the like).
  StatementRecord* named(int32_t kind, const char* n) {
    StatementRecord* s = parse_new_statement(&ctx_, kind);
    s->detail = name_text(n);
    return s;
  }

  // Takes just owner and name, and a null owner leaves the name unqualified. The test of four
  // parts fills part1 and part2 in afterwards.
  TableRefNode* table(const char* owner, const char* n) {
    return parse_new_table_ref(&ctx_, owner != nullptr ? intern(PN_NAME_TEXT, owner) : nullptr, nullptr,
                               intern(PN_NAME_TEXT, n), nullptr);
  }

  uint32_t row_ = 0;
  ParseOptions options_{};
  SqlStatusRecord status_{};
};

TEST_F(StatementPrinterTest, LabelsStandBeforeTheLeadingKeywords) {
  StatementRecord* s = named(32, "v");
  // The label field is a non-const pointer while interned text comes back const, hence the cast.
  // The label is stored without its colon, which the printer adds.
  s->label = const_cast<char*>(intern(PN_NAME_TEXT, "here"));
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT), "here: drop variable v");
}

TEST_F(StatementPrinterTest, DialectFollowsTheStatementMarkerWithSelectorTwo) {
  StatementRecord* s = parse_new_statement(&ctx_, STMT_COMMIT);
  // Under selector 2 a fresh statement prints in the first dialect's wording; marker 1 below
  // switches it to "commit transaction", the wording of the second.
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT, 2), "commit work");
  s->marker = 1;
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT, 2), "commit transaction");
  // a fixed dialect ignores the marker
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT, 0), "commit work");
}

TEST_F(StatementPrinterTest, BatchWrappingOnlyInModeSixWithTheSecondDialect) {
  StatementRecord* s = named(23, "sp");  // kind 23 is in the batch list
  // The first two prints each meet one of the two conditions, dialect 1 and then batch mode, and
  // stay unwrapped. The third meets both and gets the wrapper on lines of its own.
  EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT, 1), "release savepoint sp");
  EXPECT_EQ(print(s, SQLGEN_MODE_BATCH, 0), "release savepoint sp");
  EXPECT_EQ(print(s, SQLGEN_MODE_BATCH, 1),
            std::string(SQLGEN_BATCH_OPEN) + "\nrelease savepoint sp\n" + SQLGEN_BATCH_CLOSE);
  // a kind outside the list is not wrapped
  StatementRecord* commit = parse_new_statement(&ctx_, STMT_COMMIT);
  // The word "transaction" shows that dialect 1 was in force, so it is the kind that keeps the
  // wrapper away.
  EXPECT_EQ(print(commit, SQLGEN_MODE_BATCH, 1), "commit transaction");
}

TEST_F(StatementPrinterTest, NestedBatchLevelsOpenAndCloseOnce) {
  std::string text = run([](SqlPrintContext* c) {
    // run starts in expression mode, so the body has to switch before the first open.
    c->mode = SQLGEN_MODE_BATCH;
    int outer = sqlgen_batch_open(c);
    sqlgen_emit_token(c, KW_SELECT);
    // With a batch already open this writes nothing, which is why "select from" stays on one line.
    // Each close needs the value its own open returned, so that the inner close does not end the
    // outer batch.
    int inner = sqlgen_batch_open(c);
    sqlgen_emit_token(c, KW_FROM);
    sqlgen_batch_close(c, inner);
    sqlgen_batch_close(c, outer);
  }, 1);
  EXPECT_EQ(text, std::string(SQLGEN_BATCH_OPEN) + "\nselect from\n" + SQLGEN_BATCH_CLOSE);
}

TEST_F(StatementPrinterTest, KindsOutsideTheTableAndTheExpressionKindFail) {
  for (int32_t kind : {-1, 141, 156, 1000}) {
    // Built with kind 0 and changed afterwards, so that the odd kind reaches the generator without
    // passing through the constructor.
    StatementRecord* s = parse_new_statement(&ctx_, 0);
    s->kind = kind;
    EXPECT_EQ(print(s, SQLGEN_MODE_STATEMENT), "<failed>") << kind;
    EXPECT_EQ(row_, uint32_t(ERR_TEXT_GENERATION)) << kind;
  }
}

TEST_F(StatementPrinterTest, EveryLeadingKeywordIsAKeywordOfTheLexer) {
  for (int32_t kind = 0; kind < SQLGEN_STATEMENT_KINDS; ++kind) {
    for (TokenCode t : g_sqlgen_leading_keywords[kind]) {
      // Zero marks an unused slot in a row of the table, not a token.
      if (t == 0) continue;
      char text[KEYWORD_TEXT_MAX + 1];
      // Has to be an ASSERT: if no text was written, the strlen below would run over an
      // uninitialised buffer.
      ASSERT_GT(lex_keyword_text(t, text), 0) << kind;
      // and the text reads back as that keyword
      EXPECT_EQ(lex_keyword_lookup(text, std::strlen(text), nullptr), t) << kind << " " << text;
    }
  }
}

TEST_F(StatementPrinterTest, TableNamesOfFourParts) {
  // A missing part keeps its dot when a part to its left is present: server and owner without a
  // database give "srv..own.t", and a database without an owner gives "db..t". Missing parts at
  // the left end leave no dots.
  struct Case {
    const char* server;
    const char* database;
    const char* owner;
    const char* printed;
  } cases[] = {
      {"srv", nullptr, "own", "srv..own.t"},
      {nullptr, "db", nullptr, "db..t"},
      {"srv", "db", "own", "srv.db.own.t"},
      {nullptr, nullptr, "own", "own.t"},
      {nullptr, nullptr, nullptr, "t"},
  };
  for (const Case& k : cases) {
    TableRefNode* t = table(k.owner, "t");
    t->part1 = k.server != nullptr ? intern(PN_NAME_TEXT, k.server) : nullptr;
    t->part2 = k.database != nullptr ? intern(PN_NAME_TEXT, k.database) : nullptr;
    EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_table_name(c, t); }), k.printed);
  }
}

TEST_F(StatementPrinterTest, DataTypes) {
  // Parentheses depend on the values: length 10 with scale 2 gives "(10,2)", scale 0 is dropped to
  // give "(10)", and length 0 or -1 leaves the bare type name. TYPE_REAL changes its word too,
  // from "real" to "float(20)" once a length is given.
  struct Case {
    uint16_t code;
    int32_t length;
    uint16_t scale;
    const char* printed;
  } cases[] = {
      {TYPE_DECIMAL, 0, 0, "decimal"},
      {TYPE_DECIMAL, 10, 2, "decimal(10,2)"},
      {TYPE_DECIMAL, 10, 0, "decimal(10)"},
      {TYPE_DECIMAL_ALT, 7, 3, "numeric(7,3)"},
      {TYPE_VARCHAR, 20, 0, "varchar(20)"},
      {TYPE_VARCHAR, -1, 0, "varchar"},
      {TYPE_FIXCHAR, 1, 0, "char(1)"},
      {TYPE_LONG_VARCHAR, 0, 0, "long varchar"},
      {TYPE_LONG_BINARY, 0, 0, "long binary"},
      {TYPE_UNSIGNED_BIGINT, 0, 0, "unsigned bigint"},
      {TYPE_REAL, -1, 0, "real"},
      {TYPE_REAL, 20, 0, "float(20)"},
      {TYPE_BIT, 0, 0, "bit"},
  };
  for (const Case& k : cases) {
    DataTypeSpec t{k.code, k.length, k.scale, 0};
    EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_data_type(c, &t); }), k.printed) << k.code;
  }
  // A type code without a printable name has to fail rather than leave a gap in the text.
  DataTypeSpec unknown{TYPE_JAVA_OBJECT, 0, 0, 0};
  EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_data_type(c, &unknown); }), "<failed>");
  // a user type needs the catalog's name for it
  DataTypeSpec user{TYPE_INT, 0, 0, 12};
  EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_data_type(c, &user); }), "<failed>");
}

TEST_F(StatementPrinterTest, ProcedureParametersTakeTheAtSignInTheSecondDialect) {
  // The list declares x alone. The y printed beside it in the same context shows that the at sign
  // depends on the parameter list and not on the dialect by itself.
  ParameterDecl* x = parse_new_declaration(&ctx_, 1, intern(PN_NAME_TEXT, "x"), nullptr, nullptr, 0);
  auto body = [&](SqlPrintContext* c) {
    c->parameter_list = x;
    sqlgen_print_column_reference(c, reinterpret_cast<const NameNode*>(name("x")));
    sqlgen_emit_token(c, ',');
    sqlgen_print_column_reference(c, reinterpret_cast<const NameNode*>(name("y")));
  };
  EXPECT_EQ(run(body, 1), "@x,y");
  EXPECT_EQ(run(body, 0), "x,y");
}

TEST_F(StatementPrinterTest, ReferentialActions) {
  // Code 4 prints nothing, not even the "on delete" words, whereas the unknown code 9 below is an
  // error.
  EXPECT_EQ(run([](SqlPrintContext* c) { sqlgen_print_referential_action(c, KW_DELETE, 4); }), "");
  EXPECT_EQ(run([](SqlPrintContext* c) { sqlgen_print_referential_action(c, KW_DELETE, 1); }), "on delete set null");
  EXPECT_EQ(run([](SqlPrintContext* c) { sqlgen_print_referential_action(c, KW_UPDATE, 0); }), "on update cascade");
  EXPECT_EQ(run([](SqlPrintContext* c) { sqlgen_print_referential_action(c, KW_UPDATE, 9); }), "<failed>");
}

// One tree is altered step by step, so each expected text depends on the changes made before it;
// moving a block changes what the later prints see.
TEST_F(StatementPrinterTest, QueryBlocksOfFormsTheGrammarDoesNotBuildYet) {
  // select first * from t with (hint) order by a desc, with two parentheses
  TableRefNode* t = table(nullptr, "t");
  t->hints[3] = 1;
  FromItemNode* from = parse_new_from_item(&ctx_, t);
  // A list cell with a null element stands for the star.
  ListCell* star = list_append(&ctx_, nullptr, nullptr);
  RowLimitNode* first = parse_new_row_limit(&ctx_, nullptr, nullptr);
  // Form 1 is FIRST. Both operands are null, so no number follows the word.
  first->form = 1;
  QuerySpecNode* q = parse_new_query_spec(&ctx_, 0, first, star, nullptr,
                                          &from->common.header, nullptr, nullptr, nullptr, 0);
  ListCell* order = list_append(&ctx_, nullptr, name("a"));
  // Direction 2 prints as "desc".
  order->value = 2;
  q->common.ordering = order;
  // The parentheses go round the select alone; the ordering is printed after the last of them.
  q->common.paren_count = 2;
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION), "((select first * from t with(recursive))) order by a desc");
  // a direction other than 1 or 2 fails
  order->value = 3;
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION), "<failed>");
  order->value = 1;
  // the generated one-row table prints no FROM clause
  t->ref_flags |= 0x1;
  t->hints[3] = 255;
  q->common.paren_count = 0;
  q->common.ordering = nullptr;
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION), "select first *");
  // a start row cannot be written back: the print fails rather than drop it
  RowLimitNode* top = parse_new_row_limit(&ctx_, num(5), num(2));
  top->form = 2;
  q->body.value = top;
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION), "<failed>");
  // and a row-limit form the grammar does not make fails as well
  top->start = nullptr;
  top->form = 3;
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION), "<failed>");
}

TEST_F(StatementPrinterTest, SecondDialectAssignsIntoVariablesInTheSelectList) {
  ListCell* items = list_append(&ctx_, nullptr, name("a"));
  items = list_append(&ctx_, items, parse_new_select_item(&ctx_, name("b"), name_text("x")));
  ListCell* into = list_append(&ctx_, nullptr, name("@p"));
  // The result of list_append still leads to the first cell: the later write through into->element
  // renames @p, not @q.
  into = list_append(&ctx_, into, name("@q"));
  QuerySpecNode* q = parse_new_query_spec(&ctx_, 0, nullptr, items, into, &parse_new_from_item(&ctx_, table(nullptr, "t"))->common.header,
                                          nullptr, nullptr, nullptr, 0);
  // Targets and items pair by position, @p with a and @q with b. The alias x is dropped here
  // because the assignment takes its place.
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION, 1), "select @p=a,@q=b from t");
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION, 0), "select a,b as x into @p,@q from t");
  // a target that is no @ variable keeps the INTO form in both dialects
  reinterpret_cast<NameNode*>(into->element)->name = intern(PN_NAME_TEXT, "p");
  // (and a named item keeps "AS", which the grammar reads back as a name)
  EXPECT_EQ(print(&q->common.header, SQLGEN_MODE_EXPRESSION, 1), "select a,b as x into p,@q from t");
}

TEST_F(StatementPrinterTest, ConjunctsBracketADisjunctionOnlyBesideOtherConditions) {
  ParseNode* either = parse_new_binary(&ctx_, PN_OR, name("a"), name("b"));
  ListCell* one = list_append(&ctx_, nullptr, either);
  // A lone disjunction needs no brackets. Beside c it does, since AND binds tighter and "c and a
  // or b" would read back as (c and a) or b.
  EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_conjuncts(c, KW_WHERE, one); }), "where a or b");
  ListCell* two = list_append(&ctx_, nullptr, name("c"));
  two = list_append(&ctx_, two, either);
  EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_conjuncts(c, KW_WHERE, two); }), "where c and(a or b)");
  // An empty list also suppresses the WHERE keyword.
  EXPECT_EQ(run([&](SqlPrintContext* c) { sqlgen_print_conjuncts(c, KW_WHERE, nullptr); }), "");
}

}  // namespace
