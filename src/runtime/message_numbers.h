// Message numbers: the one list of named numbers of the message catalog. Code refers to
// every text it shows, logs or sends by one of these constants; the texts themselves live
// in the catalog files (runtime/messages/rowan-msg-<lang>, and rowan-msg-<lang>-high for
// numbers from MSG_HIGH_CATALOG_BASE on). Add a constant here, and its English text to
// runtime/messages/rowan-msg-en, when a new message is needed; keep them sorted by number.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

using MessageNumber = uint32_t;

enum : MessageNumber {
  // The catalog's version message: its text is the decimal catalog version.
  MSG_CATALOG_VERSION = 1,

  // Error-table texts: row r of the error table has the text MSG_ERROR_TEXT_BASE + r, whose
  // placeholders %1 to %3 take the arguments recorded with the error.
  MSG_ERROR_TEXT_BASE = 1000,

  MSG_FATAL_OUT_OF_MEMORY = 2451,        // fatal system error 77
  MSG_PROPERTY_PRODUCT_TEXT = 5015,      // server property 150
  MSG_PROPERTY_COPYRIGHT_TEXT = 5016,    // server property 151
  // Texts of C run-time error numbers (msg_error_code_text).
  MSG_CRT_NO_ERROR = 5017,
  MSG_CRT_TOO_BIG = 5018,               // E2BIG
  MSG_CRT_ACCESS = 5019,                // EACCES
  MSG_CRT_BAD_FILE = 5020,              // EBADF
  MSG_CRT_BUSY = 5021,                  // EBUSY
  MSG_CRT_DEADLOCK = 5022,              // EDEADLK
  MSG_CRT_DOMAIN = 5023,                // EDOM
  MSG_CRT_EXISTS = 5024,                // EEXIST
  MSG_CRT_INVALID = 5025,               // EINVAL
  MSG_CRT_IO = 5026,                    // EIO
  MSG_CRT_IS_DIRECTORY = 5027,          // EISDIR
  MSG_CRT_TOO_MANY_OPEN = 5028,         // EMFILE
  MSG_CRT_SYSTEM_TOO_MANY_OPEN = 5029,  // ENFILE
  MSG_CRT_NO_DEVICE = 5030,             // ENODEV
  MSG_CRT_NO_FILE = 5031,               // ENOENT
  MSG_CRT_BAD_EXECUTABLE = 5032,        // ENOEXEC
  MSG_CRT_NO_MEMORY = 5033,             // ENOMEM
  MSG_CRT_NO_SPACE = 5034,              // ENOSPC
  MSG_CRT_NOT_DIRECTORY = 5035,         // ENOTDIR
  MSG_CRT_RANGE = 5036,                 // ERANGE
  MSG_CRT_READ_ONLY = 5037,             // EROFS
  MSG_CRT_CROSS_DEVICE = 5038,          // EXDEV
  MSG_CRT_OTHER = 5039,                 // any other number (%1 the number)
  MSG_UNKNOWN_OBJECT_NAME = 5040,       // object name of err_raise_for_object without one
  MSG_SYNTAX_ERROR_NEAR_END = 5049,     // syntax error without a token text
  MSG_FATAL_PAGE_READ = 5063,           // fatal system error 273
  MSG_FATAL_LOG_WRITE = 5064,           // fatal system error 281
  MSG_FATAL_PAGE_WRITE = 5065,          // fatal system error 274
  MSG_FATAL_INTERNAL = 5066,            // fatal system error 291
  MSG_FATAL_IO_ERROR_ON_FILE = 5067,    // fatal system error 288 (file name follows)
  MSG_FATAL_CACHE_EXHAUSTED = 5068,     // fatal system error 467
  MSG_FATAL_CHECKPOINT = 5069,          // fatal system error 282
  MSG_FATAL_SYSTEM_ERROR = 5070,        // the head of every fatal system error report
  MSG_FATAL_FILE_SYNC = 5071,           // fatal system error 437
  MSG_FATAL_UNKNOWN = 5072,             // any other fatal system error number
  MSG_DUPLICATE_PARAMETER_NUMBER = 5074,
  MSG_REFERENCE_COLUMN_COUNT = 5080,
  MSG_REFERENCE_NAME_CONFLICT = 5094,
  MSG_RESULT_LIBRARY_NOT_LOADED = 5090,      // result -29979 (%1 the library)
  MSG_RESULT_COMPONENT_INIT_FAILED = 5091,   // result -29978 (%1 the library)
  MSG_RESULT_COMPONENT_NO_INTERFACE = 5092,  // result -29976 (%1 the library)
  MSG_RESULT_CODE_SYSTEM = 5096,        // result codes reported by their run-time text
  MSG_COMM_LINK_START_FAILED = 5108,
  MSG_RESULT_NOT_DATABASE = 5150,  // result -30000
  MSG_RESULT_OPEN_FAILED = 5151,  // result -29999
  MSG_RESULT_BAD_VERSION = 5152,  // result -29998
  MSG_RESULT_STAMP_MISMATCH = 5153,  // result -29997
  MSG_RESULT_UNKNOWN_KIND = 5154,  // result -29996
  MSG_RESULT_READ_ONLY_LOG = 5155,  // result -29995
  MSG_RESULT_OTHER_DATABASE = 5156,  // result -29994
  MSG_RESULT_SECONDARY_NOT_OPENED = 5157,  // result -29993
  MSG_RESULT_COMPRESSED = 5158,  // result -29991
  MSG_RESULT_LOG_OLDER = 5159,  // result -29985
  MSG_RESULT_LOG_NEWER = 5160,  // result -29984
  MSG_RESULT_LOG_BETWEEN = 5161,  // result -29983
  MSG_RESULT_SQL_COMPONENT_REFUSED = 5162,  // result -29977
  MSG_RESULT_SHARING_VIOLATION = 5163,  // result -29975
  MSG_RESULT_WRONG_KEY = 5164,  // result -29974
  MSG_RESULT_NO_KEY = 5165,  // result -29973
  MSG_RESULT_UNKNOWN_CIPHER = 5166,  // result -29972
  MSG_RESULT_CIPHER_NOT_READY = 5167,  // result -29971
  MSG_RESULT_BAD_NAMES_PAGE = 5168,  // result -29966
  MSG_RESULT_NAME_TOO_LONG = 5169,  // result -29965
  MSG_RESULT_ALREADY_OPEN = 5170,  // result -29964
  MSG_FILE_LARGER_THAN_RECORDED = 5102,  // %1 the file: more pages on disk than its count
  MSG_FILE_FRAGMENTS = 5149,  // %1 the file, %2 its fragment count
  MSG_ADVICE_NO_ROW_KEY = 5171,  // %1 the table, %2 its row count
  MSG_ADVICE_DUPLICATE_INDEX = 5172,  // %1 the table, %2 the later index
  MSG_ADVICE_AUTONUMBER_NO_INDEX = 5173,  // %1 the table, %2 the column
  MSG_COMM_LINK_SETUP_FAILED = 5316,
  MSG_CACHE_SIZE = 5327,         // %1 the page cache's current size in KB
  MSG_COMM_LINKS_TEXT_BAD = 6322,
  MSG_COMM_LINK_STARTED = 6344,
  MSG_COMM_LINK_NOT_STARTED = 6345,
  MSG_COMM_LINK_STARTING = 6389,
  MSG_COMM_LINK_ALREADY_RUNNING = 7759,
  MSG_COMM_LINK_TYPE_UNKNOWN = 7760,
  MSG_COMM_PACKET_NOT_SCRAMBLED = 7761,
  MSG_COMM_CONNECT_NOT_SCRAMBLED = 7762,
  MSG_COMM_CLIENT_GONE = 7822,
  MSG_COMM_LINK_UNAVAILABLE = 7901,
  MSG_COMM_LINKS_TEXT_NO_MEMORY = 7941,
  MSG_COMM_LINKS_TEXT_UNCLOSED = 7945,
  MSG_COMM_TDS_REFUSED = 7978,
  MSG_COMM_IDLE_TIMEOUT = 8740,
  MSG_COMM_LINK_OPTIONS_BAD = 9033,
  MSG_CACHE_SIZE_LIMITS = 9230,  // %1 the page cache's minimum, %2 its maximum size in KB
  // Page cache sizing (cache/cache_sizing.h).
  MSG_DECIPHER_NOT_ENCIPHERED = 9838,      // %1 the file: a deciphered copy of a file that is not enciphered
  MSG_DECIPHER_NO_KEY_CIPHER = 9839,       // %1 the file: its cipher has no key
  MSG_CACHE_NOT_BUILT = 5076,              // the page cache could not be built (start-up ends, status 4)
  MSG_CACHE_ABOVE_PHYSICAL = 5326,         // %1 the cache size, %2 the available physical memory, KB
  MSG_CACHE_RESIZED = 8668,                // %1 the page cache's new size in KB
  MSG_CACHE_RESIZE_MEMORY = 9229,          // %1 the available physical memory in KB (diagnostic)
  MSG_LARGE_MEMORY_NO_ROUTINES = 10034,
  MSG_LARGE_MEMORY_NO_PRIVILEGE = 10035,
  MSG_LARGE_MEMORY_PAGE_SIZE = 10036,      // %1 the new page size
  MSG_LARGE_MEMORY_SIZE = 10037,           // %1 physical memory in use, %2 window address space, KB
  MSG_LARGE_MEMORY_LIMITS_IGNORED = 10038,
  MSG_LARGE_MEMORY_FEWER_PAGES = 10046,    // %1 planned, %2 obtained, KB
  MSG_LARGE_MEMORY_TOO_LITTLE = 10047,     // %1 the memory needed, %2 the memory available, KB
  MSG_CACHE_ADDRESS_SPACE_SHORT = 10066,   // %1 the address space reserved in KB
  MSG_LARGE_MEMORY_INITIAL_SMALL = 10076,  // %1 the smallest initial size in KB
  MSG_INTERNAL_ERROR = 5100,            // failed internal check (%1 the check number)
  MSG_COMPONENT_ASSERTION = 5101,       // failed component assertion (%1 %2 %3)
  MSG_COMM_THREAD_FAILED = 5107,        // communication service thread not started
  MSG_SECOND_GENERATED_VALUE = 5112,
  MSG_FATAL_FILE_OPEN = 5328,           // fatal system error 275 (%1 the error arguments)
  // Names of the date-name loader (date_names_load), each block in calendar order.
  MSG_DATE_LONG_MONTH_FIRST = 6567,     // 6567..6578 "January".."December"
  MSG_DATE_SHORT_MONTH_FIRST = 6579,    // 6579..6590 "Jan".."Dec"
  MSG_DATE_LONG_DAY_FIRST = 6591,       // 6591..6597 "Sunday".."Saturday"
  MSG_DATE_SHORT_DAY_FIRST = 6598,      // 6598..6604 "Sun".."Sat"
  MSG_AM_MARKER = 6605,                 // "AM", the morning marker of date pictures
  MSG_PM_MARKER = 6606,                 // "PM", the afternoon marker
  MSG_TRACE_OPEN_FAILED = 6810,         // %1 the trace file name, %2 the run-time text
  MSG_MATCH_TYPE_NOT_SUPPORTED = 7953,
  MSG_UPDATE_FROM_NOT_SUPPORTED = 7954,
  MSG_NOT_ON_UTILITY_DATABASE = 8299,  // statements and sub-queries the utility database refuses
  MSG_TIMESTAMP_PICTURE = 8541,         // picture of msg_format_timestamp (values)
  MSG_CKPT_STARTED = 8544,              // %1 database name, %2 its file's name, %3 date and time
  MSG_CKPT_FINISHED = 8545,             // the same at the checkpoint's end
  MSG_CATALOG_CHARSET = 8643,           // parameter string naming the texts' character set
  MSG_TRACE_STAMP_PICTURE = 9019,       // 16-character time stamp of trace file lines
  MSG_NEEDS_NEWER_FORMAT_BIGINT = 9058,
  MSG_NEEDS_NEWER_FORMAT_UNSIGNED_INT = 9059,
  MSG_NEEDS_NEWER_FORMAT_UNSIGNED_SMALLINT = 9060,
  MSG_NEEDS_NEWER_FORMAT_MATCH_TYPE = 9062,
  MSG_NEEDS_NEWER_FORMAT_CAPABILITY = 9063,
  MSG_NEEDS_NEWER_FORMAT_VERSIONED = 9064,
  // The fixed text passed with error 413 (not supported) for an aggregate that its context
  // refuses (exec/aggregates.h, RefusingAccumulator).
  MSG_AGGREGATE_REFUSED_HERE = 9462,
  MSG_COMM_LINK_NOT_ENCRYPTED = 9501,
  MSG_MEMORY_DRIVER_FAILED = 9543,
  MSG_SYNTAX_ERROR_LINE = 9546,         // " on line " before the line number
  MSG_COMM_NO_ENCRYPTED_LINK = 9577,
  MSG_CRT_CODE_ZERO = 9590,             // fatal system error 287 with run-time code 0
  // Permission refusals of the binder (error 425 with the table's name as %1).
  MSG_PERMISSION_SELECT = 9600,
  MSG_PERMISSION_INSERT = 9601,
  MSG_PERMISSION_DELETE = 9602,
  MSG_PERMISSION_UPDATE = 9603,
  MSG_PERMISSION_WHOLE_TABLE = 9604,
  MSG_COMM_COMPRESSION_SETUP_FAILED = 9711,
  MSG_COMM_COMPRESSION_NOT_AGREED = 9713,
  MSG_FREE_LIST_DAMAGED = 9787,         // %1 the file, %2 the list page: its chain is not used
  MSG_CHECKPOINT_RESTORE_DAMAGED = 9788,  // %1 the file, %2 the page: the restore walk refused it
  MSG_DATABASE_DAMAGED = 9789,          // %1 the file, %2 the page: a reader refused a damaged page
  MSG_FILE_SHORTER_THAN_RECORDED = 9790,  // %1 the file, %2 its recorded page count: the open refused it
  MSG_PAGE_BITMAPS_DAMAGED = 9791,      // %1 the file, %2 the page: the free-page bitmap chain broke there
  MSG_OVERLAY_DIRECTORY_DAMAGED = 9792,  // %1 the overlay file, %2 the page: its directory is damaged there
  MSG_FEATURE_COLUMN_STATISTICS = 10147,  // the feature named by error 318 (column statistics)
  MSG_FATAL_DISK_FULL_ON_FILE = 10229,  // fatal system error 289 (file name follows)
  MSG_NO_CONNECTION_SLOT = 10287,      // no free connection slot and no room to make one
  MSG_COMM_NO_PACKET_BUFFER = 10288,
  MSG_CONNECTION_DROPPED = 10297,      // %1 asking user, %2 connection id, %3 target user
  MSG_COMM_DIAGNOSTIC = 10300,
  MSG_LONG_PACKET_RUN = 10310,          // %1 the packet text, %2 seconds

  // Numbers from here on live in the high catalog file, loaded on first use.
  MSG_CONNECTION_DROPPED_SESSION = 10350,  // 10297 with %4 the target's session number
  MSG_COMM_SESSION_RESET_NAMED = 10352,
  MSG_COMM_SESSION_ERROR_NAMED = 10353,
  MSG_COMM_SESSION_RESET = 10354,
  MSG_COMM_SESSION_ERROR = 10355,
  MSG_COMM_SESSION_CLIENT_GONE = 10359,
  MSG_COMM_SESSION_LIVENESS_TIMEOUT = 10360,
  MSG_COMM_SESSION_IDLE_TIMEOUT = 10361,
  MSG_COMM_LIVENESS_TIMEOUT = 10362,
  MSG_COMM_SESSION_NOT_SCRAMBLED = 10363,
  MSG_COMM_SESSION_COMPRESSION_NOT_AGREED = 10366,
  MSG_COMM_SESSION_CONNECT_NOT_SCRAMBLED = 10367,
  MSG_COMM_SESSION_TDS_REFUSED = 10368,
  MSG_COMM_PARAMS_LENGTH_MISMATCH = 10480,
  MSG_COMM_PARAMS_TOO_SHORT = 10481,
  MSG_COMM_PARAMS_VERSION = 10482,
  MSG_COMM_PARAMS_LEVEL_LENGTH = 10483,
  MSG_COMM_PARAMS_PACKET_SIZE = 10484,
  MSG_COMM_PARAMS_ENCRYPTION_LEVEL = 10485,
  MSG_COMM_PARAMS_NAME_FIELD = 10486,
  MSG_COMM_MALFORMED_PACKET = 10487,
  MSG_COMM_SESSION_MALFORMED_PACKET = 10488,
  MSG_COMM_SCRAMBLING_UNAVAILABLE = 10489,
  // The TCP/IP link and its discovery (lines of the link's owner; most with diagnostics on).
  MSG_COMM_TCP_CONNECTION_CLOSED = 8808,   // %1 peer address, %2 what was wrong
  MSG_COMM_TCP_LISTENING = 8741,           // %1 address, %2 port
  MSG_COMM_TCP_PORT_UNUSABLE = 8893,       // %1 port, %2 socket error
  MSG_COMM_TCP_PORT_SCANNED = 8994,        // %1 the port taken instead of the default
  MSG_COMM_UDP_NOT_BOUND = 6328,           // %1 address, %2 socket error
  MSG_COMM_UDP_ANSWERING = 8743,           // %1 address, %2 responder mode
  MSG_COMM_NAME_CHECK_NO_TARGETS = 6350,   // %1 server name
  MSG_COMM_NAME_QUERY_SENT = 6369,         // %1 server name, %2 target
  MSG_COMM_NAME_QUERY_TARGET_BAD = 6360,   // %1 target text
  MSG_COMM_NAME_QUERY_NOT_SENT = 6326,     // %1 target, %2 socket error
  MSG_COMM_NAME_CHECK_WAIT = 6323,         // %1 seconds
  MSG_COMM_NAME_CHECK_CLEAR = 6373,        // %1 server name
  MSG_COMM_NAME_IN_USE = 6379,             // %1 server name (not diagnostic: the link fails)
  MSG_COMM_TCP_CONNECTION_FROM = 10369,    // %1 peer address and port
  MSG_COMM_UDP_PROBE_NOT_ANSWERED = 6372,  // %1 socket error
  MSG_COMM_TCP_OPTION_REFUSED = 8633,           // %1 option name, %2 socket error
  MSG_COMM_TCP_RECEIVE_BUFFER_REFUSED = 9341,   // %1 size asked for, %2 socket error
  MSG_COMM_TCP_SEND_BUFFER_REFUSED = 9342,      // %1 size asked for, %2 socket error
  MSG_COMM_TCP_RECEIVE_BUFFER_DIFFERS = 6414,   // %1 size taken, %2 size asked for
  MSG_COMM_TCP_SEND_BUFFER_DIFFERS = 6415,      // %1 size taken, %2 size asked for
  MSG_HIGH_CATALOG_BASE = 15000,
  MSG_HIGH_CATALOG_VERSION = 15000,     // version message of the high catalog file
  // Refused "@" argument sources (cmdl_error_text); %1 the source name, %2 a limit.
  MSG_ARGS_UNREADABLE = 15101,
  MSG_ARGS_CYCLE = 15102,
  MSG_ARGS_TOO_DEEP = 15103,
  MSG_ARGS_WORD_TOO_LONG = 15104,
  MSG_ARGS_NO_MEMORY = 15105,
  // Connections: the arguments of error 193 (what reached its limit).
  MSG_LIMIT_PREPARED_STATEMENTS = 15201,
  MSG_LIMIT_CURSORS = 15202,
  // A dropped connection's pending distributed-transaction outcome the coordinator could not
  // give (%1 the connection id): rolled back when that is tolerated, else the server stops.
  MSG_DTC_OUTCOME_UNKNOWN_ROLLED_BACK = 8894,
  MSG_DTC_OUTCOME_UNKNOWN_STOP = 15203,
  // Authority refusals (recorded through error 425, statements/authority.h).
  MSG_NO_SELECT_PERMISSION = 8301,
  MSG_NO_INSERT_PERMISSION = 8302,
  MSG_NO_DELETE_PERMISSION = 8303,
  MSG_NO_UPDATE_PERMISSION = 8304,
  MSG_GRANT_NOT_ALLOWED = 8305,
  MSG_BUILTIN_USER_PASSWORD = 8306,
  MSG_REVOKE_NOT_ALLOWED = 8307,
  MSG_NO_REFERENCES_PERMISSION = 8308,
  MSG_NO_GRANT_OPTION = 8309,
  MSG_NO_SUCH_GRANT = 8310,
  MSG_DBA_NEEDED = 8311,
  MSG_NO_ALTER_PERMISSION = 8312,
  MSG_VALIDATE_TABLE_OWNER = 8313,  // %1 the table (through error 425)
  // A refused user switch (%1 the user id) and a refused drop of a connection (%1 its id).
  MSG_USER_SWITCH_REFUSED = 8326,
  MSG_CONNECTION_NOT_DROPPABLE = 8327,
  MSG_VALIDATE_INDEX_OWNER = 9844,  // %1 the index (through error 425)
  // Format gates of definition statements (error 318).
  MSG_NEEDS_NEWER_FORMAT_DEFINITION_20 = 9069,
  MSG_NEEDS_NEWER_FORMAT_DEFINITION_27 = 9070,
  // Start-up advice of a database (catalog/database_file_table.h, db_advise by kind).
  MSG_ADVICE_PAGE_SIZE = 5174,        // kind 0: %1 the database's page size, %2 the cache's
  MSG_ADVICE_CACHE_SMALL = 5175,      // kind 2: %1 the database's pages, %2 the cache's maximum bytes
  MSG_ADVICE_SMALL_PAGES = 5176,      // kind 3: %1 the database's pages, %2 its page size
  MSG_ADVICE_OLD_CAPABILITIES = 5177, // kind 5: %1 the database's name
  // The server process: start-up, options, stop (server/startup_registry.h, host/README.md).
  MSG_SRV_BANNER_FIRST = 5002,          // banner lines follow from here until an empty one
  MSG_SRV_NAMES_REFUSED = 5048,         // the start refused for the names above
  MSG_SRV_ERROR_CAPTION = 5050,         // caption of the server's error boxes
  MSG_SRV_PAGE_SIZE_TWICE = 5075,       // %1 the page size in force
  MSG_SRV_COMM_NOT_STARTED = 5109,      // the communication manager could not be created
  MSG_SRV_VERSION_CAPTION = 5284,
  MSG_SRV_LARGE_PAGES = 5288,           // %1 bytes
  MSG_SRV_STOP_TIME_BAD = 5289,         // %1 the text
  MSG_SRV_STOP_TIME_PAST = 5290,        // %1 the text
  MSG_SRV_READY = 5291,
  MSG_SRV_NO_NAME = 5314,
  MSG_SRV_RECOVERY_ONE_DATABASE = 5315,
  MSG_SRV_DUPLICATE_DATABASE = 5317,    // %1 the database name
  MSG_SRV_SQL_COMPONENT_FAILED = 5365,
  MSG_SRV_SQL_COMPONENT_VERSION = 5366,
  MSG_SRV_SQL_COMPONENT_MISSING = 7823,
  MSG_SRV_USAGE_CAPTION = 7972,
  MSG_SRV_DATABASE_STARTED = 8538,      // %1 name, %2 path, %3 time
  MSG_SRV_DATABASE_STARTING = 8539,     // %1 name, %2 file name, %3 time
  MSG_SRV_DATABASE_STOPPED = 8540,      // %1 name, %2 file name, %3 time
  MSG_SRV_STOP_TIME_REACHED = 8542,     // %1 the stop time
  MSG_SRV_STARTED_AT = 8543,            // %1 the start time
  MSG_SRV_STOP_TIME_SET = 8547,         // %1 the stop time
  MSG_SRV_NAME_CUT = 8644,              // %1 the longest length
  MSG_SRV_SERVER_STOPPED = 8796,        // %1 name, %2 path, %3 time
  MSG_SRV_PAGE_SIZE_SMALL = 9051,
  MSG_SRV_DATABASE_UNNAMED = 9185,      // %1 name, %2 file name
  MSG_SRV_TLS_UNAVAILABLE = 9597,
  MSG_SRV_TLS_DROPPED = 9598,
  MSG_SRV_TITLE = 10051,                // %1 the server name
  MSG_SRV_RUNNING_SAME_NAME = 15301,    // %1 the server name (5316 is the link's)
  MSG_SRV_OPTION_REFUSED = 15302,       // %1 the option argument
  MSG_SRV_ARGUMENTS_REFUSED = 15303,    // %1 why (the @ source)
  MSG_SRV_TOO_MANY_DATABASES = 15304,   // %1 the limit
  MSG_SRV_LOCK_FAILED = 15305,          // %1 the lock file, %2 the system error
  MSG_SRV_STOPPING = 15306,             // %1 why (a signal or a request)
  MSG_SRV_STOPPED = 15307,
  MSG_SRV_DATABASE_UNAVAILABLE = 15308, // %1 the database file
  MSG_SRV_KEY_SOURCE_FAILED = 15309,    // %1 the key file or descriptor
  MSG_SRV_USAGE_FIRST = 15310,          // usage rows, up to MSG_SRV_USAGE_LAST
  MSG_SRV_USAGE_LAST = MSG_SRV_USAGE_FIRST + 89,  // the last number the usage rows may take
  MSG_SRV_DATABASE_ABANDONED = 15400,   // %1 the database: left unclosed by a stop after a fatal error
};
