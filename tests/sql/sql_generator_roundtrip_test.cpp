// Round trip of the SQL text generator over the parser's corpus: every statement the
// grammar reads is printed, the text is parsed again, and the two trees must dump the
// same; printing the second tree must give the same text again. Statements are printed in
// both dialects where the grammar reads the dialect's form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql/statement_kinds.h"
#include "sql_test_support.h"
#include "grammar_corpus.h"
#include "tree_dump.h"
#include "values/value_buffer.h"

namespace {

// Built-in functions of the corpus: "f" (1 or 2 arguments), the aggregates "count" and
// "max" (0 or 1 argument), "coalesce" (any number from 1).
inline std::vector<TestFunction> RoundTripFunctions_list() {
  return {{"f", 7, 1, 2, false}, {"count", 9, 0, 1, true}, {"max", 9, 0, 1, true}, {"coalesce", 11, 1, -1, false}};
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override { g_sql_value_service = &functions_; }
  void TearDown() override {
    for (HeapAllocatorObject* h : heaps_) conn_destroy_tree_allocator(h);
    g_sql_value_service = nullptr;
  }

  // Parses sql; answers the tree or null with the error text in error_.
  StatementRecord* parse(const std::string& sql, uint32_t flags, int32_t mode = PARSE_MODE_STATEMENTS) {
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
    parse_statement(&source, test_ascii_classifier(), nodes, nodes, nullptr, nullptr, &options, &status, &tree, mode);
    error_ = status.row == ERR_SUCCESS ? "" : std::to_string(status.row) + " " + message;
    return status.row == ERR_SUCCESS ? tree : nullptr;
  }

  // Prints a statement tree (mode 0) in the dialect given; "<failed>" on failure.
  std::string print(StatementRecord* tree, uint16_t dialect, uint32_t flags, int32_t mode = SQLGEN_MODE_STATEMENT) {
    return test_print(heaps_.front(), tree, mode, dialect, flags).text;
  }

  // parse -> print -> parse -> print: same tree dump, same text.
  void round_trip(const std::string& sql, uint16_t dialect, uint32_t flags = 0, int32_t mode = PARSE_MODE_STATEMENTS) {
    SCOPED_TRACE("dialect " + std::to_string(dialect) + ": " + sql);
    StatementRecord* first = parse(sql, flags, mode);
    ASSERT_NE(first, nullptr) << error_;
    std::string printed = print(first, dialect, flags);
    ASSERT_NE(printed, "<failed>");
    StatementRecord* second = parse(printed, flags, mode);
    ASSERT_NE(second, nullptr) << "printed: " << printed << "\n" << error_;
    EXPECT_EQ(dump_statement(second), dump_statement(first)) << "printed: " << printed;
    // the second text differs at most in its line breaks (the nodes' lines moved)
    EXPECT_EQ(squeeze(print(second, dialect, flags)), squeeze(printed));
  }

  // Runs of blanks and line ends become one space.
  static std::string squeeze(const std::string& text) {
    std::string out;
    for (char ch : text) {
      const bool blank = ch == ' ' || ch == '\n' || ch == '\r';
      if (blank && !out.empty() && out.back() == ' ') continue;
      out += blank ? ' ' : ch;
    }
    return out;
  }

  TestFunctions functions_{RoundTripFunctions_list()};
  std::vector<HeapAllocatorObject*> heaps_;
  std::string error_;
};

// Statements whose text is the same in both dialects.
const char* const kBothDialects[] = {
    "select 1",
    "select * from o.t as u",
    "select t.*, u.* from t, u",
    "select distinct top 5 a from t",
    "select all a from t",
    "select a from t where a = 1 and b <> 2 or not c >= 3",
    "select a + b * c - -d, (a + b) * c, a || b, a - -3, -a, ~a, a % b, a & b | c ^ d from t",
    "select a from t, u, v",
    "select a from t join u on t.x = u.x",
    "select a from t left outer join u on 1 = 1 right join v on 2 = 2",
    "select a from t full join u on x = y cross join v",
    "select a from t natural join u key left outer join v",
    "select a from t key join u natural right outer join v natural full outer join w key full join x",
    "select a from t inner join (u join v on p = q) on r = s",
    "select a from t join u on a = 1 or b = 2",
    "select a from (t join u on p = q)",
    "select a from (select b from u) as d",
    "select a from (select b from u) d, (select c from v) e",
    "select a, count(*) from t where b > 0 group by a having count(*) > 1 order by a desc, 2",
    "select a from t having a > 1",
    "select count(distinct a), count(), f(a, 2) from t",
    "select a from t union select b from u union all select c from v",
    "select a from t except select b from u intersect select c from v order by 1",
    "select a from t union (select b from u union select c from v)",
    "(select a from t) union (select b from u)",
    "(select a from t) order by 1",
    "((select a from t))",
    "select a from t where a in (1, 2, 3) and b not in (select c from u)",
    "select a from t where b in (select c from u) and not exists (select * from v)",
    "select a from t where exists (select * from u where u.k = t.k)",
    "select a from t where a > all (select b from u) and a = any (select c from v) and a < some (select d from w)",
    "select a from t where a between 1 and 2 and b not between 3 and 4",
    "select a from t where a like 'x%' escape '!' and b not like 'y'",
    "select a from t where a is null or b is not null or c is true or d is not false or e is unknown",
    "select a from t where not not a = 1 and not (not b = 2)",
    "select a from t where x *= y and y =* z",
    "select case when a = 1 then 'one' when a = 2 then 'two' else 'many' end from t",
    "select case a when 1 then 'one' when 2 then 'two' else 'other' end, case when b then 1 end from t",
    "select (select max(b) from u) from t",
    "select (select f(b) from u), ((select c from v)) from t",
    "select a from t where x = ? and y = :h and z = :h",
    "select current date, current time, current timestamp, current user, user, null, 1.5, 5.0, 12345678901234",
    "select true, false, 0x1F, 0xABCDEF01, 0x0102030405, 1e300, 2.5e-3",
    "select 'it''s', '', 'a\"b' from t",
    "select action, key_, \"abort\" from abort as admin where active = 1",
    "select @v, a from #t",
    "select a, b into x, y from t",
    "select a into #tmp from t",
    "select a into #tmp from t union select b from u",
    "insert into t values (1, 'a', null)",
    "insert t (a, b) values (?, ?)",
    "insert into o.t (a) select b from u union select c from v order by 1",
    "update t set a = 1, t.b = b + 1 where c = 2",
    "update t as x set a = u.a from t as x join u on x.k = u.k",
    "update t set a = a + 1 order by b desc",
    "delete from t where a < 0",
    "delete t from t, u where t.k = u.k",
    "delete from t",
    "drop table o.t",
    "drop view v",
    "drop index t.i",
    "checkpoint",
};

// Definitions and the smaller statements, in the default dialect.
const char* const kDefinitions[] = {
    "create table t (a int, b varchar(10) not null default 'x', c decimal(10, 2) null, d int default -5)",
    "create table o.t (a int not null, b int unique, c int check (c > 0), d int references u (k) on delete cascade)",
    "create table t (a int, b int, primary key (a asc, b desc), unique (b), foreign key (b) references u on update set null,"
    " check (a < b))",
    "create table t (a int, b int, constraint k unique (a), constraint f foreign key (a, b) references o.u (x, y)"
    " on delete set default on update restrict)",
    "create table t (a int default autoincrement, b int identity, c int compute (a + 1), d timestamp default current timestamp)",
    "create global temporary table t (a int) on commit preserve rows",
    "create global temporary table t (a int) on commit delete rows",
    "declare local temporary table t (a int, b char(3))",
    "create unique clustered index i on o.t (a, b desc)",
    "create index i on t (a)",
    "create view v as select a from t",
    "create view o.v (x, y) as select a, b from t union select c, d from u with check option",
    "alter view v as select a from t order by a",
    "alter table t add a int not null, modify b varchar(20) null, delete c",
    "alter table t add primary key (a), add unique (b), add foreign key (c) references u, add check (a > 1)",
    "alter table t modify b int check null, alter c set compute (a * 2), alter d drop compute",
    "alter table t delete foreign key f, delete primary key, delete check",
    "alter table t rename u",
    "alter table t rename a to b",
    "create domain amount numeric(12, 2) not null default 0 check (@value >= 0)",
    "create datatype d int",
    "drop domain amount",
    "drop procedure o.p",
    "drop function f2",
    "drop trigger t.tr",
    "drop connection 12",
    "drop event e",
    "drop message 20000",
    "drop dbspace d",
    "create dbspace d as 'file.db'",
    "alter dbspace d add 100",
    "alter dbspace d rename 'new.db'",
    "create message 20000 as 'it''s broken'",
    "truncate table o.t",
    "validate table t",
    "validate index t.i",
    "validate index i",
    "lock table t in share mode",
    "lock table t with hold in exclusive mode",
    "comment on table o.t is 'remark'",
    "comment on column t.a is null",
    "comment on user u is 'x'",
    "comment on procedure p is 'x'",
    // privileges
    "grant all on t to u1, u2",
    "grant select, update (a, b), references on o.t to u with grant option",
    "grant insert, delete, alter on t to u",
    "grant connect to u",
    "grant connect to u1, u2 identified by 'secret1', 'secret2'",
    "grant dba, resource to u",
    "grant execute on o.p to u",
    "grant membership in group g to u",
    "grant group to g",
    "revoke select on t from u",
    "revoke connect from u",
    "revoke resource from u",
    "revoke execute on p from u",
    "revoke membership in group g from u",
    "revoke group from g",
    // other statements
    "set option o.x = 1",
    "set temporary option x = 'y'",
    "set option x = on",
    "set option x =",
    "set user",
    "set user u",
    "set user with option u",
    "set transaction isolation level 2",
    "drop variable v",
    "prepare to commit",
    "release savepoint",
    "release savepoint s",
    "rollback to savepoint",
    "rollback to savepoint s",
    "begin transaction",
    "begin transaction t1",
    "commit transaction t1",
    "rollback transaction t1",
    "load table t (a, b) from 'f1', 'f2'",
    "unload table t to 'f'",
    "unload select a from t to 'f'",
    "reorganize table t",
    "reorganize table t index i",
    "reorganize table t foreign key f",
    "reorganize table t primary key",
    "backup database directory 'd'",
    "create statistics t",
    "create statistics o.t (a, b)",
    "drop statistics t (a)",
    "restore database 'x.db' from 'd'",
    "create database 'x.db' page size 4096 collation '1252'",
    "alter database 'x.db' modify page size 8192",
    "drop database 'x.db'",
    "create table r (a int, b char(4)) at 'srv;db;owner;r'",
    "create existing table p at 'srv;db;owner;p'",
    "create existing table p (a int) at 'srv..p'",
    "stop database d unconditionally",
    "stop engine",
    "stop engine unconditionally",
    "trigger event e",
    "trigger event e (a = 1, b = 'x')",
    "print 'x'",
    "print 'x', 1, a",
    "raiserror 17000",
    "raiserror 17000, 'x'",
    "create schema authorization u create table t (a int) create view v as select a from t grant select on t to p",
};


// Procedural statements of the default dialect.
const char* const kProcedural[] = {
    "create procedure p (in a int, out b varchar(10), inout c int default 5) begin set b = 'x'; set c = a + 1 end",
    "create procedure o.p () result (x int, y char(2)) dynamic result sets 1 begin select 1, 'ab' end",
    "alter procedure p (a amount) begin declare v int default 3; declare w amount; call q(v, w); end",
    "create function f2 (a int) returns int deterministic begin return a * 2 end",
    "create function f3 (a int) returns decimal(10, 2) not deterministic return a / 3",
    "create function f4 () returns int begin declare x int; set x = 1; return x; end",
    "begin end",
    "begin atomic select 1 end",
    "begin declare c cursor for select a from t order by a; open c; fetch next c into x, y; close c end",
    "begin declare e exception for sqlstate '23000'; signal e exception when e then resignal e when others then"
    " resignal end",
    "lbl: begin leave lbl end lbl",
    "if a = 1 then select 1 elseif a = 2 then select 2; select 3 else select 4 end if",
    "if a = 1 then select 1 end if",
    "if a = 1 then select 1 else end if",
    "loop set a = a + 1 end loop",
    "while a < 10 loop set a = a + 1; set b = 2 end loop",
    "w1: while a < 10 loop leave w1 end loop w1",
    "case a when 1 then select 1 when null then select 2 else select 3 end case",
    "case when a > 1 then select 1 when a < 0 then select 2; select 3 end case",
    "for r as c cursor for select a from t do set x = x + a end for",
    "call p",
    "call p ()",
    "call o.p (1, 'x', a + 1)",
    "call x = f (1)",
    "open c",
    "open c with hold",
    "fetch prior c into a",
    "fetch c into a, b",
    "message 'x', 1 type warning to client",
    "message 'x'",
    "execute immediate 'select 1'",
    "return",
    "return 5 + a",
    "signal e",
    "resignal",
    "create variable v int",
    "set v = 5",
    "set t.c = (select max(a) from t)",
    "create trigger tr before insert, delete on t for each row begin set a = 1 end",
    "create trigger x.tr after update of a, b order 2 on x.t for each row when (a > 1) begin select 1 end",
    "create trigger tr instead of update on t begin end",
    "create trigger tr after update on t referencing old as o new as n remote as r for each row"
    " when (n.a > o.a) begin select o.a, n.a end",
    "create trigger tr resolve insert, delete, update on t begin end",
    "create event e type ServerIdle where a > 1 schedule s1 start time '10:00' every 5 minutes,"
    " schedule between '08:00' and '18:00' every 2 hours enable handler begin select 1 end",
    "create event e disable",
    "alter event e enable",
    "alter event e disable",
    "alter event e add schedule s start time '1:00'",
    "alter event e modify schedule s between '1:00' and '2:00' every 30 seconds",
    "alter event e delete schedule s",
    "alter event e handler begin message 'x' end",
    "alter event e delete handler",
};

// Statements of the second dialect (parse mode 5).
const char* const kSecondDialect[] = {
    "declare v int",
    "select @a = 1, @b = 'x'",
    "if @a = 1 select 1 else select 2",
    "if @a = 1 select 1",
    "while @a < 3 select @a = @a + 1",
    "begin select 1 select 2 end",
    "goto l1",
    "l1:",
    "return",
    "return 5",
    "return (1 + 2)",
    "execute p",
    "execute o.p 1, -2, 'x', v, a = 5, b = w",
    "commit transaction",
    "rollback transaction t1",
    "save transaction s",
    // (parameters are not referenced: this dialect writes them as @name, which the grammar
    // reads as a different name)
    "create procedure p a int, b int = 5, c int output as select 1 select @x",
    "create procedure p (a int) as return 1",
    "create trigger tr on t for insert, update as select 1",
    "set nocount on",
    "set ansinull off",
    "set rowcount 10",
    "waitfor delay '00:00:01'",
    "waitfor time '10:00'",
    "select @v = a, @w = b from t where c = 1",
};


// The grammar's corpus of the dialect modes: parse mode, text.
const std::pair<int32_t, const char*> kGrammarDialectCorpus[] = {
    {5, "declare @x int"},
    {5, "select @x = 1, @y = 2"},
    {5, "if @x > 1 print 'big' else print 'small'"},
    {5, "while @x < 10 begin select @x = @x + 1 end"},
    {5, "begin transaction select a from t commit transaction"},
    {5, "create procedure p @a int, @b varchar(10) = 'x' as select @a return 0"},
    {5, "create trigger tr on t for insert, update as print 'changed'"},
    {5, "save transaction sp rollback transaction sp"},
    {5, "execute p 1, @b = 'y'"},
    {5, "lbl: goto lbl"},
    {6, "select a from t"},
    {6, "declare @x int"},
    {4, "select a from t; select b from u;"},
    {4, "create table t (a int); insert into t values (1)"},
};

// Casts of every type, in both dialects' forms.
const char* const kCasts[] = {
    "select cast(a as varchar(10)), cast(b as decimal(10, 2)), cast(c as int), cast(d as char) from t",
    "select cast(a as decimal), cast(a as decimal(5)), cast(a as smallint), cast(a as tinyint), cast(a as real),"
    " cast(a as double), cast(a as date), cast(a as time), cast(a as timestamp), cast(a as binary(4)),"
    " cast(a as numeric(7, 3)), cast(a as float), cast(a as varbinary(8))",
    "select convert(varchar(10), a), convert(int, b, 101) from t",
};

// Special values, defaults of columns and DEFAULT in VALUES.
const char* const kSpecialValues[] = {
    "select current remote user, current utc timestamp, sqlcode, sqlstate from t",
    "create table t (a timestamp default timestamp, b timestamp default utc timestamp, c int default 1)",
    "create table t (a varchar(128) default last user, b varchar(128) default current user)",
    "insert into t values (default, 1, default)",
    "select a, b, count(*) from t group by rollup a, b",
    "delete from t limit 10 where a > 1",
    "select (if a > 1 then 'big' else 'small' endif), ((if b = 2 then c endif)) + 1 from t",
    "select a from t with (relocate raw reset recursive), u as x with (range) where t.a = x.a",
    "select a from t as y with (replicate subtransaction) join u with (required) on y.a = u.a",
    "delete t from t, u limit 2 where t.a = u.a",
    "select a, b, count(a) from t group by cube a, b having count(*) > 1",
    "select coalesce(a, b, 1), count(*) over (order by a), count(a) over (order by b desc),"
    " count() over (order by c + 1 asc) from t",
    "select current publisher, current deny from t",
    "select 1 from t where inserting or updating and not deleting",
    "select x'', X'00FF', x'303132' from t",
};

// Statements whose form differs between the dialects; the grammar reads the first.
const char* const kDialectZero[] = {
    "select cast(a as varchar(10)), cast(b as decimal(10, 2)), cast(c as int), cast(d as char) from t",
    "select cast(a as decimal), cast(a as decimal(5)), cast(a as smallint), cast(a as tinyint), cast(a as real),"
    " cast(a as double), cast(a as date), cast(a as time), cast(a as timestamp), cast(a as binary(4)),"
    " cast(a as numeric(7, 3)), cast(a as float), cast(a as varbinary(8))",
    "select convert(varchar(10), a), convert(int, b, 101) from t",
    "select a as b, 'lit' as \"z\" from t",
    "commit",
    "commit work",
    "rollback work",
    "savepoint s1",
    "savepoint",
};

TEST_F(RoundTripTest, EveryCorpusStatementReadsBackToTheSameTree) {
  for (const char* sql : kBothDialects) {
    round_trip(sql, 0);
    round_trip(sql, 1);
    round_trip(sql, 2);
  }
  for (const char* sql : kDialectZero) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
  // The second dialect writes CAST as CONVERT(type, value), which reads back as the cast.
  for (const char* sql : kCasts) round_trip(sql, 1);
  for (const char* sql : kSpecialValues) {
    round_trip(sql, 0);
    round_trip(sql, 1);
    round_trip(sql, 2);
  }
}

TEST_F(RoundTripTest, ProceduralStatementsReadBackToTheSameTree) {
  for (const char* sql : kProcedural) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
  for (const char* sql : kSecondDialect) {
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    // with per-statement switching the statements keep their dialect
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
  }
}

TEST_F(RoundTripTest, TheGrammarsCorpusReadsBackToTheSameTree) {
  for (const char* sql : kGrammarCorpus) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
  for (const auto& [mode, sql] : kGrammarDialectCorpus) {
    const uint16_t dialect = mode == PARSE_MODE_DIALECT4 ? 0 : 1;
    round_trip(sql, dialect, 0, mode);
    round_trip(sql, 2, 0, mode);
  }
}

TEST_F(RoundTripTest, DefinitionsAndOtherStatementsReadBackToTheSameTree) {
  for (const char* sql : kDefinitions) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
}

// The six fixed column-default keywords, with and without a partition size, read back in
// both dialects (a table definition is written alike in both).
TEST_F(RoundTripTest, FixedColumnDefaultsReadBackInBothDialects) {
  const char* const cases[] = {
      "create table t (a int default autoincrement, b numeric(20) default global autoincrement)",
      "create table t (a int default global autoincrement (1000), b numeric(20) default global autoincrement (5000000000))",
      "create table t (a timestamp default timestamp, b timestamp default utc timestamp, c char(20) default last user,"
      " d int default row handler)",
      "create domain counter numeric(20) default global autoincrement (100)",
      "alter table t add a int default autoincrement",
  };
  for (const char* sql : cases) {
    round_trip(sql, 0);
    round_trip(sql, 1);
    round_trip(sql, 2);
  }
}

// A word reserved only in the other dialect is a name: it prints quoted (as every reserved
// word does) and reads back as the same name, also as a function, table or alias name.
TEST_F(RoundTripTest, TheOtherDialectsWordsReadBackAsNames) {
  const char* const dialect_zero[] = {
      "select goto, t.goto, goto(1), break + 1 as tsequal from goto",
      "create table goto (contains int, break char(3))",
  };
  for (const char* sql : dialect_zero) {
    round_trip(sql, 0, POPT_ANY_FUNCTION);
    round_trip(sql, 1, POPT_ANY_FUNCTION);
    round_trip(sql, 2, POPT_ANY_FUNCTION);
  }
  const char* const dialect_one[] = {
      "select open, t.close, fetch(1), cursor + 1 as elseif from call",
      "select @a = do from others where exception = 1",
  };
  for (const char* sql : dialect_one) round_trip(sql, 1, POPT_ANY_FUNCTION, PARSE_MODE_DIALECT5);
}

// A routine named with its owner, owner.name(...), prints and reads back as the same dotted
// call name, a reserved word among its parts quoted.
TEST_F(RoundTripTest, RoutinesNamedWithTheirOwnerReadBack) {
  const char* const cases[] = {
      "select owner1.g(a), goto.g(1, 2) from t where owner1.g() > 0",
      "update t set a = o.g(a) from u where o.g(u.b) = 1",
  };
  for (const char* sql : cases) {
    round_trip(sql, 0, POPT_ANY_FUNCTION);
    round_trip(sql, 1, POPT_ANY_FUNCTION);
    round_trip(sql, 2, POPT_ANY_FUNCTION);
  }
}

TEST_F(RoundTripTest, QuotedNamesReadBackUnderQuotedIdentifiers) {
  const char* const cases[] = {
      "select cast(a as decimal) from t",
      "select cast(a as decimal(5)), cast(a as smallint), cast(a as tinyint) from t",
      "select cast(a as real), cast(a as double), cast(a as float) from t",
      "select cast(a as date), cast(a as time), cast(a as timestamp) from t",
      "select cast(a as binary(4)), cast(a as varbinary(8)), cast(a as numeric(7, 3)) from t",
      "select \"from\", \"two words\", \"say\"\"hi\" from \"select\".\"1t\" as \"where\"",
      "select a as \"order\" from t",
      "insert into \"my table\" (\"a b\") values (1)",
  };
  for (const char* sql : cases) round_trip(sql, 0, POPT_QUOTED_IDENTIFIERS);
}

TEST_F(RoundTripTest, StringsWithUnsafeBytesReadBackWithAndWithoutTheEscapeFlag) {
  round_trip("select 'back\\slash', 'tab\there', 'new\nline' from t", 0, 0);
  round_trip("select 'back\\\\slash', 'a\\x41b', 'new\\nline', 'nul\\x00byte' from t", 0, POPT_BACKSLASH_ESCAPES);
}

TEST_F(RoundTripTest, ReferentialTriggerTextsParse) {
  const char* p1 = "p1";
  const char* p2 = "p2";
  const char* k1 = "k1";
  const char* k2 = "k2";
  ListCell c2{nullptr, const_cast<char*>(p2), 0};
  ListCell c1{&c2, const_cast<char*>(p1), 0};
  ListCell r2{nullptr, const_cast<char*>(k2), 0};
  ListCell r1{&r2, const_cast<char*>(k1), 0};
  ListCell d2{nullptr, const_cast<char*>("'x'"), 0};
  ListCell d1{&d2, const_cast<char*>("42"), 0};
  struct Case {
    char event;
    int32_t action;
    bool change_test;
  } cases[] = {{'U', 0, true}, {'U', 1, false}, {'U', 2, false}, {'D', 0, false}, {'D', 1, false}, {'D', 2, false}};
  for (const Case& k : cases) {
    SqlReferentialAction a{k.event, k.action, k.change_test, "dba", "child", "dba", "parent", &c1, &r1, &d1, 2};
    TestPrinted p = test_print(nullptr, &a, SQLGEN_MODE_REFERENTIAL_TRIGGER, 0);
    ASSERT_EQ(p.row, uint32_t(ERR_SUCCESS));
    std::string printed = p.text;
    StatementRecord* tree = parse(printed, 0);
    ASSERT_NE(tree, nullptr) << printed << "\n" << error_;
    EXPECT_EQ(tree->kind, STMT_CREATE_TRIGGER) << printed;
  }
}

TEST_F(RoundTripTest, TheSecondDialectWritesItsOwnForms) {
  StatementRecord* tree = parse("commit work", 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(print(tree, 0, 0), "commit work");
  EXPECT_EQ(print(tree, 1, 0), "commit transaction");
  tree = parse("savepoint s1", 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(print(tree, 0, 0), "savepoint s1");
  EXPECT_EQ(print(tree, 1, 0), "save transaction s1");
  tree = parse("select a as b from t where c = null", 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(print(tree, 0, 0), "select a as b from t where c=null");
  // (a named select item keeps "AS": the grammar reads "b=a" as a comparison)
  EXPECT_EQ(print(tree, 1, 0), "select a as b from t where c is null");
}

// Escape clauses keep their text and the blank before them; a condition given a name in the
// select list is written in a form the second dialect reads.
TEST_F(RoundTripTest, EscapeClausesAndNamedConditionsReadBack) {
  for (const char* sql : {"select a from t where {x}", "select {fn now()} from t",
                          "select a, {fn now()}, b from t where {x} and a = 1"}) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
  for (const char* sql : {"select a <> 1 as b from t", "select a = 1 as b, c as d from t",
                          "select not a = 1 as b from t"}) {
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
  }
}

// A '$' written straight before a sign, a dot or a digit reads back as the start of a money
// amount and loses the name; the printer keeps a blank after a name '$' (the fuzz finding was
// "$\r -x" in a second-dialect select list, printed "$-x").
TEST_F(RoundTripTest, ADollarNameStaysApartFromAFollowingSignOrDot) {
  for (const char* sql : {"select $\r -x from t", "select $ - x, $ + 1, $ -1 from t", "select $ = 0, $ - -x from t",
                          "select a$ - b, $e - 1 from t", "select $\r -emorelel * e = 0, $ = b0t",
                          "select $ .$$", "select $ .x from t"}) {
    round_trip(sql, 0);
    round_trip(sql, 2);
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
  }
  StatementRecord* tree = parse("select $ - x, $ + 1 from t", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(print(tree, 0, 0), "select $ -x,$ +1 from t");
}

// A column named "*" cannot be told from the select list's '*' in a tree (printing gave
// the wildcard, binding would expand it): it is refused, in every place a column is named.
TEST_F(RoundTripTest, AColumnNamedStarIsRefused) {
  for (const char* sql : {"select \"\"\"\"&\"*\"", "select \"*\" from t", "select t.\"*\" from t",
                          "select a from t where o.t.\"*\" = 1", "select [*] from t"}) {
    EXPECT_EQ(parse(sql, POPT_QUOTED_IDENTIFIERS), nullptr) << sql;
    EXPECT_EQ(error_.rfind(std::to_string(ERR_SYNTAX) + " ", 0), 0u) << sql << ": " << error_;
  }
  round_trip("select \"*a\", t.* from \"*\" as t", 0, POPT_QUOTED_IDENTIFIERS);
}

// A comment after the last node ends the text: a line end after it would move the end of
// the text, and with it the line of the last node, so the second print would move the comment.
TEST_F(RoundTripTest, TrailingCommentsEndTheText) {
  for (const char* sql : {"select a /* x */", "select a from t -- x", "-- lead\nselect a /* one\ntwo */",
                          // comments left open at the end of the text, also nested ones
                          "select a /* open", "select a /* x /* y", "select a /* x /* y */ z", "select a /* x/",
                          "select a /* x /* y*"}) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
}

// A statement and the nodes in it take the line of their first token, not of the token after
// them: when statements share a source line the printer breaks between them, and a comment
// beside them stays beside the same statement on the second print.
TEST_F(RoundTripTest, CommentsBesideStatementsOfOneLineKeepTheirPlace) {
  round_trip("select a select a /* x */", 1, 0, PARSE_MODE_DIALECT5);
  round_trip("select a select a /* x */", 2, 0, PARSE_MODE_DIALECT5);
  round_trip("select a; select a /* x */", 0, 0, PARSE_MODE_DIALECT4);
  round_trip("select a; select b /* x */; select c; -- y\nselect d", 0, 0, PARSE_MODE_DIALECT4);
  round_trip("select a /* x */ select b\n/* y */ select c select d", 1, 0, PARSE_MODE_DIALECT5);
  // a leaf before a line end keeps its own line, not the next one's
  round_trip("select a /* x */\nfrom t\nwhere b = 1 /* y */\nand c = 2", 0);
  round_trip("select a, /* x */\nb from t", 0);
}

// The second dialect reads SELECT x = 1 as an assignment only for an @variable: assignments
// to other targets print with SET, and only @variable assignments of one line join a SELECT.
TEST_F(RoundTripTest, SecondDialectAssignmentsToPlainNamesPrintWithSet) {
  for (const char* sql : {"set q = 1", "set q = 1 select a", "select @a = 1, @b = 2 set q = 3",
                          "set q = 1 set @a = 2 set @b = 3", "set @a = 1 set q = 2 set @b = 3",
                          "select mm/e*m/eupdate t set QQQ = 1"}) {
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
  }
  round_trip("set q = 1", 1, 0, PARSE_MODE_DIALECT6);
  round_trip("set t.q = 1", 1, 0, PARSE_MODE_DIALECT6);
  StatementRecord* tree = parse("set q = 1 select @a = 1, @b = 2", 0, PARSE_MODE_DIALECT5);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(squeeze(print(tree, 1, 0)), " set q=1 select @a=1,@b=2");
}

// A key column is not null whatever its definition wrote: the NULL gives way, so the tree
// holds one nullability and the printed text reads back to it.
TEST_F(RoundTripTest, NullColumnsOfAPrimaryKeyReadBackAsNotNull) {
  for (const char* sql : {"create table t (a int null, primary key (a))", "create table t (a int null primary key)",
                          "create table t (a int null default 'x', b int null, primary key (a, b))"}) {
    StatementRecord* tree = parse(sql, 0);
    ASSERT_NE(tree, nullptr) << error_;
    const std::string dump = dump_statement(tree);
    EXPECT_EQ(dump.find(" null "), std::string::npos) << dump;
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
}

// A label is any bare word a colon follows at once, keywords too; quoted, it is a name and no
// label, so labels print as they were read.
TEST_F(RoundTripTest, LabelsThatAreKeywordsReadBack) {
  for (const char* sql : {"create: select 1", "from: select 1 goto [from]", "x: select 1"}) {
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 1, POPT_QUOTED_IDENTIFIERS, PARSE_MODE_DIALECT5);
  }
  round_trip("create: loop select 1 end loop", 0);
}

// A marker written ?(n) keeps its number: a bare ? reads back numbered by its place among
// the statement's parameters, so a marker whose number differs from its place prints ?(n).
TEST_F(RoundTripTest, NumberedParameterMarkersKeepTheirNumbers) {
  for (const char* sql : {"select ?(0) as a, ?(0) as b", "select ? as a, ?(5), ?", "select ?(1), ?(0) from t where a = ?",
                          "select ?(0", "select :h, ?(3), :h, ?", "select ?(0)*m/:a*e/:b*m/:a"}) {
    round_trip(sql, 0);
    round_trip(sql, 2);
  }
  round_trip("select ?(0a select ?(0a", 1, 0, PARSE_MODE_DIALECT5);
  StatementRecord* tree = parse("select ?, ?(1), ?(0)", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(print(tree, 0, 0), "select ?,?,?(0)");
  // a host variable after ?(n) is numbered by its place, not given the marker's number
  tree = parse("select ?(0), :a, :b", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(dump_statement(tree), dump_statement(parse("select ?, :a, :b", 0)));
  // ?(n) takes up to six digits; a number past the node's range is refused, not cut short
  EXPECT_NE(parse("select ?(32767)", 0), nullptr) << error_;
  EXPECT_EQ(parse("select ?(32768)", 0), nullptr);
  EXPECT_EQ(parse("select ?(999999)", 0), nullptr);
}

// A decimal literal prints with every digit it holds, however small or long it is.
TEST_F(RoundTripTest, LongDecimalLiteralsKeepEveryDigit) {
  for (const char* sql : {"select a+11770760263026302.11111111111e-00077", "select 1.5e-120, 7e100",
                          "select 123456789012345678901234567890123456789012345678901234567890.123456789012345678901234567890"}) {
    round_trip(sql, 0);
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
  }
}

// A column name beginning with '#' (read as a quoted identifier) is quoted when printed: a
// bare "#f" reads as a temporary table's name, which an expression does not take.
TEST_F(RoundTripTest, ColumnNamesBeginningWithAHashReadBack) {
  for (const char* sql : {"select \"#f\" from t", "select t.\"#f\" from t", "select \"#q\".a, \"#o\".\"#q\".\"#f\" from t"}) {
    for (uint32_t flags : {uint32_t(POPT_QUOTED_IDENTIFIERS), uint32_t(POPT_QUOTED_IDENTIFIERS | POPT_BACKSLASH_ESCAPES)}) {
      round_trip(sql, 0, flags);
      round_trip(sql, 2, flags);
    }
  }
  for (const char* sql : {"select [#f] from t", "select [#f] from t where t.[#g] = 1"}) {
    round_trip(sql, 0);
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
  }
  // the same for every other name but a temporary table's, which stays bare where it is one
  for (const char* sql : {"select a as [#f] from t", "select ? [#f] from #t", "select a into #t from #u as [#c]",
                          "select a from t as [#c] where [#c].a = 1", "insert into #t ([#a]) values (1)"}) {
    round_trip(sql, 0);
    round_trip(sql, 2);
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
  }
  StatementRecord* tree = parse("select [#f] from t", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(print(tree, 0, 0), "select [#f] from t");
  EXPECT_EQ(print(tree, 0, POPT_QUOTED_IDENTIFIERS), "select \"#f\" from t");
  tree = parse("select a as [#f] from #t", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(print(tree, 0, 0), "select a as [#f] from #t");
}

// A name of more than 128 characters (the lexer reads longer ones) is written quoted; without
// quoted identifiers double quotes make a string, so it goes in brackets.
TEST_F(RoundTripTest, LongNamesReadBackWithoutQuotedIdentifiers) {
  const std::string name(137, 'e');
  round_trip("select " + name + " from t", 0);
  round_trip("select " + name + " from t", 0, POPT_QUOTED_IDENTIFIERS);
  round_trip("select a as " + name + ", t." + name + " from t", 0);
  round_trip("select " + name + " from t", 1, 0, PARSE_MODE_DIALECT5);
  StatementRecord* tree = parse("select " + name + " from t", 0);
  ASSERT_NE(tree, nullptr) << error_;
  EXPECT_EQ(print(tree, 0, 0), "select [" + name + "] from t");
}

TEST_F(RoundTripTest, DefaultDialectProceduresPrintInTheSecondDialect) {
  // Forms the second dialect lacks are written with its own means: ELSEIF as ELSE IF, a
  // branch of several statements as a block, an endless loop as WHILE over a condition
  // that always holds. The texts parse in the second dialect.
  const char* const cases[] = {
      "if a = 1 then select 1; select 2 elseif a = 2 then select 3 else select 4 end if",
      "loop select 1 end loop",
      "while a < 3 loop select 1; select 2 end loop",
  };
  for (const char* sql : cases) {
    StatementRecord* tree = parse(sql, 0);
    ASSERT_NE(tree, nullptr) << sql << ": " << error_;
    std::string printed = print(tree, 1, 0);
    ASSERT_NE(printed, "<failed>") << sql;
    EXPECT_NE(parse(printed, 0, PARSE_MODE_DIALECT5), nullptr) << printed << "\n" << error_;
  }
}

TEST_F(RoundTripTest, TextLayout) {
  struct Case {
    const char* sql;
    const char* printed;
  } cases[] = {
      {"select a, b from t where x = 1", "select a,b from t where x=1"},
      {"select count(*) from t", "select count(*) from t"},
      {"select * from t", "select * from t"},
      {"select a from t where a - -3 > 0", "select a from t where a- -3>0"},
      {"insert into t (a) values (f(1))", "insert into t(a) values(f(1))"},
      {"update t set a = 1 where b in (1, 2)", "update t set a=1 where b in(1,2)"},
      {"delete from t where not (a = 1 or b = 2)", "delete from t where not(a=1 or b=2)"},
      {"select a from t order by a", "select a from t order by a asc"},
      {"drop index o.t", "drop index o.t"},
      {"create procedure p (in a int) begin declare v int; if a = 1 then set v = 2 else set v = 3 end if; end",
       "create procedure p(a int)\nbegin\n  declare v int;\n  if a=1 then\n    set v=2;\n  else\n    set v=3;\n  end if;\nend"},
      {"create table t (a int, b char(2) not null, primary key (a), check (a > 0))",
       "create table t(\n  a int not null,\n  b char(2) not null,\n  primary key(a asc),\n  check(a>0))"},
  };
  for (const Case& c : cases) {
    StatementRecord* tree = parse(c.sql, 0);
    ASSERT_NE(tree, nullptr) << c.sql << ": " << error_;
    EXPECT_EQ(print(tree, 0, 0), c.printed) << c.sql;
  }
}

TEST_F(RoundTripTest, CommentsComeBackOnTheirOwnLinesInSourceOrder) {
  const std::string sql =
      "-- leading\n"
      "select a, /* inline */ b\n"
      "from t // slashes\n"
      "/* a block\n"
      "   over lines */\n"
      "where c = 1\n"
      "-- trailing\n";
  StatementRecord* tree = parse(sql, 0);
  ASSERT_NE(tree, nullptr) << error_;
  std::string printed = print(tree, 0, 0);
  // every comment, in order, each starting its own line or standing after the code of its line
  size_t p1 = printed.find("-- leading\n");
  size_t p2 = printed.find("/* inline */");
  size_t p3 = printed.find("// slashes\n");
  size_t p4 = printed.find("/* a block\n");
  size_t p5 = printed.find("-- trailing");
  ASSERT_NE(p1, std::string::npos) << printed;
  ASSERT_NE(p2, std::string::npos) << printed;
  ASSERT_NE(p3, std::string::npos) << printed;
  ASSERT_NE(p4, std::string::npos) << printed;
  ASSERT_NE(p5, std::string::npos) << printed;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  EXPECT_LT(p4, p5);
  EXPECT_EQ(p1, 0u) << printed;
  EXPECT_EQ(printed[p5 - 1], '\n') << printed;
  // and the text reads back to the same tree
  StatementRecord* again = parse(printed, 0);
  ASSERT_NE(again, nullptr) << printed << "\n" << error_;
  EXPECT_EQ(dump_statement(again), dump_statement(tree));
  EXPECT_EQ(print(again, 0, 0), printed);
}

TEST_F(RoundTripTest, CarriageReturnLineEndsWhenTheSourceUsedThem) {
  StatementRecord* tree = parse("select a\r\nfrom t -- note\r\nwhere b = 1", 0);
  ASSERT_NE(tree, nullptr) << error_;
  std::string printed = print(tree, 0, 0);
  EXPECT_NE(printed.find("-- note\r\n"), std::string::npos) << printed;
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] == '\n') {
      EXPECT_TRUE(i > 0 && printed[i - 1] == '\r') << printed;
    }
  }
  tree = parse("select a -- note\nfrom t", 0);
  ASSERT_NE(tree, nullptr);
  printed = print(tree, 0, 0);
  EXPECT_NE(printed.find("-- note\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\r'), std::string::npos) << printed;
}

TEST_F(RoundTripTest, StatementKindsWithoutADetailFailWithError292) {
  StatementRecord* tree = parse("select 1", 0);
  ASSERT_NE(tree, nullptr);
  tree->detail = nullptr;
  for (int32_t kind : {1, 2, 3, 13, 16, 17, 35, 36, 41, 47, 66, 90, 141, 143, 155}) {
    tree->kind = kind;
    EXPECT_EQ(print(tree, 0, 0), "<failed>") << kind;
  }
}

// In the second dialect an assignment prints as SELECT @v = value only when the value binds
// tighter than '=': "set @q = 1 = 2" printed "select @q=1=2", which does not parse.
TEST_F(RoundTripTest, SelectAssignmentsKeepPredicateValuesApart) {
  for (const char* sql : {"set @q = 1 = 2", "set @q = a and b", "set @q = not a", "set @q = a in (1, 2)",
                          "set @q = a like 'x'", "set @q = a between 1 and 2", "set @q = a is null",
                          "set @q = a > all (select b from t)", "set @q = 1 + 2 set @r = 3 = 4",
                          "select @q = 1, @r = (2 = 3)"}) {
    round_trip(sql, 1, 0, PARSE_MODE_DIALECT5);
    round_trip(sql, 2, 0, PARSE_MODE_DIALECT5);
  }
}

}  // namespace
