// Object-manager definitions, Java and database start statements and the smaller
// administration statements: what the grammar builds from them in each dialect, that the
// statement printer writes them back to the same tree, the records the printer refuses,
// syntax errors by position, and the two engine-side entries (the referential trigger
// text and the stored search condition).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "grammar_fixture.h"
#include "sql/query_nodes.h"
#include "sql/sql_generator.h"
#include "sql/statement_kinds.h"

namespace {

// The bytes are taken by length and not up to a terminator, so a zero or unprintable byte still
// shows in the dump. The text 'pw' gives x7077, and a text of length 0 gives just x.
std::string hex_of(const TextNode* t) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "x";
  for (uint16_t i = 0; i < t->length; ++i) {
    // Plain char may be signed. Without this cast a byte such as 0xff would shift to a negative
    // number and index in front of the digit table.
    unsigned char b = static_cast<unsigned char>(t->text[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Declared ahead because the two dumps call each other: a list of statements dumps each record,
// and the record of kind 152 holds a list of statements.
std::string admin_dump(const StatementRecord* s);

// Follows the next links in order. It serves both the body of a kind 152 record and the body of a
// second-dialect batch, and a null first record gives [].
std::string statements_of(const StatementRecord* first) {
  std::string out = "[";
  for (const StatementRecord* s = first; s != nullptr; s = s->next) {
    if (s != first) out += "; ";
    out += admin_dump(s);
  }
  return out + "]";
}

// An absent owner leaves the bare table name, so t and o.t stay distinct in the expected trees. A
// missing table name prints as ? because a null pointer must not reach the string.
std::string table_of(const TableRefNode* t) {
  return (t->owner != nullptr ? std::string(t->owner) + "." : std::string()) + (t->table != nullptr ? t->table : "?");
}

// The record of one of the kinds of this file, field by field; any other statement by the
// shared dump.
std::string admin_dump(const StatementRecord* s) {
  if (s == nullptr) return "<none>";
  // These kinds go to the shared dump. Whatever falls through, including a kind above 155, is read
  // below as a StatementDetail by an unchecked cast, so a new kind whose detail has another layout
  // has to be added here or get its own branch before that cast.
  if (s->kind < 128 || s->kind == 136 || s->kind == 137 || (s->kind >= 139 && s->kind <= 141) ||
      (s->kind >= 143 && s->kind <= 146) || s->kind == 150 || s->kind == 151 || s->kind == 154) {
    return dump_statement(s);
  }
  std::string out = std::to_string(s->kind) + (s->marker != 0 ? "'" : "");
  // A dash means that there is no detail record at all. A record with every field at its default
  // prints the kind alone, so "start java" gives "134 -" while a bare "stop subtrans" gives "153".
  if (s->detail == nullptr) return out + " -";
  // For this kind the detail is the name text itself and not a StatementDetail, so it has to be
  // handled before the cast on the next line.
  if (s->kind == 131) return out + " " + reinterpret_cast<const TextNode*>(s->detail)->text;
  const auto* d = static_cast<const StatementDetail*>(s->detail);
  // Parts are added only for fields that differ from their default. A field the grammar sets by
  // mistake therefore shows up as an extra part and breaks the comparison with the expected tree.
  auto add = [&](const std::string& part) { out += " " + part; };
  if (d->variant != 0) add("v:" + std::to_string(d->variant));
  if (d->flags != 0) add("f:" + std::to_string(d->flags));
  if (d->object != nullptr) add("obj:" + table_of(d->object));
  // The test is for null, not for an empty text. The row with months '' expects "name2:" with
  // nothing after it, which tells an empty text that was written from a clause that was left out.
  if (d->name != nullptr) add("name:" + std::string(d->name));
  if (d->name2 != nullptr) add("name2:" + std::string(d->name2));
  if (d->value != nullptr) add("value:" + dump_node(d->value));
  if (d->value2 != nullptr) add("value2:" + dump_node(d->value2));
  // The cells hold untyped pointers, and only the statement kind tells what they point to: table
  // references for 153, expression nodes for 155, plain strings otherwise. A kind with another
  // element type needs its own branch, as a wrong cast would read foreign memory.
  if (d->list != nullptr) {
    std::string l = "[";
    for (const ListCell* c = d->list; c != nullptr; c = c->next) {
      if (c != d->list) l += " ";
      if (s->kind == 153) l += table_of(static_cast<const TableRefNode*>(c->element));
      else if (s->kind == 155) l += dump_node(static_cast<const ParseNode*>(c->element));
      else l += static_cast<const char*>(c->element);
    }
    add("list:" + l + "]");
  }
  if (d->list2 != nullptr) {
    std::string l = "[";
    for (const ListCell* c = d->list2; c != nullptr; c = c->next) {
      if (c != d->list2) l += " ";
      // The two byte values of the column statistics are shown with node kind and hex, so 0x0a0B
      // reads 90:x0a0b and the literal 'abcdef' reads 90:x616263646566. That shows both spellings
      // end up as the same kind of node. Other kinds keep names in this list.
      if (s->kind == 155) {
        auto* t = static_cast<const TextNode*>(c->element);
        l += std::to_string(t->header.kind) + ":" + hex_of(t);
      } else {
        l += static_cast<const char*>(c->element);
      }
    }
    add("list2:" + l + "]");
  }
  // The unset value is -1 and not 0, because 0 is a legal number here: "alter connection set size
  // 0" must dump as n:0.
  if (d->number != -1) add("n:" + std::to_string(d->number));
  // What record points to also depends on the kind: a nested detail for the reference clause of
  // 129, a name text for the group member of 132, a statement list for 152. The reference's flags
  // are 0 when the clause ends in "off" and 1 when it does not. Any other kind prints the bare
  // word, so an unexpected record is noticed.
  if (d->record != nullptr) {
    if (s->kind == 129) {
      auto* r = static_cast<const StatementDetail*>(d->record);
      add(std::string("ref:") + r->name + "/" + std::to_string(r->flags));
    } else if (s->kind == 132) {
      add(std::string("member:") + reinterpret_cast<const TextNode*>(d->record)->text);
    } else if (s->kind == 152) {
      add("body:" + statements_of(static_cast<const StatementRecord*>(d->record)));
    } else {
      add("record");
    }
  }
  // The secret's bytes are repeated in hex, since the quoted value may hold unprintable bytes, as
  // with 0x0102. A value given as ? is not a string text and so gets no secret part.
  if (s->kind == 132 && d->value != nullptr && d->value->kind == PN_STRING_TEXT) {
    add("secret:" + hex_of(reinterpret_cast<const TextNode*>(d->value)));
  }
  return out;
}

// One statement with the parse mode to read it in, the kind it must get and its exact dump. The
// same rows drive the building test and the read-back test, so a new row is checked by both.
struct CorpusRow {
  int32_t mode;
  const char* sql;
  int32_t kind;
  const char* tree;
};

// Modes 0 and 4 read the default dialect, 5 and 6 the second (whose statements carry the
// marker, written ' in the dump).
const CorpusRow kCorpus[] = {
    {0, "alter cache uniqueidentifier modified", 128, "128 -"},
    {4, "alter cache uniqueidentifier modified", 128, "128 -"},
    {5, "alter cache uniqueidentifier modified", 128, "128' -"},
    {6, "alter cache uniqueidentifier modified", 128, "128' -"},
    {0, "create object o1", 129, "129 name:o1"},
    {0, "create object o1 reference 'r.txt' on months '12' using 'lib'", 129,
     "129 name:o1 name2:12 value:'lib' ref:r.txt/1"},
    {4, "create object o2 reference 'x' off", 129, "129 name:o2 ref:x/0"},
    {5, "create object java using 'u'", 129, "129' name:java value:'u'"},
    {6, "create object o3 months 'm'", 129, "129' name:o3 name2:m"},
    {0, "alter object o1 months '3' using 'lib2'", 130, "130 name:o1 name2:3 value:'lib2'"},
    {4, "alter object o1 months '3' using 'lib2' read only", 130, "130 f:1 name:o1 name2:3 value:'lib2'"},
    {5, "alter object o1 months '' using 'it''s' read only", 130, "130' f:1 name:o1 name2: value:'it's'"},
    {6, "alter object o1 months '3' using 'x'", 130, "130' name:o1 name2:3 value:'x'"},
    {0, "drop object o1", 131, "131 o1"},
    {4, "drop object path", 131, "131 path"},
    {5, "drop object o1", 131, "131' o1"},
    {6, "drop object o1", 131, "131' o1"},
    {0, "grant object o1 to u1", 132, "132 name:o1 name2:u1"},
    {0, "grant object o1 to u1 remote group_membership g1", 132, "132 name:o1 name2:u1 member:g1"},
    {0, "grant object o1 to u1 remote group_membership g1 identified by 'pw'", 132,
     "132 name:o1 name2:u1 value:'pw' member:g1 secret:x7077"},
    {4, "grant object o1 to u1 remote group_membership g1 identified by smallint 0x0102", 132,
     "132 f:1 name:o1 name2:u1 value:'\x01\x02' member:g1 secret:x0102"},
    {5, "grant object o1 to u1 remote group_membership g1 identified by ?", 132,
     "132' name:o1 name2:u1 value:?0 member:g1"},
    {6, "grant object o1 to u1 remote group_membership g1 identified by 'a longer secret'", 132,
     "132' name:o1 name2:u1 value:'a longer secret' member:g1 secret:x6101a612f87bc48080d7ae1fed7533"},
    {0, "revoke object o1 to u1", 133, "133 name:o1 name2:u1"},
    {4, "revoke object o1 to u1", 133, "133 name:o1 name2:u1"},
    {5, "revoke object o1 to u1", 133, "133' name:o1 name2:u1"},
    {6, "revoke object o1 to u1", 133, "133' name:o1 name2:u1"},
    {0, "start java", 134, "134 -"},
    {4, "start java", 134, "134 -"},
    {5, "start java", 134, "134' -"},
    {6, "start java", 134, "134' -"},
    {0, "stop java", 135, "135 -"},
    {4, "stop java", 135, "135 -"},
    {5, "stop java", 135, "135' -"},
    {6, "stop java", 135, "135' -"},
    {0, "start database 'db.file'", 138, "138 name:db.file"},
    {0, "start database 'db.file' as d1 partial on", 138, "138 f:1 name:db.file name2:d1"},
    {4, "start database 'f' partial off", 138, "138 name:f"},
    {5, "start database 'f' as java partial on", 138, "138' f:1 name:f name2:java"},
    {6, "start database 'f'", 138, "138' name:f"},
    {0, "alter connection set size 4096", 142, "142 n:4096"},
    {4, "alter connection set size 0", 142, "142 n:0"},
    {5, "alter connection set size 4294967295", 142, "142' n:4294967295"},
    {6, "alter connection set size 2147483648", 142, "142' n:2147483648"},
    {0, "alter consolidate delete", 147, "147 -"},
    {4, "alter consolidate delete", 147, "147 -"},
    {5, "alter consolidate delete", 147, "147' -"},
    {6, "alter consolidate delete", 147, "147' -"},
    {0, "alter archive delete", 148, "148 -"},
    {4, "alter archive delete", 148, "148 -"},
    {5, "alter archive delete", 148, "148' -"},
    {6, "alter archive delete", 148, "148' -"},
    {0, "set path a, b, c", 149, "149 list:[a b c]"},
    {4, "set path p", 149, "149 list:[p]"},
    {5, "set path java, path", 149, "149' list:[java path]"},
    {6, "set path p", 149, "149' list:[p]"},
    {0, "begin log insert into t values (1); delete from t end force log", 152,
     "152 body:[16 (insert (table t) values:[1]); 6 (delete (table t))]"},
    {0, "begin log end force log", 152, "152"},
    {4, "begin log set path a; stop java; end force log", 152, "152 body:[149 list:[a]; 135 -]"},
    {5, "begin log insert into t values (1) delete from t end force log", 152,
     "152' body:[16' (insert (table t) values:[1]); 6' (delete (table t))]"},
    {6, "begin log stop java alter archive delete end force log", 152, "152' body:[135' -; 148' -]"},
    {0, "stop subtrans", 153, "153"},
    {0, "stop subtrans client to t1, o.t2 (a + 1) for u1, u2 with datatype", 153,
     "153 f:1 value:(add a 1) list:[t1 o.t2] list2:[u1 u2]"},
    {4, "stop subtrans user u1 unconditionally", 153, "153 f:4 list2:[u1]"},
    {5, "stop subtrans (5)", 153, "153' value:5"},
    {6, "stop subtrans client to t unconditionally", 153, "153' f:4 list:[t]"},
    {0, "alter column t.c 3, a + 1, 10, -20, 0x0a0B, 'abcdef'", 155,
     "155 obj:t name:c value:(add a 1) list:[10 -20] list2:[90:x0a0b 90:x616263646566] n:3"},
    {4, "alter column o.t.c -32768, f(1), 2147483647, -2147483648, 0xff, 0x00112233445566", 155,
     "155 obj:o.t name:c value:(builtin f [1]) list:[2147483647 -2147483648] list2:[90:xff 90:x00112233445566] n:-32768"},
    {5, "alter column t.c 32767, 'v', 0, 0, 0x01, 0x02", 155,
     "155' obj:t name:c value:'v' list:[0 0] list2:[90:x01 90:x02] n:32767"},
    {6, "alter column t.c 1, null, 1, 1, 'x', 'y'", 155,
     "155' obj:t name:c value:null list:[1 1] list2:[90:x78 90:x79] n:1"},
};

// Adds printing to the grammar fixture, so that a test can parse a text, print the tree and parse
// the result again.
class AdminStatementsTest : public GrammarTest {
 protected:
  // Prints a tree; "<failed>" with the row in failed_row_ when the printer refuses it.
  std::string print(StatementRecord* tree, uint16_t dialect, int32_t mode = SQLGEN_MODE_STATEMENT) {
    // The row is overwritten by every print, successful or not, so a test has to look at
    // failed_row_ before it prints again.
    TestPrinted p = test_print(nodes_, tree, mode, dialect);
    failed_row_ = p.row;
    return p.text;
  }

  // Maps a parse mode to the dialect number the printer takes. Every mode other than the two
  // second-dialect ones counts as the default dialect, 0.
  static uint16_t dialect_of(int32_t mode) {
    return mode == PARSE_MODE_DIALECT5 || mode == PARSE_MODE_DIALECT6 ? 1 : 0;
  }

  uint32_t failed_row_ = ERR_SUCCESS;
};

TEST_F(AdminStatementsTest, EveryCorpusStatementBuildsItsKindAndRecord) {
  for (const CorpusRow& row : kCorpus) {
    // The rows share one loop, so the trace is what names the failing statement in a report.
    SCOPED_TRACE(std::to_string(row.mode) + ": " + row.sql);
    Outcome o = parse(row.sql, row.mode);
    // An assertion ends the whole test at the first row that does not parse, because the checks
    // below follow the statement pointer. A wrong kind or tree only marks the row as failed and
    // the loop goes on.
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text << " at " << o.offset;
    ASSERT_NE(o.statement, nullptr);
    EXPECT_EQ(o.statement->kind, row.kind);
    EXPECT_EQ(admin_dump(o.statement), row.tree);
  }
}

// parse -> print -> parse gives the same tree, and printing that tree gives the same text;
// the second dialect's statements are also printed with per-statement switching (2).
TEST_F(AdminStatementsTest, EveryCorpusStatementReadsBackToTheSameTree) {
  for (const CorpusRow& row : kCorpus) {
    // A row of mode 0 is printed with 0 and 2, a row of mode 5 with 1 and 2, so default-dialect
    // statements go through the switching printer as well.
    const uint16_t dialects[] = {dialect_of(row.mode), 2};
    for (uint16_t dialect : dialects) {
      SCOPED_TRACE(std::to_string(row.mode) + "/" + std::to_string(dialect) + ": " + row.sql);
      Outcome first = parse(row.sql, row.mode);
      ASSERT_NE(first.statement, nullptr) << first.text;
      std::string printed = print(first.statement, dialect);
      // Checked before the text is parsed again. Otherwise a refused print would surface as a
      // puzzling syntax error in the text "<failed>".
      ASSERT_NE(printed, "<failed>") << failed_row_;
      // The printed text is read in the row's own mode, as the marker in the dump depends on it.
      // The first tree has to outlive this second parse, because it is dumped only afterwards.
      Outcome second = parse(printed, row.mode);
      ASSERT_NE(second.statement, nullptr) << printed << "\n" << second.text << " at " << second.offset;
      EXPECT_EQ(admin_dump(second.statement), admin_dump(first.statement)) << printed;
      // The second print must match the first letter for letter, which also catches differences
      // that the dump does not show.
      EXPECT_EQ(print(second.statement, dialect), printed);
    }
  }
}

// Fixes the exact wording where the printer does not simply repeat its input: an omitted "partial"
// is written out as "partial off", lists lose the space after the comma, and string bytes turn
// into upper-case hex, so 'AB' becomes 0x4142 and 0x0c becomes 0x0C.
TEST_F(AdminStatementsTest, PrintedTextsUseTheStatementsOwnWords) {
  const struct {
    const char* sql;
    uint16_t dialect;
    const char* text;
  } cases[] = {
      {"alter cache uniqueidentifier modified", 0, "alter cache uniqueidentifier modified"},
      {"create object o1 reference 'r' on months '12' using 'lib'", 0,
       "create object o1 reference 'r' on months '12' using 'lib'"},
      {"start database 'f'", 0, "start database 'f' partial off"},
      {"alter connection set size 4294967295", 0, "alter connection set size 4294967295"},
      {"set path a,b", 0, "set path a,b"},
      {"grant object o to u remote group_membership g identified by 'AB'", 0,
       "grant object o to u remote group_membership g identified by 0x4142"},
      {"stop subtrans user u1, u2 unconditionally", 0, "stop subtrans user u1,u2 unconditionally"},
      {"alter column o.t.c 1, a, 2, 3, 'ab', 0x0c", 0, "alter column o.t.c 1,a,2,3,0x6162,0x0C"},
      {"begin log stop java; start java end force log", 0, "begin log stop java;\n  start java end force log"},
  };
  for (const auto& c : cases) {
    Outcome o = parse(c.sql);
    ASSERT_NE(o.statement, nullptr) << c.sql << ": " << o.text;
    EXPECT_EQ(print(o.statement, c.dialect), c.text);
  }
}

// Mode 6 wraps the object-manager statements, the connection size and the column
// statistics in a block in the second dialect; the others stand alone.
TEST_F(AdminStatementsTest, TheBatchModeWrapsTheListedKindsInTheSecondDialect) {
  Outcome o = parse("drop object o1", PARSE_MODE_DIALECT6);
  ASSERT_NE(o.statement, nullptr);
  // The same tree is printed with both dialects. The block appears for 1 and not for 0, although
  // the statement was parsed in the second dialect, so the wrapping follows the dialect passed to
  // the printer and not the marker on the record.
  EXPECT_EQ(print(o.statement, 1, SQLGEN_MODE_BATCH), "begin\ndrop object o1\nend");
  EXPECT_EQ(print(o.statement, 0, SQLGEN_MODE_BATCH), "drop object o1");
  o = parse("alter connection set size 9", PARSE_MODE_DIALECT6);
  ASSERT_NE(o.statement, nullptr);
  EXPECT_EQ(print(o.statement, 1, SQLGEN_MODE_BATCH), "begin\nalter connection set size 9\nend");
  o = parse("start java", PARSE_MODE_DIALECT6);
  ASSERT_NE(o.statement, nullptr);
  EXPECT_EQ(print(o.statement, 1, SQLGEN_MODE_BATCH), "start java");
}

// No separators are needed between the statements here. They come back as one batch record whose
// body is a linked list in source order, with the second dialect's marker on each member.
TEST_F(AdminStatementsTest, SecondDialectBatchesHoldSeveralOfTheseStatements) {
  Outcome o = parse("start java create object o1 using 'u' set path a, b stop java", PARSE_MODE_DIALECT5);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // This check guards the cast below: only a batch is known to carry a procedure definition as its
  // detail.
  ASSERT_EQ(o.statement->kind, STMT_BATCH);
  auto* p = static_cast<ProcedureDefinition*>(o.statement->detail);
  EXPECT_EQ(statements_of(p->body), "[134' -; 129' name:o1 value:'u'; 149' list:[a b]; 135' -]");
}

// Values the grammar refuses, so that every record it builds prints back.
TEST_F(AdminStatementsTest, OutOfRangeValuesAreSyntaxErrors) {
  // Most rows lie just outside a range the corpus reaches from inside: 4294967296 for the
  // connection size, 32768 and -32769 for the first column number, -2147483649 for a list number.
  // Empty byte values are refused too. The last three rows break the form instead: a word that
  // cannot follow the bracketed value, swapped clauses and a missing "force".
  const char* const cases[] = {
      "alter connection set size -1",
      "alter connection set size 4294967296",
      "alter connection set size 1.5",
      "alter column t.c 32768, a, 1, 1, 0x01, 0x01",
      "alter column t.c -32769, a, 1, 1, 0x01, 0x01",
      "alter column t.c 1, a, 1, 1, '', 0x01",
      "alter column t.c 1, a, 1, -2147483649, 0x01, 0x01",
      "grant object o to u remote group_membership g identified by ''",
      "stop subtrans (1) unconditionally",
      "alter object o1 using 'x' months '3'",
      "begin log stop java end log",
  };
  for (const char* sql : cases) {
    Outcome o = parse(sql);
    // Both halves matter: the error must be reported, and no half-built statement may be handed
    // back with it.
    EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX)) << sql;
    EXPECT_EQ(o.statement, nullptr) << sql;
  }
}

// Lines count from 1, while the offset counts characters from 0 over the whole text, line breaks
// included. Both point at the start of the token that could not be read.
TEST_F(AdminStatementsTest, ASyntaxErrorReportsItsLineAndOffset) {
  Outcome o = parse("create object o1\n  reference 'r' maybe");
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.line, 2);
  // The first line has 16 characters and its line break makes 17. Two spaces, "reference", a
  // space, 'r' and another space add 16, so "maybe" starts at 33.
  EXPECT_EQ(o.offset, 33u);
  EXPECT_EQ(o.text, "maybe");
  o = parse("start database 'f' partial yes", PARSE_MODE_DIALECT5);
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.line, 1);
  EXPECT_EQ(o.offset, 27u);
  EXPECT_EQ(o.text, "yes");
  o = parse("alter column t.c\n1,\n a,\n 2 3");
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.line, 4);
  // What is missing is the comma after 2, and the report names the token found in its place: the 3
  // at offset 27 on the fourth line.
  EXPECT_EQ(o.offset, 27u);
  EXPECT_EQ(o.text, "3");
}

// Records the grammar never builds fail the print with error 292 (and no text).
TEST_F(AdminStatementsTest, RecordsWithoutAReadableTextFailThePrint) {
  struct Case {
    const char* sql;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
    // damages a single field of a record that the grammar has just built correctly.
    void (*spoil)(StatementRecord*);
  };
  const Case cases[] = {
      {"alter connection set size 5",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->number = -5; }},
      {"alter connection set size 5",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->number = int64_t(1) << 32; }},
      {"set path a", [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->list = nullptr; }},
      {"alter column t.c 1, a, 1, 1, 0x01, 0x02",
       [](StatementRecord* s) {
         auto* d = static_cast<StatementDetail*>(s->detail);
         // Changes the node in place to the empty byte value that the grammar refuses when it is
         // written as ''.
         static_cast<TextNode*>(d->list2->element)->length = 0;
       }},
      {"alter column t.c 1, a, 1, 1, 0x01, 0x02",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->list->next = nullptr; }},
      {"alter column t.c 1, a, 1, 1, 0x01, 0x02",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->number = 40000; }},
      {"grant object o to u remote group_membership g identified by 'x'",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->record = nullptr; }},
      {"grant object o to u remote group_membership g identified by 'x'",
       [](StatementRecord* s) {
         auto* d = static_cast<StatementDetail*>(s->detail);
         d->value = static_cast<ParseNode*>(d->record);  // a name text is no secret
       }},
      {"alter object o months 'm' using 'u'",
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->name2 = nullptr; }},
      {"start database 'f'", [](StatementRecord* s) { s->detail = nullptr; }},
      {"revoke object o to u", [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->name = nullptr; }},
  };
  for (const Case& c : cases) {
    Outcome o = parse(c.sql);
    ASSERT_NE(o.statement, nullptr) << c.sql;
    // The untouched record has to print first. Only then does the failure after the damage prove
    // that the damaged field caused it.
    ASSERT_NE(print(o.statement, 0), "<failed>") << c.sql;
    c.spoil(o.statement);
    EXPECT_EQ(print(o.statement, 0), "<failed>") << c.sql;
    EXPECT_EQ(failed_row_, uint32_t(ERR_TEXT_GENERATION)) << c.sql;
  }
}

// Mode 2 reads the trigger text that carries out a foreign key's action.
TEST_F(AdminStatementsTest, ModeTwoReadsTheReferentialTriggerText) {
  // The three lists are matched by position: column p1 refers to k1 and has the default text 42.
  // The cells take non-const pointers, hence the casts.
  const char* col = "p1";
  const char* ref = "k1";
  const char* def = "42";
  ListCell columns{nullptr, const_cast<char*>(col), 0};
  ListCell referenced{nullptr, const_cast<char*>(ref), 0};
  ListCell defaults{nullptr, const_cast<char*>(def), 0};
  // In the expected trees a delete with action 0 removes the child rows, with action 1 sets the
  // column to null and with action 2 sets it to its default, while an update with action 0 copies
  // the new key into the child.
  const struct {
    char event;
    int32_t action;
    bool change_test;
    const char* tree;
  } cases[] = {
      {'U', 0, true,
       "47 (trigger rowan_referential_action timing:1 event:8 [p1] on:dba.parent corr0:old_row corr1:new_row row "
       "{35 (begin {18 (update (table dba.child) set:[(assign_target p1 new_row.k1)] where:[(and (eq p1 old_row.k1) "
       "(paren (ne p1 old_row.k1)))])})})"},
      {'D', 1, false,
       "47 (trigger rowan_referential_action timing:0 event:2 on:dba.parent corr0:old_row row {35 (begin {18 "
       "(update (table dba.child) set:[(assign_target p1 null)] where:[(eq p1 old_row.k1)])})})"},
      {'D', 2, false,
       "47 (trigger rowan_referential_action timing:0 event:2 on:dba.parent corr0:old_row row {35 (begin {18 "
       "(update (table dba.child) set:[(assign_target p1 42)] where:[(eq p1 old_row.k1)])})})"},
      {'D', 0, false,
       "47 (trigger rowan_referential_action timing:0 event:2 on:dba.parent corr0:old_row row {35 (begin {6 "
       "(delete (table dba.child) where:[(eq p1 old_row.k1)])})})"},
  };
  for (const auto& k : cases) {
    // The fields are filled by position, and several neighbours have the same type, so a swap
    // would still compile. The first owner and table name the child that gets changed, the second
    // pair the parent the trigger stands on. The defaults are passed in every case, but only
    // action 2 uses them.
    SqlReferentialAction a{k.event, k.action, k.change_test, "dba", "child", "dba", "parent",
                           &columns, &referenced, &defaults, k.event == 'U' ? 2 : 1};
    TestPrinted p = test_print(nodes_, &a, SQLGEN_MODE_REFERENTIAL_TRIGGER, 0);
    ASSERT_EQ(p.row, uint32_t(ERR_SUCCESS));
    std::string printed = p.text;
    Outcome o = parse(printed, PARSE_MODE_2);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << printed << "\n" << o.text << " at " << o.offset;
    EXPECT_EQ(o.statement->kind, STMT_CREATE_TRIGGER);
    EXPECT_EQ(o.tree, k.tree) << printed;
  }
  // a set-default column without a default text: its value is left empty and reads as null
  const char* col2 = "p2";
  // The lists are built from the tail, since each cell needs the address of the next: p1 then p2,
  // k1 then k2, 42 then a null element. The cell without a text keeps the defaults list as long as
  // the other two.
  const char* ref2 = "k2";
  ListCell columns2{nullptr, const_cast<char*>(col2), 0};
  ListCell both{&columns2, const_cast<char*>(col), 0};
  ListCell referenced2{nullptr, const_cast<char*>(ref2), 0};
  ListCell both_referenced{&referenced2, const_cast<char*>(ref), 0};
  ListCell no_default{nullptr, nullptr, 0};
  ListCell first_default{&no_default, const_cast<char*>(def), 0};
  SqlReferentialAction a{'D', 2, false, "dba", "child", "dba", "parent", &both, &both_referenced, &first_default, 1};
  TestPrinted p = test_print(nodes_, &a, SQLGEN_MODE_REFERENTIAL_TRIGGER, 0);
  ASSERT_EQ(p.row, uint32_t(ERR_SUCCESS));
  std::string printed = p.text;
  Outcome o = parse(printed, PARSE_MODE_2);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << printed << "\n" << o.text;
  // Only the SET part is compared, because the rest of the trigger is covered by the full trees
  // above.
  EXPECT_NE(o.tree.find("set:[(assign_target p1 42) (assign_target p2 null)]"), std::string::npos) << o.tree;
  // other modes refuse the empty value at the token after '='
  o = parse("update t set a = where b = 1");
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  // Offset 17 is the word "where", the first token after the equals sign and its space.
  EXPECT_EQ(o.offset, 17u);
  EXPECT_EQ(parse("update t set a = , b = 1", PARSE_MODE_DIALECT5).row, uint32_t(ERR_SYNTAX));
  // the entry reads a trigger definition and nothing else
  EXPECT_EQ(parse("select 1", PARSE_MODE_2).row, uint32_t(ERR_SYNTAX));
  // A bare condition is refused here too, although mode 3 accepts this very text.
  EXPECT_EQ(parse("a = 1", PARSE_MODE_2).row, uint32_t(ERR_SYNTAX));
}

// Mode 3 reads a search condition as the condition printer writes it: conjuncts on their
// own lines, parentheses kept.
TEST_F(AdminStatementsTest, ModeThreeReadsAStoredSearchCondition) {
  // The trees show how conditions nest: a chain of "and" groups to the left, written brackets stay
  // as a paren node, and "not" covers the whole "between".
  const struct {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a = 1", "141 (eq a 1)"},
      {"a = 1 and (b < 2 or c is null)\nand d like 'x%'", "141 (and (and (eq a 1) (paren (or (lt b 2) (is_null c)))) (like d 'x%' -))"},
      {"exists (select 1 from t where t.x = y)", "141 (exists (select [1] from:(table t) where:[(eq t.x y)] parens:1))"},
      {"not a between 1 and 2", "141 (not (between a 1 2))"},
  };
  for (const auto& c : cases) {
    Outcome o = parse(c.text, PARSE_MODE_3);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.text << ": " << o.text;
    // The detail of this kind is the condition node itself. The print below casts it to a
    // statement record only to fit the helper's parameter, and the condition mode is what makes
    // the printer read it correctly.
    EXPECT_EQ(o.statement->kind, STMT_EXPRESSION);
    EXPECT_EQ(o.tree, c.tree) << c.text;
    // the condition printer's text reads back to the same condition
    std::string printed = print(reinterpret_cast<StatementRecord*>(o.statement->detail), 0, SQLGEN_MODE_CONDITION);
    ASSERT_NE(printed, "<failed>") << c.text;
    Outcome again = parse(printed, PARSE_MODE_3);
    ASSERT_EQ(again.row, uint32_t(ERR_SUCCESS)) << printed << ": " << again.text;
    // Trees are compared and not texts, since the printer may break lines or space the condition
    // differently from the input.
    EXPECT_EQ(again.tree, o.tree) << printed;
  }
  EXPECT_EQ(parse("select 1", PARSE_MODE_3).row, uint32_t(ERR_SYNTAX));
  Outcome o = parse("a = 1 and", PARSE_MODE_3);
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  // The text ends where an operand is due, so there is no token to point at and the offset is the
  // length of the text, 9.
  EXPECT_EQ(o.offset, 9u);
}

}  // namespace
