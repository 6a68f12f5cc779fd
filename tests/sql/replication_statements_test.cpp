// The replication and remote statements: TRUNCATE without TABLE, RESUME, EXECUTE STATEMENT,
// the second dialect's declaration block, REFRESH PROXY, MONITOR, SYNCHRONIZE, CONNECT,
// publications, mirrors, the replicate and passthrough statements, ALTER REMOTE,
// SUBTRANSACTION and SET REMOTE OPTION. A corpus per dialect mode is parsed and compared by
// its tree dump; every row is printed and parsed again to the same tree; the printer refuses
// records the grammar never builds; the grammar's own checks and a syntax error's position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar_fixture.h"
#include "runtime/error_codes.h"
#include "sql/query_nodes.h"
#include "sql/sql_generator.h"
#include "sql/statement_kinds.h"

namespace replication_statements_test {

namespace {

// A null name becomes "-" while an empty string stays empty, so a tree keeps the two apart: "set
// remote option opt = ''" dumps as "(remote_option - opt )", with "-" for the absent remote name
// and nothing for the empty value.
std::string text(const char* t) { return t != nullptr ? std::string(t) : "-"; }

// An absent reference gives "-". The owner and its dot appear only when an owner is set, so "o.t"
// and "t" stay different in a tree.
std::string table(const TableRefNode* t) {
  if (t == nullptr) return "-";
  return (t->owner != nullptr ? std::string(t->owner) + "." : std::string()) + text(t->table);
}

// Takes an untyped pointer because details, records and values all pass through here. The cast is
// unchecked, so hand over only pointers that really are ParseNodes.
std::string node(const void* n) { return n != nullptr ? dump_node(static_cast<const ParseNode*>(n)) : "-"; }

// The elements must be C strings. A blank goes before each cell but the head, and a null list
// gives "[]".
std::string texts(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += text(static_cast<const char*>(c->element));
  }
  return out + "]";
}

std::string tables(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += table(static_cast<const TableRefNode*>(c->element));
  }
  return out + "]";
}

// One table entry of a publication or a mirror. The table is in object, the column names in list,
// the condition in value and the partition expression in value2. An absent part leaves no trace,
// so a plain "table t" gives "(subset t)", while "table v partition by c" gives "(subset v by:c)".
std::string subset(const StatementDetail* x) {
  std::string out = "(subset " + table(x->object);
  if (x->list != nullptr) out += " cols:" + texts(x->list);
  if (x->value != nullptr) out += " where:" + node(x->value);
  if (x->value2 != nullptr) out += " by:" + node(x->value2);
  return out + ")";
}

// The elements must be StatementDetail records shaped as subset() reads them. An empty list still
// prints "[]", which is why the mirror case tests its list before calling this.
std::string subsets(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += subset(static_cast<const StatementDetail*>(c->element));
  }
  return out + "]";
}

// An option setting is held as a CallArgument, its name beside a value node, so "y = 'z'" gives
// "y='z'".
std::string assignment(const CallArgument* a) { return text(a->name) + "=" + node(a->value); }

std::string assignments(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += assignment(static_cast<const CallArgument*>(c->element));
  }
  return out + "]";
}

// One clause of an ALTER PUBLICATION or ALTER MIRROR. The variant decides which fields carry the
// clause and what type record points to, so a new variant that uses record needs its own case
// here; the default branch never looks at record.
std::string alteration(const StatementDetail* a) {
  std::string out = "(" + std::to_string(a->variant);
  switch (a->variant) {
    // Modify (1), delete (2) and add (11) of a table all carry a subset record, even when only the
    // table is named: "delete table u" gives "(2 (subset u))".
    case 1: case 2: case 11: out += " " + subset(static_cast<const StatementDetail*>(a->record)); break;
    // Adding (15) and modifying (16) an option carry the same kind of record, so only the number
    // tells them apart.
    case 15: case 16: out += " " + assignment(static_cast<const CallArgument*>(a->record)); break;
    case 18: out += " " + assignments(a->list); break;
    // The remaining clauses use the plain fields, and an absent one is left out. "rename c1 to c2"
    // gives "(8 c1 c2)", "delete option k" gives "(17 k)", and "delete all" is the same variant
    // without a name, "(17)".
    default:
      if (a->name != nullptr) out += " " + text(a->name);
      if (a->name2 != nullptr) out += " " + text(a->name2);
      if (a->value != nullptr) out += " " + node(a->value);
      break;
  }
  return out + ")";
}

// Shared by the start, stop, replicate and passthrough statements, kinds 82 to 86. The record must
// not be null: a bare "start replicate" still has one, with nothing set, and gives "(list)". Flag
// 1 stands for "with datatype".
std::string table_list(const StatementDetail* x) {
  std::string out = "(list";
  if (x->list != nullptr) out += " to:" + tables(x->list);
  if (x->value != nullptr) out += " expr:" + node(x->value);
  if (x->list2 != nullptr) out += " for:" + texts(x->list2);
  if (x->flags != 0) out += " f:" + std::to_string(x->flags);
  return out + ")";
}

// Declared ahead because detail() and dump() call each other: a block or batch prints the
// statements inside it through dump().
std::string dump(const StatementRecord* s);

// Gives the text of a statement's detail without its kind. An empty result tells dump() to use the
// shared dump instead, so a kind handled here must always give some text. The type behind detail
// depends on the kind; x is meaningful only in the cases whose detail is a StatementDetail, and
// the others cast d themselves.
std::string detail(const StatementRecord* s) {
  const void* d = s->detail;
  const auto* x = static_cast<const StatementDetail*>(d);
  switch (s->kind) {
    // These kinds keep the table reference itself as their detail, with no record around it.
    case 8: case 78: return table(static_cast<const TableRefNode*>(d));
    case 54: case 55: case 72: return d != nullptr ? node(d) : "-";
    // These statements carry nothing. A detail that turns up anyway prints "?", which matches no
    // corpus row and so fails the comparison.
    case 68: case 71: return d != nullptr ? "?" : "-";
    // A declaration block is a CompoundStatement holding declarations only. A built-in type prints
    // as its type code and a user type by name, so "@a int, @c dom" gives "@a:2 @c:dom". Should
    // the block also hold statements, the word "statements" is added and the row no longer
    // matches.
    case 57: {
      const auto* b = static_cast<const CompoundStatement*>(d);
      std::string out = "(declare";
      for (const ListCell* c = b->declarations; c != nullptr; c = c->next) {
        const auto* v = static_cast<const DeclarationItem*>(c->element);
        out += " " + text(v->name) + ":" +
               (v->type != nullptr ? std::to_string(v->type->type_code) : text(v->user_type_name));
      }
      return out + (b->statements != nullptr ? " statements" : "") + ")";
    }
    // "monitor query temporary tables" and "monitor query tables o.t" share variant 2, and only
    // the table reference tells them apart, so it is printed whenever it is set.
    case 70:
      return "(monitor v:" + std::to_string(x->variant) + (x->object != nullptr ? " " + table(x->object) : "") + ")";
    case 76: return "(publication " + table(x->object) + " " + subsets(x->list) + ")";
    // Publications and mirrors share one layout. The variant is 4 for a publication and 0, 1 or 2
    // for a mirror table, index or partition. The clauses print in list order, so a tree also
    // checks that their source order is kept.
    case 77: case 80: {
      std::string out = "(alter v:" + std::to_string(x->variant) + " " + table(x->object);
      for (const ListCell* c = x->list; c != nullptr; c = c->next) {
        out += " " + alteration(static_cast<const StatementDetail*>(c->element));
      }
      return out + ")";
    }
    // The value field holds the partition expression of either form: the PARTITION clause of a
    // mirror table, or the value in the head of "create mirror partition 7 using m". The
    // concurrency is a node kept in record.
    case 79: {
      std::string out = "(mirror v:" + std::to_string(x->variant) + " " + table(x->object);
      if (x->list != nullptr) out += " " + subsets(x->list);
      if (x->value != nullptr) out += " partition:" + node(x->value);
      if (x->value2 != nullptr) out += " type:" + node(x->value2);
      if (x->record != nullptr) out += " concurrency:" + node(x->record);
      if (x->list2 != nullptr) out += " options:" + assignments(x->list2);
      return out + ")";
    }
    case 81: return "(mirror v:" + std::to_string(x->variant) + " " + table(x->object) + ")";
    case 82: case 83: case 84: case 85: case 86: return table_list(x);
    // The variant is the word after "alter remote": conflict 0, connection 1, data 2, database 3,
    // consolidate 4, constraints 5. The value is optional, so "alter remote data r1" prints
    // nothing after the name.
    case 87: {
      std::string out = "(remote v:" + std::to_string(x->variant) + " " + text(x->name);
      if (x->value != nullptr) out += " " + node(x->value);
      if (x->value2 != nullptr) out += " definer:" + node(x->value2);
      return out + ")";
    }
    case 88:
      // The rollback form has no record at all, so this test must come before any field of x is
      // read.
      if (x == nullptr) return "rollback";
      // Variant 0 is the form with "to" and a table list. Variant 1 is the form with a list of
      // names, where the word client is itself the first name: "only for client, r2" gives "v:1
      // f:2" and "for:[client r2]". Flag 2 stands for "only".
      return "(sub v:" + std::to_string(x->variant) + " f:" + std::to_string(x->flags) +
             (x->list != nullptr ? " to:" + tables(x->list) : "") + (x->value != nullptr ? " expr:" + node(x->value) : "") +
             (x->list2 != nullptr ? " for:" + texts(x->list2) : "") + ")";
    case 89: return "(remote_option " + text(x->name) + " " + table(x->object) + " " + text(x->name2) + ")";
    case 35: {
      // the statements of a block (the shared dump prints the declarations and handlers)
      const auto* b = static_cast<const CompoundStatement*>(d);
      // The text built below shows statements only, so a block with declarations, handlers or a
      // label is left to the shared dump; otherwise those parts would drop out of the comparison
      // unnoticed.
      if (b->declarations != nullptr || b->handlers != nullptr || b->label != nullptr) return "";
      std::string out = "(begin {";
      // This x is a statement of the block and hides the outer one. Statements are chained through
      // their own next field, not through list cells.
      for (const StatementRecord* x = b->statements; x != nullptr; x = x->next) {
        // The opening "(begin {" is 8 characters long, so a longer text means a statement has
        // already been written and a separator is due. Changing the opening text means changing
        // this number.
        if (out.size() > 8) out += "; ";
        out += dump(x);
      }
      return out + "})";
    }
    // A batch is stored as a ProcedureDefinition whose body is the chain of statements. The
    // separator test is the same as for a block, with an opening of one character.
    case 90: {
      std::string out = "{";
      for (const StatementRecord* b = static_cast<const ProcedureDefinition*>(d)->body; b != nullptr; b = b->next) {
        if (out.size() > 1) out += "; ";
        out += dump(b);
      }
      return out + "}";
    }
    default: return "";
  }
}

// The statement kinds of this file in full, others as the shared dump prints them.
std::string dump(const StatementRecord* s) {
  if (s == nullptr) return "<none>";
  std::string d = detail(s);
  // The shared text brings its own kind and marker, so no prefix is added: inside a mode 5 block,
  // "select @a" comes out as "17' (select [@a])".
  if (d.empty()) return dump_statement(s);
  // The quote after the kind shows a nonzero marker, which the corpus expects on statements read
  // in modes 5 and 6 and not on those read in modes 0 and 4.
  return std::to_string(s->kind) + (s->marker != 0 ? "'" : "") + " " + d;
}

// One corpus row. The tree text begins with the kind as well, so the two must be changed together.
struct Case {
  int32_t mode;     // parse mode: 0 (default dialect), 4, 5 or 6
  int32_t kind;     // the root's kind
  const char* sql;
  const char* tree;  // dump(): kind (' for the second dialect's marker), then the detail
};

// Two tests walk this table, so a new row must do more than parse to its tree: its printed text
// must also read back in the row's mode, both in that mode's dialect and with per-statement
// switching.
const Case kCorpus[] = {
    {0, 8, "truncate o.t", "8 o.t"},
    {5, 8, "truncate t", "8' t"},
    {6, 8, "truncate t", "8' t"},
    {0, 54, "resume c1", "54 c1"},
    {4, 54, "resume c1", "54 c1"},
    {0, 55, "execute statement s1", "55 s1"},
    {5, 57, "declare @a int, @b varchar(10), @c dom", "57' (declare @a:2 @b:9 @c:dom)"},
    {6, 57, "declare @a int, @b int", "57' (declare @a:2 @b:2)"},
    {0, 68, "refresh proxy", "68 -"},
    {0, 70, "monitor", "70 (monitor v:0)"},
    {0, 70, "monitor query cache", "70 (monitor v:1)"},
    {0, 70, "monitor query temporary tables", "70 (monitor v:2)"},
    {0, 70, "monitor query tables o.t", "70 (monitor v:2 o.t)"},
    {4, 70, "monitor reset all", "70 (monitor v:4)"},
    {0, 71, "synchronize", "71 -"},
    {5, 71, "synchronize", "71' -"},
    {0, 72, "connect", "72 -"},
    {0, 72, "connect site1", "72 site1"},
    {5, 72, "connect site1", "72' site1"},
    {6, 72, "connect", "72' -"},
    {0, 76,
     "create publication o.pub (table t, table u (a, b) where a > 1 partition by b || 'x', table v partition by c)",
     "76 (publication o.pub [(subset t) (subset u cols:[a b] where:(gt a 1) by:(concat b 'x')) (subset v by:c)])"},
    {5, 76, "create publication pub (table t where a = @x)",
     "76' (publication pub [(subset t where:(eq a @x))])"},
    {0, 77,
     "alter publication pub add table w (a) where a is not null, modify table t (a, b), delete table u, rename p2, "
     "rename c1 to c2",
     "77 (alter v:4 pub (11 (subset w cols:[a] where:(not (is_null a)))) (1 (subset t cols:[a b])) "
     "(2 (subset u)) (7 p2) (8 c1 c2))"},
    {6, 77, "alter publication pub rename p2", "77' (alter v:4 pub (7 p2))"},
    {0, 78, "drop publication o.pub", "78 o.pub"},
    {5, 78, "drop publication pub", "78' pub"},
    {0, 79, "create mirror table t", "79 (mirror v:0 t)"},
    {0, 79,
     "create mirror table o.t (table u (a), table v where b < 3) partition a + 1 type 'sync' concurrency 4 "
     "option x = 1, y = 'z'",
     "79 (mirror v:0 o.t [(subset u cols:[a]) (subset v where:(lt b 3))] partition:(add a 1) type:'sync' "
     "concurrency:4 options:[x=1 y='z'])"},
    {0, 79, "create mirror index ix type 'async'", "79 (mirror v:1 ix type:'async')"},
    {0, 79, "create mirror partition (a * 2) using m (table t) option x = 0",
     "79 (mirror v:2 m [(subset t)] partition:(paren (multiply a 2)) options:[x=0])"},
    {4, 79, "create mirror partition 7 using m", "79 (mirror v:2 m partition:7)"},
    {5, 79, "create mirror table t concurrency 2", "79' (mirror v:0 t concurrency:2)"},
    {0, 80,
     "alter mirror table t partition a - 1, type 'x', concurrency 3, add option k = 1, modify option k = 2, "
     "delete option k, delete all, add table u, rename m2",
     "80 (alter v:0 t (12 (subtract a 1)) (13 'x') (14 3) (15 k=1) (16 k=2) (17 k) (17) (11 (subset u)) (7 m2))"},
    {0, 80, "alter mirror partition m rename a to b, type 1", "80 (alter v:2 m (8 a b) (13 1))"},
    // an option list runs on while a name and '=' follow the ','; a clause word ends it
    {0, 80, "alter mirror table t option a = 1, type = 2, type 'x', option partition = 3, partition 4",
     "80 (alter v:0 t (18 [a=1 type=2]) (13 'x') (18 [partition=3]) (12 4))"},
    {5, 80, "alter mirror index ix concurrency 1", "80' (alter v:1 ix (14 1))"},
    {0, 81, "drop mirror table t", "81 (mirror v:0 t)"},
    {0, 81, "drop mirror index o.ix", "81 (mirror v:1 o.ix)"},
    {6, 81, "drop mirror partition m", "81' (mirror v:2 m)"},
    {0, 82, "start replicate", "82 (list)"},
    {0, 82, "start replicate to t, o.u (a = 1) for r1, r2 with datatype",
     "82 (list to:[t o.u] expr:(eq a 1) for:[r1 r2] f:1)"},
    {0, 83, "stop replicate for r1", "83 (list for:[r1])"},
    {4, 84, "replicate to t", "84 (list to:[t])"},
    {0, 84, "replicate (x > 0) with datatype", "84 (list expr:(gt x 0) f:1)"},
    {0, 85, "passthrough", "85 (list)"},
    {0, 85, "passthrough to s1 for u1", "85 (list to:[s1] for:[u1])"},
    {0, 86, "passthrough stop", "86 (list)"},
    {4, 86, "passthrough stop to s1", "86 (list to:[s1])"},
    {0, 87, "alter remote conflict r1 'resolve'", "87 (remote v:0 r1 'resolve')"},
    {0, 87, "alter remote connection r1 'host=127.0.0.1' definer 'u1'",
     "87 (remote v:1 r1 'host=127.0.0.1' definer:'u1')"},
    {0, 87, "alter remote connection r1 x + 1", "87 (remote v:1 r1 (add x 1))"},
    {0, 87, "alter remote data r1", "87 (remote v:2 r1)"},
    {0, 87, "alter remote data r1 -5", "87 (remote v:2 r1 (negate 5))"},
    {0, 87, "alter remote database r1", "87 (remote v:3 r1)"},
    {4, 87, "alter remote consolidate r1", "87 (remote v:4 r1)"},
    {0, 87, "alter remote constraints r1", "87 (remote v:5 r1)"},
    {0, 88, "subtransaction rollback", "88 rollback"},
    {0, 88, "subtransaction for client to t, u (k = 2)", "88 (sub v:0 f:0 to:[t u] expr:(eq k 2))"},
    {0, 88, "subtransaction only for client to t", "88 (sub v:0 f:2 to:[t])"},
    {4, 88, "subtransaction only for client, r2", "88 (sub v:1 f:2 for:[client r2])"},
    {0, 89, "set remote srv option o.opt = 'on'", "89 (remote_option srv o.opt on)"},
    {0, 89, "set remote option opt = ''", "89 (remote_option - opt )"},
    {5, 89, "set remote srv option opt = 'x'", "89' (remote_option srv opt x)"},
    // batches: the statements keep their kinds
    {4, 90, "truncate t; connect; synchronize", "90 {8 t; 72 -; 71 -}"},
    // inside blocks
    {0, 35, "begin resume c1; connect s1; truncate t end", "35 (begin {54 c1; 72 s1; 8 t})"},
    {5, 35, "begin declare @a int, @b int select @a end", "35' (begin {57' (declare @a:2 @b:2); 17' (select [@a])})"},
    {5, 90, "connect truncate t declare @a int, @b int synchronize",
     "90' {72' -; 8' t; 57' (declare @a:2 @b:2); 71' -}"},
};

// Adds printing to the parsing that GrammarTest provides. A test parses to an Outcome, prints its
// statement and, where needed, parses the printed text again.
class ReplicationStatementTest : public GrammarTest {
 protected:
  // Prints a tree in a dialect (mode 0 of the generator); "<failed>" and the row on failure.
  std::string print(StatementRecord* tree, uint16_t dialect, int32_t mode = SQLGEN_MODE_STATEMENT) {
    // The status row is kept beside the text because "<failed>" says nothing of the cause. It
    // describes the latest print only, so look at it before printing again.
    TestPrinted p = test_print(nodes_, tree, mode, dialect);
    last_print_row = p.row;
    return p.text;
  }

  // Runs of blanks and line ends become one space.
  static std::string squeeze(const std::string& text) {
    std::string out;
    for (char ch : text) {
      const bool blank = ch == ' ' || ch == '\n' || ch == '\r';
      // Line ends have already been written as blanks, so looking at the last character covers
      // mixed runs: a line end followed by two blanks gives one blank. Nothing is trimmed at
      // either end, and blanks inside string literals shrink too.
      if (blank && !out.empty() && out.back() == ' ') continue;
      out += blank ? ' ' : ch;
    }
    return out;
  }

  // Modes 5 and 6 print in dialect 1, the others in dialect 0. Dialect 2, which switches per
  // statement, is never chosen here; tests pass it themselves.
  static uint16_t dialect_of(int32_t mode) { return mode == 5 || mode == 6 ? 1 : 0; }

  uint32_t last_print_row = ERR_SUCCESS;
};

TEST_F(ReplicationStatementTest, CorpusParsesToItsKindsAndTrees) {
  for (const Case& c : kCorpus) {
    Outcome o = parse(c.sql, c.mode);
    // A row that does not parse ends the whole test, since there is no tree to look at, while a
    // wrong kind or tree is reported and the loop goes on.
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.mode << ": " << c.sql << ": " << o.text << " at " << o.offset;
    ASSERT_NE(o.statement, nullptr) << c.sql;
    EXPECT_EQ(o.statement->kind, c.kind) << c.sql;
    EXPECT_EQ(dump(o.statement), c.tree) << c.mode << ": " << c.sql;
  }
}

TEST_F(ReplicationStatementTest, EveryCorpusRowReadsBackToTheSameTree) {
  for (const Case& c : kCorpus) {
    SCOPED_TRACE(std::to_string(c.mode) + ": " + c.sql);
    // This first tree is dumped and printed again after two more parses, so the fixture has to
    // keep the trees of earlier parse() calls alive.
    Outcome first = parse(c.sql, c.mode);
    ASSERT_EQ(first.row, uint32_t(ERR_SUCCESS)) << first.text;
    const std::string printed = print(first.statement, dialect_of(c.mode));
    // Without this stop, the word "<failed>" would itself be parsed and reported as a misleading
    // syntax error.
    ASSERT_NE(printed, "<failed>") << last_print_row;
    Outcome second = parse(printed, c.mode);
    ASSERT_EQ(second.row, uint32_t(ERR_SUCCESS)) << "printed: " << printed << "\n" << second.text;
    EXPECT_EQ(dump(second.statement), dump(first.statement)) << "printed: " << printed;
    // the second text differs at most in its line breaks (node lines come from the token
    // after the node, so they can move to the next line)
    EXPECT_EQ(squeeze(print(second.statement, dialect_of(c.mode))), squeeze(printed));
    // with per-statement dialect switching the statements keep their own dialect
    const std::string switched = print(first.statement, 2);
    // The row's own mode is used again, because under switching each statement is still written in
    // the dialect it was read in.
    Outcome third = parse(switched, c.mode);
    ASSERT_EQ(third.row, uint32_t(ERR_SUCCESS)) << "printed: " << switched << "\n" << third.text;
    EXPECT_EQ(dump(third.statement), dump(first.statement)) << "printed: " << switched;
  }
}

TEST_F(ReplicationStatementTest, PrintedTexts) {
  struct Printed {
    int32_t mode;
    const char* sql;
    const char* text;
  };
  // These pin the exact text, which a round trip cannot do. The printer drops the blanks around
  // "=" and after a comma, reduces longer gaps to one blank and keeps a quote inside a string
  // doubled.
  const Printed cases[] = {
      {0, "truncate   o.t", "truncate o.t"},
      {0, "set remote srv option o.opt = 'it''s'", "set remote srv option o.opt='it''s'"},
      {0, "subtransaction only for client to t, u (k = 2)", "subtransaction only for client to t,u(k=2)"},
      {0, "start replicate to t (a = 1) for r1 with datatype", "start replicate to t(a=1) for r1 with datatype"},
      {0, "alter remote connection r1 'h' definer 'u'", "alter remote connection r1 'h' definer 'u'"},
      {0, "monitor query tables o.t", "monitor query tables o.t"},
      {5, "declare @a int, @b char(4)", "declare @a int,@b char(4)"},
  };
  for (const Printed& c : cases) {
    Outcome o = parse(c.sql, c.mode);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text;
    EXPECT_EQ(print(o.statement, dialect_of(c.mode)), c.text) << c.sql;
  }
}

TEST_F(ReplicationStatementTest, BatchModeWrapsTheSecondDialectsStatementsOfTheBatchList) {
  // SYNCHRONIZE is in the batch list: mode 6 writes it inside a block in the second dialect,
  // and the block reads back holding the statement.
  Outcome o = parse("synchronize", PARSE_MODE_DIALECT6);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // The tree is an ordinary single statement; only the printing mode passed here asks for the
  // block around it.
  const std::string printed = print(o.statement, 1, SQLGEN_MODE_BATCH);
  // The text is squeezed so that the line breaks and indentation inside the block do not matter
  // here.
  EXPECT_EQ(squeeze(printed), "begin synchronize end");
  Outcome back = parse(printed, PARSE_MODE_DIALECT6);
  ASSERT_EQ(back.row, uint32_t(ERR_SUCCESS)) << printed << "\n" << back.text;
  EXPECT_EQ(dump(back.statement), "35' (begin {71' -})");
  // CONNECT is not: it stands alone
  o = parse("connect s1", PARSE_MODE_DIALECT6);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(print(o.statement, 1, SQLGEN_MODE_BATCH), "connect s1");
}

TEST_F(ReplicationStatementTest, TheDefaultDialectWritesADeclarationBlockAsABlock) {
  Outcome o = parse("declare @a int, @b int", PARSE_MODE_DIALECT5);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // The tree was read in the second dialect, but dialect 0 is requested, so the printer has to
  // convert the form instead of repeating it.
  const std::string printed = print(o.statement, 0);
  ASSERT_NE(printed, "<failed>");
  // the block reads back in the default dialect as a compound statement declaring both
  Outcome back = parse(printed);
  ASSERT_EQ(back.row, uint32_t(ERR_SUCCESS)) << printed << "\n" << back.text;
  // The kind has to be confirmed before the detail is cast to a CompoundStatement below.
  ASSERT_EQ(back.statement->kind, 35) << printed;
  const auto* block = static_cast<const CompoundStatement*>(back.statement->detail);
  int declarations = 0;
  for (const ListCell* c = block->declarations; c != nullptr; c = c->next) ++declarations;
  EXPECT_EQ(declarations, 2) << printed;
  EXPECT_EQ(block->statements, nullptr) << printed;
}

// Every row starts from text that parses, then one function damages the record in place. The
// failure can therefore only come from the changed fields, not from the statement itself.
TEST_F(ReplicationStatementTest, RecordsTheGrammarNeverBuildsFailWith292) {
  struct Refused {
    const char* sql;
    int32_t mode;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
    // all they change through the statement.
    void (*spoil)(StatementRecord*);
  };
  // Where a row changes more than one field, the record is kept consistent otherwise: the mirror
  // turned into kind 77 also gets variant 4, as publications have, so that its TYPE clause is the
  // only thing out of place.
  const Refused cases[] = {
      // a publication alteration names no object kind
      {"alter publication pub rename p2", 0,
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->variant = 0; }},
      // mirror alterations belong to mirrors only
      {"alter mirror table t type 1", 0, [](StatementRecord* s) { s->kind = 77; static_cast<StatementDetail*>(s->detail)->variant = 4; }},
      // an unknown alteration
      {"alter mirror table t type 1", 0,
       [](StatementRecord* s) {
         // Reaches the first clause through the head of the list, so the row's text needs at least
         // one clause.
         static_cast<StatementDetail*>(static_cast<StatementDetail*>(s->detail)->list->element)->variant = 99;
       }},
      // a partition mirror has no partition expression to change
      {"alter mirror table t partition 1", 0,
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->variant = 2; }},
      // an unknown mirror object kind
      {"drop mirror table t", 0, [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->variant = 3; }},
      // a publication without subsets, a table list without its record
      {"create publication pub (table t)", 0,
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->list = nullptr; }},
      {"replicate to t", 0, [](StatementRecord* s) { s->detail = nullptr; }},
      // a declaration block holding a declaration with a default
      {"declare @a int, @b int", 5,
       [](StatementRecord* s) {
         auto* b = static_cast<CompoundStatement*>(s->detail);
         // never read: the printer refuses the record before it looks at the value
         static_cast<DeclarationItem*>(b->declarations->element)->value = reinterpret_cast<ParseNode*>(s);
       }},
      // SET REMOTE OPTION without its option name
      {"set remote option opt = 'x'", 0,
       [](StatementRecord* s) { static_cast<StatementDetail*>(s->detail)->object = nullptr; }},
  };
  for (const Refused& c : cases) {
    Outcome o = parse(c.sql, c.mode);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text;
    c.spoil(o.statement);
    // The dialect is worked out from mode 5 alone, so a row in mode 6 would be printed in the
    // default dialect.
    EXPECT_EQ(print(o.statement, c.mode == 5 ? 1 : 0), "<failed>") << c.sql;
    EXPECT_EQ(last_print_row, uint32_t(ERR_TEXT_GENERATION)) << c.sql;
  }
}

TEST_F(ReplicationStatementTest, GrammarChecksRefuseWhatCannotBeReadBack) {
  struct Refused {
    int32_t mode;
    const char* sql;
    uint32_t row;
  };
  // Several rows sit just beside a form the corpus accepts. "option a = 1, type = 2" continues an
  // option list, but after "type 1" there is no list to continue, so "a = 2" is an error.
  const Refused cases[] = {
      // a partition mirror takes its partition value in its head only
      {0, "create mirror partition 1 using m partition 2", ERR_SYNTAX},
      {0, "alter mirror partition m partition 2", ERR_SYNTAX},
      // an assignment after ',' continues only an option list
      {0, "alter mirror table t type 1, a = 2", ERR_SYNTAX},
      // a declaration block declares each name once
      {5, "declare @a int, @a char(2)", ERR_DUPLICATE_DECLARATION},
      // forms of the default dialect only
      {5, "resume c1", ERR_SYNTAX},
      {5, "passthrough stop", ERR_SYNTAX},
      {5, "subtransaction rollback", ERR_SYNTAX},
      {6, "alter remote database r1", ERR_SYNTAX},
      // the declaration block is the second dialect's
      {0, "declare @a int, @b int", ERR_SYNTAX},
      // a publication needs its subsets, a subset its table
      {0, "create publication pub", ERR_SYNTAX},
      {0, "create publication pub ()", ERR_SYNTAX},
      {0, "alter mirror table t", ERR_SYNTAX},
      {0, "subtransaction for client to", ERR_SYNTAX},
      // a reserved word is no cursor name
      {0, "resume select", ERR_SYNTAX},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(parse(c.sql, c.mode).row, c.row) << c.mode << ": " << c.sql;
  }
}

TEST_F(ReplicationStatementTest, ASyntaxErrorReportsItsLineAndOffset) {
  // The text holds a single ")", on the third line, where a condition is expected after "where".
  // The offset counts from zero over the whole text, line ends included, which puts it at 63.
  const std::string sql = "create publication pub (\n  table t where a > 1,\n  table u where)";
  Outcome o = parse(sql);
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.line, 3);
  EXPECT_EQ(o.offset, uint32_t(sql.rfind(')')));
  EXPECT_EQ(o.text, ")");
  // Here the text ends right after "rename", with no token left to blame, so only the error and
  // its line are checked.
  const std::string alter = "alter mirror table t\n  type 1,\n  rename";
  o = parse(alter);
  EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(o.line, 3);
}

}  // namespace

}  // namespace replication_statements_test
