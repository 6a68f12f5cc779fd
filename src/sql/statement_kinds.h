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
  STMT_ALTER_TABLE = 1,
  STMT_CREATE_TABLE = 2,
  STMT_CREATE_INDEX = 3,               // CREATE [UNIQUE] [CLUSTERED] INDEX: IndexDefinition
  STMT_CREATE_VIEW = 4,
  STMT_ALTER_VIEW = 5,                 // ALTER VIEW: ViewDefinition
  STMT_DELETE = 6,
  STMT_DROP_TABLE = 7,
  STMT_DROP_DBSPACE = 9,               // DROP DBSPACE name: StatementDetail name
  STMT_DROP_INDEX = 10,
  STMT_DROP_VIEW = 11,
  STMT_DROP_CONNECTION = 12,
  STMT_GRANT = 13,
  STMT_REVOKE = 14,
  STMT_LOCK_TABLE = 15,
  STMT_INSERT = 16,
  STMT_SELECT = 17,
  STMT_UPDATE = 18,
  STMT_ROLLBACK = 19,
  STMT_COMMIT = 20,
  STMT_COMMENT = 21,                   // COMMENT ON object IS 'text' | NULL: StatementDetail variant (1 table, 2 column, 3 user, 4 view, 5 index, 7 procedure, 8 trigger), object, name, value
  STMT_SAVEPOINT = 22,
  STMT_RELEASE_SAVEPOINT = 23,         // RELEASE SAVEPOINT [name]: detail text or null
  STMT_ROLLBACK_TO_SAVEPOINT = 24,     // ROLLBACK TO SAVEPOINT [name]: detail text or null
  STMT_CHECKPOINT = 25,
  STMT_VALIDATE = 26,                  // VALIDATE TABLE t (variant 0, object) | VALIDATE INDEX t.i (variant 1, name, name2)
  STMT_SET_OPTION = 27,
  STMT_SET_USER = 28,
  STMT_CREATE_VARIABLE = 30,
  STMT_SET_VARIABLE = 31,
  STMT_DROP_VARIABLE = 32,             // DROP VARIABLE name: detail text
  STMT_PREPARE_TO_COMMIT = 33,
  STMT_ALTER_DBSPACE = 34,             // ALTER DBSPACE name ADD n (variant 1, number) | RENAME 'file' (variant 2, name2)
  STMT_COMPOUND = 35,                  // BEGIN [ATOMIC] ... END (second dialect BEGIN ... END): CompoundStatement
  STMT_IF = 36,                        // IF ... THEN ... [ELSEIF] [ELSE] END IF (second dialect IF cond stmt [ELSE stmt]): ConditionalStatement
  STMT_LOOP = 37,                      // [WHILE cond] LOOP ... END LOOP (second dialect WHILE cond stmt): LoopStatement
  STMT_CASE = 38,                      // CASE [selector] WHEN ... THEN ... [ELSE] END CASE: ConditionalStatement
  STMT_LEAVE = 39,                     // LEAVE name (second dialect GOTO name): detail text
  STMT_CALL = 40,
  STMT_CREATE_PROCEDURE = 41,
  STMT_DROP_PROCEDURE = 42,            // DROP PROCEDURE | DROP FUNCTION name: TableRefNode
  STMT_OPEN = 43,                      // OPEN cursor [WITH HOLD]: StatementDetail name, flags bit 0
  STMT_FETCH = 44,                     // FETCH [NEXT|PRIOR|FIRST|LAST] cursor INTO names: StatementDetail variant (1..4), name, list (texts)
  STMT_CLOSE = 45,                     // CLOSE cursor: detail text
  STMT_CREATE_TRIGGER = 47,
  STMT_CREATE_TRIGGER_SECOND = 48,     // second dialect CREATE TRIGGER t ON table FOR events AS ...: TriggerDefinition
  STMT_DROP_TRIGGER = 49,              // DROP TRIGGER name: TableRefNode
  STMT_FOR_CURSOR = 50,                // FOR name AS cursor CURSOR FOR query DO ... END FOR: LoopStatement
  STMT_SIGNAL = 51,                    // SIGNAL name: detail text
  STMT_RESIGNAL = 52,                  // RESIGNAL [name]: detail text or null
  STMT_LABEL = 53,                     // second dialect label (name:): detail text
  STMT_RETURN = 56,                    // RETURN [expression]: detail expression or null
  STMT_BEGIN_TRANSACTION = 58,
  STMT_MESSAGE = 59,                   // MESSAGE expressions [TYPE t] [TO CLIENT]: StatementDetail list, variant (type), number (1 client, 3 console)
  STMT_ALTER_PROCEDURE = 60,           // ALTER PROCEDURE | ALTER FUNCTION: ProcedureDefinition
  STMT_EXECUTE_IMMEDIATE = 61,         // EXECUTE IMMEDIATE expression: StatementDetail value
  STMT_PRINT = 62,                     // PRINT expression [, expressions]: StatementDetail value, list
  STMT_RAISERROR = 63,                 // RAISERROR number [, expressions]: StatementDetail value, list
  STMT_DECLARE_TEMP_TABLE = 66,
  STMT_LOAD_TABLE = 73,
  STMT_UNLOAD_TABLE = 74,              // UNLOAD TABLE t TO 'file': StatementDetail object, name (file)
  STMT_UNLOAD_QUERY = 75,              // UNLOAD query TO 'file': StatementDetail record (query), name (file)
  STMT_BATCH = 90,                     // several statements of dialect mode 4 or 5: ProcedureDefinition (name null, body)
  STMT_CREATE_MESSAGE = 91,            // CREATE MESSAGE n AS 'text': StatementDetail number, name2
  STMT_DROP_MESSAGE = 92,              // DROP MESSAGE n: StatementDetail number
  STMT_TRUNCATE = 93,                  // TRUNCATE TABLE t: StatementDetail object
  STMT_CREATE_DOMAIN = 94,             // CREATE DOMAIN | CREATE DATATYPE name [AS] type ...: ColumnItem
  STMT_DROP_DOMAIN = 95,               // DROP DOMAIN | DROP DATATYPE name: detail text
  STMT_SET_CONNECTION_SETTING = 102,
  STMT_CREATE_SCHEMA = 106,
  STMT_SELECT_INTO_TEMP = 108,
  STMT_CREATE_DATABASE = 112,
  STMT_BACKUP = 136,                  // BACKUP DATABASE DIRECTORY 'dir': StatementDetail name
  STMT_RESTORE = 137,                 // RESTORE DATABASE 'file' FROM 'dir': StatementDetail name, name2
  STMT_STOP_DATABASE = 139,
  STMT_STOP_ENGINE = 140,
  STMT_EXPRESSION = 141,
  STMT_CREATE_EVENT = 143,
  STMT_ALTER_EVENT = 144,             // ALTER EVENT name alteration: StatementDetail name, variant, record
  STMT_DROP_EVENT = 145,              // DROP EVENT name: detail text
  STMT_TRIGGER_EVENT = 146,           // TRIGGER EVENT name [(name = value, ...)]: StatementDetail name, list (CallArgument)
  STMT_REORGANIZE_TABLE = 151,        // REORGANIZE TABLE t [INDEX i | FOREIGN KEY i | PRIMARY KEY]: StatementDetail object, variant, name
  STMT_EMPTY = 154,                   // an empty ELSE branch
};
