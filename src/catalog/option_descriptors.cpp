// The built-in option table and the keyword texts of the keyword types.
#include "catalog/option_descriptors.h"

#include "runtime/option_services.h"

#include <cstring>

namespace {

// The fixed default texts. The date, timestamp and time pictures are 10, 23 and 12
// characters; the non-keywords default is a 64-byte field that holds an empty keyword
// bitmap (no keyword made an identifier).
const char kDateFormat[] = "YYYY-MM-DD";
// The array is const and static, so its address can sit in the table for the whole run. A change
// of this picture also needs the length 10 in the date_format row changed, because the table
// stores that length as its own number.
const char kTimestampFormat[] = "YYYY-MM-DD HH:NN:SS.SSS";
const char kTimeFormat[] = "HH:NN:SS.SSS";
// The non_keywords row gives the length as a literal 64, so resizing this array means changing
// that row too. The length can't be measured as for a text, since a scan for a terminator would
// stop at the first zero byte.
const char kNonKeywordsField[64] = {};
// The option numbers that lower folders read by number name these options.
static_assert(OPTNUM_CLIENT_INFO_LABEL == bopt_number(BOPT_CLIENT_INFO_LABEL));
// sizeof counts the terminating zero, hence the minus one: "YYYY-MM-DD" takes 11 bytes and counts
// as 10. The build stops when a picture is edited and its length here is not; the same numbers
// stand in the table rows and must follow.
static_assert(sizeof kDateFormat - 1 == 10 && sizeof kTimestampFormat - 1 == 23 && sizeof kTimeFormat - 1 == 12);

// The default block of the one counter option (never freed: its count is never dropped).
OptionCounterBlock g_max_temp_space_default{0, 1, 0};

// Lets one integer-wide default field hold either a number or the address of a text; the
// descriptor's type tells which. Only the address is kept, so the text must outlive the table. The
// cast is not a constant expression, so the table may be filled at program start, and static
// initializers in other files can't count on finding it ready.
uintptr_t text_default(const char* text) { return reinterpret_cast<uintptr_t>(text); }

// Shorthand for rows that carry both flags. Rows needing just one name it directly, as
// login_procedure and max_statement_rows do, and capture_tables adds a further flag with an OR.
constexpr uint32_t kPublicDba = OPTFLAG_PUBLIC_ONLY | OPTFLAG_NEEDS_DBA;

// Pairs the number an option stores with the word shown for it. The code is independent of the
// position in its array, so lookups by text go by code and listings go by position.
struct Keyword {
  uint32_t code;
  const char* text;
};

// On comes first, so position 0 has code 1 and position 1 has code 0. This order shows only when
// the keywords are listed by position; the text lookup answers a switch without reading the array.
const Keyword kSwitch[] = {{1, OPT_SWITCH_ON_TEXT}, {0, OPT_SWITCH_OFF_TEXT}};
// Codes start at 1 here, so code 0 has no text and the date_order default of 1 means YMD.
const Keyword kDateOrder[] = {{1, "YMD"}, {2, "MDY"}, {3, "DMY"}};
const Keyword kUserEstimates[] = {{0, "Disabled"}, {1, "Enabled"}, {2, "Override-Default"}, {3, "Override-Magic"}};
// The optimization_goal row has default 1, which is All-rows, the second entry.
const Keyword kOptimizationGoal[] = {{0, "First-row"}, {1, "All-rows"}};
const Keyword kCursorUpdate[] = {{0, "Default"}, {1, "Read-only"}, {2, "Updatable"}};
const Keyword kLoginMode[] = {{0, "Standard"}, {1, "Integrated"}, {2, "Mixed"}};
// Two options use this set, string_truncation and truncation_warnings, so a changed word or code
// affects both.
const Keyword kTruncationWarnings[] = {{0, "Warn"}, {1, "Ignore"}};
const Keyword kPadding[] = {{0, "None"}, {1, "Full"}, {2, "Trailing"}};
// The prefetch row has default 1, so Conditional applies unless another default is set.
const Keyword kPrefetch[] = {{0, "Always"}, {1, "Conditional"}};
// Its third keyword is the switch's second.
const Keyword kErrorHandling[] = {{0, "Stop"}, {1, "Continue"}, {2, OPT_SWITCH_OFF_TEXT}};

// A borrowed view of one of the static arrays above; nothing is copied or freed. A type without
// keywords has a null pointer and count 0, which keeps loops over it from touching the pointer.
struct KeywordSet {
  const Keyword* keywords;
  uint32_t count;
};

// Takes the array by reference so that N is deduced from it. Adding a keyword to an array
// therefore corrects its count with no second edit, and passing a plain pointer does not compile.
template <size_t N>
constexpr KeywordSet set_of(const Keyword (&k)[N]) {
  return KeywordSet{k, static_cast<uint32_t>(N)};
}

// The single place that ties an option type to its words; the text, count and code lookups below
// all go through it. A new keyword type needs a case here, and since the type is a plain integer
// the compiler won't point out a missing one.
KeywordSet keyword_set(uint32_t type) {
  switch (type) {
    case OPTTYPE_SWITCH: return set_of(kSwitch);
    case OPTTYPE_KEYWORD3_A: return set_of(kDateOrder);
    case OPTTYPE_KEYWORD4: return set_of(kUserEstimates);
    case OPTTYPE_KEYWORD2_A: return set_of(kOptimizationGoal);
    case OPTTYPE_KEYWORD3_B: return set_of(kCursorUpdate);
    case OPTTYPE_KEYWORD3_C: return set_of(kLoginMode);
    case OPTTYPE_KEYWORD2_B: return set_of(kTruncationWarnings);
    case OPTTYPE_KEYWORD3_D: return set_of(kPadding);
    case OPTTYPE_KEYWORD2_C: return set_of(kPrefetch);
    case OPTTYPE_KEYWORD3_E: return set_of(kErrorHandling);
    // Numeric, text and unknown types land here, so callers see zero keywords instead of an error.
    default: return KeywordSet{nullptr, 0};
  }
}

}  // namespace

// A const pointer at namespace scope is private to its file unless an extern declaration comes
// before it, so use from other files depends on one in an included header.
const char* const g_option_null_default_text = "system";

// name, type, flags, default, default length, reserved. Keep the README's table in step.
OptionDescriptor g_option_descriptors[BUILTIN_OPTION_COUNT] = {
    {"blocking", OPTTYPE_SWITCH, 0, 1, 0, 0},                                      // 0
    {"blocking_timeout", OPTTYPE_INT, 0, 0, 0, 0},                                 // 1
    {"checkpoint_urgency", OPTTYPE_INT_B, kPublicDba, 0, 0, 0},                    // 2
    {"table_rewrite_logging", OPTTYPE_SWITCH, 0, 0, 0, 0},                         // 3
    {"date_format", OPTTYPE_TEXT, 0, text_default(kDateFormat), 10, 0},            // 4
    {"date_order", OPTTYPE_KEYWORD3_A, 0, 1, 0, 0},                                // 5
    {"row_count_limit", OPTTYPE_INT, 0, 0, 0, 0},                                  // 6
    {"conversion_errors", OPTTYPE_SWITCH, 0, 1, 0, 0},                             // 7
    {"string_truncation", OPTTYPE_KEYWORD2_B, 0, 0, 0, 0},                         // 8
    {"login_mode", OPTTYPE_KEYWORD3_C, kPublicDba, 0, 0, 0},                       // 9
    {"decimal_precision", OPTTYPE_INT, 0, 30, 0, 0},                               // 10
    {"truncation_warnings", OPTTYPE_KEYWORD2_B, 0, 0, 0, 0},                       // 11
    {"max_statement_count", OPTTYPE_UNSIGNED, OPTFLAG_NEEDS_DBA, 50, 0, 0},        // 12
    {"max_temp_space", OPTTYPE_COUNTER, kPublicDba,
     reinterpret_cast<uintptr_t>(&g_max_temp_space_default), 0, 0},               // 13
    {"decimal_scale", OPTTYPE_INT, 0, 6, 0, 0},                                    // 14
    {"blank_padding", OPTTYPE_KEYWORD3_D, kPublicDba, 0, 0, 0},                    // 15
    {"login_procedure", OPTTYPE_TEXT_B, OPTFLAG_NEEDS_DBA, 0, 0, 0},               // 16
    {"server_display_name", OPTTYPE_DISPLAY_TEXT, 0, 0, 0, 0},                     // 17
    {"timestamp_format", OPTTYPE_TEXT, 0, text_default(kTimestampFormat), 23, 0},  // 18
    {"time_format", OPTTYPE_TEXT, 0, text_default(kTimeFormat), 12, 0},            // 19
    {"wait_for_commit", OPTTYPE_SWITCH, 0, 0, 0, 0},                               // 20
    {"quoted_identifier", OPTTYPE_SWITCH, 0, 1, 0, 0},                             // 21
    {"ansi_permissions", OPTTYPE_SWITCH, 0, 1, 0, 0},                              // 22
    {"default_timestamp_columns", OPTTYPE_SWITCH, 0, 0, 0, 0},                     // 23
    {"close_cursors_on_rollback", OPTTYPE_SWITCH, 0, 0, 0, 0},                     // 24
    {"isolation_level", OPTTYPE_INT, 0, 0, 0, 0},                                  // 25
    {"cooperative_commits", OPTTYPE_SWITCH, 0, 1, 0, 0},                           // 26
    {"delayed_commits", OPTTYPE_SWITCH, 0, 0, 0, 0},                               // 27
    {"temp_space_limit_percent", OPTTYPE_INT_C, kPublicDba, 0, 0, 0},              // 28
    {"non_keywords", OPTTYPE_TEXT_B, 0, text_default(kNonKeywordsField), 64, 0},   // 29
    {"sql_error_level", OPTTYPE_INT, 0, 0, 0, 0},                                  // 30
    {"sql_warning_level", OPTTYPE_INT, 0, 0, 0, 0},                                // 31
    {"announce_fixed_length", OPTTYPE_SWITCH, 0, 0, 0, 0},                         // 32
    {"overflow_errors", OPTTYPE_SWITCH, 0, 0, 0, 0},                               // 33
    {"ansi_defaults", OPTTYPE_SWITCH, 0, 0, 0, 0},                                 // 34
    {"arithmetic_errors", OPTTYPE_SWITCH, 0, 0, 0, 0},                             // 35
    {"ansi_warnings", OPTTYPE_SWITCH, 0, 0, 0, 0},                                 // 36
    {"ansi_blanks", OPTTYPE_SWITCH, 0, 0, 0, 0},                                   // 37
    {"ansi_nulls", OPTTYPE_SWITCH, 0, 1, 0, 0},                                    // 38
    {"qualify_global_names", OPTTYPE_SWITCH, 0, 0, 0, 0},                          // 39
    {"referential_triggers_after", OPTTYPE_SWITCH, 0, 0, 0, 0},                    // 40
    {"hex_literals_binary", OPTTYPE_SWITCH, 0, 1, 0, 0},                           // 41
    {"close_on_end_of_transaction", OPTTYPE_SWITCH, 0, 0, 0, 0},                   // 42
    {"century_cutoff", OPTTYPE_INT, 0, 50, 0, 0},                                  // 43
    {"optimistic_row_flags", OPTTYPE_SWITCH, 0, 0, 0, 0},                          // 44
    // Option number 90. The one option behind "option 90" where the text means an option
    // number: a connection at background priority has its operating-system thread lowered
    // one step when it becomes current (thread mode), and its table checks look for a
    // cancel at every row. Built-in option 90 (user estimates) is another option.
    {"background_priority", OPTTYPE_SWITCH, 0, 0, 0, 0},                           // 45
    {"checkpoint_time", OPTTYPE_INT, kPublicDba, 60, 0, 0},                        // 46
    {"recovery_time", OPTTYPE_INT, kPublicDba, 2, 0, 0},                           // 47
    {"empty_string_is_null", OPTTYPE_SWITCH, 0, 0, 0, 0},                          // 48
    {"procedure_profiling", OPTTYPE_SWITCH, OPTFLAG_NEEDS_DBA, 0, 0, 0},           // 49
    {"log_deadlocks", OPTTYPE_SWITCH, kPublicDba, 0, 0, 0},                        // 50
    {"float_as_double", OPTTYPE_SWITCH, 0, 0, 0, 0},                               // 51
    {"timestamp_increment", OPTTYPE_INT, 0, 1, 0, 0},                              // 52
    {"backslash_escapes", OPTTYPE_SWITCH, 0, 0, 0, 0},                             // 53
    {"max_query_tasks", OPTTYPE_INT, 0, 0, 0, 0},                                  // 54
    {"prefetch", OPTTYPE_KEYWORD2_C, 0, 1, 0, 0},                                  // 55
    {"lock_rejected_rows", OPTTYPE_SWITCH, 0, 0, 0, 0},                            // 56
    {"max_hash_size", OPTTYPE_UNSIGNED, 0, 10, 0, 0},                              // 57
    {"chained_transactions", OPTTYPE_SWITCH, 0, 1, 0, 0},                          // 58
    {"auto_commit", OPTTYPE_SWITCH, 0, 0, 0, 0},                                   // 59
    {"nulls_allowed_by_default", OPTTYPE_SWITCH, 0, 1, 0, 0},                      // 60
    {"lock_wait_timeout", OPTTYPE_UNSIGNED, 0, 0, 0, 0},                           // 61
    {"collect_statistics_on_changes", OPTTYPE_SWITCH, 0, 1, 0, 0},                 // 62
    {"max_cursor_count", OPTTYPE_INT, 0, 50, 0, 0},                                // 63
    {"min_password_length", OPTTYPE_INT, kPublicDba, 0, 0, 0},                     // 64
    {"auditing", OPTTYPE_SWITCH, kPublicDba, 0, 0, 0},                             // 65
    {"return_date_time_as_string", OPTTYPE_SWITCH, 0, 0, 0, 0},                    // 66
    {"rtruncation_level", OPTTYPE_INT, 0, 0, 0, 0},                                // 67
    {"tsql_variables", OPTTYPE_SWITCH, 0, 0, 0, 0},                                // 68
    {"cursor_update_mode", OPTTYPE_KEYWORD3_B, 0, 0, 0, 0},                        // 69
    {"default_dbspace", OPTTYPE_TEXT_OR_DEFAULT, 0, 0, 0, 0},                      // 70
    {"temp_table_dbspace", OPTTYPE_TEXT, 0, 0, 0, 0},                              // 71
    {"truncate_with_auto_commit", OPTTYPE_SWITCH, 0, 1, 0, 0},                     // 72
    {"max_statement_rows", OPTTYPE_UNSIGNED, OPTFLAG_PUBLIC_ONLY, 0x7FFFFFFF, 0, 0},  // 73
    {"statement_nesting_limit", OPTTYPE_INT, kPublicDba, 10, 0, 0},                // 74
    {"query_nesting_limit", OPTTYPE_INT, 0, 10, 0, 0},                             // 75
    {"optimization_goal", OPTTYPE_KEYWORD2_A, 0, 1, 0, 0},                         // 76
    {"capture_tables", OPTTYPE_SWITCH, kPublicDba | OPTFLAG_OWN_RULES, 0, 0, 0},   // 77
    {"optimizer_capture", OPTTYPE_SWITCH, 0, 0, 0, 0},                             // 78
    {"capture_store_plans", OPTTYPE_SWITCH, 0, 0, 0, 0},                           // 79
    {"capture_statement_limit", OPTTYPE_INT, 0, 1000, 0, 0},                       // 80
    {"truncate_timestamps_to_date", OPTTYPE_SWITCH, 0, 0, 0, 0},                   // 81
    {"tsql_error_handling", OPTTYPE_KEYWORD3_E, 0, 0, 0, 0},                       // 82
    {"distinguish_char_and_varchar", OPTTYPE_SWITCH, 0, 0, 0, 0},                  // 83
    {"internal_connection_state", OPTTYPE_HIDDEN, OPTFLAG_OWN_RULES, 0, 0, 0},     // 84
    {"first_day_of_week", OPTTYPE_INT, 0, 7, 0, 0},                                // 85
    {"capture_statement_text", OPTTYPE_SWITCH, 0, 0, 0, 0},                        // 86
    {"request_timeout", OPTTYPE_INT, kPublicDba, 0, 0, 0},                         // 87
    {"client_info_label", OPTTYPE_TEXT, 0, 0, 0, 0},                               // 88
    {"optimizer_switches", OPTTYPE_TEXT, 0, 0, 0, 0},                              // 89
    {"user_estimates", OPTTYPE_KEYWORD4, 0, 1, 0, 0},                              // 90
    {"max_plans_cached", OPTTYPE_INT, 0, 20, 0, 0},                                // 91
    {"max_work_tables", OPTTYPE_UNSIGNED, 0, 0, 0, 0},                             // 92
    {"plan_residency_percent", OPTTYPE_INT, 0, 0, 0, 0},                           // 93
    {"client_library_label", OPTTYPE_TEXT, 0, 0, 0, 0},                            // 94
    {"percent_as_comment", OPTTYPE_SWITCH, 0, 0, 0, 0},                            // 95
};

// Finds the word for a stored code, not for a position: with OPTTYPE_KEYWORD3_A, code 2 gives MDY
// and code 0 gives null. Null also comes back for a type without keywords, so callers must check.
// The text is static and must not be freed.
const char* dbopt_keyword_text(uint32_t type, uint32_t code) {
  KeywordSet set = keyword_set(type);
  // A switch never yields null: every code other than 1 reads as off, so code 7 gives the same
  // text as 0.
  if (type == OPTTYPE_SWITCH) return code == 1 ? OPT_SWITCH_ON_TEXT : OPT_SWITCH_OFF_TEXT;
  // Searches instead of indexing because codes need not match positions. For the date orders, code
  // 3 sits at index 2, and using it as an index would read past the end.
  for (uint32_t k = 0; k < set.count; ++k)
    if (set.keywords[k].code == code) return set.keywords[k].text;
  return nullptr;
}

// The bound for walking a type's keywords by position with dbopt_keyword_code; 0 means that the
// type has none.
uint32_t dbopt_keyword_count(uint32_t type) { return keyword_set(type).count; }

// Turns a position into a code, which dbopt_keyword_text then turns into a word. Position 2 of
// OPTTYPE_KEYWORD3_A gives 3. Past the end the answer is 0, which is also a real code in most
// sets, so callers should stop at dbopt_keyword_count.
uint32_t dbopt_keyword_code(uint32_t type, uint32_t k) {
  KeywordSet set = keyword_set(type);
  return k < set.count ? set.keywords[k].code : 0;
}

// Replaces a built-in default in the shared table itself, so later readers of the entry see the
// new value and the old one is not kept. For a text option, value is an address that is stored
// without copying, so the text must stay alive and unchanged. No lock is taken here; the caller
// has to keep this apart from concurrent readers.
OptionDescriptor* dbopt_set_startup_default(int index, uintptr_t value) {
  // The index is the position in the table, not the option number: background_priority has option
  // number 90 but index 45, while index 90 is user_estimates.
  if (index < 0 || index >= BUILTIN_OPTION_COUNT) return nullptr;
  OptionDescriptor* d = &g_option_descriptors[index];
  d->default_value = value;
  // The old length belongs to the replaced text, so it is measured again: a 13-character text put
  // in place of a 10-character one stores 13. Zero means no text and must skip strlen, which may
  // not be given a null pointer. Other types keep their length field as it was.
  if (opttype_holds_name(d->type))
    d->default_length = value == 0 ? 0 : static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(value)));
  // Added with an OR so that the entry's permission flags survive. Nothing in this function clears
  // the mark again.
  d->flags |= OPTFLAG_STARTUP_DEFAULT;
  return d;
}

// Gives the raw field, which the caller must read according to the option's type: a number, a text
// address or a counter block address. A bad index gives 0, just like an option whose default is 0,
// such as blocking_timeout; dbopt_builtin_descriptor tells the two apart.
uintptr_t dbopt_startup_default(int index) {
  return index < 0 || index >= BUILTIN_OPTION_COUNT ? 0 : g_option_descriptors[index].default_value;
}

// Hands out the writable table with no bounds check, so callers must keep their index below
// BUILTIN_OPTION_COUNT. A default written directly through it gets neither the new length nor the
// flag that dbopt_set_startup_default sets.
OptionDescriptor* dbopt_descriptor_table() { return g_option_descriptors; }

// The checked, read-only way to one entry, with null for an index out of range. It points at the
// live entry, not a copy, so a startup default set later shows through a pointer obtained earlier.
const OptionDescriptor* dbopt_builtin_descriptor(int index) {
  return index < 0 || index >= BUILTIN_OPTION_COUNT ? nullptr : &g_option_descriptors[index];
}
