// The remote, database-file and forwarded statements: a corpus of every kind in every parse
// mode that holds it, checked for the statement kind and the printed tree; the SQL text
// generator's round trip over the corpus; the detail records the generator refuses; and
// syntax errors inside these statements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "grammar_fixture.h"
#include "runtime/error_codes.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/sql_generator.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"

namespace grammar_remote_file_test {

namespace {

// Checks statement texts against expected trees and takes them through parse, print and parse
// again. A table of cases drives the first two tests: one compares the parsed kind and tree, the
// other prints the parsed record and demands that the new text yields the same tree. Smaller
// tables then pin exact printed texts, batch wrapping, records damaged after parsing that must not
// print, and error positions. All tests share the fixture's allocator, which TearDown destroys, so
// a statement pointer must not outlive its test. The row of the latest print is kept in a member
// and must be read before the next print.
struct Case {
  // Chooses the dialect as well as the grammar entry: the tests print trees of modes 5 and 6 in
  // dialect 1 and those of modes 0 and 4 in dialect 0. Modes 4 and 5 also accept several
  // statements.
  int32_t mode;
  int32_t kind;      // the kind of the statement (of the procedure body for kinds 97 to 99)
  const char* sql;
  // Compared as an exact string, so spacing and field order matter. An apostrophe after a kind
  // number marks the second dialect: "drop policy pol" gives "109 pol" in mode 0 and "109' pol" in
  // mode 5.
  const char* tree;  // the printed tree
};

// Near-identical texts can take different forms, and these rows pin the choice. "java ascii 12" is
// form 5 with n:12, but "java ascii -3" is form 4 with value:(negate 3), since a signed number
// there is read as an expression; "transaction handler -7" does keep n:-7. INVOKER shows as f:1,
// and INTERVAL shows no flag. Options stay in source order. In mode 4 a single statement comes
// back as itself, even with a closing ';', while several are gathered in a record of kind 90. A
// new row is also picked up by the round trip test, so it must be printable.
const Case kCorpus[] = {
    // procedure and function bodies kept outside the database (default dialect only)
    {0, 97, "create procedure o.p(in a int) external name 'lib@entry' parallel modified",
     "41 (procedure o.p [(1/0 a type2)] {97 'lib@entry'})"},
    {4, 97, "alter procedure p() external name 'e' parallel modified",
     "60 (procedure p [] {97 'e'})"},
    {0, 98, "create procedure p() detach name 'worker'",
     "41 (procedure p [] {98 'worker'})"},
    {4, 98, "create function f2(a int) returns int detach name 'fn'",
     "41 (procedure f2 [(4/2 f2 type2) (1/1 a type2)] {98 'fn'})"},
    {0, 99, "create procedure p(a int) result (x int) content 'srv;db;p'",
     "41 (procedure p [(1/0 a type2)] result:[(0/3 x type2)] {99 'srv;db;p'})"},
    {4, 99, "alter function f3() returns varchar(10) deterministic content 'x'",
     "60 (procedure f3 [(4/2 f3 type9(10))] f:8 {99 'x'})"},
    // remote types and subtransactions
    {0, 103, "create remote type action",
     "103 (name:action)"},
    {4, 103, "create remote type rt concurrency 4 * x",
     "103 (name:rt value:(multiply 4 x))"},
    {5, 103, "create remote type rt concurrency 2",
     "103' (name:rt value:2)"},
    {6, 103, "create remote type rt",
     "103' (name:rt)"},
    {0, 104, "drop remote type rt concurrency 'low'",
     "104 (name:rt value:'low')"},
    {5, 104, "drop remote type rt",
     "104' (name:rt)"},
    {6, 104, "drop remote type rt concurrency @c",
     "104' (name:rt value:@c)"},
    {0, 105, "alter subtrans type st concurrency f(1)",
     "105 (name:st value:(builtin f [1]))"},
    {4, 105, "alter subtrans type st",
     "105 (name:st)"},
    {5, 105, "alter subtrans type st concurrency 1 + 2",
     "105' (name:st value:(add 1 2))"},
    {6, 105, "alter subtrans type st",
     "105' (name:st)"},
    // DROP DATATYPE, DROP POLICY
    {0, 107, "drop datatype dt",
     "107 dt"},
    {5, 107, "drop datatype dt",
     "107' dt"},
    {6, 107, "drop datatype dt",
     "107' dt"},
    {0, 109, "drop policy pol",
     "109 pol"},
    {4, 109, "drop policy pol;",
     "109 pol"},
    {5, 109, "drop policy pol",
     "109' pol"},
    {6, 109, "drop policy pol;",
     "109' pol"},
    // pass-through precision
    {0, 110, "passthrough only",
     "110 -"},
    {0, 110, "passthrough only with precision 10, a + 1, 'x'",
     "110 (value:10 list:[(add a 1) 'x'])"},
    {4, 110, "passthrough only with precision 3",
     "110 (value:3)"},
    {5, 110, "passthrough only",
     "110' -"},
    {6, 110, "passthrough only with precision @p, 2",
     "110' (value:@p list:[2])"},
    // QUIESCE: its word may stand as a name, so a batch of the second dialect cannot hold it
    {0, 111, "quiesce",
     "111 -"},
    {4, 111, "quiesce",
     "111 -"},
    {6, 111, "quiesce",
     "111' -"},
    // database files
    {0, 113, "create file 'f.db' for deny 'src.db' page size 4096 collation '1252'",
     "113 (name:f.db name2:src.db options:[(v:1 n:4096) (v:2 name:1252)])"},
    {4, 113, "create file 'f.db' for deny 's'",
     "113 (name:f.db name2:s)"},
    {5, 113, "create file 'f.db' for deny 's' page size 2048",
     "113' (name:f.db name2:s options:[(v:1 n:2048)])"},
    {6, 113, "create file 'it''s.db' for deny 's'",
     "113' (name:it's.db name2:s)"},
    {0, 114, "alter file 'f.db' references 'g.db' page size 8192",
     "114 (name:f.db name2:g.db options:[(v:1 n:8192)])"},
    {5, 114, "alter file 'f.db' references 'g.db'",
     "114' (name:f.db name2:g.db)"},
    {6, 114, "alter file 'f.db' references 'g.db' collation 'x'",
     "114' (name:f.db name2:g.db options:[(v:2 name:x)])"},
    {0, 115, "backup file deny 'f.db' from '/bk' key 'k1'",
     "115 (name:f.db name2:/bk value:'k1')"},
    {4, 115, "backup file deny 'f.db' from '/bk'",
     "115 (name:f.db name2:/bk)"},
    {5, 115, "backup file deny 'f.db' from '/bk' key 'k1'",
     "115' (name:f.db name2:/bk value:'k1')"},
    {6, 115, "backup file deny 'f.db' from '/bk'",
     "115' (name:f.db name2:/bk)"},
    {0, 116, "restore file minute 'f.db' from '/bk' key 'k'",
     "116 (name:f.db name2:/bk value:'k')"},
    {4, 116, "restore file minute 'f.db' from '/bk'",
     "116 (name:f.db name2:/bk)"},
    {5, 116, "restore file minute 'f.db' from '/bk'",
     "116' (name:f.db name2:/bk)"},
    {6, 116, "restore file minute 'f.db' from '/bk' key 'k'",
     "116' (name:f.db name2:/bk value:'k')"},
    {0, 117, "drop file deny 'f.db' from '/bk'",
     "117 (name:f.db name2:/bk)"},
    {5, 117, "drop file deny 'f.db' from '/bk'",
     "117' (name:f.db name2:/bk)"},
    {6, 117, "drop file deny 'f.db' from '/bk'",
     "117' (name:f.db name2:/bk)"},
    // installation data, DETACH DATABASE
    {0, 120, "install database nonclustered",
     "120 ()"},
    {4, 120, "install database nonclustered collation 'utf8' page size 2048",
     "120 (options:[(v:2 name:utf8) (v:1 n:2048)])"},
    {5, 120, "install database nonclustered page size 1024",
     "120' (options:[(v:1 n:1024)])"},
    {6, 120, "install database nonclustered",
     "120' ()"},
    {0, 121, "detach database db1",
     "121 db1"},
    {4, 121, "detach database db1",
     "121 db1"},
    {6, 121, "detach database db1",
     "121' db1"},
    // forwarded statements
    {0, 122, "allow index c for select a from t where a > 1 order by a",
     "122 (name:c query:(select [a] from:(table t) where:[(gt a 1)] order:[a asc]))"},
    {4, 122, "allow index c for select a from t union select b from u",
     "122 (name:c query:(union (select [a] from:(table t)) (select [b] from:(table u))))"},
    {6, 122, "allow index c for select a from t",
     "122' (name:c query:(select [a] from:(table t)))"},
    {0, 123, "allow index index o.t",
     "123 (obj:o.t)"},
    {4, 123, "allow index index t",
     "123 (obj:t)"},
    {6, 123, "allow index index #tmp",
     "123' (obj:#tmp)"},
    {0, 124, "remove index index t, o.u, #tmp",
     "124 (tables:[t o.u #tmp])"},
    {4, 124, "remove index index t",
     "124 (tables:[t])"},
    {5, 124, "remove index index t, u",
     "124' (tables:[t u])"},
    {6, 124, "remove index index o.t",
     "124' (tables:[o.t])"},
    {0, 125, "alter external interval into t index size",
     "125 (v:1 obj:t)"},
    {0, 125, "alter external invoker into o.t table size",
     "125 (v:2 f:1 obj:o.t)"},
    {0, 125, "alter external interval into t holdlock index",
     "125 (v:3 obj:t)"},
    {0, 125, "alter external interval into t java ascii a + 1",
     "125 (v:4 obj:t value:(add a 1))"},
    {0, 125, "alter external interval into t java ascii 12",
     "125 (v:5 obj:t n:12)"},
    {0, 125, "alter external interval into t jdk 'x' using o.u",
     "125 (v:6 obj:t value:'x' table:o.u)"},
    {0, 125, "alter external invoker into t deny size",
     "125 (v:7 f:1 obj:t)"},
    {0, 125, "alter external interval into t group size",
     "125 (v:8 obj:t)"},
    {0, 125, "alter external interval into t check deny",
     "125 (v:9 obj:t)"},
    {0, 125, "alter external interval into t deny ascii",
     "125 (v:10 obj:t)"},
    {0, 125, "alter external interval into t start json f(2)",
     "125 (v:11 obj:t value:(builtin f [2]))"},
    {0, 125, "alter external interval into t rollback json",
     "125 (v:12 obj:t)"},
    {0, 125, "alter external interval into t table level u",
     "125 (v:13 obj:t table:u)"},
    {0, 125, "alter external interval into t transaction handler 7",
     "125 (v:14 obj:t n:7)"},
    {4, 125, "alter external invoker into t transaction handler -7",
     "125 (v:14 f:1 obj:t n:-7)"},
    {5, 125, "alter external interval into t java ascii -3",
     "125' (v:4 obj:t value:(negate 3))"},
    {6, 125, "alter external invoker into t jdk @v using u",
     "125' (v:6 f:1 obj:t value:@v table:u)"},
    // statements of a compound statement's body
    {0, 35, "begin quiesce; detach database d; allow index index t; drop policy p end",
     "35 (begin {111 -; 121 d; 123 (obj:t); 109 p})"},
    // batches: separated by ';' in the default dialect, one after the other in the second
    {4, 90, "drop policy p1; backup file deny 'a' from 'b'; create remote type r",
     "90 (procedure - [] {109 p1; 115 (name:a name2:b); 103 (name:r)})"},
    {5, 90, "drop policy p1 drop file deny 'a' from 'b' passthrough only create remote type r concurrency 1",
     "90' (procedure - [] {109' p1; 117' (name:a name2:b); 110' -; 103' (name:r value:1)})"},
};

// Finds the record whose kind a case names. Kinds 97 to 99 never stand at the root in the corpus:
// "alter procedure p() external name 'e' parallel modified" parses to a root of kind 60 whose body
// has kind 97. For other kinds the root itself is the answer, and no nested statements are
// searched.
const StatementRecord* statement_of_kind(const StatementRecord* s, int32_t kind) {
  // A missing tree is passed on as null, so that the caller's assertion reports it instead of a
  // crash here.
  if (s == nullptr) return nullptr;
  // The root's kind must be tested before the cast below, because the type behind detail depends
  // on it. If the root is no procedure, it is returned unchanged and the caller's kind comparison
  // fails.
  if (kind >= 97 && kind <= 99 && (s->kind == STMT_CREATE_PROCEDURE || s->kind == 60)) {
    return static_cast<const ProcedureDefinition*>(s->detail)->body;
  }
  return s;
}

// Adds printing to the parsing fixture. Trees are built with nodes_ and the same allocator is
// handed to the printer, so parsed statements can be altered and printed again within one test.
class RemoteFileGrammarTest : public GrammarTest {
 protected:
  // Prints a tree in a dialect (2: each statement in the dialect of its marker); "<failed>"
  // when the generator refuses it, with the error row in print_row_.
  std::string print(const StatementRecord* tree, uint16_t dialect, int32_t mode = SQLGEN_MODE_STATEMENT) {
    // The cast is there because the printer takes a non-const record. Callers that need the tree
    // as it was parsed compare with the string in Outcome, which was dumped before any printing.
    TestPrinted p = test_print(nodes_, const_cast<StatementRecord*>(tree), mode, dialect);
    // Overwritten by every print, successful or not, so a test that wants the error row must read
    // it before it prints again.
    print_row_ = p.row;
    return p.text;
  }

  // Parses a text that must be valid and answers its statement's detail.
  StatementDetail* parsed_detail(const char* sql, StatementRecord** statement) {
    // Uses the default mode 0, so texts passed here must be valid single statements of the default
    // dialect.
    Outcome o = parse(sql);
    // A googletest ASSERT returns without a value and cannot be used in a function that returns
    // one. EXPECT records the failure, and the caller must still check the result for null.
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << sql << ": " << o.text;
    *statement = o.statement;
    // The cast holds for statements whose detail is a StatementDetail. Procedure statements carry
    // a ProcedureDefinition instead and must not be fetched through this method.
    return o.statement != nullptr ? static_cast<StatementDetail*>(o.statement->detail) : nullptr;
  }

  // Starts as success, but has a meaning only after print has run in the current test; googletest
  // builds a new fixture object for each test.
  uint32_t print_row_ = ERR_SUCCESS;
};

// The kind is checked on the record that statement_of_kind picks, but the tree is checked from the
// root. For "create procedure p() detach name 'worker'" the kind is 98, while the expected tree
// begins with 41 and holds the 98 in braces.
TEST_F(RemoteFileGrammarTest, EveryKindParsesToItsTreeInEachModeThatHoldsIt) {
  for (const Case& c : kCorpus) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ": " + c.sql);
    Outcome o = parse(c.sql, c.mode);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text << " at " << o.offset;
    // A text that fails to parse is reported and skipped, so the remaining rows still run. The
    // null check below is an ASSERT and ends the whole test.
    if (o.row != uint32_t(ERR_SUCCESS)) continue;
    const StatementRecord* s = statement_of_kind(o.statement, c.kind);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(o.tree, c.tree);
  }
}

// Proves that printing loses nothing the dump shows, without fixing the wording of the printed
// text; PrintedTexts does that for chosen forms.
TEST_F(RemoteFileGrammarTest, EveryCorpusStatementPrintsBackToTheSameTree) {
  for (const Case& c : kCorpus) {
    Outcome first = parse(c.sql, c.mode);
    ASSERT_EQ(first.row, uint32_t(ERR_SUCCESS)) << c.sql;
    // Modes 5 and 6 build trees marked for the second dialect, which is dialect 1 for the printer.
    // Printing must use the tree's own dialect because the text is parsed again in the same mode.
    const uint16_t own_dialect = c.mode == 5 || c.mode == 6 ? 1 : 0;
    // Dialect 2 follows the marker of each statement, so it must produce text that the original
    // mode accepts too. Both list elements need the same type for the loop's initializer list,
    // hence the uint16_t conversion.
    for (uint16_t dialect : {own_dialect, uint16_t(2)}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " dialect " + std::to_string(dialect) + ": " + c.sql);
      std::string printed = print(first.statement, dialect);
      // Parsing "<failed>" would only give a misleading syntax error, so a refusal stops the test
      // here and shows the generator's error row.
      ASSERT_NE(printed, "<failed>") << print_row_;
      // Parsed in the mode of the source, since another mode could reject the text or mark the
      // tree for the other dialect.
      Outcome second = parse(printed, c.mode);
      ASSERT_EQ(second.row, uint32_t(ERR_SUCCESS)) << "printed: " << printed << "\n" << second.text;
      EXPECT_EQ(second.tree, first.tree) << "printed: " << printed;
      // Printing the second tree must give the same text again. This catches output that drifts
      // from pass to pass although the dumped trees agree.
      EXPECT_EQ(print(second.statement, dialect), printed);
    }
  }
}

// The texts the generator writes: the words of each form in their order, the same in both
// dialects.
TEST_F(RemoteFileGrammarTest, PrintedTexts) {
  // Holds source and expected text apart because they may differ in case and spacing.
  struct Printed {
    int32_t mode;
    const char* sql;
    const char* text;
  };
  // The first row shows what is normalised: the doubled space and the capitals go, and
  // "CONCURRENCY (4)" becomes "concurrency(4)" with its parentheses kept. List items are joined by
  // a bare comma, and options keep the order in which they were written.
  const Printed cases[] = {
      {0, "CREATE  REMOTE TYPE rt CONCURRENCY (4)", "create remote type rt concurrency(4)"},
      {0, "Backup File Deny 'a' From 'b' Key 'c'", "backup file deny 'a' from 'b' key 'c'"},
      {0, "create file 'x' for deny 'y' collation 'z' page size 512", "create file 'x' for deny 'y' collation 'z' page size 512"},
      {0, "passthrough only with precision 1,2", "passthrough only with precision 1,2"},
      {0, "alter external invoker into o.t jdk 1 using u", "alter external invoker into o.t jdk 1 using u"},
      {0, "remove index index a,b", "remove index index a,b"},
      {6, "install database nonclustered page size 4096", "install database nonclustered page size 4096"},
      {6, "restore file minute 'a' from 'b'", "restore file minute 'a' from 'b'"},
  };
  for (const Printed& c : cases) {
    Outcome o = parse(c.sql, c.mode);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text;
    // Mode 6 is the one second-dialect mode in this table, so it alone is mapped to dialect 1. A
    // row of mode 5 would need the mapping that the round trip test uses.
    EXPECT_EQ(print(o.statement, c.mode == 6 ? 1 : 0), c.text) << c.sql;
  }
}

// In the second dialect's batch form, the file statements and DETACH DATABASE stand in a
// block of their own; the remote types do not.
TEST_F(RemoteFileGrammarTest, FileStatementsAreWrappedInTheSecondDialectsBatchForm) {
  // Mode 6 yields a tree marked for the second dialect. It is then printed in both dialects to
  // show that the wrapping follows the dialect asked for and not the marker.
  Outcome file = parse("drop file deny 'a' from 'b'", 6);
  ASSERT_EQ(file.row, uint32_t(ERR_SUCCESS));
  // The opening and closing texts stand on lines of their own around the statement. They come from
  // the generator's constants, so a change to their wording does not break this test, but a change
  // to the line breaks does.
  EXPECT_EQ(print(file.statement, 1, SQLGEN_MODE_BATCH),
            std::string(SQLGEN_BATCH_OPEN) + "\ndrop file deny 'a' from 'b'\n" + SQLGEN_BATCH_CLOSE);
  EXPECT_EQ(print(file.statement, 0, SQLGEN_MODE_BATCH), "drop file deny 'a' from 'b'");
  Outcome detach = parse("detach database d", 6);
  ASSERT_EQ(detach.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(print(detach.statement, 1, SQLGEN_MODE_BATCH),
            std::string(SQLGEN_BATCH_OPEN) + "\ndetach database d\n" + SQLGEN_BATCH_CLOSE);
  // The counterexample: same mode, same dialect and same batch form, but no block around the
  // statement.
  Outcome remote = parse("drop remote type r", 6);
  ASSERT_EQ(remote.row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(print(remote.statement, 1, SQLGEN_MODE_BATCH), "drop remote type r");
}

// Records the grammar never makes: the generator refuses them with error 292 rather than
// write a text that reads back differently (or not at all).
TEST_F(RemoteFileGrammarTest, RecordsTheGrammarCannotMakeFailWithError292) {
  // Pairs a valid text with one change to its parsed record. Starting from a real tree keeps all
  // other fields as the grammar sets them, so the refusal can be put down to that change.
  struct Refusal {
    const char* sql;
    // Takes both the record and its detail because one case clears the record's own detail
    // pointer. As a plain function pointer it accepts lambdas without captures only.
    void (*spoil)(StatementRecord*, StatementDetail*);
  };
  // The negative number shows why refusal is needed. "java ascii 3" parses to form 5 with number
  // 3; with -3 stored, the text would be "java ascii -3", which reads back as form 4 holding an
  // expression, so the tree would silently change.
  const Refusal cases[] = {
      // an alteration form outside 1..14, a direction other than INTERVAL / INVOKER
      {"alter external interval into t index size", [](StatementRecord*, StatementDetail* d) { d->variant = 15; }},
      {"alter external interval into t index size", [](StatementRecord*, StatementDetail* d) { d->variant = 0; }},
      {"alter external interval into t index size", [](StatementRecord*, StatementDetail* d) { d->flags = 2; }},
      // the number form with a negative number reads back as an expression
      {"alter external interval into t java ascii 3", [](StatementRecord*, StatementDetail* d) { d->number = -3; }},
      // JDK ... USING without its table
      {"alter external interval into t jdk 1 using u", [](StatementRecord*, StatementDetail* d) { d->record = nullptr; }},
      // two precision values with no ',' between them
      {"passthrough only with precision 1", [](StatementRecord*, StatementDetail* d) { d->value2 = d->value; }},
      // DROP FILE takes no key
      {"drop file deny 'a' from 'b'",
       [](StatementRecord*, StatementDetail* d) { d->value = &text_node_of(d->name)->header; }},
      // a database option this grammar does not read
      {"create file 'a' for deny 'b' page size 1",
       [](StatementRecord*, StatementDetail* d) { static_cast<StatementDetail*>(d->list->element)->variant = 3; }},
      {"install database nonclustered collation 'c'",
       [](StatementRecord*, StatementDetail* d) { static_cast<StatementDetail*>(d->list->element)->variant = 0; }},
      // an empty index list, a cursor loop without its query, a remote type without a name
      {"remove index index t", [](StatementRecord*, StatementDetail* d) { d->list = nullptr; }},
      {"allow index c for select 1", [](StatementRecord*, StatementDetail* d) { d->record = nullptr; }},
      {"create remote type r", [](StatementRecord*, StatementDetail* d) { d->name = nullptr; }},
      {"backup file deny 'a' from 'b'", [](StatementRecord* s, StatementDetail*) { s->detail = nullptr; }},
  };
  // Each case parses its text afresh, so the damage done by one case cannot reach the next, even
  // where the texts are the same.
  for (const Refusal& c : cases) {
    StatementRecord* s = nullptr;
    StatementDetail* d = parsed_detail(c.sql, &s);
    ASSERT_NE(d, nullptr) << c.sql;
    // printable before it is spoiled
    ASSERT_NE(print(s, 0), "<failed>") << c.sql;
    // Changes the tree in place. From here on d may no longer be what s points to, so the checks
    // below go through s.
    c.spoil(s, d);
    EXPECT_EQ(print(s, 0), "<failed>") << c.sql;
    EXPECT_EQ(print_row_, uint32_t(ERR_TEXT_GENERATION)) << c.sql;
  }
}

// Kept apart from the table above because the damaged record lies one level deeper: the procedure
// stays intact and its body loses the detail. The two texts cover body kinds 97 and 99.
TEST_F(RemoteFileGrammarTest, RemoteBodiesWithoutTheirTextFailWithError292) {
  for (const char* sql : {"create procedure p() external name 'e' parallel modified", "create procedure p() content 'x'"}) {
    Outcome o = parse(sql);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << sql;
    // The root's detail is a ProcedureDefinition, so it is cast here and not fetched with
    // parsed_detail. The body keeps its kind, which leaves the generator a remote body with
    // nothing to name.
    static_cast<ProcedureDefinition*>(o.statement->detail)->body->detail = nullptr;
    EXPECT_EQ(print(o.statement, 0), "<failed>") << sql;
    EXPECT_EQ(print_row_, uint32_t(ERR_TEXT_GENERATION)) << sql;
  }
}

// Covers errors at a wrong word, at a wrong value, at the end of the text and after a line break,
// in both dialects. Each must report where the offending token starts, not where the statement
// does.
TEST_F(RemoteFileGrammarTest, SyntaxErrorsReportTheLineAndOffsetOfTheOffendingToken) {
  struct ErrorCase {
    int32_t mode;
    const char* sql;
    uint16_t line;
    uint32_t offset;
    // The offending token as written in the source, or a fixed phrase when the text ends too
    // early.
    const char* text;
  };
  const ErrorCase cases[] = {
      {0, "backup file deny 'f.db'\nfrom '/bk' key 5", 2, 39, "5"},
      {0, "alter external sideways into t index size", 1, 15, "sideways"},
      {0, "alter external interval into t index", 1, 36, "the end of the statement"},
      {0, "drop file deny 'a' from 'b' key 'c'", 1, 28, "key"},
      {4, "quiesce;\ncreate remote type", 2, 27, "the end of the statement"},
      {6, "remove index index t,\n  ,u", 2, 24, ","},
      // the words that may stand as names begin no statement of the second dialect's batch
      {5, "quiesce", 1, 0, "quiesce"},
      {5, "drop policy p detach database d", 1, 14, "detach"},
  };
  for (const ErrorCase& c : cases) {
    Outcome o = parse(c.sql, c.mode);
    EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX)) << c.sql;
    // A failed parse must hand back no tree, even when earlier statements of a batch were valid,
    // as with "quiesce;" before the incomplete CREATE REMOTE TYPE.
    EXPECT_EQ(o.statement, nullptr) << c.sql;
    EXPECT_EQ(o.line, c.line) << c.sql;
    EXPECT_EQ(o.offset, c.offset) << c.sql;
    EXPECT_EQ(o.text, c.text) << c.sql;
  }
}

}  // namespace

}  // namespace grammar_remote_file_test
