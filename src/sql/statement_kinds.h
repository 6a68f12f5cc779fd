// Statement kinds: the one registry of the code space shared by the grammar (which stamps
// every StatementRecord with its kind) and the statement executors (which dispatch on it).
// Codes 0..155 exist except 29; only the named ones are listed so far.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

enum StatementKind : int32_t {
  STMT_NONE = 0,
  STMT_ALTER_TABLE = 1,
  STMT_CREATE_TABLE = 2,
  STMT_CREATE_VIEW = 4,
  STMT_DELETE = 6,
  STMT_DROP_TABLE = 7,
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
  STMT_SAVEPOINT = 22,
  STMT_CHECKPOINT = 25,
  STMT_SET_OPTION = 27,
  STMT_SET_USER = 28,
  STMT_CREATE_VARIABLE = 30,
  STMT_SET_VARIABLE = 31,
  STMT_PREPARE_TO_COMMIT = 33,
  STMT_CALL = 40,
  STMT_CREATE_PROCEDURE = 41,
  STMT_CREATE_TRIGGER = 47,
  STMT_BEGIN_TRANSACTION = 58,
  STMT_DECLARE_TEMP_TABLE = 66,
  STMT_LOAD_TABLE = 73,
  STMT_SET_CONNECTION_SETTING = 102,
  STMT_CREATE_SCHEMA = 106,
  STMT_SELECT_INTO_TEMP = 108,
  STMT_CREATE_DATABASE = 112,
  STMT_STOP_DATABASE = 139,
  STMT_STOP_ENGINE = 140,
  STMT_EXPRESSION = 141,
  STMT_CREATE_EVENT = 143,
};
