// Numbered properties: the property number space and its names, and the text values of
// connection properties.
//   0 to 225   built-in properties (PROP_BUILTIN_COUNT rows of name and description)
//   226 + i    built-in option i (i from 0 to 95)
//   322 + i    database-defined option i
// Connection properties are 116 to 220 of the built-in range, plus the connection
// counters and options.
//
// Thread-safety: the tables are constant; prop_connection_value holds the target
// connection's slot lock while it reads the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/connection_flags.h"

constexpr int PROP_BUILTIN_COUNT = 226;
constexpr int PROP_BUILTIN_OPTION_BASE = 226;
constexpr int PROP_DATABASE_OPTION_BASE = 322;
constexpr int PROP_CONNECTION_FIRST = 116;
constexpr int PROP_CONNECTION_LAST = 220;

// Texts that some connection properties answer.
constexpr const char* PROP_NO_LINK_TEXT = "local";  // 128, 194 without a communication link
constexpr const char* PROP_EMPTY_VALUE_TEXT = "";   // 133, 134 without a related connection
constexpr const char* PROP_YES_TEXT = "Yes";
constexpr const char* PROP_NO_TEXT = "No";
constexpr const char* PROP_FLAG_SET_TEXT = "On";    // 157 by connection flag 0x200000
constexpr const char* PROP_FLAG_CLEAR_TEXT = "Off";


// Texts that some server properties answer.
// 136: the platform, chosen by the operating-system family predicates (runtime/os_family.h)
// in this order: three for the older consumer family, two for named releases of the
// business family, and the last for everything else, which is where Linux answers.
constexpr const char* PROP_PLATFORM_TEXTS[6] = {"Windows ME", "Windows 98", "Windows 95",
                                                "Windows XP", "Windows 2000", "Linux"};
// 152 when no automatic stop time is set.
constexpr const char* PROP_NO_STOP_TIME_TEXT = "None";
// 153 by the login-refusal switch of the server.
constexpr const char* PROP_LOGINS_REFUSED_TEXT = "Refused";
constexpr const char* PROP_LOGINS_ACCEPTED_TEXT = "Accepted";
// 154 by the request-logging level: 2, 1, anything else.
constexpr const char* PROP_REQUEST_LOG_FULL_TEXT = "All";
constexpr const char* PROP_REQUEST_LOG_BRIEF_TEXT = "Brief";
constexpr const char* PROP_REQUEST_LOG_OFF_TEXT = "None";
// 216 by the statement-text retention switch of the server.
constexpr const char* PROP_STATEMENT_TEXTS_KEPT_TEXT = "On";
constexpr const char* PROP_STATEMENT_TEXTS_DROPPED_TEXT = "Off";

struct PropertyRow {
  const char* name;
  const char* second_text;  // a short description
};

// The built-in property table (PROP_BUILTIN_COUNT rows).
const PropertyRow* prop_builtin_table();

// The number of the property called `name` (compared without regard to case): a built-in
// row's index, else the option lookup (226 + i, 322 + i), else -1.
int prop_number_by_name(const char* name);
// Name and description of property n; none for an unknown number.
const char* prop_name_by_number(int n);
const char* prop_second_text_by_number(int n);

// Writes the text value of property n of the connection with id `connection_id` into
// buffer (cut to size - 1 characters, terminated). False, writing nothing, when there is no
// such connection or the property is not served.
bool prop_connection_value(uint32_t connection_id, int n, char* buffer, size_t size);

// Property 130's number derived from the slot value v: (v x 0x21F73E29) mod 2^31.
inline uint32_t prop_slot_hash(uint32_t v) { return (v * 0x21F73E29u) & 0x7FFFFFFFu; }

// Database flag tested by db_check_capability_bit.
constexpr uint32_t DB_FLAG_CAPABILITY = 0x80u;
struct Database;
// True when the current task's database has DB_FLAG_CAPABILITY set; otherwise records
// error 318 (ERR_NEEDS_NEWER_FORMAT) with the text of message 9063 and answers false.
bool db_check_capability_bit();
// The same for a given database (none counts as lacking the capability).
bool db_check_capability_of(const Database* db);
