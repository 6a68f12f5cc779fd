// Statement kinds: the one registry of the code space shared by the grammar (which stamps
// every StatementRecord with its kind) and the statement executors (which dispatch on it).
// Codes 0..155 exist except 29. Each line says the words that begin the statement in the
// grammar and the record its detail is (records in query_nodes.h; "detail: text" is an
// interned name or string text, reached as a ParseNode through text_node_of()).
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

enum StatementKind : int32_t {
  STMT_NONE = 0,
  STMT_CREATE_DBSPACE = 0,             // CREATE DBSPACE name AS 'file': StatementDetail name, name2 (file)
  STMT_ALTER_TABLE = 1,                // ALTER TABLE t alterations: AlterTableNode
  STMT_CREATE_TABLE = 2,               // CREATE [GLOBAL TEMPORARY] TABLE: TableDefinition
  STMT_CREATE_INDEX = 3,               // CREATE [UNIQUE] [CLUSTERED] INDEX: IndexDefinition
  STMT_CREATE_VIEW = 4,                // CREATE VIEW: ViewDefinition
  STMT_ALTER_VIEW = 5,                 // ALTER VIEW: ViewDefinition
  STMT_DELETE = 6,                     // DELETE: DeleteBodyNode
  STMT_DROP_TABLE = 7,                 // DROP TABLE: TableRefNode
  STMT_TRUNCATE_SECOND = 8,           // TRUNCATE t (without TABLE): TableRefNode
  STMT_DROP_DBSPACE = 9,               // DROP DBSPACE name: StatementDetail name
  STMT_DROP_INDEX = 10,                // DROP INDEX t.i: TableRefNode (owner t, table i)
  STMT_DROP_VIEW = 11,                 // DROP VIEW: TableRefNode
  STMT_DROP_CONNECTION = 12,           // DROP CONNECTION n: IntegerNode
  STMT_GRANT = 13,                     // GRANT: GrantRecord
  STMT_REVOKE = 14,                    // REVOKE: GrantRecord
  STMT_LOCK_TABLE = 15,                // LOCK TABLE t [WITH HOLD] IN SHARE|EXCLUSIVE MODE: StatementDetail variant 1, object, flags (1 share, 2 exclusive, 4 hold)
  STMT_INSERT = 16,                    // INSERT: InsertBodyNode
  STMT_SELECT = 17,                    // a query: the query node
  STMT_UPDATE = 18,                    // UPDATE: UpdateBodyNode
  STMT_ROLLBACK = 19,                  // ROLLBACK [WORK] | ROLLBACK TRANSACTION [name]: detail text or null
  STMT_COMMIT = 20,                    // COMMIT [WORK] | COMMIT TRANSACTION [name]: detail text or null
  STMT_COMMENT = 21,                   // COMMENT ON object IS 'text' | NULL: StatementDetail variant (1 table, 2 column, 3 user, 4 view, 5 index, 7 procedure, 8 trigger), object, name, value
  STMT_SAVEPOINT = 22,                 // SAVEPOINT [name] | SAVE TRANSACTION name: detail text or null
  STMT_RELEASE_SAVEPOINT = 23,         // RELEASE SAVEPOINT [name]: detail text or null
  STMT_ROLLBACK_TO_SAVEPOINT = 24,     // ROLLBACK TO SAVEPOINT [name]: detail text or null
  STMT_CHECKPOINT = 25,                // CHECKPOINT: no detail
  STMT_VALIDATE = 26,                  // VALIDATE TABLE t (variant 0, object) | VALIDATE INDEX [t.]i (variant 1, name or none, name2)
  STMT_SET_OPTION = 27,                // SET [TEMPORARY] OPTION [owner.]name = [value]: StatementDetail flags (1 temporary), name (owner), name2, value (null literal when none)
  STMT_SET_USER = 28,                  // SET USER [[WITH OPTION] name]: StatementDetail name, flags (1 with option)
  STMT_CREATE_VARIABLE = 30,           // CREATE VARIABLE name type (second dialect DECLARE @name type): DeclarationItem
  STMT_SET_VARIABLE = 31,              // SET name = value (second dialect SELECT @a = value, ...): AssignmentBodyNode
  STMT_DROP_VARIABLE = 32,             // DROP VARIABLE name: detail text
  STMT_PREPARE_TO_COMMIT = 33,         // PREPARE TO COMMIT: no detail
  STMT_ALTER_DBSPACE = 34,             // ALTER DBSPACE name ADD n (variant 1, number) | RENAME 'file' (variant 2, name2)
  STMT_COMPOUND = 35,                  // BEGIN [ATOMIC] ... END (second dialect BEGIN ... END): CompoundStatement
  STMT_IF = 36,                        // IF ... THEN ... [ELSEIF] [ELSE] END IF (second dialect IF cond stmt [ELSE stmt]): ConditionalStatement
  STMT_LOOP = 37,                      // [WHILE cond] LOOP ... END LOOP (second dialect WHILE cond stmt): LoopStatement
  STMT_CASE = 38,                      // CASE [selector] WHEN ... THEN ... [ELSE] END CASE: ConditionalStatement
  STMT_LEAVE = 39,                     // LEAVE name (second dialect GOTO name): detail text
  STMT_CALL = 40,                      // CALL [target =] proc [(args)] (second dialect EXECUTE proc args): StatementDetail object, list (CallArgument), value (target)
  STMT_CREATE_PROCEDURE = 41,          // CREATE PROCEDURE | CREATE FUNCTION (second dialect CREATE PROCEDURE ... AS): ProcedureDefinition
  STMT_DROP_PROCEDURE = 42,            // DROP PROCEDURE | DROP FUNCTION name: TableRefNode
  STMT_OPEN = 43,                      // OPEN cursor [WITH HOLD]: StatementDetail name, flags bit 0
  STMT_FETCH = 44,                     // FETCH [NEXT|PRIOR|FIRST|LAST] cursor INTO names: StatementDetail variant (1..4), name, list (texts)
  STMT_CLOSE = 45,                     // CLOSE cursor: detail text
  STMT_CREATE_TRIGGER = 47,            // CREATE TRIGGER name timing event ON table ...: TriggerDefinition
  STMT_DEALLOCATE = 46,                // DEALLOCATE cursor: detail text
  STMT_CREATE_TRIGGER_SECOND = 48,     // second dialect CREATE TRIGGER t ON table FOR events AS ...: TriggerDefinition
  STMT_DROP_TRIGGER = 49,              // DROP TRIGGER name: TableRefNode
  STMT_FOR_CURSOR = 50,                // FOR name AS cursor CURSOR FOR query DO ... END FOR: LoopStatement
  STMT_SIGNAL = 51,                    // SIGNAL name: detail text
  STMT_RESIGNAL = 52,                  // RESIGNAL [name]: detail text or null
  STMT_LABEL = 53,                     // second dialect label (name:): detail text
  STMT_RESUME = 54,                    // RESUME cursor: detail text
  STMT_EXECUTE_STATEMENT = 55,         // EXECUTE STATEMENT name: detail text
  STMT_RETURN = 56,                    // RETURN [expression]: detail expression or null
  STMT_DECLARATION_BLOCK = 57,         // second dialect DECLARE @a type, @b type, ...: CompoundStatement (declarations only)
  STMT_BEGIN_TRANSACTION = 58,         // BEGIN TRANSACTION [name]: detail text or null
  STMT_MESSAGE = 59,                   // MESSAGE expressions [TYPE t] [TO CLIENT]: StatementDetail list, variant (type), number (1 client, 3 console)
  STMT_ALTER_PROCEDURE = 60,           // ALTER PROCEDURE | ALTER FUNCTION: ProcedureDefinition
  STMT_EXECUTE_IMMEDIATE = 61,         // EXECUTE IMMEDIATE expression: StatementDetail value
  STMT_PRINT = 62,                     // PRINT expression [, expressions]: StatementDetail value, list
  STMT_RAISERROR = 63,                 // RAISERROR number [, expressions]: StatementDetail value, list
  STMT_CREATE_REMOTE_TABLE = 64,       // CREATE [EXISTING] TABLE t [(...)] AT 'location': TableDefinition (location; flag 0x20 existing)
  STMT_CREATE_TEMP_TABLE = 65,         // CREATE TABLE #name (...): TableDefinition
  STMT_DECLARE_TEMP_TABLE = 66,        // DECLARE LOCAL TEMPORARY TABLE: TableDefinition
  STMT_CREATE_STATISTICS = 67,         // CREATE STATISTICS t [(columns)]: StatementDetail object, list (column texts)
  STMT_REFRESH_PROXY = 68,             // REFRESH PROXY: no detail
  STMT_DROP_STATISTICS = 69,           // DROP STATISTICS t [(columns)]: StatementDetail object, list (column texts)
  STMT_MONITOR = 70,                   // MONITOR [QUERY CACHE (variant 1) | QUERY TEMPORARY TABLES | QUERY TABLES t (variant 2, object) | RESET ALL (variant 4)]: StatementDetail
  STMT_SYNCHRONIZE = 71,               // SYNCHRONIZE: no detail
  STMT_CONNECT = 72,                   // CONNECT [name]: detail text or null
  STMT_LOAD_TABLE = 73,                // LOAD TABLE t [(columns)] FROM 'file', ...: StatementDetail object, list (column texts), list2 (file texts)
  STMT_UNLOAD_TABLE = 74,              // UNLOAD TABLE t TO 'file': StatementDetail object, name (file)
  STMT_UNLOAD_QUERY = 75,              // UNLOAD query TO 'file': StatementDetail record (query), name (file)
  STMT_CREATE_PUBLICATION = 76,        // CREATE PUBLICATION p (subsets): StatementDetail object, list (subsets: StatementDetail object, list column texts, value WHERE, value2 PARTITION BY)
  STMT_ALTER_PUBLICATION = 77,         // ALTER PUBLICATION p alterations: StatementDetail variant 4, object, list (StatementDetail variant = 1 MODIFY, 2 DELETE, 11 ADD subset in record; 7 RENAME name; 8 RENAME name TO name2)
  STMT_DROP_PUBLICATION = 78,          // DROP PUBLICATION p: TableRefNode
  STMT_CREATE_MIRROR = 79,             // CREATE MIRROR TABLE|INDEX t | PARTITION v USING t [(subsets)] [PARTITION e] [TYPE e] [CONCURRENCY e] [OPTION n = e, ...]: StatementDetail variant (0 table, 1 index, 2 partition), object, value, list (subsets), value2 (type), record (concurrency), list2 (CallArgument)
  STMT_ALTER_MIRROR = 80,              // ALTER MIRROR TABLE|INDEX|PARTITION t alterations: StatementDetail variant, object, list (as for 77, and 12 PARTITION, 13 TYPE, 14 CONCURRENCY value; 15 ADD OPTION, 16 MODIFY OPTION record CallArgument; 17 DELETE ALL | DELETE OPTION name; 18 OPTION assignments in list)
  STMT_DROP_MIRROR = 81,               // DROP MIRROR TABLE|INDEX|PARTITION t: StatementDetail variant, object
  STMT_START_REPLICATE = 82,           // START REPLICATE list: table list (StatementDetail list TO tables, value (expression), list2 FOR names, flags 1 WITH DATA)
  STMT_STOP_REPLICATE = 83,            // STOP REPLICATE list: table list as for 82
  STMT_REPLICATE = 84,                 // REPLICATE list: table list as for 82
  STMT_PASSTHROUGH = 85,               // PASSTHROUGH list: table list as for 82
  STMT_PASSTHROUGH_STOP = 86,          // PASSTHROUGH STOP list: table list as for 82
  STMT_ALTER_REMOTE = 87,              // ALTER REMOTE CONFLICT n e (0) | CONNECTION n e [DEFINER e] (1) | DATA n [e] (2) | DATABASE n (3) | CONSOLIDATE n (4) | CONSTRAINTS n (5): StatementDetail variant, name, value, value2
  STMT_SUBTRANSACTION = 88,            // SUBTRANSACTION ROLLBACK (no detail) | SUBTRANSACTION [ONLY] FOR CLIENT TO tables [(e)] (variant 0, list, value) | FOR names (variant 1, list2): StatementDetail flags 2 ONLY
  STMT_SET_REMOTE_OPTION = 89,         // SET REMOTE [server] OPTION [owner.]name = 'text': StatementDetail name (server), object, name2 (text)
  STMT_BATCH = 90,                     // several statements of dialect mode 4 or 5: ProcedureDefinition (name null, body)
  STMT_CREATE_MESSAGE = 91,            // CREATE MESSAGE n AS 'text': StatementDetail number, name2
  STMT_DROP_MESSAGE = 92,              // DROP MESSAGE n: StatementDetail number
  STMT_TRUNCATE = 93,                  // TRUNCATE TABLE t: StatementDetail object
  STMT_CREATE_DOMAIN = 94,             // CREATE DOMAIN | CREATE DATATYPE name [AS] type ...: ColumnItem
  STMT_DROP_DOMAIN = 95,               // DROP DOMAIN name: detail text
  STMT_EXTERNAL_BODY = 96,             // body of CREATE PROCEDURE ... EXTERNAL NAME 'text': detail text
  STMT_EXTERNAL_PARALLEL_BODY = 97,    // body EXTERNAL NAME 'text' PARALLEL MODIFIED: detail text
  STMT_DETACH_BODY = 98,               // body DETACH NAME 'text': detail text
  STMT_REMOTE_BODY = 99,               // body CONTENT 'text' (kept at a remote server): detail text
  STMT_WRITETEXT = 100,                // WRITETEXT t.c pointer [WITH LOG] data: StatementDetail object, name (column), value, value2, flags 1 (log)
  STMT_READTEXT = 101,                 // READTEXT t.c pointer offset size: StatementDetail object, name (column), list (three values)
  STMT_SET_CONNECTION_SETTING = 102,   // SET TRANSACTION ISOLATION LEVEL n (variant 3) | second dialect SET name ON|OFF|n (variant 0, name): StatementDetail flags (value form: 1 ON/OFF, 2 a number), number
  STMT_CREATE_REMOTE_TYPE = 103,       // CREATE REMOTE TYPE name [CONCURRENCY expression]: StatementDetail name, value
  STMT_DROP_REMOTE_TYPE = 104,         // DROP REMOTE TYPE name [CONCURRENCY expression]: StatementDetail name, value
  STMT_ALTER_SUBTRANS = 105,           // ALTER SUBTRANS TYPE name [CONCURRENCY expression]: StatementDetail name, value
  STMT_CREATE_SCHEMA = 106,            // CREATE SCHEMA AUTHORIZATION owner items: StatementDetail name, record (CREATE TABLE / VIEW / GRANT statements chained)
  STMT_DROP_DATATYPE = 107,            // DROP DATATYPE name: detail text
  STMT_SELECT_INTO_TEMP = 108,         // SELECT ... INTO #table: InsertBodyNode
  STMT_DROP_POLICY = 109,              // DROP POLICY name: detail text
  STMT_PASSTHROUGH_ONLY = 110,         // PASSTHROUGH ONLY [WITH PRECISION expressions]: null, or StatementDetail value (first), list (the others)
  STMT_QUIESCE = 111,                  // QUIESCE: no detail
  STMT_CREATE_DATABASE = 112,          // CREATE DATABASE 'file' [PAGE SIZE n] [COLLATION 'c']: StatementDetail name, list (StatementDetail options: variant 1 number, variant 2 name)
  STMT_CREATE_FILE = 113,              // CREATE FILE 'file' FOR DENY 'source' [options]: StatementDetail name, name2, list (options as for 112)
  STMT_ALTER_FILE = 114,               // ALTER FILE 'file' REFERENCES 'file2' [options]: StatementDetail name, name2, list (options as for 112)
  STMT_BACKUP_FILE = 115,              // BACKUP FILE DENY 'file' FROM 'dir' [KEY 'key']: StatementDetail name, name2, value (key text)
  STMT_RESTORE_FILE = 116,             // RESTORE FILE MINUTE 'file' FROM 'dir' [KEY 'key']: StatementDetail name, name2, value (key text)
  STMT_DROP_FILE = 117,                // DROP FILE DENY 'file' FROM 'dir': StatementDetail name, name2
  STMT_ALTER_DATABASE_FILE = 118,      // ALTER DATABASE 'file' MODIFY options: StatementDetail name, list (options as for 112)
  STMT_DROP_DATABASE = 119,            // DROP DATABASE 'file': StatementDetail name
  STMT_INSTALL_DATABASE = 120,         // INSTALL DATABASE NONCLUSTERED [options]: StatementDetail list (options as for 112)
  STMT_DETACH_DATABASE = 121,          // DETACH DATABASE name: detail text
  STMT_FORWARD_CURSOR = 122,           // ALLOW INDEX cursor FOR query: StatementDetail name, record (query)
  STMT_FORWARD_INDEX = 123,            // ALLOW INDEX INDEX t: StatementDetail object
  STMT_FORWARD_INDEX_LIST = 124,       // REMOVE INDEX INDEX t, ...: StatementDetail list (TableRefNodes)
  STMT_FORWARD_ALTERATION = 125,       // ALTER EXTERNAL INTERVAL|INVOKER (flags 1) INTO t form: StatementDetail object, variant (form 1..14), value, record (second table), number
  STMT_INSTALL_JAVA = 126,             // INSTALL JAVA NEW|UPDATE FROM FILE 'file': StatementDetail flags (1 update), value (file text)
  STMT_REMOVE_JAVA = 127,              // REMOVE JAVA CLASS names (variant 0) | PACKAGE names (variant 1): StatementDetail list
  STMT_ALTER_CACHE = 128,              // ALTER CACHE UNIQUEIDENTIFIER MODIFIED: no detail
  STMT_CREATE_OBJECT = 129,            // CREATE OBJECT name [REFERENCE 'text' ON|OFF] [MONTHS 'text'] [USING 'text']: StatementDetail name, record (StatementDetail name text, flags 1 on), name2 (months text), value (using text node)
  STMT_ALTER_OBJECT = 130,             // ALTER OBJECT name MONTHS 'text' USING 'text' [READ ONLY]: StatementDetail name, name2, value (text node), flags 1 (read only)
  STMT_DROP_OBJECT = 131,              // DROP OBJECT name: detail text
  STMT_GRANT_OBJECT = 132,             // GRANT OBJECT name TO name [REMOTE GROUP_MEMBERSHIP name [IDENTIFIED BY [SMALLINT] secret]]: StatementDetail name, name2, record (member name text node), value (secret string or marker), flags 1 (smallint)
  STMT_REVOKE_OBJECT = 133,            // REVOKE OBJECT name TO name: StatementDetail name, name2
  STMT_START_JAVA = 134,               // START JAVA: no detail
  STMT_STOP_JAVA = 135,                // STOP JAVA: no detail
  STMT_BACKUP = 136,                  // BACKUP DATABASE DIRECTORY 'dir': StatementDetail name
  STMT_RESTORE = 137,                 // RESTORE DATABASE 'file' FROM 'dir': StatementDetail name, name2
  STMT_START_DATABASE = 138,           // START DATABASE 'file' [AS name] [PARTIAL ON|OFF]: StatementDetail name (file), name2, flags 1 (partial on)
  STMT_STOP_DATABASE = 139,            // STOP DATABASE name [UNCONDITIONALLY]: StatementDetail name, flags 1
  STMT_STOP_ENGINE = 140,              // STOP ENGINE [UNCONDITIONALLY]: StatementDetail flags 1
  STMT_EXPRESSION = 141,               // mode 1, 8, 9: the expression; conditions of procedural statements: ExpressionBodyNode
  STMT_ALTER_CONNECTION_SIZE = 142,    // ALTER CONNECTION SET SIZE n (unsigned 32-bit): StatementDetail number
  STMT_CREATE_EVENT = 143,             // CREATE EVENT: EventDefinition
  STMT_ALTER_EVENT = 144,             // ALTER EVENT name alteration: StatementDetail name, variant, record
  STMT_DROP_EVENT = 145,              // DROP EVENT name: detail text
  STMT_TRIGGER_EVENT = 146,           // TRIGGER EVENT name [(name = value, ...)]: StatementDetail name, list (CallArgument)
  STMT_ALTER_CONSOLIDATE = 147,        // ALTER CONSOLIDATE DELETE: no detail
  STMT_ALTER_ARCHIVE = 148,            // ALTER ARCHIVE DELETE: no detail
  STMT_SET_PATH = 149,                 // SET PATH names: StatementDetail list (name texts)
  STMT_WAITFOR = 150,                  // WAITFOR DELAY expression | WAITFOR TIME expression (flags 1): StatementDetail value
  STMT_REORGANIZE_TABLE = 151,        // REORGANIZE TABLE t [INDEX i | FOREIGN KEY i | PRIMARY KEY]: StatementDetail object, variant, name
  STMT_LOGGED_BLOCK = 152,             // BEGIN LOG statements END FORCE LOG: StatementDetail record (the statements, chained)
  STMT_STOP_SUBTRANS = 153,            // STOP SUBTRANS [CLIENT TO tables] [(value)] [FOR|USER names] [WITH DATATYPE] [UNCONDITIONALLY]: StatementDetail list (TableRefNodes), value, list2 (name texts), flags (1 with datatype, 4 unconditionally: only without a value)
  STMT_EMPTY = 154,                   // an empty ELSE branch
  STMT_COLUMN_STATISTICS = 155,        // ALTER COLUMN [owner.]t.c n16, expression, n, n, bytes, bytes: StatementDetail object, name (column), number (16-bit), value, list (two IntegerNodes), list2 (two binary texts)
};
