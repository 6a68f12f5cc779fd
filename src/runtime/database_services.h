// What the lower folders need of the open database object, which the catalog owns: the
// current task's database and the fields the containers, gates, counters, value functions
// and property services read, its users and tables by id and name, and the file-error
// report of the storage code. The catalog installs one implementation with
// db_set_services at start-up; the db_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) in the task's error state and returns the
// failure value written next to it; none of them invents an answer.
//
// Thread-safety: db_set_services is called once at start-up, before tasks run (tests
// install their double before the first test). The routines may be called from any task;
// the implementation locks what it shares. The fields read here change only while the
// database's exclusive section is held (collation change) or before the database admits
// tasks (block limit).
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct Collation;
struct NameTable;
struct DatabaseList;
struct DbDictionary;
struct DbFileSet;
struct CatalogUser;
class Connection;
class ExclusiveGate;
class QueueLock;
class HashTable;
class OrderedMap;

// Each member answers the routine of the same name without the db_ prefix; the base
// implementation of every member is the "not available" answer.
class DatabaseServices {
 public:
  virtual ~DatabaseServices() = default;

  // Containers and names.
  virtual Database* current();
  virtual uint32_t block_limit(const Database* db);
  virtual const Collation* collation(const Database* db);
  virtual NameTable* name_table(Database* db);
  virtual DbFileSet* file_set(Database* db);
  // Engine gates.
  virtual uint32_t state(const Database* db);
  virtual ExclusiveGate* exclusive_gate(Database* db);
  virtual uint32_t run_lock_count(const Database* db);
  virtual QueueLock* run_lock(Database* db, uint32_t task_number);
  virtual bool has_storage_provider(const Database* db);
  virtual uint32_t provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument);
  virtual void provider_leave_exclusive(Database* db, Connection* connection);
  virtual Database* list_get(DatabaseList* list, uint32_t number, int take_use);
  virtual void release_use(Database* db);
  // Counters and flags.
  virtual uint32_t* counter_array(Database* db);
  virtual uint32_t flags_word(const Database* db);
  // Value functions.
  virtual HashTable* type_hash(Database* db);
  virtual OrderedMap* user_type_tree(Database* db);
  virtual bool blank_padding(const Database* db);
  virtual uint16_t format_version(const Database* db);
  virtual bool month_name_fix(const Database* db);
  virtual bool like_widen_lower_bound(const Database* db);
  virtual uint32_t java_setting(Database* db);
  virtual bool java_special_class_ids(Database* db, int32_t out[4]);
  virtual uint32_t field_node_value(const Database* db);
  virtual int charset(const Database* db);
  // Properties, users and tables.
  virtual bool property_text(int database_number, int property, char* buffer, size_t size);
  virtual int number_of(const Database* db);
  virtual const char* name_text(const Database* db);
  virtual CatalogUser* user_by_id(uint32_t id);
  virtual CatalogUser* user_by_name(const char* name);
  virtual const char* user_name(const CatalogUser* user);
  virtual uint32_t user_id_of(const CatalogUser* user);
  virtual void user_release(CatalogUser* user);
  virtual bool table_name_by_id(uint32_t table_id, char* buffer, size_t size);
  virtual void charset_name(char* buffer, size_t size);
  virtual const char* current_text(const Database* db);
  // Storage errors.
  virtual void report_file_error(int error, const char* file_name);
  // The dictionary record the database object embeds (catalog/database_dictionary.h).
  virtual DbDictionary* dictionary(Database* db);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up.
void db_set_services(DatabaseServices* services);
// The installed implementation, or the "not available" one; never null.
DatabaseServices* db_services();

// ---- Containers and names (failure value: null, a block limit of 0) ---------------------

// The current task's database, nullptr when the task has none.
Database* db_current();
// The largest block of the database's heaps (page size - 52, set by db_set_block_limit).
uint32_t db_block_limit(const Database* db);
// The database's collation (weights and comparisons of its names and texts).
const Collation* db_collation(const Database* db);
// The table of the database's interned names.
NameTable* db_name_table(Database* db);
// The database's files and its number in the page cache (the file provider's pages: value
// buffers that outgrow memory continue in pages of its temporary file).
DbFileSet* db_file_set(Database* db);

// ---- What the engine gates use (runtime/task_gate.h) -------------------------------------
// Failure values: state 3 (admits no task), null gate and lock, 0 run locks, no storage
// provider (enter answers 0), null database from the list.

// The database's state word: 0, 1 and 2 admit tasks.
uint32_t db_state(const Database* db);
// The exclusive-section gate embedded in the database.
ExclusiveGate* db_exclusive_gate(Database* db);
// The number of run locks (one per task number, numbered from 1).
uint32_t db_run_lock_count(const Database* db);
// The run lock of a task number from 1 to db_run_lock_count; nullptr beyond.
QueueLock* db_run_lock(Database* db, uint32_t task_number);
// The storage provider's exclusive-section notifications. Enter answers bit 0 set when
// the provider wants the leave notification; both do nothing (enter answers 0) when the
// database has no storage provider.
bool db_has_storage_provider(const Database* db);
uint32_t db_provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument);
void db_provider_leave_exclusive(Database* db, Connection* connection);
// Database number n (0 to 254) of the server's list (srv_database_list) with a use taken
// when asked, or nullptr when not open; db_release_use drops such a use.
Database* db_list_get(DatabaseList* list, uint32_t number, int take_use);
void db_release_use(Database* db);

// ---- Counters and flags (failure value: null array, flags 0) -----------------------------

// The database's activity counters, numbers 0 to 75 (DB_COUNTER_COUNT words, index n).
uint32_t* db_counter_array(Database* db);
// The database's flags word (0x80: the capability that db_check_capability_bit tests).
uint32_t db_flags_word(const Database* db);

// ---- What the value functions read (failure value: null, false, 0) -----------------------

// The database's user types by name (keys are UserTypeKey, values UserType pointers) and
// by 16-bit type id; null while the database has none.
HashTable* db_type_hash(Database* db);
OrderedMap* db_user_type_tree(Database* db);
// The blank-padding flag: string comparisons, keys and hashes pad with blanks when set.
bool db_blank_padding(const Database* db);
// The database's format version.
uint16_t db_format_version(const Database* db);
// The month-name flag: month names written by pictures that begin with F are adjusted from
// the OEM to the ANSI code page (date_fix_month_name_chars).
bool db_month_name_fix(const Database* db);
// Bit 0 of the collation options: LIKE lower key bounds are widened below the prefix.
bool db_like_widen_lower_bound(const Database* db);
// The Java setting of the database (low two bits of its Java state word), creating the
// database's Java state when it has none yet.
uint32_t db_java_setting(Database* db);
// The four special class ids of the database's Java state (0 where none); false when the
// database has no Java state.
bool db_java_special_class_ids(Database* db, int32_t out[4]);
// The 32-bit field of the database that database-field expression nodes read
// (bif_eval_db_field).
uint32_t db_field_node_value(const Database* db);
// The number of the database's character set in the character-set registry
// (values/charset_registry.h); 0 (no character set) when not available.
int db_charset(const Database* db);

// ---- Properties, users and tables --------------------------------------------------------
// Failure values: false, -1 for a number, null texts and users, an empty name.

// The text of a database property (cut to size - 1 bytes, terminated); false when the
// database is not open.
bool db_property_text(int database_number, int property, char* buffer, size_t size);
// A database's number (0 to 254) and its name text.
int db_number_of(const Database* db);
const char* db_name_text(const Database* db);
// A user of the current database, referenced; released with db_user_release.
CatalogUser* db_user_by_id(uint32_t id);
CatalogUser* db_user_by_name(const char* name);
const char* db_user_name(const CatalogUser* user);
uint32_t db_user_id_of(const CatalogUser* user);
void db_user_release(CatalogUser* user);
// The name of the table with that id in the current database (cut and terminated); false
// when there is none.
bool db_table_name_by_id(uint32_t table_id, char* buffer, size_t size);
// The name of the character set in effect: the operating system's character set when the
// character-set registry knows it, else the current database collation's name, else the
// server's default; cut to size - 1 bytes and terminated.
void db_charset_name(char* buffer, size_t size);
// A text of the database (NUL-terminated, owned by the database); null when it has none.
const char* db_current_text(const Database* db);

// ---- Storage errors ----------------------------------------------------------------------

// Records error-table row 439 with the formatted text of the error (an errno value or a
// storage result code) and the file name. Without the service the error recorded is the
// "not available" one: a file error is never dropped in silence.
void db_report_file_error(int error, const char* file_name);
// The dictionary record of a database; null without the service.
DbDictionary* db_dictionary(Database* db);
