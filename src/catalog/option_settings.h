// Option settings: the text forms SET OPTION accepts, their validation, the stored settings
// of system table 12 (one row per user and option: user id, option name, setting text;
// user 2 is PUBLIC, whose settings are the database-wide defaults), their loading into an
// option set at database open and at login, the catalog side of option queries, and the
// option accessors of a database and a task.
//
// The statement that sets an option, its permission rules and follow-ups live with the
// connection (server/option_statement.h); this module has no notion of a connection beyond
// the option set it is handed.
//
// Thread-safety: a database's own set is read under its options_lock taken shared and
// replaced under it exclusively; table 12 is changed only inside the database's exclusive
// section, in the current connection's transaction (CatalogRowCursor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/option_set.h"

struct Database;
struct TaskContext;

// The user whose settings are the database's defaults.
inline constexpr uint32_t OPT_PUBLIC_USER_ID = 2;

// How a setting text is validated: 1 by SET OPTION, 2 when stored settings are loaded.
inline constexpr int OPT_PARSE_SET = 1;
inline constexpr int OPT_PARSE_LOAD = 2;

// Longest text an option of a text type takes (characters).
inline constexpr size_t OPT_TEXT_VALUE_MAX = 64;

// The option of a name, compared with the database's collation: built-in options first,
// then database-defined ones. Answers the option number (OPTION_NUMBER_NONE when unknown)
// and the descriptor (null when unknown).
int dbopt_find_option(const Database* db, const char* name, const OptionDescriptor** descriptor);

// Converts a setting text to a value word by the option's type: keywords (any letter case)
// or their code in decimal, signed and unsigned 32-bit decimals, a 64-bit decimal in a new
// counter block (count 1), or an interned text of at most 64 characters (an empty text is no
// text). The caller owns the reference a text or block value holds (dbopt_drop_value).
// False with error row 2 (the text as argument) when the text fits no form.
bool dbopt_parse_value(uint64_t* out, const OptionDescriptor* descriptor, const char* text, Database* db);
// Validates a setting of option number n: database-defined options through the options
// extension (none exists yet: such a setting is refused); built-in ones by
// dbopt_parse_value, then the bounds of options 74 and 75 (2..64) and the capture rule of
// option 78 (1 only with DBCAP_CAPTURE). False when refused; *out then holds nothing.
bool dbopt_parse_setting(Database* db, int option_number, const OptionDescriptor* descriptor, uint64_t* out,
                         const char* text, int mode);
// Drops the reference a parsed value holds (text and counter types).
void dbopt_drop_value(const OptionDescriptor* descriptor, uint64_t value);

// ---- System table 12 -------------------------------------------------------------------
// The setting of a user's option row: 1 found (text in *setting), 0 no row, -1 failed
// (error recorded). Names compare with the database's collation.
int dbopt_setting_find(Database* db, uint32_t user_id, const char* name, std::string* setting);
// The number of rows of an option name over every user; -1 when the read failed.
int dbopt_setting_count(Database* db, const char* name);
// Writes a user's row: the text inserted or the row updated, or with a null text the row
// deleted. Inside the database's exclusive section, in the current connection's
// transaction. False with the error recorded.
bool dbopt_setting_store(Database* db, uint32_t user_id, const char* name, const char* text);

// Loads the stored settings of a user into the set in *slot: every row of the user whose
// option is known and loadable (not marked OPTFLAG_NOT_LOADED; a PUBLIC-only option only
// for PUBLIC) is validated (mode 2) and set at `level`; a row that does not validate keeps
// the default and records warning 486 with the option and user names (and, for options of
// type 2, message 10336 on the console log). Answers the number of settings applied, or -1
// when table 12 could not be read.
int dbopt_load_user_settings(OptionSet** slot, uint32_t user_id, uint32_t level, bool notify);
// A query's catalog fallback for an option the server does not know: the user's row, then
// PUBLIC's; 473 with the text, or 474 (recorded as a warning) when neither exists.
uint32_t dbopt_query_catalog(Database* db, uint32_t user_id, const char* name, std::string* setting);

// ---- Database and task accessors ----------------------------------------------------------
// The first word of built-in option i (defined false) or database-defined option i of the
// database's set, under its options_lock shared; 0 when there is no such value.
uint32_t db_option_value(Database* db, int index, bool defined);
// A reference on the database's current set (copy on write: a change copies it), or null.
OptionSet* db_options_copy(Database* db);
// Applies a value to the database's own set at level 1 (PUBLIC), under its options_lock,
// without notification, and refreshes option_146_value and, with DBCAP_OPTION_148,
// option_148_value. The caller keeps its own reference on the value.
bool db_options_set_public(Database* db, int option_number, uint64_t value);

// Succeeds when the current database has run flag 0x20; else error 318 with message 9065.
bool dbopt_require_feature();
// The same; a database of format 40 or below, or 1000..1006, fails at once with message
// 9067.
bool dbopt_require_feature_by_format();

// Task option bits copied from a connection's set (dbopt_apply_to_task): each bit is the
// low bit of the option named next to it.
inline constexpr uint32_t TASKOPT_TABLE_REWRITE = 0x20;          // option 3 (number 6)
inline constexpr uint32_t TASKOPT_WAIT_FOR_COMMIT = 0x40;        // option 20 (number 40), or run flag 0x100
inline constexpr uint32_t TASKOPT_OPTIMISTIC_ROWS = 0x100;       // option 44 (number 88), with run flag 0x200
inline constexpr uint32_t TASKOPT_CLOSE_ON_END = 0x200;          // option 42 (number 84)
inline constexpr uint32_t TASKOPT_MAY_WAIT_FOR_LOCKS = 0x400;    // option 0 (blocking)
inline constexpr uint32_t TASKOPT_QUOTED_IDENTIFIER = 0x800;     // option 21 (number 42)
inline constexpr uint32_t TASKOPT_ALL = 0x20 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800;

// Copies a set's values into a task: the option bits above into its flags, option 1
// (number 2; when 0, option 61) into its lock timeout, option 87 (number 174) of the database into option_174_value. Option number 90
// (background_priority) at 1 lowers the running thread's priority one step when every task
// runs on a thread of its own and the thread is not lowered yet (plat_thread_lower_priority).
void dbopt_apply_set_to_task(const OptionSet* set, Database* db, TaskContext* task);
