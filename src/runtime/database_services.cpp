/*
 * Forwards the free db_ routines to virtual methods of one process-wide DatabaseServices object. A
 * forwarder asks db_services() for its target, which is the object last given to db_set_services
 * or, while that is null, a plain instance of the base class. The base methods pass the routine's
 * name to service_unavailable and give back a fixed failure value, so an implementation that
 * overrides only some methods keeps these answers for the rest. The target is looked up anew on
 * every call and without a lock, so it has to be set before other threads start to call.
 */
#include "runtime/database_services.h"

#include "runtime/service_unavailable.h"

namespace {
// An instance of the base class itself, which is possible because none of its methods is pure
// virtual. It has no data members, so concurrent calls share no state through it.
DatabaseServices g_database_unavailable;
// A borrowed pointer: this code never deletes it. It is neither atomic nor guarded, so changing it
// while other threads are calling would be a data race.
DatabaseServices* g_database_services = nullptr;
}  // namespace

// Only swaps the pointer: an object installed before is not destroyed, and the new one must
// outlive every later call. Passing null brings the fallback back.
void db_set_services(DatabaseServices* services) { g_database_services = services; }
// Callers can use the result without a null check. Holding on to it across a db_set_services call
// would keep the earlier object in use.
DatabaseServices* db_services() { return g_database_services != nullptr ? g_database_services : &g_database_unavailable; }

// ---- The "not available" answers ---------------------------------------------------------

Database* DatabaseServices::current() {
  service_unavailable("db_current");
  return nullptr;
}
uint32_t DatabaseServices::block_limit(const Database*) {
  service_unavailable("db_block_limit");
  return 0;
}
const Collation* DatabaseServices::collation(const Database*) {
  service_unavailable("db_collation");
  return nullptr;
}
NameTable* DatabaseServices::name_table(Database*) {
  service_unavailable("db_name_table");
  return nullptr;
}
DbFileSet* DatabaseServices::file_set(Database*) {
  service_unavailable("db_file_set");
  return nullptr;
}
uint32_t DatabaseServices::state(const Database*) {
  service_unavailable("db_state");
  // Zero, the usual failure number here, would be wrong: states 0, 1 and 2 admit tasks, so a
  // database without its service would look open.
  return 3;  // admits no task
}
ExclusiveGate* DatabaseServices::exclusive_gate(Database*) {
  service_unavailable("db_exclusive_gate");
  return nullptr;
}
// The count and run_lock agree: run locks are numbered from 1 up to this count, so a loop over
// them with a count of 0 never asks for the null lock.
uint32_t DatabaseServices::run_lock_count(const Database*) {
  service_unavailable("db_run_lock_count");
  return 0;
}
QueueLock* DatabaseServices::run_lock(Database*, uint32_t) {
  service_unavailable("db_run_lock");
  return nullptr;
}
bool DatabaseServices::has_storage_provider(const Database*) {
  service_unavailable("db_has_storage_provider");
  return false;
}
// Bit 0 of the answer asks for the leave notification. With 0 it is clear, so a caller that
// honours the bit does not go on to provider_leave_exclusive.
uint32_t DatabaseServices::provider_enter_exclusive(Database*, Connection*, uintptr_t) {
  service_unavailable("db_provider_enter_exclusive");
  return 0;
}
void DatabaseServices::provider_leave_exclusive(Database*, Connection*) {
  service_unavailable("db_provider_leave_exclusive");
}
// No use is taken on this path, whatever take_use says, so a null answer leaves nothing to hand to
// release_use.
Database* DatabaseServices::list_get(DatabaseList*, uint32_t, int) {
  service_unavailable("db_list_get");
  return nullptr;
}
void DatabaseServices::release_use(Database*) { service_unavailable("db_release_use"); }
uint32_t* DatabaseServices::counter_array(Database*) {
  service_unavailable("db_counter_array");
  return nullptr;
}
uint32_t DatabaseServices::flags_word(const Database*) {
  service_unavailable("db_flags_word");
  return 0;
}
// Null is also the regular answer for a database without user types. Only the recorded error tells
// the two cases apart.
HashTable* DatabaseServices::type_hash(Database*) {
  service_unavailable("db_type_hash");
  return nullptr;
}
OrderedMap* DatabaseServices::user_type_tree(Database*) {
  service_unavailable("db_user_type_tree");
  return nullptr;
}
bool DatabaseServices::blank_padding(const Database*) {
  service_unavailable("db_blank_padding");
  return false;
}
uint16_t DatabaseServices::format_version(const Database*) {
  service_unavailable("db_format_version");
  return 0;
}
bool DatabaseServices::month_name_fix(const Database*) {
  service_unavailable("db_month_name_fix");
  return false;
}
bool DatabaseServices::like_widen_lower_bound(const Database*) {
  service_unavailable("db_like_widen_lower_bound");
  return false;
}
uint32_t DatabaseServices::java_setting(Database*) {
  service_unavailable("db_java_setting");
  return 0;
}
// The output array is left as the caller passed it, so its four ids may be read only after a true
// result.
bool DatabaseServices::java_special_class_ids(Database*, int32_t*) {
  service_unavailable("db_java_special_class_ids");
  return false;
}
uint32_t DatabaseServices::field_node_value(const Database*) {
  service_unavailable("db_field_node_value");
  return 0;
}
int DatabaseServices::charset(const Database*) {
  service_unavailable("db_charset");
  return 0;
}
bool DatabaseServices::property_text(int, int, char* buffer, size_t size) {
  service_unavailable("db_property_text");
  // Leaves a terminated empty text even on failure. With size 0 there is no room for the
  // terminator, and the buffer is not touched.
  if (size > 0) buffer[0] = '\0';
  return false;
}
int DatabaseServices::number_of(const Database*) {
  service_unavailable("db_number_of");
  // 0 is a valid database number, so the failure value has to lie outside the range 0 to 254.
  return -1;
}
const char* DatabaseServices::name_text(const Database*) {
  service_unavailable("db_name_text");
  return nullptr;
}
CatalogUser* DatabaseServices::user_by_id(uint32_t) {
  service_unavailable("db_user_by_id");
  return nullptr;
}
CatalogUser* DatabaseServices::user_by_name(const char*) {
  service_unavailable("db_user_by_name");
  return nullptr;
}
const char* DatabaseServices::user_name(const CatalogUser*) {
  service_unavailable("db_user_name");
  return nullptr;
}
uint32_t DatabaseServices::user_id_of(const CatalogUser*) {
  service_unavailable("db_user_id_of");
  return 0;
}
void DatabaseServices::user_release(CatalogUser*) { service_unavailable("db_user_release"); }
bool DatabaseServices::table_name_by_id(uint32_t, char* buffer, size_t size) {
  service_unavailable("db_table_name_by_id");
  if (size > 0) buffer[0] = '\0';
  return false;
}
void DatabaseServices::charset_name(char* buffer, size_t size) {
  service_unavailable("db_charset_name");
  // The method has no result to test, so the empty text is the only sign of failure in what the
  // caller gets back.
  if (size > 0) buffer[0] = '\0';
}
const char* DatabaseServices::current_text(const Database*) {
  service_unavailable("db_current_text");
  return nullptr;
}
void DatabaseServices::report_file_error(int, const char*) { service_unavailable("db_report_file_error"); }
DbDictionary* DatabaseServices::dictionary(Database*) {
  service_unavailable("db_dictionary");
  return nullptr;
}

// ---- The routines the lower folders call -------------------------------------------------

Database* db_current() { return db_services()->current(); }
uint32_t db_block_limit(const Database* db) { return db_services()->block_limit(db); }
const Collation* db_collation(const Database* db) { return db_services()->collation(db); }
NameTable* db_name_table(Database* db) { return db_services()->name_table(db); }
DbFileSet* db_file_set(Database* db) { return db_services()->file_set(db); }
uint32_t db_state(const Database* db) { return db_services()->state(db); }
ExclusiveGate* db_exclusive_gate(Database* db) { return db_services()->exclusive_gate(db); }
uint32_t db_run_lock_count(const Database* db) { return db_services()->run_lock_count(db); }
QueueLock* db_run_lock(Database* db, uint32_t task_number) { return db_services()->run_lock(db, task_number); }
bool db_has_storage_provider(const Database* db) { return db_services()->has_storage_provider(db); }
uint32_t db_provider_enter_exclusive(Database* db, Connection* connection, uintptr_t argument) {
  return db_services()->provider_enter_exclusive(db, connection, argument);
}
void db_provider_leave_exclusive(Database* db, Connection* connection) {
  db_services()->provider_leave_exclusive(db, connection);
}
Database* db_list_get(DatabaseList* list, uint32_t number, int take_use) {
  return db_services()->list_get(list, number, take_use);
}
void db_release_use(Database* db) { db_services()->release_use(db); }
uint32_t* db_counter_array(Database* db) { return db_services()->counter_array(db); }
uint32_t db_flags_word(const Database* db) { return db_services()->flags_word(db); }
HashTable* db_type_hash(Database* db) { return db_services()->type_hash(db); }
OrderedMap* db_user_type_tree(Database* db) { return db_services()->user_type_tree(db); }
bool db_blank_padding(const Database* db) { return db_services()->blank_padding(db); }
uint16_t db_format_version(const Database* db) { return db_services()->format_version(db); }
bool db_month_name_fix(const Database* db) { return db_services()->month_name_fix(db); }
bool db_like_widen_lower_bound(const Database* db) { return db_services()->like_widen_lower_bound(db); }
uint32_t db_java_setting(Database* db) { return db_services()->java_setting(db); }
// Despite the [4], out is a plain pointer and its length is not checked by the compiler; the
// caller must supply room for four ids.
bool db_java_special_class_ids(Database* db, int32_t out[4]) { return db_services()->java_special_class_ids(db, out); }
uint32_t db_field_node_value(const Database* db) { return db_services()->field_node_value(db); }
int db_charset(const Database* db) { return db_services()->charset(db); }
bool db_property_text(int database_number, int property, char* buffer, size_t size) {
  return db_services()->property_text(database_number, property, buffer, size);
}
int db_number_of(const Database* db) { return db_services()->number_of(db); }
const char* db_name_text(const Database* db) { return db_services()->name_text(db); }
CatalogUser* db_user_by_id(uint32_t id) { return db_services()->user_by_id(id); }
CatalogUser* db_user_by_name(const char* name) { return db_services()->user_by_name(name); }
const char* db_user_name(const CatalogUser* user) { return db_services()->user_name(user); }
uint32_t db_user_id_of(const CatalogUser* user) { return db_services()->user_id_of(user); }
void db_user_release(CatalogUser* user) { db_services()->user_release(user); }
bool db_table_name_by_id(uint32_t table_id, char* buffer, size_t size) {
  return db_services()->table_name_by_id(table_id, buffer, size);
}
void db_charset_name(char* buffer, size_t size) { db_services()->charset_name(buffer, size); }
const char* db_current_text(const Database* db) { return db_services()->current_text(db); }
void db_report_file_error(int error, const char* file_name) { db_services()->report_file_error(error, file_name); }
DbDictionary* db_dictionary(Database* db) { return db_services()->dictionary(db); }
