// The checks of the grammar actions, as SQL texts each giving its error: ambiguous and
// unmatched change targets (408), UPDATE FROM over a join (413), a query used as one value
// with several columns (396), a variable declared twice (434), generated columns before
// format 37 (169) and after a fixed value (416 with message 5112), the grouping function
// without ROLLUP or CUBE (416 naming it), and the end-of-text syntax error (message 5049).
// Also the generated procedure calls and their reference list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar_fixture.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"

namespace grammar_checks_test {

// Checks the SQL grammar's errors and the trees it builds, from two directions. The first group
// hands whole SQL texts to parse() and compares the returned Outcome: error number, error text,
// offset, statement or printed tree. The second group calls the tree builders directly on the
// shared context ctx_, where a refused call throws ParseAbandon and leaves its status and token
// text behind to be read. Expected message texts are fetched from the catalog through the helper
// here, so they are not spelled out in the tests. The last group runs a table of constructs
// through the combinations of conformance error and warning levels.
std::string message(uint32_t number) {
  // The buffer starts zeroed, so a lookup that writes nothing yields an empty string, which the
  // table test below checks for.
  char text[256] = {};
  msg_get_text(number, text, sizeof text);
  return text;
}

// One row of the table test: the text, how to parse it and what must come back. The error number
// is compared for every row, while text and message are two optional ways to pin the error's text.
// A row that only cares about the number leaves them null and 0.
struct CheckCase {
  const char* sql;
  int32_t mode;
  uint32_t flags;
  uint32_t row;       // ERR_SUCCESS when the text is accepted
  const char* text;   // the error's text, or null when any
  uint32_t message;   // or a message whose text it is (0: none)
};

class GrammarChecksTest : public GrammarTest {};

// Runs the whole table through parse(). Refused texts stand beside close relatives that are
// accepted, so a check that becomes too strict fails here as well as one that is lost. For
// example, two columns are refused after = and IN but accepted under EXISTS.
TEST_F(GrammarChecksTest, EachTextGivesItsError) {
  constexpr int32_t M0 = PARSE_MODE_STATEMENTS;
  constexpr int32_t M5 = PARSE_MODE_DIALECT5;
  // Both bits are passed together in the rows that expect generated columns to get past the format
  // check. The row that passes 0 instead expects ERR_GENERATED_COLUMN_FORMAT with the column's
  // name as its text.
  constexpr uint32_t F37 = POPT_FORMAT_37 | POPT_FORMAT_37_B;
  const CheckCase cases[] = {
      // change targets against the FROM list
      {"delete t from t, t", M0, 0, ERR_TABLE_AMBIGUOUS, "t", 0},
      {"update t set a = 1 from u, t, t", M0, 0, ERR_TABLE_AMBIGUOUS, "t", 0},
      {"delete t as x from t", M0, 0, ERR_TABLE_AMBIGUOUS, "t", 0},
      {"delete t from t as x, t as y", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"delete t from t, u", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"delete x from t as x, t as y", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"delete t from t as x", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"update (t join u on t.a = u.a) set a = 1 from v", M0, 0, ERR_NOT_SUPPORTED, nullptr,
       MSG_UPDATE_FROM_NOT_SUPPORTED},
      // a query where one value is expected
      {"select a from t where a = (select a, b from u)", M0, 0, ERR_SUBQUERY_WIDTH, "", 0},
      {"select (select a, b from u)", M0, 0, ERR_SUBQUERY_WIDTH, "", 0},
      {"select a from t where a in (select a, b from u)", M0, 0, ERR_SUBQUERY_WIDTH, "", 0},
      {"select a from t where a not in (select a, b from u)", M0, 0, ERR_SUBQUERY_WIDTH, "", 0},
      {"select a from t where a > all (select a, b from u)", M0, 0, ERR_SUBQUERY_WIDTH, "", 0},
      {"select a from t where a = (select a from u)", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"select a from t where exists (select a, b from u)", M0, 0, ERR_SUCCESS, nullptr, 0},
      // variables declared by the statements of one batch
      {"declare @x int declare @x int", M5, 0, ERR_VARIABLE_DECLARED, "@x", 0},
      {"declare @x int declare @y int", M5, 0, ERR_SUCCESS, nullptr, 0},
      // generated columns
      {"create table t (a int generated as (1))", M0, 0, ERR_GENERATED_COLUMN_FORMAT, "a", 0},
      {"create table t (a int generated as (b + 1), b int)", M0, F37, ERR_SUCCESS, nullptr, 0},
      {"create table t (a int default 1 generated as (2))", M0, F37, ERR_SYNTAX, nullptr, MSG_SECOND_GENERATED_VALUE},
      {"create table t (a int compute (1) generated as (2))", M0, F37, ERR_SYNTAX, nullptr, MSG_SECOND_GENERATED_VALUE},
      // the grouping function needs a grouping marker (any function name is allowed: 0x8)
      {"select grouping(a) from t group by a", M0, POPT_ANY_FUNCTION, ERR_SYNTAX, "grouping", 0},
      {"select a from t group by a having grouping(a) = 0", M0, POPT_ANY_FUNCTION, ERR_SYNTAX, "grouping", 0},
      {"select 1 + grouping(a) from t group by a", M0, POPT_ANY_FUNCTION, ERR_SYNTAX, "grouping", 0},
      {"select grouping(a) from t", M0, POPT_ANY_FUNCTION, ERR_SUCCESS, nullptr, 0},
      {"select a, grouping(a) from t group by rollup a", M0, POPT_ANY_FUNCTION, ERR_SUCCESS, nullptr, 0},
      {"select a from t group by cube a having grouping(a) = 0", M0, POPT_ANY_FUNCTION, ERR_SUCCESS, nullptr, 0},
      {"select count(a) from t group by a", M0, 0, ERR_SUCCESS, nullptr, 0},
      // index hints: one word per slot
      {"select a from t with (range relocate)", M0, 0, ERR_SYNTAX, nullptr, 0},
      {"select a from t with (raw refresh)", M0, 0, ERR_SYNTAX, nullptr, 0},
      {"select a from t with ()", M0, 0, ERR_SYNTAX, nullptr, 0},
      // trigger bodies: a written AFTER or INSTEAD OF on INSERT and DELETE is refused
      {"create trigger tr after insert, delete on t begin end", M0, 0, ERR_SYNTAX, nullptr, 0},
      {"create trigger tr instead of delete, insert on t begin end", M0, 0, ERR_SYNTAX, nullptr, 0},
      {"create trigger tr before insert, delete on t begin end", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"create trigger tr after insert, update on t begin end", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"create trigger tr resolve insert, delete on t begin end", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"create trigger tr on t for insert, delete as print 'x'", M5, 0, ERR_SUCCESS, nullptr, 0},
      // option names from a fixed list
      {"message 'x' type Warning", M0, 0, ERR_SUCCESS, nullptr, 0},
      {"message 'x' type loud", M0, 0, ERR_SYNTAX, "loud", 0},
      // a syntax error at the end of the text names the end
      {"select a from", M0, 0, ERR_SYNTAX, nullptr, MSG_SYNTAX_ERROR_NEAR_END},
  };
  for (const CheckCase& c : cases) {
    // Adds the SQL text to each failure message, since the assertions below are the same lines for
    // every row.
    SCOPED_TRACE(c.sql);
    Outcome o = parse(c.sql, c.mode, c.flags);
    // EXPECT is used rather than ASSERT, so one failing row does not keep the later rows from
    // running.
    EXPECT_EQ(o.row, c.row) << o.text;
    if (c.text != nullptr) {
      EXPECT_EQ(o.text, c.text);
    }
    if (c.message != 0) {
      // Guards the next comparison: if the catalog had no text for the number, an empty expected
      // text would match an error that carries no text at all.
      EXPECT_FALSE(message(c.message).empty());
      EXPECT_EQ(o.text, message(c.message));
    }
  }
}

// Round trip: parse, print the statement, parse the printed text and compare the two trees.
// Comparing trees rather than texts lets the printer choose its own spacing.
TEST_F(GrammarChecksTest, AGeneratedColumnPrintsBackAsItself) {
  Outcome o = parse("create table t (a int generated as (b + 1), b int)", PARSE_MODE_STATEMENTS,
                    POPT_FORMAT_37 | POPT_FORMAT_37_B);
  // Stops here on failure, because the statement is printed in the next step.
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  TestPrinted printed = test_print(nodes_, o.statement, 0, 2, POPT_FORMAT_37 | POPT_FORMAT_37_B);
  // The printer drops the blanks inside the expression, so the typed "b + 1" is looked for as
  // "b+1".
  EXPECT_NE(printed.text.find("generated as(b+1)"), std::string::npos) << printed.text;
  // The same format bits are needed again, since without them a generated column is refused
  // whatever its text.
  Outcome again = parse(printed.text, PARSE_MODE_STATEMENTS, POPT_FORMAT_37 | POPT_FORMAT_37_B);
  EXPECT_EQ(again.row, uint32_t(ERR_SUCCESS)) << again.text;
  EXPECT_EQ(again.tree, o.tree);
}

// The error must point at the unknown word itself, with offsets counted from 0 over the whole
// text. In "select 1; frob x" the semicolon is at 8 and the blank at 9, so the word starts at 10.
// In "frob frob" the first word is reported, not the second. A lone unknown word is named too,
// although the text ends right after it.
TEST_F(GrammarChecksTest, AnUnknownFirstWordIsReportedWhereItStarts) {
  struct Case {
    const char* sql;
    uint32_t offset;
    const char* text;
  } cases[] = {
      {"frobnicate t", 0, "frobnicate"},   {"  frobnicate t", 2, "frobnicate"}, {"frobnicate", 0, "frobnicate"},
      {"select 1; frob x", 10, "frob"},     {"frob frob", 0, "frob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Outcome o = parse(c.sql);
    EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
    EXPECT_EQ(o.offset, c.offset);
    EXPECT_EQ(o.text, c.text);
  }
}

// Both words are typed here as plain column names and must parse as such. The tree is searched for
// one of them to show that the name itself was kept.
TEST_F(GrammarChecksTest, TheLexerOnlyCodesAreNamesWhenTyped) {
  Outcome o = parse("select bad_token, window_call from t");
  EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_NE(o.tree.find("bad_token"), std::string::npos) << o.tree;
}

TEST_F(GrammarChecksTest, StandardFormsOfAggregatesAndBinaryStrings) {
  // ALL in an aggregate is the default written out.
  Outcome all = parse("select count(all a) from t");
  ASSERT_EQ(all.row, uint32_t(ERR_SUCCESS)) << all.text;
  // Equal trees mean that the written ALL leaves no trace behind.
  EXPECT_EQ(all.tree, parse("select count(a) from t").tree);
  // X'...' is a binary string of the bytes its hex digits give.
  Outcome binary = parse("select X'303132', x''");
  ASSERT_EQ(binary.row, uint32_t(ERR_SUCCESS)) << binary.text;
  // Walks from the statement to the first select item; the ASSERT above guarantees that there is a
  // statement to follow.
  auto* q = static_cast<QuerySpecNode*>(binary.statement->detail);
  auto* item = static_cast<ParseNode*>(q->select_list->element);
  // The list may hold the expression directly or wrapped in a select item node, whose first
  // operand is then the expression. Both shapes are accepted.
  if (item->kind == PN_SELECT_ITEM) item = reinterpret_cast<OperatorNode*>(item)->operand[0];
  ASSERT_EQ(item->kind, PN_BINARY_TEXT);
  // The hex pairs 30, 31 and 32 are the ASCII codes of '0', '1' and '2', so six digits give three
  // bytes. None of them is zero, which lets a C string comparison see the whole value.
  EXPECT_STREQ(reinterpret_cast<TextNode*>(item)->text, "012");
  // Three malformed forms: an odd number of digits, a character that is not a hex digit, and a
  // missing closing quote.
  for (const char* bad : {"select x'303'", "select x'3g'", "select x'30"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(bad).row, uint32_t(ERR_SYNTAX));
  }
  // A name x followed by a blank and a text is still a name and an alias.
  EXPECT_EQ(parse("select x 'y' from t").row, parse("select a 'y' from t").row);
}

// The notes of generated calls, in the order the value service receives them.
class NotingService final : public ValueService {
 public:
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  // No references are counted: the test owns the object as a local variable, so release must never
  // delete it.
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  // The lookup and the digest below return -1 and leave their output arguments untouched; these
  // tests only use the note functions.
  int32_t lookup_function(const char*, uint16_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                          int32_t*, int32_t*, int32_t*) override {
    return -1;
  }
  int32_t digest_secret(char*, uint32_t, uint32_t*, const char*, const char*, uint32_t, int32_t) override { return -1; }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t number) override { notes.push_back("number " + std::to_string(number)); }
  // Null gets its own note, which keeps it apart from a real text and avoids building a string
  // from a null pointer.
  void note_text(const char* text) override { notes.push_back(text != nullptr ? std::string("text ") + text : "no text"); }
  void note_done() override { notes.push_back("done"); }
  std::vector<std::string> notes;
};

// Uses the builder functions directly on ctx_, without any SQL text.
class GeneratedCallTest : public TreeBuildingTest {};

TEST_F(GeneratedCallTest, CallsAreNotedAndKeptInOrder) {
  NotingService service;
  // The builders reach the service through this global, so it has to be set before the first call.
  g_sql_value_service = &service;
  GeneratedCallRecord* first = parse_new_generated_call(&ctx_, 5, nullptr);
  // The length passed is that of "proc_text", 9 characters without the terminator.
  const char* name = parse_intern_text(&ctx_, PN_NAME_TEXT, "proc_text", 9);
  GeneratedCallRecord* second = parse_new_generated_call(&ctx_, 6, name);
  // Cleared before the first ASSERT. An ASSERT that fails returns at once, and the global would
  // then still point to a local object that is gone.
  g_sql_value_service = nullptr;

  // Each call sends its number, then done, then the text, so the text note comes after done. A
  // call without a name still sends a text note, with null.
  EXPECT_EQ(service.notes, (std::vector<std::string>{"number 5", "done", "no text", "number 6", "done",
                                                     "text proc_text"}));
  // The list keeps creation order: the head stays at the first call and the second is linked
  // behind it.
  ASSERT_EQ(ctx_.references, first);
  ASSERT_EQ(first->next, second);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_STREQ(first->procedure->owner, PARSE_GENERATED_CALL_OWNER);
  EXPECT_STREQ(first->procedure->table, PARSE_GENERATED_CALL);
  EXPECT_EQ(first->arguments, nullptr);
  // Passing a name selects a different procedure, one that takes the text as its argument; without
  // a name the argument list stays null.
  EXPECT_STREQ(second->procedure->table, PARSE_GENERATED_CALL_WITH_TEXT);
  ASSERT_NE(second->arguments, nullptr);
  const auto* text = static_cast<const char*>(second->arguments->element);
  EXPECT_STREQ(text, "proc_text");
  // The name was interned as PN_NAME_TEXT, yet the node behind the argument's characters must be a
  // string node.
  EXPECT_EQ(text_node_of(text)->header.kind, PN_STRING_TEXT);  // a name is passed as a string
  EXPECT_EQ(first->description, nullptr);
}

class SmallBuilderTest : public TreeBuildingTest {};

TEST_F(SmallBuilderTest, ChecksOfValuesFlagsAndSettings) {
  // An accepted value comes back with bit 30 set on top of it, so 2 gives 1073741826. The limits 2
  // and 64 are both inside the range; 1 and 65 just miss it.
  EXPECT_EQ(parse_check_range_2_64(&ctx_, 2), 2 | (1 << 30));
  EXPECT_EQ(parse_check_range_2_64(&ctx_, 64), 64 | (1 << 30));
  EXPECT_THROW(parse_check_range_2_64(&ctx_, 1), ParseAbandon);
  // The refused number is left in the context as text, for the error to name.
  EXPECT_STREQ(ctx_.token_text, "1");
  EXPECT_THROW(parse_check_range_2_64(&ctx_, 65), ParseAbandon);
  // Disjoint sets are joined: 0x3 and 0xC give 0xF. The next pair shares bit 0x2 and is refused.
  EXPECT_EQ(parse_check_disjoint_flags(&ctx_, 0x3, 0xC), 0xFu);
  EXPECT_THROW(parse_check_disjoint_flags(&ctx_, 0x3, 0x2), ParseAbandon);

  EXPECT_THROW(parse_require_flag200000(&ctx_), ParseAbandon);
  ctx_.option_flags |= POPT_DB_FLAG_10;
  // The same call that threw above must now pass, so this option bit alone makes the difference.
  parse_require_flag200000(&ctx_);

  EXPECT_EQ(parse_check_engine_setting(&ctx_, "ROWAN"), PARSE_ENGINE_SETTING_NONE);
  EXPECT_EQ(parse_check_engine_setting(&ctx_, "default"), PARSE_ENGINE_SETTING_NONE);
  const std::string long_name(40, 'z');
  EXPECT_THROW(parse_check_engine_setting(&ctx_, long_name.c_str()), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_NOT_SUPPORTED));
  // The name in the error text is cut to 32 characters after the prefix: 40 were passed, so 8 are
  // dropped.
  EXPECT_EQ(std::string(ctx_.token_text), PARSE_ENGINE_SETTING_PREFIX + std::string(32, 'z'));
}

// A name is taken when its mask shares at least one bit with the caller's mask, and its code is
// returned. For "beta", 0x2 & 0x6 is 0x2 and gives 20, while 0x2 & 0x1 is 0 and is refused.
// "ALPHA" finds "alpha", so case does not matter.
TEST_F(SmallBuilderTest, OptionNamesAreTakenOnlyWhereTheirMaskAllows) {
  const ParseOptionName names[] = {{"alpha", 10, 0x1}, {"beta", 20, 0x2}, {"both", 30, 0x3}};
  EXPECT_EQ(parse_check_option_name(&ctx_, "ALPHA", names, 3, 0x1), 10);
  EXPECT_EQ(parse_check_option_name(&ctx_, "both", names, 3, 0x2), 30);
  EXPECT_EQ(parse_check_option_name(&ctx_, "beta", names, 3, 0x6), 20);
  EXPECT_THROW(parse_check_option_name(&ctx_, "beta", names, 3, 0x1), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_SYNTAX));
  EXPECT_STREQ(ctx_.token_text, "beta");
  // A name that is not in the list fails like one that is masked out, with the written word as the
  // error's text.
  EXPECT_THROW(parse_check_option_name(&ctx_, "gamma", names, 3, 0x3), ParseAbandon);
  EXPECT_STREQ(ctx_.token_text, "gamma");
}

TEST_F(SmallBuilderTest, VersionedRecordsNeedFormat34) {
  int a = 0, b = 0;
  // Cleared explicitly, so the refusal does not depend on the options the fixture starts with.
  ctx_.option_flags &= ~POPT_FORMAT_34;
  EXPECT_THROW(parse_new_versioned_record(&ctx_, 7, &a), ParseAbandon);
  EXPECT_EQ(ctx_.status, uint32_t(ERR_NEEDS_NEWER_FORMAT));
  EXPECT_EQ(std::string(ctx_.token_text), message(MSG_NEEDS_NEWER_FORMAT_VERSIONED));
  ctx_.option_flags |= POPT_FORMAT_34;
  VersionedRecord* r = parse_new_versioned_record(&ctx_, 7, &a, nullptr, &b);
  EXPECT_EQ(r->kind, 7);
  // The count is the number of values passed, not the number that are set: the null in the middle
  // keeps its slot, and the slot after the last value is null.
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->values[0], &a);
  EXPECT_EQ(r->values[1], nullptr);
  EXPECT_EQ(r->values[2], &b);
  EXPECT_EQ(r->values[3], nullptr);
  EXPECT_EQ(parse_new_versioned_record(&ctx_, 1)->count, 0);
}

TEST_F(SmallBuilderTest, TriggerBodiesWrapTheirConditionAndTakeTheScope) {
  StatementRecord* body = parse_new_sub_statement(&ctx_, STMT_COMPOUND, nullptr);
  ParseNode* when = parse_new_leaf(&ctx_, PN_NULL);
  // the REFERENCING scope moves from the context to the definition
  parse_set_correlation_name(&ctx_, 0, "o");
  // Remembered now, because building the trigger body takes the scope out of the context.
  CorrelationScope* scope = ctx_.correlation_scope;
  StatementRecord* s = parse_new_sub_statement(&ctx_, STMT_CREATE_TRIGGER, nullptr);
  TriggerDefinition* t = parse_new_trigger_body(&ctx_, s, nullptr, 0, 3, nullptr, 0, nullptr, 1, when, body);
  // The context must be left empty, otherwise the next trigger would pick up this one's
  // correlation names. The plain trigger below confirms it with a null scope.
  EXPECT_EQ(ctx_.correlation_scope, nullptr);
  EXPECT_EQ(t->scope, scope);
  EXPECT_STREQ(t->correlation[0], "o");
  EXPECT_EQ(t->flags, TRIGGER_WHEN);
  ASSERT_NE(t->body, nullptr);
  // The WHEN condition is stored by wrapping the body in an IF statement. The two accessors must
  // undo the wrapping and return the very nodes that were passed in.
  EXPECT_EQ(t->body->kind, STMT_IF);
  EXPECT_EQ(trigger_when_condition(t), when);
  EXPECT_EQ(trigger_written_body(t), body);
  // without a condition the body stands as written
  TriggerDefinition* plain = parse_new_trigger_body(&ctx_, s, nullptr, 0, 1, nullptr, 0, nullptr, 0, nullptr, body);
  EXPECT_EQ(plain->body, body);
  EXPECT_EQ(trigger_when_condition(plain), nullptr);
  EXPECT_EQ(plain->scope, nullptr);
  EXPECT_EQ(plain->flags, 0u);
  // a written AFTER or INSTEAD OF on INSERT and DELETE is refused; the second dialect writes no timing
  EXPECT_THROW(parse_new_trigger_body(&ctx_, s, nullptr, 1, 3, nullptr, 0, nullptr, 0, nullptr, body), ParseAbandon);
  EXPECT_THROW(parse_new_trigger_body(&ctx_, s, nullptr, 2, 3, nullptr, 0, nullptr, 0, nullptr, body), ParseAbandon);
  // With the marker set on the statement, the same timing 1 and events 3 that were refused above
  // are accepted.
  s->marker = 1;
  TriggerDefinition* second = parse_new_trigger_body(&ctx_, s, nullptr, 1, 3, nullptr, 0, nullptr, 1, nullptr, body);
  EXPECT_EQ(second->flags, TRIGGER_CONTEXT_SCOPE);
}

// Statements are appended to the list on top of a stack. Opening a nested list must not disturb
// the outer one, and after a pop appending continues where the outer list stopped.
TEST_F(SmallBuilderTest, StatementListStackAndPendingStatements) {
  EXPECT_EQ(parse_append_to_current_list(&ctx_, nullptr), nullptr);  // no list open
  int a = 0, b = 0, c = 0;
  parse_push_statement_list(&ctx_, nullptr);
  // The first append creates the list. Later appends also return its first cell, which is why
  // outer->element is still &a after &c has been added.
  ListCell* outer = parse_append_to_current_list(&ctx_, &a);
  ASSERT_NE(outer, nullptr);
  parse_push_statement_list(&ctx_, outer);  // the same list on top: not pushed again
  // Opens a nested list, so &b goes there and not behind &a.
  parse_push_statement_list(&ctx_, nullptr);
  ListCell* inner = parse_append_to_current_list(&ctx_, &b);
  parse_pop_statement_list(&ctx_);
  outer = parse_append_to_current_list(&ctx_, &c);
  ASSERT_NE(outer->next, nullptr);
  EXPECT_EQ(outer->element, &a);
  EXPECT_EQ(outer->next->element, &c);
  EXPECT_EQ(inner->element, &b);
  EXPECT_EQ(inner->next, nullptr);
  parse_pop_statement_list(&ctx_);
  // Two pops empty the stack after three pushes, which holds only because pushing the list already
  // on top added nothing.
  EXPECT_EQ(ctx_.statement_list_stack, nullptr);

  // The pending variant takes its kind from the context instead of an argument, so it has to be
  // set before the call.
  ctx_.pending_kind = 37;
  StatementRecord* pending = parse_new_sub_statement_pending(&ctx_, &a);
  EXPECT_EQ(pending->kind, 37);
  EXPECT_EQ(pending->detail, &a);
  StatementRecord* s154 = parse_new_statement_154(&ctx_, 12);
  EXPECT_EQ(s154->kind, 154);
  EXPECT_EQ(s154->line, 12);
  EXPECT_EQ(s154->detail, nullptr);
  // Serials grow in the order in which the statements are created.
  EXPECT_GT(s154->serial, pending->serial);
}

}  // namespace grammar_checks_test

namespace grammar_checks_test {

// Conformance: each construct needs a level (0 entry SQL, 1 intermediate, 2 full SQL and
// later standard forms, 3 the dialects' own forms). Below the error level (option 60) it is
// refused with error 251; below the warning level (option 62) it parses with warning 481.
struct LevelCase {
  const char* sql;
  // The lowest error level at which the text is accepted; a text using several constructs is
  // listed under its highest one.
  uint16_t level;
};

// Each text is kept small so that the construct under test decides the level. A key join stands at
// 3, for instance, although a plain join with ON needs only 1.
const LevelCase kLevels[] = {
    {"select a from t where a = 1", 0},
    {"select x'30' from t", 0},
    {"insert into t values (1, 2)", 0},
    {"select cast(a as int) from t", 1},
    {"select case when a = 1 then 2 end from t", 1},
    {"select case a when 1 then 2 end from t", 1},
    {"select a || b from t", 1},
    {"select a from t except select b from u", 1},
    {"select a from t intersect select b from u", 1},
    {"select a from t join u on t.a = u.a", 1},
    {"select a from t left outer join u on t.a = u.a", 1},
    {"select a from t cross join u", 2},
    {"select a from t natural join u", 2},
    {"select a from t full join u on t.a = u.a", 2},
    {"select a, count(*) from t group by rollup a", 2},
    {"select a, count(*) from t group by cube a", 2},
    {"select top 1 a from t", 3},
    {"select a from t key join u", 3},
    {"select a % 2, a from t", 3},
    {"select a & 1 from t", 3},
    {"select a | 1 from t", 3},
    {"select a ^ 1 from t", 3},
    {"select ~a from t", 3},
    {"select a from t where a == 1", 3},
    {"select a from t where a *= b", 3},
    {"select convert(int, a) from t", 3},
    {"select a from t with (range)", 3},
    {"select (if a = 1 then 2 else 3 endif) from t", 3},
    {"delete from t limit 1", 3},
    {"delete t from t, u", 3},
    {"update t set a = 1 from t, u", 3},
    {"select sqlcode, sqlstate from t", 3},
    {"select current utc timestamp, current remote user from t", 3},
    {"create table t (a timestamp default timestamp)", 3},
    {"create table t (a timestamp default utc timestamp)", 3},
};

TEST_F(GrammarChecksTest, ConformanceLevelsRefuseOrFlagEachConstruct) {
  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(c.sql);
    for (uint16_t error_level = 0; error_level <= 3; ++error_level) {
      // The warning level runs only up to the error level, which gives 1 + 2 + 3 + 4 = 10 pairs
      // for each text.
      for (uint16_t warning_level = 0; warning_level <= error_level; ++warning_level) {
        // Both levels must be set before parse_at_levels, which is handed nothing but the SQL
        // text.
        options_error_level = error_level;
        options_warning_level = warning_level;
        Outcome o = parse_at_levels(c.sql);
        uint32_t want = ERR_SUCCESS;
        // Refusal is tested first, because a refused construct is below the warning level too. For
        // ROLLUP at level 2, error level 1 refuses it, error 2 with warning 1 warns, and error 2
        // with warning 2 accepts it silently.
        if (error_level < c.level) {
          want = ERR_LANGUAGE_LEVEL;
        } else if (warning_level < c.level) {
          want = ERR_LANGUAGE_LEVEL_WARNING;
        }
        EXPECT_EQ(o.row, want) << "error level " << error_level << ", warning level " << warning_level << ": "
                               << o.text;
        // A warning still delivers the statement; only a refusal leaves it null.
        EXPECT_EQ(o.statement != nullptr, want != uint32_t(ERR_LANGUAGE_LEVEL));
      }
    }
  }
}

}  // namespace grammar_checks_test
