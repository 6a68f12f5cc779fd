// Conformance flagging rule by rule: every rule of the grammar that checks a conformance
// level has a statement here that reaches it, written at the level the statement needs (the
// highest level among the rules it reaches). Each statement is parsed under every pair of
// error level (option 60) and warning level (option 62): below the error level it is refused
// with error 251 and no tree; below the warning level it parses with warning 481; otherwise
// it parses cleanly. The rules themselves are found in the grammar's source, so a rule added
// without a statement here fails the coverage test.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "grammar_fixture.h"
#include "sql/parser.h"

namespace conformance_rules_test {

// Levels: 0 entry SQL, 1 intermediate, 2 full SQL and later standard forms, 3 the dialects'
// own forms.
struct RuleStatement {
  // Parser mode the text is read in. The same text may be listed under both modes, as "return 5"
  // and "begin end" are; each entry is parsed on its own and its level is checked on its own.
  int32_t mode;
  // Highest level among the rules the statement reaches, not the level of one chosen rule. A 0
  // entry such as "select user from t" must reach no check at all: the grammar scan accepts only
  // levels 1 to 3, and a recorded site must match a scanned rule.
  uint16_t level;
  // Also serves as the trace label in the tests, since the entries carry no other name. String
  // literals live for the whole run, so the plain pointer stays valid.
  const char* sql;
};

// Short names for the two modes keep each entry of the long table on one line.
constexpr int32_t M0 = PARSE_MODE_STATEMENTS;
constexpr int32_t M5 = PARSE_MODE_DIALECT5;

// In the order of the rules they were written for.
const RuleStatement kRuleStatements[] = {
    {M0, 3, "lbl: begin leave lbl end lbl"},
    {M0, 3, "create statistics t"},
    {M0, 3, "drop statistics t"},
    {M0, 3, "load table t (a, b) from 'a.txt'"},
    {M0, 3, "leave lp"},
    {M0, 3, "return"},
    {M0, 3, "return 5"},
    {M0, 3, "set v = 5"},
    {M0, 3, "call p"},
    {M0, 3, "call r = p"},
    {M0, 3, "open c with hold"},
    {M0, 1, "deallocate c"},
    {M0, 3, "message 'x'"},
    {M0, 1, "execute immediate 'select 1'"},
    {M0, 1, "fetch prior c into a"},
    {M0, 1, "fetch first c into x"},
    {M0, 1, "fetch last c into x"},
    {M0, 3, "SIGNAL e"},
    {M0, 3, "resignal"},
    {M0, 3, "reorganize table t"},
    {M0, 3, "reorganize table t index i"},
    {M0, 3, "unload select a from t to 'f'"},
    {M0, 3, "begin end"},
    {M0, 3, "begin declare v int = 1; end"},
    {M0, 3, "begin declare e exception for sqlstate '23000'; signal e exception when e then resignal e when others then resignal end"},
    {M0, 3, "begin declare e exception for sqlstate value '01000'; end"},
    {M0, 3, "if a = 1 then select 1 end if"},
    {M0, 3, "if a is null then return endif"},
    {M0, 3, "loop select 1 end loop"},
    {M0, 3, "while x < 10 loop set x = x + 1 end loop"},
    {M0, 3, "for r as c cursor for select a from t do set x = x + a end for"},
    {M0, 3, "case a when 1 then select 1 when null then select 2 else select 3 end case"},
    {M0, 3, "case when x > 1 then set y = 1 end case"},
    {M0, 3, "alter procedure p(a int) begin end"},
    {M0, 3, "create procedure o.ext(in a int) external name 'lib_entry'"},
    {M0, 3, "create procedure p() content 'x'"},
    {M0, 3, "create function f2(a int) returns int deterministic begin return a + 1 end"},
    {M0, 3, "create function f3(a int) returns decimal(10, 2) return a * 2"},
    {M0, 3, "create function f2(a int) returns int detach name 'fn'"},
    {M0, 3, "create trigger tr instead of update on t begin end"},
    {M0, 3, "create event e disable"},
    {M0, 3, "alter event e enable"},
    {M0, 3, "create table r (a int) at 'srv;db;o;r'"},
    {M0, 3, "create existing table p (a int) at 'srv..p'"},
    {M0, 3, "create existing table p at 'srv;db;o;p'"},
    {M0, 2, "create global temporary table t (a int) on commit delete rows"},
    {M0, 2, "declare local temporary table t (a int, b char(3))"},
    {M0, 3, "create table t (a int null primary key)"},
    {M0, 3, "CREATE TABLE T (A INT DEFAULT AUTOINCREMENT)"},
    {M0, 3, "create table t (a int default autoincrement, b int identity, c int compute (a + 1), d timestamp default current timestamp)"},
    {M0, 3, "create table t (a int generated as (1))"},
    {M0, 3, "create table t (a timestamp default timestamp)"},
    {M0, 3, "create table t (a timestamp default utc timestamp)"},
    {M0, 3, "create table t (a varchar(128) default last user, b varchar(128) default current user)"},
    {M0, 3, "create table t (a int default row handler)"},
    {M0, 3, "create table t (a int default global autoincrement)"},
    {M0, 3, "create table t (a int default global autoincrement (1000))"},
    {M0, 3, "create table t (a numeric(20) default global autoincrement (5000000000))"},
    {M0, 3, "create table t (a int default (1 + 2))"},
    {M0, 3, "create table t (a timestamp default now())"},
    {M0, 3, "create table t (a int default f(1))"},
    {M0, 1, "create table t (a dom)"},
    {M0, 3, "create index i on t (a)"},
    {M0, 3, "create clustered index ix on t (a)"},
    {M0, 3, "create unique clustered index i on o.t (a, b desc)"},
    {M0, 1, "alter table t add k int"},
    {M0, 3, "alter table t add a int not null, modify b varchar(20) null, delete c"},
    {M0, 3, "alter table t modify b int check null, alter c set compute (a * 2), alter d drop compute"},
    {M0, 3, "alter table t delete foreign key f, delete primary key, delete check"},
    {M0, 3, "alter table t rename u"},
    {M0, 3, "alter table t rename a to b"},
    {M0, 3, "grant connect to u"},
    {M0, 3, "grant connect to u1 identified by 'x'"},
    {M0, 3, "grant dba, resource to u"},
    {M0, 3, "grant execute on o.p to u"},
    {M0, 3, "grant membership in group g to u"},
    {M0, 3, "grant group to g"},
    {M0, 3, "revoke connect from u"},
    {M0, 3, "revoke resource from u"},
    {M0, 3, "revoke execute on p from u"},
    {M0, 3, "revoke membership in group g from u"},
    {M0, 3, "revoke group from g"},
    {M0, 3, "grant insert, delete, alter on t to u"},
    {M0, 3, "lock table t in share mode"},
    {M0, 3, "lock table t with hold in exclusive mode"},
    {M0, 3, "set option x ="},
    {M0, 3, "set user"},
    {M0, 3, "set user u"},
    {M0, 3, "set user with option u"},
    {M0, 3, "set transaction isolation level 3"},
    {M0, 3, "create variable v int"},
    {M0, 3, "drop variable v"},
    {M0, 3, "prepare to commit"},
    {M0, 3, "release savepoint"},
    {M0, 3, "comment on user u is 'x'"},
    {M0, 1, "create domain dom as varchar(20) default 'x' check (@col > '')"},
    {M0, 3, "create domain dom as varchar(20) not null default 'x' check (@col > '')"},
    {M0, 3, "create domain dom int null"},
    {M0, 3, "create datatype d int"},
    {M0, 3, "create dbspace d as 'file.db'"},
    {M0, 3, "alter dbspace d add 100"},
    {M0, 3, "alter dbspace d rename 'new.db'"},
    {M0, 3, "create message 20000 as 'it''s broken'"},
    {M0, 3, "trigger event e"},
    {M0, 3, "truncate table t"},
    {M0, 3, "validate table t"},
    {M0, 3, "validate index t.i"},
    {M0, 3, "validate index i"},
    {M0, 3, "backup database directory 'd'"},
    {M0, 3, "restore database 'x.db' from 'd'"},
    {M0, 3, "create database 'x.db' page size 4096 collation '1252'"},
    {M0, 3, "alter database 'x.db' modify page size 8192"},
    {M0, 3, "drop database 'x.db'"},
    {M0, 3, "stop database d unconditionally"},
    {M0, 3, "stop engine"},
    {M0, 3, "readtext t.c 1 0 10"},
    {M0, 3, "writetext t.c p 'abc'"},
    {M0, 3, "writetext t.c @ptr with log 'data'"},
    {M0, 3, "readtext o.t.c 1 0 10"},
    {M0, 3, "writetext o.t.c p 'abc'"},
    {M0, 3, "writetext o.t.c @ptr with log 'data'"},
    {M0, 3, "install java update from file 'classes.jar'"},
    {M0, 3, "remove java class a, c"},
    {M0, 3, "remove java package p"},
    {M0, 3, "waitfor delay '00:00:01'"},
    {M0, 3, "waitfor time '10:00'"},
    {M0, 3, "print 'x'"},
    {M0, 3, "print 'x', 1, a"},
    {M0, 3, "raiserror 17000"},
    {M5, 3, "ref:"},
    {M5, 3, "declare v int"},
    {M5, 3, "if @a = 1 select 1"},
    {M5, 3, "if @a = 1 select 1 else select 2"},
    {M5, 3, "while @a < 3 select @a = @a + 1"},
    {M5, 3, "begin end"},
    {M5, 3, "goto l1"},
    {M5, 3, "set v = 5"},
    {M5, 3, "set nocount on"},
    {M5, 3, "set ansinull off"},
    {M5, 3, "set rowcount 10"},
    {M5, 3, "return"},
    {M5, 3, "return (1 + 2)"},
    {M5, 3, "return 5"},
    {M5, 3, "execute p"},
    {M5, 3, "execute statement s1"},
    {M5, 3, "create procedure p as select a from t"},
    {M5, 3, "create trigger tr on t for insert, update as select 1"},
    {M0, 3, "truncate t"},
    {M0, 3, "synchronize"},
    {M0, 3, "connect"},
    {M0, 3, "create publication pub (table t)"},
    {M0, 3, "alter publication pub rename p2"},
    {M0, 3, "drop publication pub"},
    {M0, 3, "create mirror table t"},
    {M0, 3, "alter mirror table t type 1"},
    {M0, 3, "drop mirror table t"},
    {M0, 3, "set remote option opt = ''"},
    {M0, 3, "resume c1"},
    {M0, 3, "execute statement s1"},
    {M0, 3, "refresh proxy"},
    {M0, 3, "monitor"},
    {M0, 3, "start replicate"},
    {M0, 3, "stop replicate for r1"},
    {M0, 3, "replicate to t"},
    {M0, 3, "passthrough"},
    {M0, 3, "passthrough stop"},
    {M0, 3, "alter remote conflict r1 'resolve'"},
    {M0, 3, "alter remote connection r1 x + 1"},
    {M0, 3, "alter remote data r1"},
    {M0, 3, "alter remote data r1 -5"},
    {M0, 3, "alter remote database r1"},
    {M0, 3, "alter remote consolidate r1"},
    {M0, 3, "alter remote constraints r1"},
    {M0, 3, "subtransaction rollback"},
    {M0, 3, "subtransaction only for client to t"},
    {M0, 3, "subtransaction only for client, r2"},
    {M5, 3, "declare @a int, @b int"},
    {M0, 3, "alter cache uniqueidentifier modified"},
    {M0, 3, "create object o1"},
    {M0, 3, "alter object o months 'm' using 'u'"},
    {M0, 3, "drop object o1"},
    {M0, 3, "grant object o1 to u1"},
    {M0, 3, "grant object o1 to u1 remote group_membership g1"},
    {M0, 3, "grant object o to u remote group_membership g identified by 'x'"},
    {M0, 3, "revoke object o to u"},
    {M0, 3, "start java"},
    {M0, 3, "stop java"},
    {M0, 3, "start database 'f'"},
    {M0, 3, "alter connection set size 9"},
    {M0, 3, "alter consolidate delete"},
    {M0, 3, "alter archive delete"},
    {M0, 3, "set path p"},
    {M0, 3, "stop subtrans"},
    {M0, 3, "alter column o.t.c 1,a,2,3,0x6162,0x0C"},
    {M0, 3, "begin log end force log"},
    {M5, 3, "begin log end force log"},
    {M0, 1, "select a from t except select b from u"},
    {M0, 1, "select a from t intersect select b from u"},
    {M5, 1, "select a from t except select b from u"},
    {M5, 1, "select a from t intersect select b from u"},
    {M0, 3, "select top 5 a from t"},
    {M0, 3, "select first *"},
    {M0, 3, R"(select a as "order" from t)"},
    {M0, 3, "select a into #tmp from t"},
    {M0, 1, "select 1 from p join ch on p.a = ch.a"},
    {M0, 3, "select 1 from p join ch"},
    {M0, 2, "select 1 from t natural join u"},
    {M0, 3, "select 1 from t key join u"},
    {M0, 2, "select a from t cross join u"},
    {M0, 2, "select a from t full join u on t.a = u.a"},
    {M0, 2, "select 1 from t full outer join u on t.a = u.a and u.d > 0"},
    {M0, 3, "select a from t with (range)"},
    {M0, 3, "select @v, a from #t"},
    {M0, 2, "select a, count(*) from t group by rollup a"},
    {M0, 2, "select a, count(*) from t group by cube a"},
    {M0, 2, "select a from t where a is true"},
    {M0, 2, "select a from t where a is false"},
    {M0, 2, "select a from t where a is not false or b is unknown"},
    {M0, 2, "select a from t where a is not true"},
    {M0, 2, "select a from t where a is not unknown"},
    {M0, 3, "select a from t where a *= b"},
    {M0, 3, "select a from t where x *= y and y =* z"},
    {M0, 3, "select a from t where a == 1"},
    {M0, 3, "select a % 2, a from t"},
    {M0, 3, "select a & 1 from t"},
    {M0, 3, "select a | 1 from t"},
    {M0, 3, "select a ^ 1 from t"},
    {M0, 1, "select a || b from t"},
    {M0, 3, "select ~a from t"},
    {M0, 3, "select (if a > 1 then 'big' else 'small' endif), ((if b = 2 then c endif)) + 1 from t"},
    {M0, 3, "select (if a = 1 then 2 else 3 endif) from t"},
    {M0, 1, "select cast(a as int) from t"},
    {M0, 3, "select convert(int, a) from t"},
    {M0, 3, "select convert(varchar(10), a), convert(int, b, 101) from t"},
    {M0, 3, "select left(a, 1) from t"},
    {M0, 3, "select right(a, 1) from t"},
    {M0, 3, "select char(65) from t"},
    {M0, 3, "select log(a) from t"},
    {M0, 1, "select coalesce(a, b) from t"},
    {M0, 3, "select date(a) from t"},
    {M0, 3, "select 0x1F from t"},
    {M0, 2, "select true from t"},
    {M0, 2, "select false from t"},
    {M0, 3, "select current utc timestamp, current remote user from t"},
    {M0, 3, "select sqlcode, sqlstate from t"},
    {M0, 3, "select {fn now()}"},
    {M0, 1, "select case when a = 1 then 2 end from t"},
    {M0, 1, "select case a when 1 then 2 end from t"},
    {M0, 3, "select cast(a as decimal(5)), cast(a as smallint), cast(a as tinyint) from t"},
    {M0, 3, "create table t (a bigint)"},
    {M0, 1, "select cast(a as date), cast(a as time), cast(a as timestamp) from t"},
    {M0, 3, "select cast(a as binary(4)), cast(a as varbinary(8)), cast(a as numeric(7, 3)) from t"},
    {M0, 3, "create table t (a money)"},
    {M0, 3, "create table t (a varchar)"},
    {M0, 3, "create table t (a binary)"},
    {M0, 3, "create table t (a varbinary)"},
    {M0, 3, "create table t (a long varchar)"},
    {M0, 3, "create table t (a long binary)"},
    {M0, 3, "create table t (a unsigned int)"},
    {M0, 3, "create table t (a unsigned smallint)"},
    {M0, 3, "create table t (a unsigned bigint)"},
    {M0, 3, "insert t (a, b) values (?, ?)"},
    {M0, 3, "update t set a = 1 from t, u"},
    {M0, 3, "delete t from t, u"},
    {M0, 3, "delete from t limit 1"},
    {M0, 3, "update t set a = 1 from t, u where current of c1"},
    {M0, 3, "delete t from t, u where current of c1"},
    {M0, 3, "commit transaction"},
    {M0, 3, "rollback transaction t1"},
    {M0, 3, "rollback to savepoint"},
    {M0, 3, "savepoint"},
    {M0, 3, "save transaction s"},
    {M0, 3, "begin transaction"},
    {M0, 3, "checkpoint"},
    {M0, 3, "drop index o.t"},
    {M0, 3, "drop procedure o.p"},
    {M0, 3, "drop function f2"},
    {M0, 3, "drop trigger tr"},
    {M0, 3, "drop connection 17"},
    {M0, 3, "drop event e"},
    {M0, 3, "drop message 20001"},
    {M0, 3, "drop dbspace d"},
    {M0, 1, "drop domain dom"},
    {M0, 3, "create remote type r"},
    {M0, 3, "drop remote type r"},
    {M0, 3, "alter subtrans type st"},
    {M0, 3, "drop datatype dt"},
    {M0, 3, "drop policy pol"},
    {M0, 3, "passthrough only"},
    {M0, 3, "passthrough only with precision 3"},
    {M0, 3, "create file 'f.db' for deny 's'"},
    {M0, 3, "alter file 'f.db' references 'g.db'"},
    {M0, 3, "backup file deny 'a' from 'b'"},
    {M0, 3, "restore file minute 'a' from 'b'"},
    {M0, 3, "drop file deny 'a' from 'b'"},
    {M0, 3, "install database nonclustered"},
    {M0, 3, "remove index index t"},
    {M0, 3, "alter external invoker into t deny size"},
    {M0, 3, "quiesce"},
    {M0, 3, "detach database d"},
    {M0, 3, "allow index c for select 1"},
    {M0, 3, "allow index index t"},
    {M0, 3, "alter view v as select a from t"},
    {M0, 3, "create view v as select a from t order by a"},
    // window clauses, the trigger event tests and the registers of the database
    {M0, 2, "select count() over (order by a desc) from t"},
    {M0, 2, "select count(a) over (order by a) from t"},
    {M0, 2, "select count(*) over (order by a asc) from t"},
    {M0, 3, "select current publisher, current deny"},
    {M0, 3, "select 1 from t where inserting or updating or deleting"},
    // standard forms above entry SQL and the dialects' own spellings among the common statements
    {M0, 3, "create table #t (a int)"},
    {M0, 1, "create table t (a int references u (x) on delete cascade)"},
    {M0, 2, "create table t (a int, foreign key (a) references u (x) on update set null)"},
    {M0, 2, "create table t (a int references u (x) on delete restrict)"},
    {M0, 1, "revoke select, update on t from u"},
    {M0, 3, "grant all on t to u"},
    {M0, 0, "grant all privileges on t to u"},
    {M0, 2, "select a from t union distinct select b from u"},
    {M0, 3, "select a from (t, u)"},
    {M0, 1, "select current date, current time, current timestamp, current user"},
    {M0, 0, "select user from t"},
    {M0, 1, "create table t (a nchar, b nchar(10), c bit)"},
    {M0, 3, "create table t (a nvarchar(10))"},
    {M0, 1, "drop table t"},
    {M0, 1, "drop view v"},
    {M0, 2, "insert into t values (1, default)"},
    {M0, 3, "insert into t select a from u order by a"},
    {M0, 0, "insert into t select a from u"},
    {M0, 3, "insert into t (a) on existing update values (1)"},
    {M0, 3, "insert into t on existing skip select a from u"},
};

// Types, functions and generated columns need the newer database formats and unknown function
// names allowed; the statements are parsed with those options so that only the levels decide.
constexpr uint32_t kFlags = POPT_FORMAT_20 | POPT_ANY_FUNCTION | POPT_FORMAT_34 | POPT_FORMAT_26 | POPT_FORMAT_33 |
                            POPT_FORMAT_37 | POPT_FORMAT_37_B;

// The rules each parse reached: site (the rule's line in the grammar) to level.
std::map<uint32_t, uint32_t>* g_reached = nullptr;
// Installed as the conformance hook while reached() parses. A plain function carries no state of
// its own, so it finds the map to fill through g_reached, and it does nothing when no map is set.
void record_rule(uint32_t site, uint32_t level) {
  // Assignment rather than counting: a rule reduced several times in one statement leaves one
  // entry. The tests ask only whether a rule was reached and at which level, so repeats do not
  // matter.
  if (g_reached != nullptr) (*g_reached)[site] = level;
}

// Adds two ways of parsing an entry to the grammar fixture: under a given pair of levels, where
// the caller judges the outcome, or with everything allowed and the hook installed, where the
// rules passed on the way are collected. The hook is set only inside reached(), so the other tests
// parse without recording.
class ConformanceRulesTest : public GrammarTest {
 protected:
  // Clears the same two globals as reached() does, for the case where an exception leaves that
  // function before its own clean-up. g_reached would then point at a local map that no longer
  // exists, and a later recording parse would write through it.
  void TearDown() override {
    test_conformance_hook = nullptr;
    g_reached = nullptr;
    GrammarTest::TearDown();
  }

  // The parse call has no parameters for the levels, so they are handed over through variables.
  // Both are written on each call, so no level stays behind from the previous pair. The entry's
  // own level is not read here; comparing it with the outcome is left to the caller.
  Outcome parse_levels(const RuleStatement& s, uint16_t error_level, uint16_t warning_level) {
    options_error_level = error_level;
    options_warning_level = warning_level;
    return parse(s.sql, s.mode, kFlags, true);
  }

  // The rules a statement reaches when every level is allowed.
  std::map<uint32_t, uint32_t> reached(const RuleStatement& s) {
    std::map<uint32_t, uint32_t> sites;
    // The hook writes straight into this function's local map, so the pointer must be cleared
    // again before the function returns.
    g_reached = &sites;
    test_conformance_hook = record_rule;
    // Level 3 is the highest a rule can ask for, so with 3 and 3 no check refuses or warns and the
    // parse runs to its end. With a lower error level the statement could be refused at an early
    // rule, and rules after it might go unrecorded.
    Outcome o = parse_levels(s, 3, 3);
    // The hook is removed as soon as the parse is over, so that parses made by other tests do not
    // record.
    test_conformance_hook = nullptr;
    g_reached = nullptr;
    // An EXPECT, because the fatal ASSERT forms of GoogleTest need a function returning void.
    // After a failure the sites collected so far are still returned, and the caller goes on to
    // check them.
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
    return sites;
  }
};

// Runs sixteen level pairs for each entry. For a level-2 statement, error levels 0 and 1 refuse it
// in 8 pairs; with error level 2 or 3, warning levels 0 and 1 give a warning in 4 pairs, and the
// last 4 are clean. A level-3 statement is refused in 12, warned in 3 and clean in 1; a level-0
// statement is clean in all sixteen.
TEST_F(ConformanceRulesTest, EachStatementIsRefusedOrFlaggedUnderEachLevelPair) {
  for (const RuleStatement& s : kRuleStatements) {
    SCOPED_TRACE(s.sql);
    for (uint16_t error_level = 0; error_level <= 3; ++error_level) {
      for (uint16_t warning_level = 0; warning_level <= 3; ++warning_level) {
        Outcome o = parse_levels(s, error_level, warning_level);
        // The branches below replace this only when a level falls short. Equality is enough to
        // pass: a level-2 statement at error level 2 and warning level 2 is expected to parse
        // without a warning.
        uint32_t want = ERR_SUCCESS;
        // The error level is tested first because refusal outranks the warning. A level-3
        // statement at error level 1 and warning level 1 is below both, and the expected answer is
        // the error.
        if (error_level < s.level) {
          want = ERR_LANGUAGE_LEVEL;
        } else if (warning_level < s.level) {
          want = ERR_LANGUAGE_LEVEL_WARNING;
        }
        // Fatal, so the first wrong outcome ends the whole test and later entries are not tried.
        // The message adds the level pair, which the trace of the statement text does not show.
        ASSERT_EQ(o.row, want) << "error level " << error_level << ", warning level " << warning_level << ": "
                               << o.text;
        // Only refusal takes the tree away. A statement that parses with the warning must still
        // hand back its tree, just like a clean one.
        EXPECT_EQ(o.statement != nullptr, want != uint32_t(ERR_LANGUAGE_LEVEL));
      }
    }
  }
}

// The rule checks as the grammar's source writes them: line to level.
std::map<uint32_t, uint32_t> grammar_rules() {
  // The path the compiler was given for this source leads to the grammar: everything before the
  // first "/tests/" is taken as the root, so "/w/tests/sql/x.cpp" gives "/w/src/sql/grammar.y".
  // The source tree therefore has to be readable where the test runs, and a relative path is
  // resolved from the working directory.
  std::string here = __FILE__;
  const std::string grammar = here.substr(0, here.find("/tests/")) + "/src/sql/grammar.y";
  std::ifstream in(grammar);
  // If the file does not open, the loop below reads nothing and an empty map is returned. The
  // caller's check on the number of rules then fails as well, so a missing grammar cannot pass as
  // full coverage.
  EXPECT_TRUE(in.good()) << grammar;
  std::map<uint32_t, uint32_t> rules;
  // Matches only the exact spelling with a literal digit 1, 2 or 3 and no spaces inside the
  // parentheses. The digit is captured as the rule's level. A check written in another form would
  // not be found here, and a statement reaching it would fail for an unknown site.
  const std::regex check(R"(REQUIRE_LEVEL\(([123])\))");
  std::string line;
  std::smatch m;
  // Lines are counted from 1, blank and skipped ones included, because the number must equal the
  // site the hook reports. The increment sits in the loop header so that the continue below still
  // counts its line.
  for (uint32_t number = 1; std::getline(in, line); ++number) {
    // Lines holding a #define are passed over, so a macro that writes the check in its body is not
    // taken for a rule.
    if (line.find("#define") != std::string::npos) continue;
    // One entry per line, taken from the first match, as the line number is the key. Rules that
    // check a level therefore need lines of their own to be told apart.
    if (std::regex_search(line, m, check)) rules[number] = uint32_t(std::stoi(m[1]));
  }
  return rules;
}

// Compares the table with the grammar in both directions: each site a statement reaches must be a
// scanned rule of the same level, and each scanned rule must be reached by a statement of its own
// level. The second demand is stricter than mere reach. A level-1 rule met only inside a level-3
// statement would not count, since the level-3 rule settles that statement's outcome.
TEST_F(ConformanceRulesTest, EveryRuleDecidesTheOutcomeOfSomeStatementAtItsLevel) {
  const std::map<uint32_t, uint32_t> rules = grammar_rules();
  // A floor that catches a scan gone wrong. With few or no rules found, the last loop would have
  // little to complain about and the coverage would look complete.
  EXPECT_GT(rules.size(), 300u);
  std::set<uint32_t> decided;  // rules reached by a statement whose level is the rule's own
  for (const RuleStatement& s : kRuleStatements) {
    SCOPED_TRACE(s.sql);
    const std::map<uint32_t, uint32_t> sites = reached(s);
    uint32_t top = 0;
    for (const auto& [site, level] : sites) {
      top = std::max(top, level);
      auto rule = rules.find(site);
      // Fatal because the iterator is dereferenced on the next line. It fails when the reported
      // line holds no check in the source, for instance when the parser was built from a different
      // text of the grammar than the one read here.
      ASSERT_NE(rule, rules.end()) << "grammar line " << site;
      EXPECT_EQ(rule->second, level) << "grammar line " << site;
    }
    // Ties the level written in the table to the rules themselves. If a rule's level is raised or
    // lowered in the grammar, the entries whose highest level changes with it have to be updated
    // too.
    EXPECT_EQ(top, s.level);
    for (const auto& [site, level] : sites) {
      // Lower rules passed on the way are left out. In a level-3 statement that also reaches a
      // level-1 rule, only the level-3 sites are added, and the level-1 rule still needs a level-1
      // statement.
      if (level == s.level) decided.insert(site);
    }
  }
  for (const auto& [site, level] : rules) {
    // Not fatal, so one run lists all the rules that still lack a statement, each with the level
    // its statement must have.
    EXPECT_TRUE(decided.count(site) != 0) << "no statement decided by the level-" << level << " rule at grammar line "
                                          << site;
  }
}

}  // namespace conformance_rules_test

namespace conformance_rules_test {

// A refused construct is reported at the token the parser stood on when it reduced the rule,
// with that token's text: the construct's last token when the rule needed no look-ahead, else
// the token after the construct.
TEST_F(ConformanceRulesTest, ARefusalNamesTheTokenAfterTheConstruct) {
  // The text and offset are those of the reported token, not of the whole construct. Offsets count
  // characters from 0 at the start of the statement.
  struct Case {
    const char* sql;
    const char* text;
    uint32_t offset;
  };
  // In the first case "select " and "top " take 7 and 4 characters, so "5" stands at 11 and is
  // itself the reported token. In the last, the join ends with "u" at 27, but the parser has
  // already read on to "where" at 29, and that is the token named.
  const Case cases[] = {
      {"select top 5 a from t", "5", 11},
      {"select a from t where a == 1", "==", 24},
      {"select a from t cross join u where a = 1", "where", 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The 3 only fills the entry's level field, which parse_levels does not read; the cross join
    // is a level-2 form. Error level 1 lies below both levels used here, so all three cases are
    // refused, and the warning level has no say.
    Outcome o = parse_levels(RuleStatement{M0, 3, c.sql}, 1, 1);
    EXPECT_EQ(o.row, uint32_t(ERR_LANGUAGE_LEVEL));
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.offset, c.offset);
    EXPECT_EQ(o.statement, nullptr);
  }
}

}  // namespace conformance_rules_test
