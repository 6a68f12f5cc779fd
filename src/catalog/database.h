// The open database object. Only the few fields the runtime's containers read are declared
// here, as accessors; the object itself comes with the catalog.
//
// Thread-safety: the fields read here change only while the database's exclusive section
// is held (collation change) or before the database admits tasks (block limit).
#pragma once

#include <cstdint>
#include <cstddef>

struct Database;
struct Collation;
struct NameTable;
struct DatabaseList;
class Connection;
class ExclusiveGate;
class QueueLock;
class HashTable;
class OrderedMap;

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
struct DbFileSet;
DbFileSet* db_file_set(Database* db);

// ---- What the engine gates use (runtime/task_gate.h) ---------------------------------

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

// The server's list of open databases; database number n (0 to 254) with a use taken
// when asked, or nullptr when not open; db_release_use drops such a use.
DatabaseList* srv_database_list();
Database* db_list_get(DatabaseList* list, uint32_t number, int take_use);
void db_release_use(Database* db);

// Copies a connection's option values into a task (when the task takes the connection).
struct TaskContext;
void dbopt_apply_to_task(Connection* connection, TaskContext* task);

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
// The 32-bit field of the database that database-field expression nodes read
// (bif_eval_db_field).
uint32_t db_field_node_value(const Database* db);

// ---- Collation text services (string functions) ---------------------------------------

// The number of the database's character set in the character-set registry
// (values/charset_registry.h).
int db_charset(const Database* db);
// Comparison of two texts by the collation's sort-order tables: negative, 0 or positive.
int coll_compare_sorted(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                        const Collation* weights);
// The similarity of two texts in per cent (0 to 100; two empty texts are 100 per cent
// similar) under the collation.
int coll_similarity(const uint8_t* a, const uint8_t* a_end, const uint8_t* b, const uint8_t* b_end,
                    const Collation* collation);
