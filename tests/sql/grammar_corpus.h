// The grammar's corpus of statement kinds (tests/sql/grammar_statements_test.cpp), mode 0,
// shared by the text generator's round trip and the binder's robustness test.
#pragma once

// Supplies a plain array of SQL texts that tests walk entry by entry, feeding each to a parse. The
// number after an entry is a comment and not data, so a loop over the array cannot read it and the
// compiler does not check it. Several entries may share a number to cover different clauses:
// "rollback" and "rollback transaction tx1" are both 19, while "rollback to savepoint sp" is 24.
// Some bodies and branches are empty on purpose, such as "begin end" and "else end if". The array
// has no terminating null, so iterate by its bounds. Being inline, it is one object however many
// tests include it.
inline const char* const kGrammarCorpus[] = {
    "create dbspace extra as 'extra.db'",  // 0
    "alter table t add c int not null default 0, modify d varchar(20) null, delete e, rename f to g",  // 1
    "alter table o.t add constraint k unique (a, b), drop primary key, delete foreign key fk, delete check, rename u",  // 1
    "alter table t alter c set compute (a + 1), alter d drop compute, modify e char(2) check null",  // 1
    "create table o.t (a int primary key, b varchar(30) not null unique, c decimal(10, 2) default 1.5 check (c > 0), d date default current date, e int default autoincrement, f int references u (x) on delete cascade)",  // 2
    "create table t (a int, b int, c money, primary key (a, b desc), unique (b), foreign key (a) references u (x) on update set null on delete restrict, check (a < b), constraint k check (c > 0))",  // 2
    "create global temporary table gt (a int null) on commit preserve rows",  // 2
    "create unique clustered index ix on o.t (a, b desc)",  // 3
    "create index ix2 on t (c)",  // 3
    "create view v (x, y) as select a, b from t where a > 0 with check option",  // 4
    "alter view v as select a from t union select b from u order by 1",  // 5
    "delete from t where a = 1",  // 6
    "delete from t where current of ?",  // 6
    "drop table o.t",  // 7
    "drop dbspace extra",  // 9
    "drop index t.ix",  // 10
    "drop view v",  // 11
    "drop connection 17",  // 12
    "grant select, insert, update (a, b) on o.t to u1, u2 with grant option",  // 13
    "grant all privileges on t to public",  // 13
    "grant connect to u1, u2 identified by 'pw1', 'pw2'",  // 13
    "grant dba, resource to u1",  // 13
    "grant execute on o.p to u1",  // 13
    "grant membership in group g to u1, u2",  // 13
    "grant group to g",  // 13
    "revoke delete, alter, references on t from u1",  // 14
    "revoke connect from u1",  // 14
    "revoke execute on p from u1",  // 14
    "revoke resource from u1",  // 14
    "lock table t in share mode",  // 15
    "lock table o.t with hold in exclusive mode",  // 15
    "insert into t (a) values (1)",  // 16
    "insert into t (a, b) on existing update values (1, 2), (3, 4)",  // 16
    "insert into t (a) on existing skip select a from u",  // 16
    "insert into t (a) on existing error values (1)",  // 16
    "select a from t",  // 17
    "update t set a = 1",  // 18
    "update t set a = b + 1 where current of c1",  // 18
    "rollback",  // 19
    "rollback transaction tx1",  // 19
    "commit work",  // 20
    "commit transaction",  // 20
    "comment on table o.t is 'the table'",  // 21
    "comment on column t.c is null",  // 21
    "comment on procedure p is 'proc'",  // 21
    "savepoint sp",  // 22
    "release savepoint sp",  // 23
    "rollback to savepoint sp",  // 24
    "checkpoint",  // 25
    "validate table o.t",  // 26
    "validate index t.ix",  // 26
    "set temporary option public.wait_for_commit = 'On'",  // 27
    "set option blocking = on",  // 27
    "set option o.x =",  // 27
    "set user",  // 28
    "set user with option u2",  // 28
    "create variable v integer",  // 30
    "set v = v + 1",  // 31
    "drop variable v",  // 32
    "prepare to commit",  // 33
    "alter dbspace extra add 100",  // 34
    "alter dbspace extra rename 'new.db'",  // 34
    "begin declare x int default 0; declare c cursor for select a from t; declare e exception for sqlstate '23000'; set x = 1; select a into x from t; exception when e then set x = 2; when others then resignal; end",  // 35
    "lbl: begin atomic set x = 1 end lbl",  // 35
    "if a > 1 then set x = 1; elseif a > 0 then set x = 2 else set x = 3; end if",  // 36
    "if a is null then return endif",  // 36
    "lp: loop set x = x + 1; if x > 10 then leave lp end if end loop lp",  // 37
    "while x < 10 loop set x = x + 1 end loop",  // 37
    "case x when 1 then set y = 1; when null then set y = 0 else set y = 2 end case",  // 38
    "case when x > 1 then set y = 1 end case",  // 38
    "leave lp",  // 39
    "call o.p(1, 'a', x + 1)",  // 40
    "call r = p",  // 40
    "create procedure o.p(in a int, out b varchar(10), inout c int default 3) result (x int, y char(2)) begin select a, c; end",  // 41
    "create procedure p2() dynamic result sets 2 begin end",  // 41
    "create function f2(a int) returns int deterministic begin return a + 1 end",  // 41
    "create function f3(a int) returns decimal(10, 2) return a * 2",  // 41
    "drop procedure o.p",  // 42
    "drop function f2",  // 42
    "open c with hold",  // 43
    "fetch next c into a, b",  // 44
    "fetch c into a",  // 44
    "close c",  // 45
    "create trigger tr after update of a, b on o.t referencing old as o new as n for each row when (n.a > o.a) begin set x = 1; end",  // 47
    "deallocate c",  // 46
    "create table #t (a int, b char(3) null)",  // 65
    "create procedure o.ext(in a int) external name 'lib_entry'",  // 41
    "if a = 1 then set x = 1 else end if",  // 36
    "writetext t.c @ptr with log 'data'",  // 100
    "readtext t.c @ptr 0 -1",  // 101
    "install java update from file 'classes.jar'",  // 126
    "remove java class a, c",  // 127
    "create trigger tr2 before insert, delete order 2 on t begin end",  // 47
    "drop trigger tr",  // 49
    "for f as cur cursor for select a from t do set x = x + a; end for",  // 50
    "signal err1",  // 51
    "resignal",  // 52
    "return x * 2",  // 56
    "begin transaction",  // 58
    "message 'hello ', x type info to client",  // 59
    "message 'done'",  // 59
    "alter procedure p(a int) begin end",  // 60
    "execute immediate 'select 1'",  // 61
    "print 'x = %1!', x",  // 62
    "raiserror 17001, 'bad', x",  // 63
    "declare local temporary table lt (a int, b char(4)) on commit delete rows",  // 66
    "load table t (a, b) from 'a.txt', 'b.txt'",  // 73
    "unload table o.t to 'out.txt'",  // 74
    "unload select a from t to 'out.txt'",  // 75
    "create message 20001 as 'message text'",  // 91
    "drop message 20001",  // 92
    "truncate table t",  // 93
    "create domain dom as varchar(20) not null default 'x' check (@col > '')",  // 94
    "create datatype dt int",  // 94
    "drop domain dom",  // 95
    "create schema authorization u create table t1 (a int) create view v1 as select a from t1 grant select on t1 to u2",  // 106
    "select a into #tmp from t",  // 108
    "create database 'new.db' page size 4096 collation '1252'",  // 112
    "backup database directory '/backup'",  // 136
    "restore database 'new.db' from '/backup'",  // 137
    "stop database db1 unconditionally",  // 139
    "stop engine",  // 140
    "create event ev type connect where f(1) > 0 schedule s1 start time '08:00' every 2 hours, schedule between '09:00' and '17:00' every 30 minutes enable handler begin message 'ev' end",  // 143
    "create event ev2 disable",  // 143
    "alter event ev disable",  // 144
    "alter event ev delete schedule s1",  // 144
    "drop event ev",  // 145
    "trigger event ev (a = '1', b = x)",  // 146
    "reorganize table o.t primary key",  // 151
    "reorganize table t index ix",  // 151
    "set transaction isolation level 3",  // 102
};
