// Option sets: the values of the built-in and database-defined options of a database or a
// connection, reference counted and copied on write. A connection's set starts as a
// shared reference to its database's set (dbopt_set_assign); the first change through
// dbopt_set_value copies it. Values of text types hold a reference on an InternedName,
// values of OPTTYPE_COUNTER one on their OptionCounterBlock; a copy takes a reference on
// each, a release drops them.
//
// Thread-safety: a set's count and the counts of the values it holds change atomically,
// since connections share sets across tasks. A set with count 1 belongs to one holder and
// is changed without a lock. A database's own set is replaced under its options_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "catalog/option_descriptors.h"
#include "runtime/option_services.h"

struct Database;
class Connection;

// Setting levels.
enum OptionLevel : uint32_t {
  OPTLEVEL_DEFAULT = 0,
  OPTLEVEL_PUBLIC = 1,
  OPTLEVEL_USER = 2,
  OPTLEVEL_TEMPORARY = 3,
};

// One value: the value word (8 bytes, since it may hold an address) and the level of the
// setting it came from. dbopt_value_ptr answers the address of `word`; its first 32-bit
// word (the low half) is what dbopt_value_word reads.
struct OptionValue {
  uint64_t word;
  uint32_t level;
  uint32_t reserved;
};

struct OptionSet {
  std::atomic<int32_t> refs;
  int32_t tz_offset_minutes;     // minutes east of UTC when the set was made
  Database* database;
  OptionValue* defined;          // database-defined values, or null when none
  uint32_t defined_count;
  OptionValue builtin[BUILTIN_OPTION_COUNT];
};

// Initialises `set` for a database: count 1, defaults at level 0. False when the
// database-defined array could not be allocated (the set then has none).
bool dbopt_set_init(OptionSet* set, Database* database);
// The default value word of an option (with a new reference for reference types).
uint64_t dbopt_default_value(const OptionDescriptor* descriptor, int index, bool database_defined,
                             Database* database);
// A new set for the database in *slot (the previous one dropped). False when memory ran
// out (the slot is unchanged).
bool dbopt_set_create(OptionSet** slot, Database* database, Connection* connection, bool notify);
// Initialises `copy` as a copy of `source` with count 1. False when the database-defined
// array could not be allocated (then nothing is held and the copy must not be used).
bool dbopt_set_copy(OptionSet* copy, const OptionSet* source);
// Makes *slot share *source_slot's set.
void dbopt_set_assign(OptionSet** slot, OptionSet* const* source_slot);
// Sets option number n in the set of *slot at `level`, copying a shared set first. The
// caller keeps its own reference on `value`. False for an unknown option number or when
// memory for the copy ran out (the slot then keeps its set and value).
bool dbopt_set_value(OptionSet** slot, int option_number, uint64_t value, uint32_t level, Connection* connection,
                     bool notify);
// Drops every reference the set's values hold and frees its database-defined array; the
// caller frees the set.
void dbopt_set_release(OptionSet* set);
// Drops one reference on a set; the last releases and frees it. Null is ignored.
void dbopt_set_drop(OptionSet* set);

// The value of option number n (null / 0 for an unknown number).
OptionValue* dbopt_value_slot(OptionSet* set, int option_number);
void* dbopt_set_value_ptr(const OptionSet* set, int option_number);
uint32_t dbopt_set_value_word(const OptionSet* set, int option_number);
// The descriptor of option number n of a set's database; null when unknown.
const OptionDescriptor* dbopt_descriptor_of(const OptionSet* set, int option_number);

// Text form of a value word by type: numbers go to `scratch` (36 bytes); a text the
// display conversion allocates is also answered in *allocated_out (the caller frees it
// with mem_free after copying); null for types without text.
inline constexpr size_t OPT_FORMAT_SCRATCH = 36;
const char* dbopt_format_value(char* scratch, char** allocated_out, const OptionDescriptor* descriptor,
                               uint64_t value_word);
// Text form of property p of the connection's set into buffer (at most size - 1
// characters, terminated; empty when the value has none). 0 for an unknown property.
int dbopt_value_text_of_property(Connection* connection, int property, char* buffer, size_t size);
// The same for option number n of a set.
int dbopt_set_value_text(const OptionSet* set, int option_number, char* buffer, size_t size);
// The same for built-in option i of a value array; 0 for i outside 0..95.
int dbopt_builtin_value_text(const OptionValue* values, int index, char* buffer, size_t size);

// Property numbers of option names for a database (its collation compares the names):
// built-in first, then database-defined; -1 when unknown.
int dbopt_property_number_in(const Database* database, const char* name);
// The descriptor of property p (null below 226, and from 322 on beyond the
// database-defined options) and its option number.
const OptionDescriptor* dbopt_option_of_property_in(const Database* database, int property, int* option_number);
const OptionDescriptor* dbopt_option_of_property(int property, int* option_number);

// The OptionServices implementation over these routines (installed by
// cat_install_services, catalog/database_services_impl.h).
OptionServices* cat_option_services();
