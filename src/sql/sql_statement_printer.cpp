// Statement printer of the SQL text generator: the driver that every statement, nested
// or not, goes through (source lines, per-statement dialect switching, labels, batch
// wrapping, leading keywords, indentation) and the leading-keyword table. The clauses of
// each kind are written by sql_statement_detail_printer.cpp; a kind or variant without a
// printer fails the print with error 292, so a caller never stores a partial text.
#include "runtime/task.h"
#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql/token_codes.h"

namespace {

// Statement kinds that mode 6 wraps in a batch in the second dialect (kind 1 only with
// alterations, decided by its printer).
bool in_batch_list(int32_t kind) {
  switch (kind) {
    case STMT_CREATE_DBSPACE: case STMT_DROP_DBSPACE: case STMT_LOCK_TABLE: case STMT_COMMENT:
    case STMT_RELEASE_SAVEPOINT: case STMT_VALIDATE: case STMT_SET_OPTION: case STMT_SET_USER:
    case STMT_DROP_VARIABLE: case STMT_ALTER_DBSPACE:
    case STMT_DEALLOCATE: case STMT_FOR_CURSOR: case STMT_SIGNAL: case STMT_RESIGNAL:
    case STMT_LABEL: case STMT_RESUME: case STMT_CREATE_STATISTICS: case STMT_REFRESH_PROXY:
    case STMT_DROP_STATISTICS: case STMT_MONITOR: case STMT_SYNCHRONIZE:
    case STMT_LOAD_TABLE: case STMT_UNLOAD_TABLE: case STMT_UNLOAD_QUERY: case STMT_CREATE_MESSAGE:
    case STMT_DROP_MESSAGE: case STMT_CREATE_DOMAIN: case STMT_DROP_DOMAIN:
    case STMT_CREATE_DATABASE: case STMT_CREATE_FILE: case STMT_ALTER_FILE:
    case STMT_BACKUP_FILE: case STMT_RESTORE_FILE: case STMT_DROP_FILE:
    case STMT_ALTER_DATABASE_FILE: case STMT_DROP_DATABASE: case STMT_DETACH_DATABASE:
    case STMT_CREATE_OBJECT: case STMT_ALTER_OBJECT: case STMT_DROP_OBJECT:
    case STMT_GRANT_OBJECT: case STMT_REVOKE_OBJECT: case STMT_ALTER_CONNECTION_SIZE:
    case STMT_COLUMN_STATISTICS:
      return true;
    default:
      return false;
  }
}

// Kinds whose detail starts at the statement's own depth.
bool unindented(int32_t kind) {
  switch (kind) {
    case STMT_SELECT: case STMT_SAVEPOINT: case STMT_CREATE_VARIABLE: case STMT_SET_VARIABLE:
    case STMT_COMPOUND: case STMT_LOOP: case STMT_CASE: case STMT_LEAVE: case STMT_CALL:
    case STMT_CREATE_PROCEDURE:
    case STMT_CREATE_TRIGGER: case STMT_CREATE_TRIGGER_SECOND: case STMT_FOR_CURSOR:
    case STMT_DECLARATION_BLOCK: case STMT_ALTER_PROCEDURE: case STMT_SELECT_INTO_TEMP:
      return true;
    default:
      return false;
  }
}

}  // namespace

int sqlgen_batch_open(SqlPrintContext* c) {
  if (c->dialect == 0 || c->mode != SQLGEN_MODE_BATCH) return 0;
  if (c->batch_nesting == 0) {
    sqlgen_end_line(c);
    sqlgen_put_raw(c, SQLGEN_BATCH_OPEN);
    sqlgen_end_line(c);
  }
  ++c->batch_nesting;
  return 1;
}

void sqlgen_batch_close(SqlPrintContext* c, int opened) {
  if (opened == 0) return;
  if (--c->batch_nesting == 0) {
    sqlgen_end_line(c);
    sqlgen_put_raw(c, SQLGEN_BATCH_CLOSE);
  }
}

StatementRecord* sqlgen_print_statement(SqlPrintContext* c, StatementRecord* s) {
  sqlgen_check_stack(c);
  if (s->kind < 0 || s->kind > 155 || s->kind == 141) sqlgen_fail(c);
  sqlgen_sync_line(c, s->line);
  const int32_t saved_dialect = c->dialect;
  const int32_t saved_indentation = c->indentation;
  if ((c->flags & SQLGEN_DIALECT_SWITCHING) != 0 && s->marker == 1) c->dialect = 1;
  if (s->label != nullptr) {
    sqlgen_put_label(c, static_cast<const char*>(s->label));
    c->flags |= SQLGEN_SPACE_PENDING;
  }
  const bool wrapped = in_batch_list(s->kind) ||
                       (s->kind == STMT_ALTER_TABLE && s->detail != nullptr &&
                        static_cast<const AlterTableNode*>(s->detail)->alterations != nullptr);
  int opened = wrapped ? sqlgen_batch_open(c) : 0;
  sqlgen_emit_tokens2(c, g_sqlgen_leading_keywords[s->kind][0], g_sqlgen_leading_keywords[s->kind][1]);
  ++c->indentation;
  if (unindented(s->kind)) --c->indentation;
  StatementRecord* next = sqlgen_print_statement_detail(c, s);
  c->indentation = saved_indentation;
  sqlgen_batch_close(c, opened);
  c->dialect = saved_dialect;
  return next;
}

// Each row holds the keywords with which the grammar begins the statement of that kind;
// the kind's detail printer writes the rest (kinds whose first words depend on the dialect
// or on the detail have an empty row). Keywords are written by token code, so the texts
// are the lexer's.
const TokenCode g_sqlgen_leading_keywords[SQLGEN_STATEMENT_KINDS][2] = {
    {KW_CREATE, KW_DBSPACE},  // 0 CREATE DBSPACE
    {KW_ALTER, KW_TABLE},  // 1 ALTER TABLE
    {KW_CREATE, 0},  // 2 CREATE TABLE (the definition writes TABLE)
    {KW_CREATE, 0},  // 3 CREATE [UNIQUE] INDEX
    {KW_CREATE, KW_VIEW},  // 4 CREATE VIEW
    {KW_ALTER, KW_VIEW},  // 5 ALTER VIEW
    {KW_DELETE, 0},  // 6 DELETE
    {KW_DROP, KW_TABLE},  // 7 DROP TABLE
    {KW_TRUNCATE, 0},  // 8 TRUNCATE t (the form without TABLE)
    {KW_DROP, KW_DBSPACE},  // 9 DROP DBSPACE
    {KW_DROP, KW_INDEX},  // 10 DROP INDEX
    {KW_DROP, KW_VIEW},  // 11 DROP VIEW
    {KW_DROP, KW_CONNECTION},  // 12 DROP CONNECTION
    {KW_GRANT, 0},  // 13 GRANT
    {KW_REVOKE, 0},  // 14 REVOKE
    {KW_LOCK, 0},  // 15 LOCK TABLE
    {KW_INSERT, KW_INTO},  // 16 INSERT
    {0, 0},  // 17 query: the query block writes SELECT
    {KW_UPDATE, 0},  // 18 UPDATE
    {KW_ROLLBACK, 0},  // 19 ROLLBACK
    {KW_COMMIT, 0},  // 20 COMMIT
    {KW_COMMENT, 0},  // 21 COMMENT ON
    {0, 0},  // 22 SAVEPOINT (by dialect)
    {KW_RELEASE, KW_SAVEPOINT},  // 23 RELEASE SAVEPOINT
    {KW_ROLLBACK, 0},  // 24 ROLLBACK TO SAVEPOINT
    {KW_CHECKPOINT, 0},  // 25 CHECKPOINT
    {KW_VALIDATE, 0},  // 26 VALIDATE TABLE / INDEX
    {KW_SET, 0},  // 27 SET [TEMPORARY] OPTION
    {KW_SET, KW_USER},  // 28 SET USER
    {0, 0},  // 29 no statement of this kind
    {0, 0},  // 30 CREATE VARIABLE / DECLARE (by dialect)
    {0, 0},  // 31 SET / SELECT variable assignment (by dialect)
    {KW_DROP, KW_VARIABLE},  // 32 DROP VARIABLE
    {KW_PREPARE, 0},  // 33 PREPARE TO COMMIT
    {KW_ALTER, KW_DBSPACE},  // 34 ALTER DBSPACE
    {0, 0},  // 35 compound statement
    {KW_IF, 0},  // 36 IF
    {0, 0},  // 37 WHILE loop
    {0, 0},  // 38 CASE statement
    {0, 0},  // 39 LEAVE / GOTO (by dialect)
    {0, 0},  // 40 CALL / EXECUTE (by dialect)
    {KW_CREATE, 0},  // 41 CREATE PROCEDURE / FUNCTION
    {KW_DROP, KW_PROCEDURE},  // 42 DROP PROCEDURE
    {KW_OPEN, 0},  // 43 OPEN cursor
    {KW_FETCH, 0},  // 44 FETCH
    {KW_CLOSE, 0},  // 45 CLOSE cursor
    {KW_DEALLOCATE, 0},  // 46 DEALLOCATE
    {KW_CREATE, KW_TRIGGER},  // 47 CREATE TRIGGER
    {KW_CREATE, KW_TRIGGER},  // 48 CREATE TRIGGER of the second dialect
    {KW_DROP, KW_TRIGGER},  // 49 DROP TRIGGER
    {0, 0},  // 50 FOR cursor loop
    {0, 0},  // 51 SIGNAL name (a word the keyword table does not hold, written by the detail)
    {0, 0},  // 52 RESIGNAL [name] (written by the detail)
    {0, 0},  // 53 second-dialect label
    {KW_RESUME, 0},  // 54 RESUME cursor
    {KW_EXECUTE, KW_STATEMENT},  // 55 EXECUTE prepared statement
    {KW_RETURN, 0},  // 56 RETURN [expression]
    {0, 0},  // 57 declaration block
    {KW_BEGIN, KW_TRANSACTION},  // 58 BEGIN TRANSACTION
    {KW_MESSAGE, 0},  // 59 MESSAGE
    {KW_ALTER, 0},  // 60 ALTER PROCEDURE / FUNCTION
    {KW_EXECUTE, KW_IMMEDIATE},  // 61 EXECUTE IMMEDIATE
    {KW_PRINT, 0},  // 62 PRINT
    {KW_RAISERROR, 0},  // 63 RAISERROR
    {KW_CREATE, 0},  // 64 CREATE TABLE (second form)
    {KW_CREATE, 0},  // 65 CREATE temporary table
    {KW_DECLARE, KW_LOCAL},  // 66 DECLARE LOCAL TEMPORARY TABLE
    {KW_CREATE, 0},  // 67 CREATE STATISTICS (the word is written by the detail)
    {KW_REFRESH, 0},  // 68 REFRESH PROXY
    {KW_DROP, 0},  // 69 DROP STATISTICS (the word is written by the detail)
    {KW_MONITOR, 0},  // 70 MONITOR
    {KW_SYNCHRONIZE, 0},  // 71 SYNCHRONIZE
    {KW_CONNECT, 0},  // 72 CONNECT [name]
    {KW_LOAD, 0},  // 73 LOAD TABLE
    {0, 0},  // 74 UNLOAD TABLE ... TO (written by the detail)
    {0, 0},  // 75 UNLOAD query TO (written by the detail)
    {KW_CREATE, KW_PUBLICATION},  // 76 CREATE PUBLICATION
    {KW_ALTER, KW_PUBLICATION},  // 77 ALTER PUBLICATION
    {KW_DROP, KW_PUBLICATION},  // 78 DROP PUBLICATION
    {KW_CREATE, KW_MIRROR},  // 79 CREATE MIRROR
    {KW_ALTER, KW_MIRROR},  // 80 ALTER MIRROR
    {KW_DROP, KW_MIRROR},  // 81 DROP MIRROR
    {KW_START, KW_REPLICATE},  // 82 START REPLICATE
    {KW_STOP, KW_REPLICATE},  // 83 STOP REPLICATE
    {KW_REPLICATE, 0},  // 84 REPLICATE
    {KW_PASSTHROUGH, 0},  // 85 PASSTHROUGH
    {KW_PASSTHROUGH, KW_STOP},  // 86 PASSTHROUGH STOP
    {KW_ALTER, KW_REMOTE},  // 87 ALTER REMOTE
    {KW_SUBTRANSACTION, 0},  // 88 SUBTRANSACTION
    {KW_SET, KW_REMOTE},  // 89 SET REMOTE OPTION
    {0, 0},  // 90 batch: the statements of the body
    {KW_CREATE, KW_MESSAGE},  // 91 CREATE MESSAGE
    {KW_DROP, KW_MESSAGE},  // 92 DROP MESSAGE
    {KW_TRUNCATE, 0},  // 93 TRUNCATE TABLE
    {KW_CREATE, KW_DOMAIN},  // 94 CREATE DOMAIN
    {KW_DROP, KW_DOMAIN},  // 95 DROP DOMAIN
    {0, 0},  // 96 EXTERNAL NAME body
    {0, 0},  // 97 EXTERNAL NAME ... PARALLEL body
    {0, 0},  // 98 DETACH NAME body
    {0, 0},  // 99 remote body
    {KW_WRITETEXT, 0},  // 100 WRITETEXT
    {KW_READTEXT, 0},  // 101 READTEXT
    {KW_SET, 0},  // 102 SET connection setting
    {KW_CREATE, KW_REMOTE},  // 103 CREATE REMOTE
    {KW_DROP, KW_REMOTE},  // 104 DROP REMOTE
    {KW_ALTER, KW_SUBTRANS},  // 105 ALTER SUBTRANS
    {KW_CREATE, 0},  // 106 CREATE SCHEMA (the detail writes AUTHORIZATION)
    {KW_DROP, KW_DATATYPE},  // 107 DROP DATATYPE
    {0, 0},  // 108 SELECT ... INTO #table
    {KW_DROP, KW_POLICY},  // 109 DROP POLICY
    {KW_PASSTHROUGH, KW_ONLY},  // 110 PASSTHROUGH ONLY
    {KW_QUIESCE, 0},  // 111 QUIESCE
    {KW_CREATE, KW_DATABASE},  // 112 CREATE DATABASE
    {KW_CREATE, KW_FILE},  // 113 create a derived database file
    {KW_ALTER, KW_FILE},  // 114 alter a database file
    {KW_BACKUP, KW_FILE},  // 115 back up a file
    {KW_RESTORE, KW_FILE},  // 116 restore a file
    {KW_DROP, KW_FILE},  // 117 drop a file
    {KW_ALTER, KW_DATABASE},  // 118 ALTER DATABASE
    {KW_DROP, KW_DATABASE},  // 119 DROP DATABASE
    {KW_INSTALL, KW_DATABASE},  // 120 reload installation data
    {KW_DETACH, KW_DATABASE},  // 121 open or close a database
    {KW_ALLOW, 0},  // 122 forwarded FOR cursor
    {KW_ALLOW, KW_INDEX},  // 123 forwarded index statement
    {KW_REMOVE, KW_INDEX},  // 124 forwarded index list
    {KW_ALTER, KW_EXTERNAL},  // 125 forwarded alteration
    {KW_INSTALL, KW_JAVA},  // 126 INSTALL JAVA
    {KW_REMOVE, KW_JAVA},  // 127 REMOVE JAVA
    {KW_ALTER, KW_CACHE},  // 128 database-file statement
    {KW_CREATE, KW_OBJECT},  // 129 object-manager definition
    {KW_ALTER, KW_OBJECT},  // 130 object-manager definition
    {KW_DROP, KW_OBJECT},  // 131 object-manager definition
    {KW_GRANT, KW_OBJECT},  // 132 object-manager definition
    {KW_REVOKE, KW_OBJECT},  // 133 object-manager definition
    {KW_START, KW_JAVA},  // 134 START JAVA
    {KW_STOP, KW_JAVA},  // 135 STOP JAVA
    {KW_BACKUP, 0},  // 136 BACKUP DATABASE
    {KW_RESTORE, 0},  // 137 RESTORE DATABASE
    {KW_START, KW_DATABASE},  // 138 START DATABASE
    {KW_STOP, 0},  // 139 STOP DATABASE
    {KW_STOP, 0},  // 140 STOP [UNCONDITIONALLY]: the whole server
    {0, 0},  // 141 expression (parse mode 1): never printed as a statement
    {KW_ALTER, KW_CONNECTION},  // 142 ALTER CONNECTION SET SIZE
    {KW_CREATE, KW_EVENT},  // 143 CREATE EVENT
    {KW_ALTER, KW_EVENT},  // 144 ALTER EVENT
    {KW_DROP, KW_EVENT},  // 145 DROP EVENT
    {KW_TRIGGER, 0},  // 146 TRIGGER EVENT
    {KW_ALTER, KW_CONSOLIDATE},  // 147 consolidation statement
    {KW_ALTER, 0},  // 148 ALTER ARCHIVE (the detail writes ARCHIVE, which is no keyword)
    {KW_SET, 0},  // 149 SET PATH (the detail writes PATH)
    {KW_WAITFOR, 0},  // 150 WAITFOR DELAY | TIME
    {0, 0},  // 151 REORGANIZE TABLE (written by the detail)
    {KW_BEGIN, 0},  // 152 BEGIN LOG logged block (the detail writes LOG)
    {KW_STOP, KW_SUBTRANS},  // 153 STOP SUBTRANS
    {0, 0},  // 154 an empty statement (an empty ELSE branch)
    {KW_ALTER, KW_COLUMN},  // 155 column statistics
};
