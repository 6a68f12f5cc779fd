// The registry of the 96 built-in database options: one table (g_option_descriptors) with
// both numberings. Built-in option i has option number 2i (odd option numbers name the
// database-defined options an options extension supplies) and property number 226 + i;
// database-defined option i has option number 2i + 1 and property number 322 + i. The
// option number 194 names no option. Names, types, defaults and flags of every option are
// listed in option_descriptors.cpp and documented in the catalog README.
//
// Thread-safety: the table is written only by dbopt_set_startup_default, which the
// start-up option parser calls before any task runs; afterwards it is read-only.
#pragma once

#include <cstddef>
#include <cstdint>

// How the value word of an option is held and shown (dbopt_format_value).
enum OptionValueType : uint32_t {
  OPTTYPE_SWITCH = 1,       // 0 or 1: "On" for 1, "Off" for anything else
  OPTTYPE_INT = 2,          // signed 32-bit, decimal
  OPTTYPE_TEXT = 3,         // InternedName* or null: the text
  OPTTYPE_KEYWORD3_A = 4,   // small code, one of three keywords
  OPTTYPE_DISPLAY_TEXT = 5, // InternedName* or null: the text through the display conversion
  OPTTYPE_KEYWORD4 = 6,     // small code 0..3, one of four keywords
  OPTTYPE_KEYWORD2_A = 7,   // small code, one of two keywords
  OPTTYPE_KEYWORD3_B = 8,
  OPTTYPE_HIDDEN = 9,       // anything: no text
  OPTTYPE_UNSIGNED = 10,    // unsigned 32-bit, decimal
  OPTTYPE_COUNTER = 11,     // OptionCounterBlock*: decimal of its 64-bit value
  OPTTYPE_KEYWORD3_C = 12,
  OPTTYPE_KEYWORD2_B = 13,
  OPTTYPE_KEYWORD3_D = 14,
  OPTTYPE_KEYWORD2_C = 15,
  OPTTYPE_INT_B = 16,       // signed 32-bit, decimal
  OPTTYPE_INT_C = 17,       // signed 32-bit, decimal
  OPTTYPE_KEYWORD3_E = 18,  // its third keyword is OPTTYPE_SWITCH's second ("Off")
  OPTTYPE_TEXT_OR_DEFAULT = 19,  // InternedName* or null: the text; null shows a fixed text
  OPTTYPE_TEXT_B = 20,      // InternedName* or null: the text
};
inline constexpr uint32_t OPTTYPE_LAST = 20;

// Types whose value holds a reference on an InternedName (3, 5, 19, 20).
inline bool opttype_holds_name(uint32_t type) {
  return type == OPTTYPE_TEXT || type == OPTTYPE_DISPLAY_TEXT || type == OPTTYPE_TEXT_OR_DEFAULT ||
         type == OPTTYPE_TEXT_B;
}

// Descriptor flags.
inline constexpr uint32_t OPTFLAG_STARTUP_DEFAULT = 0x1;  // default replaced from the command line
inline constexpr uint32_t OPTFLAG_PUBLIC_ONLY = 0x2;      // can be set only for PUBLIC
inline constexpr uint32_t OPTFLAG_NEEDS_DBA = 0x4;        // setting it needs DBA authority
inline constexpr uint32_t OPTFLAG_OWN_RULES = 0x8;        // rules of its own in SET OPTION
// Stored settings are not loaded for options with either of these bits.
inline constexpr uint32_t OPTFLAG_NOT_LOADED = OPTFLAG_STARTUP_DEFAULT | OPTFLAG_OWN_RULES;

// One option. The default is a number, or for text types the address of the default
// text (built-in options: null except for the four fixed defaults below, whose length is
// `default_length`), or for OPTTYPE_COUNTER the address of the default block. The word is
// pointer-wide: a 32-bit word cannot hold an address here.
struct OptionDescriptor {
  const char* name;
  uint32_t type;
  uint32_t flags;
  uintptr_t default_value;
  uint32_t default_length;  // bytes of a fixed default text (interned with this length)
  uint32_t reserved;        // not read by the option code
};

// The 16-byte reference-counted value of an OPTTYPE_COUNTER option. A block of a
// descriptor's default starts with one count that is never dropped, so it is never freed.
struct OptionCounterBlock {
  int64_t value;
  int32_t count;  // plain count (a set with count 1 is changed by its one owner only)
  int32_t reserved;
};

inline constexpr int BUILTIN_OPTION_COUNT = 96;
inline constexpr int OPTION_NUMBER_NONE = 194;
inline constexpr int PROP_FIRST_BUILTIN_OPTION = 226;
inline constexpr int PROP_FIRST_DEFINED_OPTION = 322;

// Both numberings of a built-in option.
constexpr int bopt_number(int index) { return 2 * index; }
constexpr int bopt_property(int index) { return PROP_FIRST_BUILTIN_OPTION + index; }
constexpr bool optnum_is_builtin(int option_number) {
  return option_number >= 0 && option_number < 2 * BUILTIN_OPTION_COUNT && option_number % 2 == 0;
}

// Built-in option indexes (option number = 2 x index). The lower folders that read an
// option name it by its number next to their code (values/operator_environment.h,
// access/table_check.cpp, sql/sql_print_calls.cpp, catalog/table_parts.h); these agree.
enum BuiltinOption : int {
  BOPT_BLOCKING = 0,                  // task flag 0x400: lock conflicts wait
  BOPT_BLOCKING_TIMEOUT = 1,          // the task's lock-wait time-out (ms; 0 none)
  BOPT_CHECKPOINT_URGENCY = 2,
  BOPT_TABLE_REWRITE_LOGGING = 3,     // task flag 0x20 (table rewrite)
  BOPT_DATE_FORMAT = 4,               // fixed default text, length 10
  BOPT_DATE_ORDER = 5,                // 1 YMD, 2 MDY, 3 DMY
  BOPT_ROW_COUNT_LIMIT = 6,
  BOPT_CONVERSION_ERRORS = 7,
  BOPT_TEXT_TRUNCATION = 8,
  BOPT_LOGIN_MODE = 9,
  BOPT_DECIMAL_PRECISION = 10,        // the task's first option byte
  BOPT_TRUNCATION_WARNINGS = 11,
  BOPT_MAX_STATEMENT_COUNT = 12,
  BOPT_MAX_TEMP_SPACE = 13,
  BOPT_DECIMAL_SCALE = 14,            // the task's second option byte
  BOPT_BLANK_PADDING = 15,
  BOPT_LOGIN_PROCEDURE = 16,
  BOPT_SERVER_DISPLAY_NAME = 17,
  BOPT_TIMESTAMP_FORMAT = 18,         // fixed default text, length 23
  BOPT_TIME_FORMAT = 19,              // fixed default text, length 12
  BOPT_WAIT_FOR_COMMIT = 20,          // task flag 0x40
  BOPT_QUOTED_IDENTIFIER = 21,        // task flag 0x800
  BOPT_ANSI_PERMISSIONS = 22,
  BOPT_DEFAULT_TIMESTAMP_COLUMNS = 23,
  BOPT_CLOSE_CURSORS_ON_ROLLBACK = 24,  // task flag 0x800000
  BOPT_ISOLATION_LEVEL = 25,
  BOPT_COOPERATIVE_COMMITS = 26,
  BOPT_DELAYED_COMMITS = 27,
  BOPT_TEMP_SPACE_LIMIT_PERCENT = 28,
  BOPT_NON_KEYWORDS = 29,             // fixed 64-byte default: the (empty) keyword bitmap
  BOPT_SQL_ERROR_LEVEL = 30,
  BOPT_SQL_WARNING_LEVEL = 31,
  BOPT_ANNOUNCE_FIXED_LENGTH = 32,
  BOPT_OVERFLOW_ERRORS = 33,
  BOPT_ANSI_DEFAULTS = 34,
  BOPT_ARITHMETIC_ERRORS = 35,
  BOPT_ANSI_WARNINGS = 36,
  BOPT_ANSI_BLANKS = 37,
  BOPT_ANSI_NULLS = 38,
  BOPT_QUALIFY_GLOBAL_NAMES = 39,
  BOPT_REFERENTIAL_TRIGGERS_AFTER = 40,
  BOPT_HEX_LITERALS_BINARY = 41,
  BOPT_CLOSE_ON_END_OF_TRANSACTION = 42,  // task flag 0x200
  BOPT_CENTURY_CUTOFF = 43,
  BOPT_OPTIMISTIC_ROW_FLAGS = 44,     // task flag 0x100 (with run flag 0x200)
  BOPT_BACKGROUND_PRIORITY = 45,      // option number 90: see option_descriptors.cpp
  BOPT_CHECKPOINT_TIME = 46,
  BOPT_RECOVERY_TIME = 47,
  BOPT_EMPTY_STRING_IS_NULL = 48,     // special option C
  BOPT_PROCEDURE_PROFILING = 49,
  BOPT_LOG_DEADLOCKS = 50,
  BOPT_FLOAT_AS_DOUBLE = 51,
  BOPT_TIMESTAMP_INCREMENT = 52,      // microseconds
  BOPT_BACKSLASH_ESCAPES = 53,
  BOPT_MAX_QUERY_TASKS = 54,
  BOPT_PREFETCH = 55,
  BOPT_LOCK_REJECTED_ROWS = 56,
  BOPT_MAX_HASH_SIZE = 57,
  BOPT_CHAINED_TRANSACTIONS = 58,
  BOPT_AUTO_COMMIT = 59,
  BOPT_NULLS_ALLOWED_BY_DEFAULT = 60,
  BOPT_LOCK_WAIT_TIMEOUT = 61,
  BOPT_COLLECT_STATISTICS_ON_CHANGES = 62,
  BOPT_MAX_CURSOR_COUNT = 63,         // error 193 beyond it
  BOPT_MIN_PASSWORD_LENGTH = 64,
  BOPT_AUDITING = 65,                 // special option A (option number 130)
  BOPT_RETURN_DATE_TIME_AS_STRING = 66,  // special option B
  BOPT_RTRUNCATION_LEVEL = 67,
  BOPT_TSQL_VARIABLES = 68,
  BOPT_CURSOR_UPDATE_MODE = 69,       // cursor settings decision (option number 138)
  BOPT_DEFAULT_DBSPACE = 70,
  BOPT_TEMP_TABLE_DBSPACE = 71,
  // On: TRUNCATE first checks that the transaction may end now (81, 317, 311), and may
  // empty a table as a definition statement that commits (option number 144).
  BOPT_TRUNCATE_WITH_AUTO_COMMIT = 72,
  BOPT_MAX_STATEMENT_ROWS = 73,       // option number 146: Database::option_146_value
  BOPT_STATEMENT_NESTING_LIMIT = 74,  // 2..64; option number 148: Database::option_148_value
  BOPT_QUERY_NESTING_LIMIT = 75,      // 2..64
  BOPT_OPTIMIZATION_GOAL = 76,
  BOPT_CAPTURE_TABLES = 77,           // special option E (own rules, needs DBRUN_MODE3)
  BOPT_OPTIMIZER_CAPTURE = 78,        // 1 only with DBCAP_CAPTURE (option number 156)
  BOPT_CAPTURE_STORE_PLANS = 79,      // option number 158
  BOPT_CAPTURE_STATEMENT_LIMIT = 80,  // option number 160
  BOPT_TRUNCATE_TIMESTAMPS_TO_DATE = 81,
  BOPT_TSQL_ERROR_HANDLING = 82,
  BOPT_DISTINGUISH_CHAR_AND_VARCHAR = 83,  // option number 166
  BOPT_INTERNAL_CONNECTION_STATE = 84,
  BOPT_FIRST_DAY_OF_WEEK = 85,        // 1..7
  BOPT_CAPTURE_STATEMENT_TEXT = 86,   // option number 172
  BOPT_REQUEST_TIMEOUT = 87,          // option number 174: Database::option_174_value
  BOPT_CLIENT_INFO_LABEL = 88,
  BOPT_OPTIMIZER_SWITCHES = 89,       // digit string read from its end
  BOPT_USER_ESTIMATES = 90,
  BOPT_MAX_PLANS_CACHED = 91,         // the plan cache's length (option number 182)
  BOPT_MAX_WORK_TABLES = 92,
  // The share of the page cache, in percent, that a connection's cached plans may keep
  // resident between their uses; 0 pages a plan out after each use (option number 186).
  BOPT_PLAN_RESIDENCY_PERCENT = 93,
  BOPT_CLIENT_LIBRARY_LABEL = 94,     // special option D
  BOPT_PERCENT_AS_COMMENT = 95,
};

// Bounds that SET OPTION checks for options 74 and 75.
inline constexpr int32_t OPT_NESTING_LIMIT_MIN = 2;
inline constexpr int32_t OPT_NESTING_LIMIT_MAX = 64;

// The fixed texts of the keyword types and of OPTTYPE_TEXT_OR_DEFAULT's null.
inline constexpr const char* OPT_SWITCH_ON_TEXT = "On";
inline constexpr const char* OPT_SWITCH_OFF_TEXT = "Off";
extern const char* const g_option_null_default_text;

extern OptionDescriptor g_option_descriptors[BUILTIN_OPTION_COUNT];

// The keyword of a code of a keyword type (1, 4, 6..8, 12..15, 18); null when the type has
// no keywords or the code none.
const char* dbopt_keyword_text(uint32_t type, uint32_t code);
// Number of keywords of a keyword type (0 for other types) and the code of the k-th.
uint32_t dbopt_keyword_count(uint32_t type);
uint32_t dbopt_keyword_code(uint32_t type, uint32_t k);

// Sets the default of built-in option i to `value`, marks it OPTFLAG_STARTUP_DEFAULT and
// answers its descriptor; null for i outside 0..95.
OptionDescriptor* dbopt_set_startup_default(int index, uintptr_t value);
// The default value word of built-in option i (0 for i outside 0..95).
uintptr_t dbopt_startup_default(int index);
// The address of g_option_descriptors.
OptionDescriptor* dbopt_descriptor_table();
// The descriptor of built-in option i; null outside 0..95.
const OptionDescriptor* dbopt_builtin_descriptor(int index);
