// Engine error numbers: the row numbers of the one error table (runtime/error_table.cpp).
// Every subsystem names its rows here, once; functions of the lower layers return one of
// these numbers, ERR_SUCCESS meaning success. Keep the enumerators sorted by number; the
// errors module gives each named row its SQL code, SQLSTATE and message text.
#pragma once

#include <cstdint>

enum ErrorRow : uint16_t {
  ERR_ROUTINE_NOT_FOUND = 1,
  ERR_SYSTEM_TABLE_DEFINITION = 7,  // %1 the table: its indexes and keys are not changed by statements
  ERR_NO_KEY_JOIN = 10,
  ERR_CHARSET_CONVERSION = 12,
  ERR_CHARSET_NOT_SUPPORTED = 14,
  ERR_ROUTINE_CALL_MISPLACED = 17,
  ERR_AGGREGATE_MISPLACED = 19,
  ERR_AGGREGATE_LEVEL_CONFLICT = 20,
  ERR_DBFILE_NOT_USABLE = 21,       // a database file is closed or too small for the operation
  ERR_AGGREGATE_IN_ORDER_BY = 27,  // an ORDER BY item (aggregate, or a column of a DISTINCT query) not in the select list
  ERR_CURSOR_FAILED = 28,        // operation on a cursor whose plan failed
  ERR_TABLE_NOT_FOUND = 29,
  ERR_MESSAGE_TEXT = 30,            // a message text as the error (its number's text as argument)
  ERR_COLUMN_ASSIGNED_TWICE = 35,
  ERR_KEY_WRONG_OR_MISSING = 41,    // the database's key is wrong or missing
  ERR_OWNER_MISMATCH = 36,
  ERR_SELECT_ITEM_NESTING = 50,
  ERR_DUPLICATE_ALIAS = 51,
  ERR_NO_SAVED_ERROR_STATE = 56,
  ERR_OUTER_JOIN_CONFLICT = 57,
  ERR_USER_NOT_FOUND = 60,
  ERR_COLUMN_LISTED_AND_ASSIGNED = 67,
  ERR_QUERY_NOT_UPDATABLE = 68,
  ERR_TOO_MANY_COLUMN_NAMES = 69,
  ERR_JAVA_ARCHIVE_NOT_FOUND = 70,
  ERR_FATAL_OUT_OF_MEMORY = 77,
  ERR_DTC_SERVICES_FAILED = 78,   // distributed transaction: whereabouts or import failed
  ERR_DTC_UNCOMMITTED_WORK = 79,  // distributed transaction: uncommitted changes at enlistment
  ERR_DTC_ALREADY_ENLISTED = 80,  // distributed transaction: still enlisted
  ERR_TXN_DISTRIBUTED = 81,
  ERR_DOTTED_NAME_NOT_ALLOWED = 115,
  ERR_EXTERNAL_NAME_NOT_ALLOWED = 116,
  ERR_FILES_OF_OTHER_DATABASES = 137,       // %1 %2 the two files belong to different databases
  ERR_TEXT_TOO_SHORT = 140,
  ERR_COLLATION_NOT_SUPPORTED = 143,
  ERR_NO_ROW_IDENTIFIER = 144,   // no row identifier for a change target of a cursor
  ERR_PRED_ALREADY_IN_JUNCTION = 151,  // a predicate given to an AND already belongs to an AND or OR;
                                       // also raised when a join group finds no join order
  ERR_COMPONENT_INTERFACE = 167,
  ERR_JAVA_NO_ORDERING = 168,
  ERR_GENERATED_COLUMN_FORMAT = 169,
  ERR_OWNER_PART_REFUSED = 170,    // %1 the name: a column named with its owner where only table.column is taken
  ERR_CANNOT_DUMP = 129,            // the tree dumper cannot write an object (kind, operator, type)
  ERR_JAVA_CLASS_NOT_FOUND = 174,
  ERR_TABLE_NOT_DUMPABLE = 176,     // the tree dumper's table carries a flag that forbids it
  ERR_LIMIT_REACHED = 193,          // too many prepared statements or cursors (%1 which)
  ERR_OLD_OUTER_JOIN_IN_ON = 197,
  ERR_OLD_OUTER_JOIN_FORM = 198,
  ERR_JAVA_VM_UNAVAILABLE = 203,
  ERR_ROW_LIMIT_RANGE = 204,
  ERR_FILE_CHANGED_SINCE_CHECKPOINT = 213,  // %1 the file: its word in the header has bit 31
  ERR_JAVA_OBJECT_REBUILD = 215,
  ERR_JAVA_OBJECT_SERIALISE = 216,
  ERR_JAVA_CLASS_IN_ARCHIVE = 225,  // a class installed from an archive is removed with it
  ERR_COMPONENT_INIT_FAILED = 231,
  ERR_LIBRARY_NOT_LOADED = 232,
  ERR_FILE_TRANSFER_FAILED = 233,
  ERR_UNKNOWN_COLLATION = 233,   // setting a collation no catalog row names (the same row)
  ERR_STRING_TRUNCATED = 240,
  ERR_CURSOR_READ_ONLY = 245,    // positioned change through a read-only cursor
  ERR_ROW_CHECK_FAILED = 246,
  ERR_INVALID_ESCAPE_SEQUENCE = 248,
  ERR_INVALID_ESCAPE_CHARACTER = 249,
  ERR_ARITHMETIC = 250,
  ERR_LANGUAGE_LEVEL = 251,
  ERR_JAVA_CLASS_ENTRY_MISSING = 265,
  ERR_NOT_A_LONG_COLUMN = 269,     // %1 the column: a text pointer names long character or binary columns only
  ERR_BAD_TEXT_POINTER = 270,      // the text pointer is not a row of the table
  ERR_PATTERN_TOO_LONG = 272,
  ERR_FATAL_PAGE_READ = 273,
  ERR_FATAL_PAGE_WRITE = 274,
  ERR_FILE_OPEN_FAILED = 275,
  ERR_LOCK_HOLDER_REGISTERED = 277,
  ERR_LOCK_WAIT_GATE = 278,
  ERR_FATAL_LOG_WRITE = 281,
  ERR_FATAL_CHECKPOINT = 282,
  ERR_REQUEST_DROPPED = 284,        // the request's connection is being dropped
  ERR_LOCK_WAIT_LAST_TASK = 285,
  ERR_DEADLOCK = 286,
  ERR_FATAL_OS_ERROR = 287,
  ERR_FATAL_IO_ERROR = 288,
  ERR_FATAL_DISK_FULL = 289,
  ERR_FATAL = 291,
  ERR_TEXT_GENERATION = 292,
  // The same row answers a checkpoint whose gate could not be closed without waiting.
  ERR_CHECKPOINT_BUSY = 292,
  ERR_INTERRUPTED = 293,
  ERR_STACK_TOO_LOW = 310,
  ERR_TXN_LOG_SECTION = 311,
  ERR_TXN_IN_ATOMIC_OP = 317,
  ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS = 334,
  ERR_NEEDS_NEWER_FORMAT = 318,
  ERR_LOCK_NOT_AVAILABLE = 350,
  ERR_CHECK_VIOLATED = 351,
  ERR_DUPLICATE_DECLARATION = 323,
  ERR_NAME_TOO_LONG = 326,
  ERR_FK_RESTRICT = 362,
  ERR_CURSOR_NOT_ON_ROW = 363,   // positioned operation while the cursor is on no row
  ERR_DUPLICATE_UNIQUE = 364,
  ERR_NULL_KEY_REFUSED = 365,
  ERR_FK_NO_PARENT = 366,
  ERR_DUPLICATE_KEY = 367,
  ERR_VIEW_NOT_UPDATABLE = 368,
  ERR_INDEX_ENTRY_MISSING = 371,
  ERR_SUBQUERY_MANY_ROWS = 374,  // a scalar sub-query returned more than one row
  ERR_JAVA_REFERENCE = 383,
  ERR_JAVA_NO_CLASS_LOADER = 384,
  ERR_VIEW_COLUMN_UNNAMED = 385,
  ERR_VALUE_OUT_OF_RANGE = 389,
  ERR_CANNOT_CONVERT = 390,
  ERR_NO_MATCHING_OPERATOR = 391,
  ERR_WRONG_ARGUMENT_COUNT = 393,
  ERR_SELECT_LIST_WIDTH = 394,
  ERR_INVALID_ORDER_ITEM = 395,
  ERR_SUBQUERY_WIDTH = 396,
  ERR_AGGREGATE_INVALID = 397,
  ERR_NOT_IN_GROUP_BY = 398,
  ERR_FUNCTION_NOT_FOUND = 399,
  ERR_AMBIGUOUS_KEY_JOIN = 400,
  ERR_NO_KEY_JOIN_BETWEEN = 401,
  ERR_AMBIGUOUS_COLUMN = 403,
  ERR_COLUMN_NOT_FOUND = 404,
  ERR_CORRELATION_NOT_FOUND = 405,
  ERR_OBJECT_NOT_FOUND = 406,
  ERR_QUALIFIER_NOT_FOUND = 407,
  ERR_TABLE_AMBIGUOUS = 408,
  ERR_TABLE_NOT_REACHABLE = 410,
  ERR_TABLE_NULL_SUPPLYING_TWICE = 411,
  ERR_NOT_SUPPORTED = 413,
  ERR_STATEMENT_TOO_COMPLEX = 415,
  ERR_SYNTAX = 416,
  ERR_OUT_OF_MEMORY = 417,
  // An UPDATE that assigns no column of a table, or a positioned UPDATE over more than one
  // table: a row of its own, apart from 417 (out of memory), so the user reads what is wrong.
  ERR_UPDATE_ASSIGNS_NO_COLUMN = 418,
  ERR_TABLE_DEFINITION_CHANGED = 419,
  ERR_MESSAGE = 425,
  ERR_VIEW_DEFINITION = 430,
  ERR_INDEX_NOT_RECORDED = 433,  // %1 the index: its catalog row could not be written
  ERR_VARIABLE_DECLARED = 434,
  ERR_NO_CONNECTION = 436,
  ERR_FATAL_FILE_SYNC = 437,
  ERR_PERMISSION_DENIED = 447,
  // A column histogram asked to grow beyond what one block of the database holds.
  ERR_STATISTICS_TOO_LARGE = 448,
  ERR_ROW_SET_TOO_LARGE = 459,
  ERR_CLIENT_READ = 460,
  ERR_FILE_NOT_ACCEPTED = 461,      // not a database file this file operation accepts
  ERR_DATABASE_NOT_AVAILABLE = 462,
  ERR_HEADER_NOT_DECODABLE = 463,   // the file's header cannot be decoded
  ERR_FATAL_CACHE_EXHAUSTED = 467,
  ERR_SUCCESS = 473,
  ERR_LANGUAGE_LEVEL_WARNING = 481,
  ERR_NULL_ELIMINATED_IN_AGGREGATE = 482,  // warning: an aggregate skipped a NULL argument
  // Translation and the optimizer (optimizer/expr_translate.h).
  ERR_INSERT_COLUMN_TWICE = 241,      // an INSERT assigns a column twice that may not be
  ERR_INSERT_VALUE_COUNT = 353,       // an INSERT's values do not match its columns
  ERR_USER_ESTIMATE_UNUSABLE = 491,   // a selectivity written in the statement is unusable
  ERR_CURSOR_SETTINGS_REFUSED = 494,  // a cursor behaviour asked for firmly cannot be given
  ERR_ROW_NOT_FOUND = 500,
  // Users, grants, logins and savepoints (statements/README.md).
  ERR_VIEW_COLUMN_PRIVILEGE = 243,
  ERR_NO_LOGIN_MAPPING = 279,
  ERR_ALREADY_MEMBER = 280,
  ERR_SOLE_AUTHORITY_HELD = 304,
  ERR_LOGIN_ALREADY_MAPPED = 327,
  ERR_LOGIN_TARGET_RESERVED = 328,
  ERR_DEFAULT_LOGIN_MAPPING = 329,
  ERR_LOGIN_MAPPINGS_UNAVAILABLE = 330,
  ERR_SAVEPOINT_OUTSIDE_ATOMIC = 340,
  ERR_SAVEPOINT_NOT_FOUND = 341,
  ERR_TABLE_LOADED_ELSEWHERE = 346,  // %1 the table: another connection has it loaded (a global temporary table's rows)
  ERR_SAVEPOINTS_DISABLED = 347,
  ERR_USER_IN_USE = 349,
  ERR_DBSPACE_NOT_FOUND = 409,
  ERR_NOT_A_GROUP = 423,
  ERR_GROUP_CYCLE = 424,
  ERR_ALREADY_GRANTED = 426,
  ERR_LOGIN_INVALID = 441,
  ERR_LOGIN_REFUSED = 442,
  // Options and the procedure cache (catalog/option_settings.h, server/option_statement.h,
  // catalog/procedure_cache.h); kept together here, out of number order, for merges.
  ERR_VALUE_FORM = 2,                   // a text that fits no form of the value's type
  ERR_STATEMENT_NOT_SUPPORTED = 267,    // a compatibility SET statement that is not supported
  ERR_PROCEDURE_NOT_FOUND = 319,
  ERR_OPTION_NOT_FOR_USER = 344,        // %1 the option: only temporary settings for a user
  ERR_OPTION_NEEDS_DBA = 356,
  ERR_OPTION_TEMPORARY_FOR_OTHER = 357,
  ERR_OPTION_PUBLIC_ONLY = 358,
  ERR_OPTION_BAD_VALUE = 359,
  ERR_OPTION_NO_PUBLIC_SETTING = 360,
  // Warning "no row": a fetch past the rows, a data change that touched none, an option
  // without a stored setting (the option query's answer).
  ERR_OPTION_NOT_FOUND = 474,
  ERR_OPTION_SETTING_SKIPPED = 486,     // warning: %1 the option, %2 the user
  ERR_OPTION_UNKNOWN = 493,             // warning
  // Row drivers (exec/row_delete.h, exec/row_update.h).
  ERR_ROW_CHANGED_BY_TRIGGER = 48,      // %1 the table: a before-row trigger deleted or changed the row
  ERR_DATABASE_READ_ONLY = 121,         // a change of a table in a read-only database
  ERR_CURSOR_REFUSES_CHANGE = 150,      // the statement's cursor refuses a change through the table
  ERR_ROW_VALUE_CHANGED = 480,          // warning: %1 column, %2 table: the row no longer holds the expected value
  // A trigger undid the data change that fired it (%1 the table): the statement's rows are
  // taken back and the statement fails, whatever the connection's undone-change setting
  // (statements/dml_statements.h, DmlConnectionSettings::report_undone_change).
  ERR_CHANGE_UNDONE_BY_TRIGGER = 49,
  // The client channel, the request dispatcher, the statement entry and the login.
  ERR_CONVERSION_LOSSY_SENT = 3,          // policy 'e': lossy outcome 4 on data sent
  ERR_CONVERSION_LOSSY_RECEIVED = 4,      // policy 'e': lossy outcome 4 on data received
  ERR_CONVERSION_INVALID_SENT = 5,        // policy 'e': lossy outcome 5 on data sent
  ERR_CONVERSION_INVALID_RECEIVED = 6,    // policy 'e': lossy outcome 5 on data received
  ERR_CALL_IN_NO_EXECUTE = 171,           // a procedure call of kind 90 in no-execute mode
  ERR_REQUEST_INTERRUPTED = 194,          // the first request after an interruption
  ERR_INTEGRATED_LOGIN_FAILED = 331,      // integrated login impossible or failed
  ERR_NO_EXECUTOR = 414,                  // a statement kind without an executor
  ERR_WRONG_SERVER_NAME = 439,
  ERR_CONNECTION_LIMIT = 443,
  ERR_SERVER_STOPPING = 445,
  ERR_LOGINS_DISABLED = 446,
  ERR_DATABASE_START_REFUSED = 470,       // not allowed to start the database
  ERR_CONVERSION_INVALID_RECEIVED_WARNING = 496,
  ERR_CONVERSION_INVALID_SENT_WARNING = 497,
  ERR_CONVERSION_LOSSY_RECEIVED_WARNING = 498,
  ERR_CONVERSION_LOSSY_SENT_WARNING = 499,
  // Planner classes and join tables (optimizer/planner.cpp, optimizer/join_table_services.cpp);
  // a join group with no join order raises row 151 (ERR_PRED_ALREADY_IN_JUNCTION).
  ERR_SECOND_DISTINCT_ARGUMENT = 18,        // two different DISTINCT arguments
  ERR_COLUMN_NOT_ASSIGNABLE_SETTING = 99,   // %1 the column
  ERR_COLUMN_NOT_ASSIGNABLE = 100,          // %1 the column
  ERR_KEYSET_CURSOR_IMPOSSIBLE = 297,
  // Host parameters of a statement (optimizer/expr_translate.h, server/statement_entry.cpp).
  ERR_PARAMETER_MISSING = 372,  // a `?` without a value from the client; also a result column
                                // left after the declared result types (exec/explain_functions.h)
  ERR_DECLARED_TYPES_LEFT = 320,  // declared result types left after the result columns
  ERR_PARAMETER_VALUE_INVALID = 392,  // a client's parameter value that makes no value of its type
  // VALIDATE TABLE / INDEX (statements/table_validation.h).
  ERR_NOT_A_STORED_TABLE = 158,  // %1 the table: a view or a global temporary table
  ERR_INDEX_NOT_FOUND = 376,     // %1 the index
  ERR_INDEX_NAME_AMBIGUOUS = 200,  // %1 the index: VALIDATE INDEX without a table finds two
  // Catalog maintenance of tables and columns (catalog/table_columns_upkeep.h).
  ERR_TABLE_NAMED_BY_TRIGGER = 201,    // %1 the table: a trigger names it, it cannot be renamed
  ERR_NO_COLUMN_ID_LEFT = 262,         // %1 the column: the table's column ids are used up
  ERR_NOT_NULL_COLUMN_ON_ROWS = 429,   // %1 the column: NOT NULL added to a table that holds rows
  ERR_NO_PRIMARY_KEY = 428,           // %1 the table: it has no primary key to drop
  ERR_PRIMARY_KEY_EXISTS = 432,       // %1 the table: it has a primary key already
  ERR_COLUMN_IN_CHECK = 315,          // %1 the column: a check or computed text of the table names it
  // Users and catalog objects removed with their rows (catalog/user_drop.h,
  // catalog/catalog_object_rows.h).
  ERR_SCHEDULE_NOT_FOUND = 105,     // %1 the schedule
  ERR_EVENT_NOT_FOUND = 107,        // %1 the event
  ERR_TABLE_IN_USE = 127,           // %1 the table: another connection holds its definition
  ERR_RUNNING_PROCEDURE = 128,      // %1 the table or procedure a running procedure uses
  ERR_TABLE_SHARED = 147,           // %1 the table: a share definition names it
  ERR_USER_OWNS_TYPES = 264,        // %1 the user: owns user types or messages
  ERR_MESSAGE_NOT_FOUND = 266,      // %1 the message number
};
