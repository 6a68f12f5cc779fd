// What the counters and properties of the runtime need of the database object and of the
// option tables. Declared here until the database module lands; the database module
// implements them.
//
// Thread-safety: the counter array lives as long as the database; counters are updated
// with relaxed atomic additions (runtime/counters.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct Connection;

// The database's activity counters, numbers 0 to 75 (DB_COUNTER_COUNT words, index n).
uint32_t* db_counter_array(Database* db);
// The database's flags word (0x80: the capability that db_check_capability_bit tests).
uint32_t db_flags_word(const Database* db);

// Property number of an option name: 226 + i for built-in option i, 322 + i for
// database-defined option i, -1 when no option has that name.
int dbopt_property_number(const char* name);
// Name and description of the option behind property number n (226 and above); none
// when there is no such option.
const char* dbopt_property_name(int property_number);
const char* dbopt_property_second_text(int property_number);
// The connection's value of option `option_number` (even: built-in option n/2, odd:
// database-defined option n/2) as text; false when there is no such option.
bool dbopt_value_text(Connection* connection, int option_number, char* buffer, size_t size);
struct OptionSet;
// The first 32-bit word of the value of option `option_number` in an option set (even:
// built-in option n/2, odd: database-defined option n/2); nonzero means on.
uint32_t dbopt_value_word(const OptionSet* options, int option_number);
// Address of the 8-byte value of option number n of a set (text-valued options hold the
// address of their text record there).
void* dbopt_value_ptr(const OptionSet* set, int option_number);
