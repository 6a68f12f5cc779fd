// The statement grammar beyond queries: a corpus of every statement kind the grammar makes,
// in the default dialect (mode 0) and in the dialect modes 4, 5 and 6, compared by the
// printed tree; the checks of the grammar's builders; the mode post-processing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "grammar_fixture.h"
#include "runtime/error_codes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"

namespace {

// One text with its expected tree, used by two tables that read the number differently. The loop
// over kStatements compares kind with the parsed root, while the loop over kDialects passes it to
// parse as the mode, so there the statement kind is checked just as the number at the head of the
// tree. Trees are compared as whole strings, so a change of spacing or of a label in the printer
// shows up here as well as a change in the grammar.
struct KindCase {
  int32_t kind;      // the statement kind the text must give
  const char* sql;
  const char* tree;  // the printed tree: kind (' for the second dialect's marker), then the detail
};

// Mode 0: one or more texts per statement kind.
const KindCase kStatements[] = {
    {0, "create dbspace extra as 'extra.db'",
     "0 (name:extra name2:extra.db)"},
    {1, "alter table t add c int not null default 0, modify d varchar(20) null, delete e, rename f to g",
     "1 (alter t (0 (column c type2 not_null default:0)) (1 (column d type9(20) null)) (2 (column e -)) (8 f g))"},
    {1, "alter table o.t add constraint k unique (a, b), drop primary key, delete foreign key fk, delete check, rename u",
     "1 (alter o.t (11 constraint:1) (4) (3 fk) (5) (7 u))"},
    {1, "alter table t alter c set compute (a + 1), alter d drop compute, modify e char(2) check null",
     "1 (alter t (1 (column c - compute:(add a 1) set_compute)) (1 (column d - drop_compute)) (1 (column e type8(2) check_null)))"},
    {2, "create table o.t (a int primary key, b varchar(30) not null unique, c decimal(10, 2) default 1.5 check (c > 0), d date default current date, e int default autoincrement, f int references u (x) on delete cascade)",
     "2 (table o.t (column a type2 not_null primary) (column b type9(30) not_null unique) (column c type3(10,2) not_null default:dec:1.5) (column d type6 not_null default:current_date) (column e type2 not_null default:autoincrement_default) (column f type2 not_null) primary:[a] (references [f] u [x] delete:1) check:(gt c 0))"},
    {2, "create table t (a int, b int, c money, primary key (a, b desc), unique (b), foreign key (a) references u (x) on update set null on delete restrict, check (a < b), constraint k check (c > 0))",
     "2 (table t (column a type2 not_null) (column b type2 not_null) (column c type3(19,4) not_null) primary:[a b desc] unique:[b] (references [a] u [x] delete:0 update:2) check:(and (paren (lt a b)) (paren (gt c 0))))"},
    {2, "create global temporary table gt (a int null) on commit preserve rows",
     "2 (table gt flags:5 (column a type2 null))"},
    {3, "create unique clustered index ix on o.t (a, b desc)",
     "3 (index ix on o.t [a b desc] f:3)"},
    {3, "create index ix2 on t (c)",
     "3 (index ix2 on t [c] f:0)"},
    {4, "create view v (x, y) as select a, b from t where a > 0 with check option",
     "4 (view v [x y] (select [a b] from:(table t) where:[(gt a 0)]) check_option)"},
    {5, "alter view v as select a from t union select b from u order by 1",
     "5 (view v (union (select [a] from:(table t)) (select [b] from:(table u)) order:[1 asc]))"},
    {6, "delete from t where a = 1",
     "6 (delete (table t) where:[(eq a 1)])"},
    {7, "drop table o.t",
     "7 (table o.t)"},
    {9, "drop dbspace extra",
     "9 (name:extra)"},
    {10, "drop index t.ix",
     "10 (table t.ix)"},
    {11, "drop view v",
     "11 (table v)"},
    {12, "drop connection 17",
     "12 17"},
    {13, "grant select, insert, update (a, b) on o.t to u1, u2 with grant option",
     "13 (grant form:0 bits:11 on:o.t cols:[a b] to:[u1 u2] grant_option)"},
    {13, "grant all privileges on t to public",
     "13 (grant form:0 bits:63 on:t to:[public])"},
    {13, "grant connect to u1, u2 identified by 'pw1', 'pw2'",
     "13 (grant form:1 bits:0 to:[u1 u2] secrets:[pw1 pw2])"},
    {13, "grant dba, resource to u1",
     "13 (grant form:2 bits:3 to:[u1])"},
    {13, "grant execute on o.p to u1",
     "13 (grant form:3 bits:0 on:o.p to:[u1])"},
    {13, "grant membership in group g to u1, u2",
     "13 (grant form:4 bits:0 on:g to:[u1 u2])"},
    {13, "grant group to g",
     "13 (grant form:5 bits:0 to:[g])"},
    {14, "revoke delete, alter, references on t from u1",
     "14 (grant form:0 bits:52 on:t to:[u1])"},
    {14, "revoke connect from u1",
     "14 (grant form:1 bits:0 to:[u1])"},
    {14, "revoke execute on p from u1",
     "14 (grant form:3 bits:0 on:p to:[u1])"},
    {14, "revoke resource from u1",
     "14 (grant form:2 bits:2 to:[u1])"},
    {15, "lock table t in share mode",
     "15 (v:1 f:1 obj:t)"},
    {15, "lock table o.t with hold in exclusive mode",
     "15 (v:1 f:6 obj:o.t)"},
    {16, "insert into t (a) values (1)",
     "16 (insert (table t) cols:[a] values:[1])"},
    {17, "select a from t",
     "17 (select [a] from:(table t))"},
    {18, "update t set a = 1",
     "18 (update (table t) set:[(assign_target a 1)])"},
    {19, "rollback",
     "19 -"},
    {19, "rollback transaction tx1",
     "19 tx1"},
    {20, "commit work",
     "20 -"},
    {20, "commit transaction",
     "20 -"},
    {21, "comment on table o.t is 'the table'",
     "21 (v:1 obj:o.t value:'the table')"},
    {21, "comment on column t.c is null",
     "21 (v:2 obj:t name:c)"},
    {21, "comment on procedure p is 'proc'",
     "21 (v:7 obj:p value:'proc')"},
    {22, "savepoint sp",
     "22 sp"},
    {23, "release savepoint sp",
     "23 sp"},
    {24, "rollback to savepoint sp",
     "24 sp"},
    {25, "checkpoint",
     "25 -"},
    {26, "validate table o.t",
     "26 (obj:o.t)"},
    {26, "validate index t.ix",
     "26 (v:1 name:t name2:ix)"},
    {26, "validate index ix",
     "26 (v:1 name2:ix)"},
    {27, "set temporary option public.wait_for_commit = 'On'",
     "27 (f:1 name:public name2:wait_for_commit value:'On')"},
    {27, "set option blocking = on",
     "27 (name2:blocking value:'On')"},
    {27, "set option o.x =",
     "27 (name:o name2:x value:null)"},
    {28, "set user",
     "28 ()"},
    {28, "set user with option u2",
     "28 (f:1 name:u2)"},
    {30, "create variable v integer",
     "30 (variable v type2)"},
    {31, "set v = v + 1",
     "31 (set v (add v 1))"},
    {32, "drop variable v",
     "32 v"},
    {33, "prepare to commit",
     "33 -"},
    {34, "alter dbspace extra add 100",
     "34 (v:1 name:extra n:100)"},
    {34, "alter dbspace extra rename 'new.db'",
     "34 (v:2 name:extra name2:new.db)"},
    {35, "begin declare x int default 0; declare c cursor for select a from t; declare e exception for sqlstate '23000'; set x = 1; select a into x from t; exception when e then set x = 2; when others then resignal; end",
     "35 (begin (declare0 x type2 0) (declare1 c (select [a] from:(table t))) (declare2 e '23000') {31 (set x 1); 17 (select [a] into:[x] from:(table t))} (when [e] {31 (set x 2)}) (when others {52 -}))"},
    {35, "lbl: begin atomic set x = 1 end lbl",
     "lbl: 35 (begin label:lbl atomic {31 (set x 1)})"},
    {36, "if a > 1 then set x = 1; elseif a > 0 then set x = 2 else set x = 3; end if",
     "36 (if ((gt a 1) {31 (set x 1)}) ((gt a 0) {31 (set x 2)}) else:{31 (set x 3)})"},
    {36, "if a is null then return endif",
     "36 (if ((is_null a) {56 -}))"},
    {37, "lp: loop set x = x + 1; if x > 10 then leave lp end if end loop lp",
     "lp: 37 (loop label:lp {31 (set x (add x 1)); 36 (if ((gt x 10) {39 lp}))})"},
    {37, "while x < 10 loop set x = x + 1 end loop",
     "37 (loop while:(lt x 10) {31 (set x (add x 1))})"},
    {38, "case x when 1 then set y = 1; when null then set y = 0 else set y = 2 end case",
     "38 (case ((eq x 1) {31 (set y 1)}) ((is_null x) {31 (set y 0)}) else:{31 (set y 2)})"},
    {38, "case when x > 1 then set y = 1 end case",
     "38 (case ((gt x 1) {31 (set y 1)}))"},
    {39, "leave lp",
     "39 lp"},
    {40, "call o.p(1, 'a', x + 1)",
     "40 (obj:o.p args:[1 'a' (add x 1)])"},
    {40, "call r = p",
     "40 (obj:p value:r)"},
    {41, "create procedure o.p(in a int, out b varchar(10), inout c int default 3) result (x int, y char(2)) begin select a, c; end",
     "41 (procedure o.p [(1/0 a type2) (2/0 b type9(10)) (3/0 c type2 default:3)] result:[(0/3 x type2) (0/3 y type8(2))] {35 (begin {17 (select [a c])})})"},
    {41, "create procedure p2() dynamic result sets 2 begin end",
     "41 (procedure p2 [] sets:2 {35 (begin {})})"},
    {41, "create function f2(a int) returns int deterministic begin return a + 1 end",
     "41 (procedure f2 [(4/2 f2 type2) (1/1 a type2)] f:8 {35 (begin {56 (add a 1)})})"},
    {41, "create function f3(a int) returns decimal(10, 2) return a * 2",
     "41 (procedure f3 [(4/2 f3 type3(10,2)) (1/1 a type2)] {56 (multiply a 2)})"},
    {42, "drop procedure o.p",
     "42 (table o.p)"},
    {42, "drop function f2",
     "42 (table f2)"},
    {43, "open c with hold",
     "43 (f:1 name:c)"},
    {44, "fetch next c into a, b",
     "44 (v:1 name:c list:[a b])"},
    {44, "fetch c into a",
     "44 (v:1 name:c list:[a])"},
    {45, "close c",
     "45 c"},
    {47, "create trigger tr after update of a, b on o.t referencing old as o new as n for each row when (n.a > o.a) begin set x = 1; end",
     "47 (trigger tr timing:1 event:8 [a b] on:o.t corr0:o corr1:n row f:2 {36 (if ((gt n.a o.a) {35 (begin {31 (set x 1)})}))})"},
    {46, "deallocate c",
     "46 c"},
    {64, "create table r (a int) at 'srv;db;o;r'",
     "64 (table r (column a type2 not_null) at:srv;db;o;r)"},
    {64, "create existing table p at 'srv;db;o;p'",
     "64 (table p flags:32 at:srv;db;o;p)"},
    {65, "create table #t (a int, b char(3) null)",
     "65 (table #t flags:2 (column a type2 not_null) (column b type8(3) null))"},
    {41, "create procedure o.ext(in a int) external name 'lib_entry'",
     "41 (procedure o.ext [(1/0 a type2)] {96 'lib_entry'})"},
    {36, "if a = 1 then set x = 1 else end if",
     "36 (if ((eq a 1) {31 (set x 1)}) else:{154 -})"},
    {100, "writetext t.c @ptr with log 'data'",
     "100 (f:1 obj:t name:c value:@ptr value2:'data')"},
    {101, "readtext t.c @ptr 0 -1",
     "101 (obj:t name:c list:[@ptr 0 -1])"},
    {126, "install java update from file 'classes.jar'",
     "126 (f:1 value:'classes.jar')"},
    {127, "remove java class a, c",
     "127 (list:[a c])"},
    {67, "create statistics o.t (a, b)",
     "67 (obj:o.t list:[a b])"},
    {69, "drop statistics t",
     "69 (obj:t)"},
    {150, "waitfor delay '00:00:05'",
     "150 (value:'00:00:05')"},
    {150, "waitfor time '23:00'",
     "150 (f:1 value:'23:00')"},
    {47, "create trigger tr2 before insert, delete order 2 on t begin end",
     "47 (trigger tr2 timing:0 event:3 order:2 on:t {35 (begin {})})"},
    {49, "drop trigger tr",
     "49 (table tr)"},
    {50, "for f as cur cursor for select a from t do set x = x + a; end for",
     "50 (loop label:f cursor:cur (select [a] from:(table t)) {31 (set x (add x a))})"},
    {51, "signal err1",
     "51 err1"},
    {52, "resignal",
     "52 -"},
    {56, "return x * 2",
     "56 (multiply x 2)"},
    {58, "begin transaction",
     "58 -"},
    {59, "message 'hello ', x type info to client",
     "59 (list:['hello ' x] n:1)"},
    {59, "message 'done'",
     "59 (list:['done'] n:3)"},
    {60, "alter procedure p(a int) begin end",
     "60 (procedure p [(1/0 a type2)] {35 (begin {})})"},
    {61, "execute immediate 'select 1'",
     "61 (value:'select 1')"},
    {62, "print 'x = %1!', x",
     "62 (value:'x = %1!' list:[x])"},
    {63, "raiserror 17001, 'bad', x",
     "63 (value:17001 list:['bad' x])"},
    {66, "declare local temporary table lt (a int, b char(4)) on commit delete rows",
     "66 (table lt flags:10 (column a type2 not_null) (column b type8(4) not_null))"},
    {73, "load table t (a, b) from 'a.txt', 'b.txt'",
     "73 (obj:t list:[a b] list2:[a.txt b.txt])"},
    {74, "unload table o.t to 'out.txt'",
     "74 (obj:o.t name:out.txt)"},
    {75, "unload select a from t to 'out.txt'",
     "75 (name:out.txt query:(select [a] from:(table t)))"},
    {91, "create message 20001 as 'message text'",
     "91 (name2:message text n:20001)"},
    {92, "drop message 20001",
     "92 (n:20001)"},
    {93, "truncate table t",
     "93 (obj:t)"},
    {94, "create domain dom as varchar(20) not null default 'x' check (@col > '')",
     "94 (column dom type9(20) not_null default:'x' check:(gt @col ''))"},
    {94, "create datatype dt int",
     "94 (column dt type2)"},
    {95, "drop domain dom",
     "95 dom"},
    {106, "create schema authorization u create table t1 (a int) create view v1 as select a from t1 grant select on t1 to u2",
     "106 (name:u items:{2 (table t1 (column a type2 not_null)); 4 (view v1 (select [a] from:(table t1))); 13 (grant form:0 bits:1 on:t1 to:[u2])})"},
    {108, "select a into #tmp from t",
     "108 (insert (table #tmp) query:(select [a] from:(table t)))"},
    {112, "create database 'new.db' page size 4096 collation '1252'",
     "112 (name:new.db options:[(v:1 n:4096) (v:2 name:1252)])"},
    {118, "alter database 'new.db' modify page size 8192",
     "118 (name:new.db options:[(v:1 n:8192)])"},
    {119, "drop database 'old.db'",
     "119 (name:old.db)"},
    {136, "backup database directory '/backup'",
     "136 (name:/backup)"},
    {137, "restore database 'new.db' from '/backup'",
     "137 (name:new.db name2:/backup)"},
    {139, "stop database db1 unconditionally",
     "139 (f:1 name:db1)"},
    {140, "stop engine",
     "140 ()"},
    {143, "create event ev type connect where f(1) > 0 schedule s1 start time '08:00' every 2 hours, schedule between '09:00' and '17:00' every 30 minutes enable handler begin message 'ev' end",
     "143 (event ev type:connect where:(gt (builtin f [1]) 0) (schedule s1 '08:00' every:2/1) (schedule - '09:00'-'17:00' every:30/2) enable:1 handler:35 (begin {59 (list:['ev'] n:3)}))"},
    {143, "create event ev2 disable",
     "143 (event ev2 enable:2)"},
    {144, "alter event ev disable",
     "144 (v:5 name:ev n:2)"},
    {144, "alter event ev delete schedule s1",
     "144 (v:2 name:ev name2:s1)"},
    {145, "drop event ev",
     "145 ev"},
    {146, "trigger event ev (a = '1', b = x)",
     "146 (name:ev args:[a='1' b=x])"},
    {151, "reorganize table o.t primary key",
     "151 (v:3 obj:o.t)"},
    {151, "reorganize table t index ix",
     "151 (v:1 obj:t name:ix)"},
    {102, "set transaction isolation level 3",
     "102 (v:3 f:2 n:3)"},
};

// Runs the whole default-dialect corpus. Some printed numbers are bit sums that the rows explain
// among themselves: a grant of select alone prints bits:1, select with insert and update prints 11
// (1 + 2 + 8), delete with alter and references prints 52 (4 + 16 + 32), and all privileges prints
// 63, the sum of both sets. Trigger events work alike: insert is 1, delete 2 and update 4, so
// insert with delete gives 3, while an update of listed columns gives 8.
TEST_F(GrammarTest, EveryStatementKindParsesToItsTree) {
  // The kind is not fixed by the leading words alone. CREATE TABLE gives 2 for a plain table, 64
  // when an AT clause follows and 65 when the name starts with #, and a select into #tmp becomes
  // kind 108, whose detail is printed as an insert fed by a query. A new row therefore has to be
  // chosen by its clauses, not just by its verb.
  for (const KindCase& c : kStatements) {
    Outcome o = parse(c.sql);
    // ASSERT leaves the test at the first text that does not parse, so the rows after it are not
    // tried in that run. The message carries the error argument and the offset, which is usually
    // enough to find the rule that refused the text.
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text << " at " << o.offset;
    // Must come ahead of the checks below, which read through the pointer.
    ASSERT_NE(o.statement, nullptr) << c.sql;
    // Compared apart from the tree because the tree does not have to start with the kind: a
    // labelled statement prints its label first, as in "lbl: 35 (begin ...)".
    EXPECT_EQ(o.statement->kind, c.kind) << c.sql;
    // The root has serial 1 even when it holds other statements, as a procedure with a body does.
    // Nested statements are numbered after it, which ProceduresReceiveTheirFirstQueryStatement
    // checks.
    EXPECT_EQ(o.statement->serial, 1u) << c.sql;
    EXPECT_EQ(o.tree, c.tree) << c.sql;
  }
}

// The dialect modes: 4 the default dialect's batch (statements separated by ';'), 5 the
// second dialect's batch (statements one after another, marker 1), 6 one statement of the
// second dialect. The first number is the mode.
const KindCase kDialects[] = {
    {5, "select @a = a, @b = b + 1 from t where c = 1",
     "17' (select [a (add b 1)] into:[@a @b] from:(table t) where:[(eq c 1)])"},
    {5, "set nocount on set rowcount 10 set @x = 2",
     "90' (procedure - [] {102' (f:1 name:nocount n:1); 102' (f:2 name:rowcount n:10); 31' (set @x 2)})"},
    {5, "declare @x int",
     "30' (variable @x type2)"},
    {5, "select @x = 1, @y = 2",
     "90' (procedure - [] {31' (set @x 1); 31' (set @y 2)})"},
    {5, "if @x > 1 print 'big' else print 'small'",
     "36' (if ((gt @x 1) {62' (value:'big')}) else:{62' (value:'small')})"},
    {5, "while @x < 10 begin select @x = @x + 1 end",
     "37' (loop while:(lt @x 10) {35' (begin {31' (set @x (add @x 1))})})"},
    {5, "begin transaction select a from t commit transaction",
     "90' (procedure - [] {58' -; 17' (select [a] from:(table t)); 20' -})"},
    {5, "create procedure p @a int, @b varchar(10) = 'x' as select @a return 0",
     "41' (procedure p [(1/0 @a type2) (1/0 @b type9(10) default:'x')] {17' (select [@a]); 56' 0})"},
    {5, "create trigger tr on t for insert, update as print 'changed'",
     "48' (trigger tr timing:1 event:5 on:t row f:1 {62' (value:'changed')})"},
    {5, "save transaction sp rollback transaction sp",
     "90' (procedure - [] {22' sp; 19' sp})"},
    {5, "execute p 1, @b = 'y'",
     "40' (obj:p args:[1 @b='y'])"},
    {5, "lbl: goto lbl",
     "90' (procedure - [] {53' lbl; 39' lbl})"},
    {6, "select a from t",
     "17' (select [a] from:(table t))"},
    {6, "declare @x int",
     "30' (variable @x type2)"},
    {4, "select a from t; select b from u;",
     "90 (procedure - [] {17 (select [a] from:(table t)); 17 (select [b] from:(table u))})"},
    {4, "create table t (a int); insert into t values (1)",
     "90 (procedure - [] {2 (table t (column a type2 not_null)); 16 (insert (table t) values:[1])})"},
};

// Shows when a batch is wrapped. One statement, such as "declare @x int" in mode 5, comes back as
// itself with kind 30; several come back as one record of kind 90, a procedure without a name
// (printed "-") whose body is the list. A single text can also become several statements: "select
// @x = 1, @y = 2" has no FROM and turns into two assignments of kind 31 inside a 90, whereas the
// same form with a FROM stays one query of kind 17 with an into list.
TEST_F(GrammarTest, DialectModesParseTheirStatements) {
  for (const KindCase& c : kDialects) {
    // The number of the row is the mode here. In modes 5 and 6 the expected trees carry the ' mark
    // on nested statements too, and in mode 4 on none of them, so the comparison also covers the
    // marker of each printed statement.
    Outcome o = parse(c.sql, c.kind);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text << " at " << o.offset;
    EXPECT_EQ(o.tree, c.tree) << c.sql;
  }
}

// Holds the condition the retry relies on: modes 0 and 4 must both refuse these texts, or the walk
// through 0, 4 and 5 would end before it reached the mode that reads them as meant.
TEST_F(GrammarTest, SecondDialectTextsFailInTheDefaultDialect) {
  // The engine retries such texts in the dialect modes.
  for (const char* sql : {"declare @x int select @x = 1", "if @x > 1 print 'big' else print 'small'",
                          "create procedure p @a int as select @a"}) {
    EXPECT_EQ(parse(sql).row, uint32_t(ERR_SYNTAX)) << sql;
    // Mode 4 allows several statements but keeps the default dialect's grammar, so being a batch
    // does not help a text such as "declare @x int select @x = 1", which has no ';' between its
    // statements.
    EXPECT_EQ(parse(sql, PARSE_MODE_DIALECT4).row, uint32_t(ERR_SYNTAX)) << sql;
    EXPECT_EQ(parse(sql, PARSE_MODE_DIALECT5).row, uint32_t(ERR_SUCCESS)) << sql;
  }
}

// A text and its tree without a separate kind or mode. The kind is the number at the head of the
// tree, and the mode is whatever the callable given to expect_trees uses.
struct QueryCase {
  const char* sql;
  const char* tree;
};

// Each statement parses (through `parse`, the fixture's) to its tree.
template <class Parse, size_t N>
void expect_trees(Parse parse, const QueryCase (&cases)[N]) {
  // The parse function comes in as a parameter because this is a free function with no fixture of
  // its own. N is deduced from the array, so a table needs neither a count nor an end mark. An
  // ASSERT that fails here returns from this helper only, not from the test that called it, so
  // code placed after a call would still run.
  for (const QueryCase& c : cases) {
    const Outcome o = parse(c.sql);
    // A failure is reported at this line whichever table is being read, so the SQL text in the
    // message is what identifies the row.
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql << ": " << o.text << " at " << o.offset;
    EXPECT_EQ(o.tree, c.tree) << c.sql;
  }
}

// Query shapes of mode 0: subqueries in every position, set operations, joins of every kind,
// the old-style outer-join comparisons, money amounts and brace escapes.
const QueryCase kQueryShapes[] = {
    {"select a, count(*) from t group by a, b having count(*) > (select count(*) from u) order by 2 desc, a",
     "17 (select [a (builtin count [])] from:(table t) group:[a b] having:[(gt (builtin count []) (select [(builtin count [])] aggregate from:(table u) parens:1))] order:[2 desc, a asc])"},
    {"update t set a = (select count(b) from u where u.k = t.k) where exists (select 1 from v)",
     "18 (update (table t) set:[(assign_target a (select [(builtin count [b])] aggregate from:(table u) where:[(eq u.k t.k)] parens:1))] where:[(exists (select [1] from:(table v) parens:1))])"},
    {"select * from (select a from (select a from t) as x) as y where y.a in (select a from u union select b from v)",
     "17 (select [*] from:(table (select [a] from:(table (select [a] from:(table t) parens:1) as x) parens:1) as y) where:[(eq y.a (some (union (select [a] from:(table u)) (select [b] from:(table v)) parens:1)))])"},
    {"select a from t, u where t.k *= u.k and t.j =* u.j",
     "17 (select [a] from:(join64 (table t) (table u)) where:[(and (old_left_outer t.k u.k) (old_right_outer t.j u.j))])"},
    {"select $12.50, $-3, a from t where a > $1",
     "17 (select [dec:12.5 (negate 3) a] from:(table t) where:[(gt a 1)])"},
    {"select {fn ucase(a)}, {d '2020-01-01'} from t",
     "17 (select [{'fn ucase(a)'} {'d '2020-01-01''}] from:(table t))"},
    {"select a from t where case when a > 1 then 1 else 0 end = 1 order by cast(a as char(10))",
     "17 (select [a] from:(table t) where:[(eq (case (when (gt a 1) 1) else:0) 1)] order:[(cast a type:8/10) asc])"},
    {"(select a from t intersect select a from u) except all select a from v",
     "17 (except all (intersect (select [a] from:(table t)) (select [a] from:(table u)) parens:1) (select [a] from:(table v)))"},
    {"select first a from t order by a",
     "17 (select top:1 [a] from:(table t) order:[a asc])"},
    {"delete from t where a not in (select a from u where u.b between 1 and 10) and b like 'x%'",
     "6 (delete (table t) where:[(and (not (eq a (some (select [a] from:(table u) where:[(between u.b 1 10)] parens:1)))) (like b 'x%' -))])"},
    {"insert into t select * from u where not exists (select * from v where v.a = u.a)",
     "16 (insert (table t) query:(select [*] from:(table u) where:[(not (exists (select [*] from:(table v) where:[(eq v.a u.a)] parens:1)))]))"},
    {"select t.a, u.b from t left outer join u on t.a = u.a full outer join v on v.b = u.b right join w on w.c = v.c cross join x",
     "17 (select [t.a u.b] from:(join65 (join72 (join78 (join69 (table t) (table u) on:(eq t.a u.a)) (table v) on:(eq v.b u.b)) (table w) on:(eq w.c v.c)) (table x)))"},
    {"select a from t where a = any (select b from u) or a < all (select c from v) or a <> some (select d from w)",
     "17 (select [a] from:(table t) where:[(or (or (eq a (some (select [b] from:(table u) parens:1))) (lt a (all (select [c] from:(table v) parens:1)))) (ne a (some (select [d] from:(table w) parens:1))))])"},
};

// The expected trees show which spellings share a node. "a in (select ...)" is an eq against (some
// ...), exactly as "a = any (select ...)" is, and "not in" is a not around that eq. "select first"
// prints as top:1, and an order item without a direction prints asc. Joins nest to the left: t
// left join u is join69, which becomes the left side of the full join78, then of the right join72,
// then of the cross join65, while a comma in FROM gives join64.
TEST_F(GrammarTest, CommonQueryShapesParse) {
  // The lambda carries the fixture into the free function and leaves out the mode, so the texts
  // are read in mode 0.
  expect_trees([&](const char* sql) { return parse(sql); }, kQueryShapes);
}

// A text that has to be refused, with the error expected for it. There is no tree, since a refused
// text must leave no statement.
struct CheckCase {
  const char* sql;
  uint32_t row;
  // Depending on the check this is the offending word ("other" for a loop closed with a wrong
  // label), a whole sentence ("one password per user"), or empty when the error has no argument,
  // as for the row limit.
  const char* text;  // the error's argument
};

// Several rows depend on order within the text. A check sees only the columns declared ahead of
// it: "a int check (b > 0), b int" fails on b although b follows, and so does a table check placed
// between the two columns. For duplicates the later mention is refused, as in "grant select,
// insert, select". A label after END LOOP has to match the loop's own, so a loop without a label
// cannot be closed with one.
const CheckCase kChecks[] = {
    {"create table t (a int primary key, b int, primary key (b))", ERR_SYNTAX, "a table has one primary key"},
    {"create table t (a int check (b > 0), b int)", ERR_COLUMN_NOT_FOUND, "b"},
    {"create table t (a int, check (b > 0), b int)", ERR_COLUMN_NOT_FOUND, "b"},
    {"create table t (a int, a char(1))", ERR_DUPLICATE_DECLARATION, "a"},
    {"create table t (a int, unique (z))", ERR_COLUMN_NOT_FOUND, "z"},
    {"create table t (a int, foreign key (a) references u (x, y))", ERR_SYNTAX,
     "the column lists of a reference differ in length"},
    {"create table t (a int default (b + 1))", ERR_SYNTAX, ")"},
    {"lp: loop leave lp; end loop other", ERR_SYNTAX, "other"},
    {"loop leave lp end loop lp", ERR_SYNTAX, "lp"},
    {"create procedure p(a int, b int, a char(1)) begin end", ERR_DUPLICATE_DECLARATION, "a"},
    {"create procedure p() result (x int, x int) begin end", ERR_DUPLICATE_DECLARATION, "x"},
    {"begin declare x int; declare x char(1); end", ERR_DUPLICATE_DECLARATION, "x"},
    {"if a = 1 then declare x int; end if", ERR_SYNTAX, "a declaration outside the head of a compound statement"},
    {"grant select, insert, select on t to u", ERR_SYNTAX, "select"},
    {"create trigger tr after insert, delete, insert on t begin end", ERR_SYNTAX, "insert"},
    {"grant connect to u1, u2 identified by 'one'", ERR_SYNTAX, "one password per user"},
    {"select top 0 a from t", ERR_ROW_LIMIT_RANGE, ""},
    {"select top 32768 a from t", ERR_ROW_LIMIT_RANGE, ""},
    {"signal", ERR_SYNTAX, "signal"},
    {"frobnicate table t", ERR_SYNTAX, "frobnicate"},
    {"stop engines", ERR_SYNTAX, "engines"},
    {"message 'x' type loud", ERR_SYNTAX, "loud"},

    {"create table t (a int default nextval)", ERR_SYNTAX, ")"},
    {"create trigger tr after insert on t referencing old as a old as b begin end", ERR_SYNTAX, "b"},
};

// Covers refusals for broken rules as well as for plain bad syntax. Both arrive as an error row
// with an argument, so a caller cannot tell them apart except by those two values.
TEST_F(GrammarTest, BuilderChecksRaiseTheirErrors) {
  // The checks in this loop are EXPECTs and none reads through the statement pointer, so one wrong
  // row does not hide the ones after it.
  for (const CheckCase& c : kChecks) {
    Outcome o = parse(c.sql);
    EXPECT_EQ(o.row, c.row) << c.sql;
    // An error must not hand out a partly built tree: rules such as "one password per user" fail
    // when a good part of the statement has already been read.
    EXPECT_EQ(o.statement, nullptr) << c.sql;
    EXPECT_EQ(o.text, c.text) << c.sql;
  }
  // A second-dialect select list cannot mix assignments with plain items.
  Outcome mixed = parse("select @a = 1, b from t", PARSE_MODE_DIALECT5);
  // The argument is "=", which occurs only in the first item, although the plain item b comes
  // after it. The assignment is thus what gets reported, not the item that clashes with it.
  EXPECT_EQ(mixed.row, uint32_t(ERR_SYNTAX));
  EXPECT_EQ(mixed.text, "=");
  // In the default dialect the same text is a query with a comparison.
  EXPECT_EQ(parse("select @a = 1, b from t").tree, "17 (select [(eq @a 1) b] from:(table t))");
  // The limits themselves and @ variables in checks are accepted.
  for (const char* sql : {"select top 1 a from t", "select top 32767 a from t", "create table t (a int check (@v > a))",
                          "create table t (a int, b int, check (a < b))"}) {
    // These texts are the near side of rows in kChecks: 1 and 32767 pass where 0 and 32768 fail,
    // the check on a and b passes because both columns are declared by then, and @v is not looked
    // up as a column.
    EXPECT_EQ(parse(sql).row, uint32_t(ERR_SUCCESS)) << sql;
  }
}

// Each text is parsed at all nine pairs of levels. With a need of 3, error levels 1 and 2 refuse
// it whatever the warning level (six pairs), error level 3 with warning level 1 or 2 warns (two
// pairs), and only 3 with 3 is silent. With a need of 2, as for the cross join, three pairs
// refuse, two warn and four are silent.
TEST_F(GrammarTest, ConformanceLevelsRefuseOrWarn) {
  struct {
    const char* sql;
    uint16_t needs;  // the level the construct needs
  } const cases[] = {{"select top 5 a from t", 3}, {"select first a from t", 3}, {"select a from t, u where t.k *= u.k", 3},
                     {"select {fn now()}", 3}, {"select a from t cross join u", 2}};
  for (const auto& c : cases) {
    for (uint16_t error_level = 1; error_level <= 3; ++error_level) {
      for (uint16_t warning_level = 1; warning_level <= 3; ++warning_level) {
        // parse_at_levels is given only the text, so both levels have to be set before the call,
        // and they keep their last values until the next round changes them.
        options_error_level = error_level;
        options_warning_level = warning_level;
        Outcome o = parse_at_levels(c.sql);
        // The error level is tested first because it wins when both levels are below the need:
        // need 3 with error level 2 and warning level 1 is a refusal, not a warning. Swapping the
        // two branches would expect a tree where there is none.
        if (error_level < c.needs) {
          EXPECT_EQ(o.row, uint32_t(ERR_LANGUAGE_LEVEL)) << c.sql << " " << error_level;
          EXPECT_EQ(o.statement, nullptr) << c.sql;
        } else if (warning_level < c.needs) {
          // A warning puts a value other than ERR_SUCCESS in the row while the statement is
          // present. Code that takes the row alone as the sign of failure would throw away a
          // usable tree.
          EXPECT_EQ(o.row, uint32_t(ERR_LANGUAGE_LEVEL_WARNING)) << c.sql << " " << warning_level;
          EXPECT_NE(o.statement, nullptr) << c.sql;  // the tree is still used
        } else {
          EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql;
        }
      }
    }
  }
}

// A value service whose digest of a secret is "<name>:<secret length>", recording the flag.
class DigestingFunctions final : public ValueService {
 public:
  // Answers a request for any interface with this same object and does not look at the id.
  ComResult query_interface(const InterfaceId&, void** out) override {
    *out = this;
    return COM_OK;
  }
  // The count is a constant and release deletes nothing, since the object is a local variable of
  // the test and its lifetime is that of the test function.
  uint32_t add_ref() override { return 1; }
  uint32_t release() override { return 1; }
  // Gives -1 for any name and writes none of its out parameters. The texts parsed while this
  // service is installed are grants without function calls.
  int32_t lookup_function(const char*, uint16_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                          int32_t*, int32_t*) override {
    return -1;
  }
  // Builds the digest from the user name and the secret's length and leaves the secret itself
  // unread (its parameter has no name), so the printed tree reveals which name and which length
  // were passed together. For u1 and 'secret1' the result is "u1:7".
  int32_t digest_secret(char* out, uint32_t capacity, uint32_t* out_length, const char* name, const char*,
                        uint32_t length, int32_t flag) override {
    // Kept so that the test can see the flag, which leaves no trace in the digest text.
    last_flag = flag;
    // snprintf returns the number of characters without the closing zero, so for "u1:7" the
    // reported length is 4.
    int n = std::snprintf(out, capacity, "%s:%u", name, unsigned(length));
    *out_length = uint32_t(n);
    // With 0 the grammar takes the digest in place of the secret, as the trees in the test below
    // show.
    return 0;
  }
  const char* number_to_text(uint32_t, uint32_t) override { return ""; }
  void note_number(int32_t) override {}
  void note_text(const char*) override {}
  void note_done() override {}
  // Starts at a value other than the 0 the test expects, so reading 0 proves that digest_secret
  // was called.
  int32_t last_flag = -1;
};

// Goes through the secret handling in stages that build on each other: first with the fixture's
// usual value service, then with a minimum length, then with a service that returns digests. The
// minimum set in the second stage stays in force for the rest of the test, but it counts only
// where option flag 0x20 is passed.
TEST_F(GrammarTest, SecretsAreCheckedAndKeptOnlyAsDigests) {
  // Without a digest from the value service the texts stay and the record says so.
  Outcome o = parse("grant connect to u1 identified by 'abc'");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // Bit 0x2 of the grant's flags tells a later reader whether the stored secrets are digests. It
  // is clear here, and set once the digesting service is in place.
  EXPECT_EQ(static_cast<GrantRecord*>(o.statement->detail)->flags & 0x2, 0u);
  // With option flag 0x20 a secret shorter than the minimum (option 128) is refused.
  options_secret_min_length = 6;
  // The third argument holds the option flags for this one parse. 'abc' has three characters,
  // fewer than the six required.
  o = parse("grant connect to u1 identified by 'abc'", PARSE_MODE_STATEMENTS, 0x20);
  EXPECT_EQ(o.row, uint32_t(ERR_TEXT_TOO_SHORT));
  // The argument of the error is the required minimum in decimal, not the length that was found.
  EXPECT_EQ(o.text, "6");
  // Six characters meet a minimum of six, so the limit itself is accepted.
  EXPECT_EQ(parse("grant connect to u1 identified by 'abcdef'", PARSE_MODE_STATEMENTS, 0x20).row, uint32_t(ERR_SUCCESS));
  DigestingFunctions digests;
  // The grammar reaches the service through this global pointer, so it has to be set before the
  // parse whose secrets are to be digested.
  g_sql_value_service = &digests;
  // 'pw' is shorter than the minimum of 6 still set from above, yet it passes because this call
  // does not give option flag 0x20.
  o = parse("grant connect to u1, u2 identified by 'secret1', 'pw'");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // Users and secrets are paired by position: 'secret1' has seven characters and gives u1:7, 'pw'
  // has two and gives u2:2.
  EXPECT_EQ(o.tree, "13 (grant form:1 bits:0 to:[u1 u2] secrets:[u1:7 u2:2])");
  EXPECT_EQ(static_cast<GrantRecord*>(o.statement->detail)->flags & 0x2, 0x2u);
  // The secret is digested as written (logins compare it exactly), whatever option flag 0x40.
  EXPECT_EQ(digests.last_flag, 0);
  // Without this reset the 0 left by the grant above would satisfy the last check even if the next
  // parse made no digest at all.
  digests.last_flag = -1;
  o = parse("grant connect to u1 identified by 'x'", PARSE_MODE_STATEMENTS, 0x40);
  EXPECT_EQ(digests.last_flag, 0);
  // Puts functions_ in place of digests, which is a local object and is gone once the test
  // returns.
  g_sql_value_service = &functions_;
}

// Words such as SIGNAL or UNCONDITIONALLY are recognised by comparing their text, so ignoring case
// is a matter for each comparison and not for the keyword lookup. Names must not be folded along
// with them: table T and column A come back in capitals, while the type and the default print as
// they do for lower-case input.
TEST_F(GrammarTest, WordsOutsideTheKeywordTableIgnoreCase) {
  const QueryCase cases[] = {
      {"SIGNAL e", "51 e"},
      {"Stop Engine Unconditionally", "140 (f:1)"},
      {"CREATE SCHEMA AUTHORIZATION u", "106 (name:u)"},
      {"CREATE TABLE T (A INT DEFAULT AUTOINCREMENT)", "2 (table T (column A type2 not_null default:autoincrement_default))"},
      {"MESSAGE 1 TYPE WARNING", "59 (v:3 list:[1] n:3)"},
  };
  expect_trees([&](const char* sql) { return parse(sql); }, cases);
}

// By default a column's check moves to the table. With two checks they are joined by an and, each
// in its own paren node, so that an or inside one of them could not change the grouping. With
// option flag 0x4 the column keeps its check, and the table's single check needs neither the and
// nor the paren.
TEST_F(GrammarTest, ColumnChecksStayWithTheColumnUnderOptionFlag4) {
  Outcome o = parse("create table t (a int check (a > 0), check (a < 9))", PARSE_MODE_STATEMENTS, 0x4);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.tree, "2 (table t (column a type2 not_null check:(gt a 0)) check:(lt a 9))");
  o = parse("create table t (a int check (a > 0), check (a < 9))");
  // The column's check comes first in the joined condition, in the order of the text, and nothing
  // of it is left on column a.
  EXPECT_EQ(o.tree, "2 (table t (column a type2 not_null) check:(and (paren (gt a 0)) (paren (lt a 9))))");
  // Option flag 0x1000 makes columns without a null rule nullable.
  o = parse("create table t (a int, b int not null)", PARSE_MODE_STATEMENTS, 0x1000);
  // The flag changes only the default: b, with an explicit NOT NULL, stays not_null. Without the
  // flag a column that has no rule prints not_null, as in the two trees above.
  EXPECT_EQ(o.tree, "2 (table t (column a type2 null) (column b type2 not_null))");
}

// first_query has to point at the first query that yields a result. "select a into x from t" comes
// earlier in the body but stores its value in a variable, so it is passed over and "select b from
// u" is taken.
TEST_F(GrammarTest, ProceduresReceiveTheirFirstQueryStatement) {
  Outcome o = parse("create procedure p() begin declare x int; select a into x from t; select b from u; end");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  auto* p = static_cast<ProcedureDefinition*>(o.statement->detail);
  // An ASSERT, since the next two checks read through the pointer.
  ASSERT_NE(p->first_query, nullptr);
  EXPECT_EQ(p->first_query->kind, STMT_SELECT);
  // The kind alone would not tell the two selects of the body apart; the printed text shows that
  // it is the second one.
  EXPECT_EQ(dump_statement(p->first_query), "17 (select [b] from:(table u))");
  // Nested statements take serial numbers after the root's.
  auto* body = static_cast<CompoundStatement*>(p->body->detail);
  // The declaration is not in this list, so statements is the select into and next is the select
  // of b. Only the order of the serials is fixed: above the root's 1 and rising with the position
  // in the text.
  EXPECT_GT(body->statements->serial, 1u);
  EXPECT_GT(body->statements->next->serial, body->statements->serial);
  // Mode 6 has no post-processing.
  o = parse("create procedure p as select a from t", PARSE_MODE_DIALECT6);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // The body holds a plain query that returns rows, so a null here comes from the mode and not
  // from a body with nothing to find. Users of first_query have to allow for null.
  EXPECT_EQ(static_cast<ProcedureDefinition*>(o.statement->detail)->first_query, nullptr);
}

// Covers two marks with different homes: the query mark sits in the detail of a parenthesised
// query, the simple-expression mark in the flags of the statement record around it.
TEST_F(GrammarTest, ExpressionModesMarkTheirDetail) {
  Outcome o = parse("(select a from t)", PARSE_MODE_QUERY_FLAG);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  auto* q = static_cast<QueryCommon*>(o.statement->detail);
  // Masks and then compares with the constant itself, so the check would hold for a constant of
  // several bits as well.
  EXPECT_EQ(q->query_flags & QUERY_FLAG_MODE8, QUERY_FLAG_MODE8);
  o = parse("(select a from t)", PARSE_MODE_EXPRESSION);
  // The same text without the query mode leaves the mark clear, which shows that the mode sets it
  // and not the shape of the text.
  EXPECT_EQ(static_cast<QueryCommon*>(o.statement->detail)->query_flags & QUERY_FLAG_MODE8, 0u);
  // Columns, literals, the ? parameter, arithmetic, comparisons, not and between count as simple.
  // A function call, an in list or a subquery makes the expression not simple, though it still
  // parses without error in this mode.
  struct {
    const char* sql;
    bool simple;
  } const cases[] = {{"a + 1 * ?", true}, {"not (a = 'x')", true}, {"a between 1 and 2", true},
                     {"f(a)", false}, {"a in (1, 2)", false}, {"(select a from t)", false}};
  for (const auto& c : cases) {
    o = parse(c.sql, PARSE_MODE_SIMPLE_EXPRESSION);
    ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << c.sql;
    // The masked flags are turned into a bool first, because the bit's own value need not be 1.
    EXPECT_EQ((o.statement->flags & STMT_FLAG_SIMPLE_EXPRESSION) != 0, c.simple) << c.sql;
  }
}

TEST_F(GrammarTest, StatementListsAndLabelsKeepTheirLines) {
  Outcome o = parse("begin\n  set x = 1;\n  lp: loop\n    leave lp\n  end loop lp\nend");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  auto* b = static_cast<CompoundStatement*>(o.statement->detail);
  ASSERT_NE(b->statements, nullptr);
  EXPECT_EQ(b->statements->line, 2);
  ASSERT_NE(b->statements->next, nullptr);
  // The label is stored on the loop's own record, so a labelled statement takes one place in the
  // list, not two. The cast is needed to compare it as text.
  EXPECT_STREQ(static_cast<const char*>(b->statements->next->label), "lp");
  // "leave lp" belongs to the loop's own list, so the outer list ends after two statements.
  EXPECT_EQ(b->statements->next->next, nullptr);
  EXPECT_EQ(b->statements->next->line, 3);
  // A statement spanning lines records the line it begins on; so does the root.
  o = parse("\n\nselect a\n  from t\n  where a = 1");
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  EXPECT_EQ(o.statement->line, 3);
  o = parse("select a from t;\ninsert into t\n values (1);\nselect b\nfrom u", PARSE_MODE_DIALECT4);
  ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
  // A batch of several statements hangs its list on the body of the nameless procedure record, so
  // the statements are reached through that detail and then by next.
  StatementRecord* s = static_cast<ProcedureDefinition*>(o.statement->detail)->body;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->line, 1);
  ASSERT_NE(s->next, nullptr);
  EXPECT_EQ(s->next->line, 2);
  ASSERT_NE(s->next->next, nullptr);
  EXPECT_EQ(s->next->next->line, 4);
}

}  // namespace

namespace grammar_statements_test {

// The fixed column defaults are nodes of their own (the catalog classifies the text printed
// from them); GLOBAL AUTOINCREMENT holds its partition size, or a null literal without one.
TEST_F(GrammarTest, FixedColumnDefaultsBuildTheirNodes) {
  // The size may be larger than a 32-bit integer: 1000 prints as a plain number, while 5000000000
  // is above 4294967295 and is held as a decimal literal (dec:). IDENTITY is a mark on the column
  // and not a default. The last row shows that autoincrement and global remain usable as column
  // names, so they have their special meaning only after DEFAULT.
  const QueryCase cases[] = {
      {"create table t (a int default autoincrement)", "2 (table t (column a type2 not_null default:autoincrement_default))"},
      {"create table t (a int default global autoincrement)", "2 (table t (column a type2 not_null default:(global_autoincrement_default null)))"},
      {"create table t (a int default global autoincrement (1000))", "2 (table t (column a type2 not_null default:(global_autoincrement_default 1000)))"},
      {"create table t (a numeric(20) default global autoincrement (5000000000))", "2 (table t (column a type3(20) not_null default:(global_autoincrement_default dec:5000000000)))"},
      {"create table t (a int default row handler)", "2 (table t (column a type2 not_null default:row_handler_default))"},
      {"create table t (a int identity)", "2 (table t (column a type2 not_null identity))"},
      {"create table t (autoincrement int, global int)", "2 (table t (column autoincrement type2 not_null) (column global type2 not_null))"},
  };
  // The helper sits in the unnamed namespace above, whose names are visible to the rest of this
  // source file, also from inside another namespace.
  expect_trees([&](const char* sql) { return parse(sql); }, cases);
}

}  // namespace grammar_statements_test

namespace grammar_statements_test {

// A reserved keyword is a keyword only in the dialects that reserve it; in the other it lexes
// as a name (here a column of a select list), while its code and text stay the same.
TEST_F(GrammarTest, ReservedWordsAreNamesInTheDialectThatDoesNotReserveThem) {
  // A word with its expected standing in each dialect. Both flags are needed because the same row
  // is checked in all four modes and once more against the keyword table.
  struct WordCase {
    const char* word;
    bool keyword0;  // a keyword in the default dialect (parse modes 0 and 4)
    bool keyword1;  // a keyword in the second dialect (modes 5 and 6)
  };
  // The rows fall into three groups: reserved in the default dialect only, in the second only, and
  // in both. There is no row with both flags false, as the checks after the mode loop require each
  // word to be a reserved one. ELSIF and Contains are written with capitals to show that the
  // lookup ignores case while a name keeps its spelling.
  const WordCase words[] = {
      {"open", true, false},      {"close", true, false},     {"fetch", true, false},
      {"cursor", true, false},    {"deallocate", true, false}, {"call", true, false},
      {"elseif", true, false},    {"ELSIF", true, false},     {"exception", true, false},
      {"others", true, false},    {"do", true, false},        {"out", true, false},
      {"inout", true, false},     {"instead", true, false},   {"schedule", true, false},
      {"tables", true, false},    {"dynamic", true, false},   {"both", true, false},
      {"within", true, false},    {"goto", false, true},      {"break", false, true},
      {"tsequal", false, true},   {"Contains", false, true},  {"select", true, true},
      {"print", true, true},      {"xml", true, true},        {"endif", true, true},
  };
  for (const WordCase& w : words) {
    // Both modes of a dialect are tried, so a word treated by mode instead of by dialect would
    // show. For goto, modes 0 and 4 must read a column name and modes 5 and 6 must refuse the
    // text.
    for (int32_t mode : {PARSE_MODE_STATEMENTS, PARSE_MODE_DIALECT4, PARSE_MODE_DIALECT5, PARSE_MODE_DIALECT6}) {
      const bool second = mode == PARSE_MODE_DIALECT5 || mode == PARSE_MODE_DIALECT6;
      const bool keyword = second ? w.keyword1 : w.keyword0;
      // The select list is a place where a plain name is valid and a reserved word is not, so the
      // outcome of the parse tells how the word was read.
      const std::string sql = std::string("select ") + w.word + " from t";
      // The trace lasts for one round of the loop and adds the text and the mode to a failure,
      // which the checks below do not print themselves.
      SCOPED_TRACE(sql + " in mode " + std::to_string(mode));
      Outcome o = parse(sql, mode);
      if (keyword) {
        EXPECT_EQ(o.row, uint32_t(ERR_SYNTAX)) << o.tree;
      } else {
        ASSERT_EQ(o.row, uint32_t(ERR_SUCCESS)) << o.text;
        // Searches for the word as written in the table, so "Contains" read as a name must keep
        // its capital. A substring is enough, as the shape of the query is covered elsewhere.
        EXPECT_NE(o.tree.find(w.word), std::string::npos) << o.tree;
      }
    }
    // the keyword service and name quoting see the code in every dialect
    const TokenCode code = lex_keyword_lookup(w.word, std::strlen(w.word), nullptr);
    // The lookup is given no mode, so goto has its code here although modes 0 and 4 have just read
    // it as a name. The dialect plays its part later, through the reserved bits.
    EXPECT_GE(code, 486) << w.word;
    // A word reserved in just one dialect still asks for quotes, so a name written out this way
    // can be read back in either.
    EXPECT_EQ(lex_name_needs_quotes(w.word, nullptr), 1) << w.word;
    // The table's bits have to agree with what the parses above did: goto carries only the bit of
    // the second dialect, open only that of the default one, and select both. Changing a bit
    // changes which texts parse.
    EXPECT_EQ((lex_keyword_reserved_dialects(code) & KEYWORD_RESERVED_DIALECT0) != 0, w.keyword0) << w.word;
    EXPECT_EQ((lex_keyword_reserved_dialects(code) & KEYWORD_RESERVED_DIALECT1) != 0, w.keyword1) << w.word;
  }
  // the words keep their meaning in the dialect that reads them
  EXPECT_EQ(parse("open c").row, uint32_t(ERR_SUCCESS));
  EXPECT_EQ(parse("goto l1", PARSE_MODE_DIALECT5).row, uint32_t(ERR_SUCCESS));
  // In the default dialect goto is an ordinary name, and "goto l1" is then two names that form no
  // statement.
  EXPECT_EQ(parse("goto l1").row, uint32_t(ERR_SYNTAX));
  // expression modes keep every reserved word a keyword
  EXPECT_EQ(parse("goto + 1", PARSE_MODE_EXPRESSION).row, uint32_t(ERR_SYNTAX));
  // goto is reserved only in the second dialect and open only in the default one, yet both are
  // refused as operands here. Trying one word from each side shows that an expression mode does
  // not follow either dialect's list of free names.
  EXPECT_EQ(parse("open + 1", PARSE_MODE_EXPRESSION).row, uint32_t(ERR_SYNTAX));
}

}  // namespace grammar_statements_test
