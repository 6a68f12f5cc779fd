/*
 * Gives code that does not know the connection's layout a way to ask about a connection. One
 * ConnectionServices object is installed in a shared atomic pointer, and the conn_ routines at the
 * end fetch it on each call and forward to it. Until one is installed, a built-in object of the
 * base class answers instead: its methods report the missing service through service_unavailable
 * and return an empty value. Install the real object before relying on any answer, since an empty
 * value can look like a real one.
 */
#include "runtime/connection_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// A plain base-class object, so the fallback needs no allocation and conn_services never returns
// null.
ConnectionServices g_connection_unavailable;
// Null means nothing is installed. The pointer is not owned here: no code in this module deletes
// the object.
std::atomic<ConnectionServices*> g_connection_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the object as it was built before installation. Passing nullptr brings the fallback back. A
// replaced object must stay alive for as long as another thread may still be using a pointer it
// fetched earlier.
void conn_set_services(ConnectionServices* services) { g_connection_services.store(services, std::memory_order_release); }
ConnectionServices* conn_services() {
  // Loaded once into a local, so the null test and the returned value agree even if another thread
  // changes the pointer in between.
  ConnectionServices* s = g_connection_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_connection_unavailable;
}
// Reads the pointer itself, because conn_services hides the null behind the fallback. It reports
// nothing, so callers can use it to test first.
bool conn_services_installed() { return g_connection_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

LockOwner* ConnectionServices::lock_holder(Connection*) {
  // This method and the six after it have no conn_ routine below. Callers reach them through
  // conn_services(), which is why their messages describe the item instead of naming a routine.
  service_unavailable("lock holder of a connection");
  return nullptr;
}
ConnectionLockRecords* ConnectionServices::lock_records(Connection*) {
  service_unavailable("lock bookkeeping of a connection");
  return nullptr;
}
Connection* ConnectionServices::connection_by_slot_number(uint32_t) {
  service_unavailable("connection by slot number");
  return nullptr;
}
uint32_t ConnectionServices::slot_number(const Connection*) {
  // The 0 returned here carries no mark of being a fallback. A caller that must know the
  // difference has to ask conn_services_installed.
  service_unavailable("slot number of a connection");
  return 0;
}
uint32_t ConnectionServices::shown_id(const Connection*) {
  service_unavailable("shown id of a connection");
  return 0;
}
InternedName* ConnectionServices::login_user_record(const Connection*) {
  service_unavailable("login user of a connection");
  return nullptr;
}
TempPageStack* ConnectionServices::temp_page_stack(Connection*) {
  service_unavailable("temporary-page stack of a connection");
  return nullptr;
}

Connection* ConnectionServices::find_locked(uint32_t) {
  // No lock is taken on this path, so a null result needs no matching unlock.
  service_unavailable("conn_find_locked");
  return nullptr;
}
void ConnectionServices::unlock(Connection*) {
  service_unavailable("conn_unlock");
}
uint32_t* ConnectionServices::counter_array(Connection*) {
  service_unavailable("conn_counter_array");
  return nullptr;
}
const char* ConnectionServices::name_text(const Connection*) {
  service_unavailable("conn_name_text");
  return nullptr;
}
int ConnectionServices::database_number(const Connection*) {
  // Here the empty answer is -1, not the 0 of the other numeric methods, so test for a negative
  // number before using it as an index.
  service_unavailable("conn_database_number");
  return -1;
}
const char* ConnectionServices::login_user_name(const Connection*) {
  service_unavailable("conn_login_user_name");
  return nullptr;
}
const char* ConnectionServices::option_name_text(const Connection*, int) {
  service_unavailable("conn_option_name_text");
  return nullptr;
}
int ConnectionServices::last_request_type(const Connection*) {
  service_unavailable("conn_last_request_type");
  return 0;
}
SessionStream* ConnectionServices::comm_link(const Connection*) {
  service_unavailable("conn_comm_link");
  return nullptr;
}
uint32_t ConnectionServices::slot_value(const Connection*) {
  service_unavailable("conn_slot_value");
  return 0;
}
uint32_t ConnectionServices::statistic(const Connection*, int) {
  service_unavailable("conn_statistic");
  return 0;
}
uint32_t ConnectionServices::related_id(const Connection*) {
  service_unavailable("conn_related_id");
  return 0;
}
uint64_t ConnectionServices::task_value(const Connection*) {
  service_unavailable("conn_task_value");
  return 0;
}
uint64_t ConnectionServices::undo_log_size(const Connection*) {
  service_unavailable("conn_undo_log_size");
  return 0;
}
uint32_t ConnectionServices::flags_word(const Connection*) {
  // A word of 0 makes every flag test read as clear: 0 & CONN_FLAG_COMPILING (0x4000) is 0,
  // whatever state the connection is in.
  service_unavailable("conn_flags_word");
  return 0;
}
uint32_t ConnectionServices::exchange_flag_bits(Connection*, uint32_t, uint32_t) {
  // Neither mask nor bits is applied, so the 0 does not mean that the change was made.
  service_unavailable("conn_exchange_flag_bits");
  return 0;
}
bool ConnectionServices::channel_text(const Connection*, int, char*, size_t) {
  // The buffer is left untouched, without even a terminator, so it must not be read after false.
  service_unavailable("conn_channel_text");
  return false;
}
const char* ConnectionServices::referenced_object_name(const Connection*) {
  service_unavailable("conn_referenced_object_name");
  return nullptr;
}
bool ConnectionServices::test(const Connection*) {
  service_unavailable("conn_test");
  return false;
}
const char* ConnectionServices::parameter_text(const Connection*) {
  service_unavailable("conn_parameter_text");
  return nullptr;
}
const char* ConnectionServices::held_text(const Connection*) {
  service_unavailable("conn_held_text");
  return nullptr;
}
int32_t* ConnectionServices::random_state(Connection*) {
  // Callers that mean to update the state through this pointer must check it for null first.
  service_unavailable("conn_random_state");
  return nullptr;
}
bool ConnectionServices::user_has_dba(const Connection*) {
  // False means that a caller granting rights on true grants nothing while no services are
  // installed.
  service_unavailable("conn_user_has_dba");
  return false;
}
uint32_t ConnectionServices::user_id(const Connection*) {
  service_unavailable("conn_user_id");
  return 0;
}
Database* ConnectionServices::database(const Connection*) {
  service_unavailable("conn_database");
  return nullptr;
}
TaskContext* ConnectionServices::serving_task(const Connection*) {
  service_unavailable("conn_serving_task");
  return nullptr;
}
const ErrorState* ConnectionServices::last_error(const Connection*) {
  service_unavailable("conn_last_error");
  return nullptr;
}
ClientChannel* ConnectionServices::client_channel(Connection*) {
  service_unavailable("conn_client_channel");
  return nullptr;
}
OptionSet* ConnectionServices::option_set(const Connection*) {
  service_unavailable("conn_option_set");
  return nullptr;
}
bool ConnectionServices::client_blank_padding(const Connection*) {
  service_unavailable("conn_client_blank_padding");
  return false;
}
EventRunRecord* ConnectionServices::event_run(Connection*) {
  service_unavailable("conn_event_run");
  return nullptr;
}
bool ConnectionServices::current_parse_site(SqlParseSite*) {
  // The output record is not written, so its fields keep whatever the caller put there.
  service_unavailable("conn_current_parse_site");
  return false;
}
HeapAllocatorObject* ConnectionServices::new_tree_allocator() {
  service_unavailable("conn_new_tree_allocator");
  return nullptr;
}
void ConnectionServices::destroy_tree_allocator(HeapAllocatorObject*) {
  // The fallback never hands out an allocator, so it has none to destroy. One obtained from
  // installed services must be given back while they are still installed, or this version ignores
  // it.
  service_unavailable("conn_destroy_tree_allocator");
}
HeapAllocatorObject* ConnectionServices::task_allocator() {
  service_unavailable("conn_task_allocator");
  return nullptr;
}
void ConnectionServices::release_task_allocator(HeapAllocatorObject*) {
  // The same rule holds for the task allocator: given back after the services are removed, it is
  // only reported, not released.
  service_unavailable("conn_release_task_allocator");
}

// ---- The routines the callers call -------------------------------------------------------

Connection* conn_find_locked(uint32_t connection_id) { return conn_services()->find_locked(connection_id); }
// Goes to whichever object is installed now, not the one that did the locking. Changing services
// between conn_find_locked and this call would send the unlock to the wrong object.
void conn_unlock(Connection* connection) { conn_services()->unlock(connection); }
uint32_t* conn_counter_array(Connection* connection) { return conn_services()->counter_array(connection); }
const char* conn_name_text(const Connection* c) { return conn_services()->name_text(c); }
int conn_database_number(const Connection* c) { return conn_services()->database_number(c); }
const char* conn_login_user_name(const Connection* c) { return conn_services()->login_user_name(c); }
const char* conn_option_name_text(const Connection* c, int option) { return conn_services()->option_name_text(c, option); }
int conn_last_request_type(const Connection* c) { return conn_services()->last_request_type(c); }
SessionStream* conn_comm_link(const Connection* c) { return conn_services()->comm_link(c); }
uint32_t conn_slot_value(const Connection* c) { return conn_services()->slot_value(c); }
uint32_t conn_statistic(const Connection* c, int which) { return conn_services()->statistic(c, which); }
uint32_t conn_related_id(const Connection* c) { return conn_services()->related_id(c); }
uint64_t conn_task_value(const Connection* c) { return conn_services()->task_value(c); }
uint64_t conn_undo_log_size(const Connection* c) { return conn_services()->undo_log_size(c); }
// Lower folders read the flag word through this routine instead of the connection record; the bits
// are those named CONN_FLAG_ in connection_flags.h.
uint32_t conn_flags_word(const Connection* c) { return conn_services()->flags_word(c); }
// Both values are uint32_t, so the compiler accepts them in the wrong order; mask comes first,
// then bits.
uint32_t conn_exchange_flag_bits(Connection* c, uint32_t mask, uint32_t bits) {
  return conn_services()->exchange_flag_bits(c, mask, bits);
}
bool conn_channel_text(const Connection* c, int property, char* buffer, size_t size) { return conn_services()->channel_text(c, property, buffer, size); }
const char* conn_referenced_object_name(const Connection* c) { return conn_services()->referenced_object_name(c); }
bool conn_test(const Connection* c) { return conn_services()->test(c); }
const char* conn_parameter_text(const Connection* c) { return conn_services()->parameter_text(c); }
const char* conn_held_text(const Connection* c) { return conn_services()->held_text(c); }
// Hands out a writable pointer and not a copy of the value, or null when the fallback answers.
int32_t* conn_random_state(Connection* c) { return conn_services()->random_state(c); }
bool conn_user_has_dba(const Connection* c) { return conn_services()->user_has_dba(c); }
uint32_t conn_user_id(const Connection* c) { return conn_services()->user_id(c); }
Database* conn_database(const Connection* connection) { return conn_services()->database(connection); }
TaskContext* conn_serving_task(const Connection* connection) { return conn_services()->serving_task(connection); }
const ErrorState* conn_last_error(const Connection* connection) { return conn_services()->last_error(connection); }
ClientChannel* conn_client_channel(Connection* connection) { return conn_services()->client_channel(connection); }
OptionSet* conn_option_set(const Connection* connection) { return conn_services()->option_set(connection); }
bool conn_client_blank_padding(const Connection* connection) { return conn_services()->client_blank_padding(connection); }
EventRunRecord* conn_event_run(Connection* connection) { return conn_services()->event_run(connection); }
bool conn_current_parse_site(SqlParseSite* out) { return conn_services()->current_parse_site(out); }
// The allocator goes back through conn_destroy_tree_allocator, not through
// conn_release_task_allocator, which is the partner of conn_task_allocator. Both pairs use the
// same pointer type, so the compiler cannot catch a mix-up.
HeapAllocatorObject* conn_new_tree_allocator() { return conn_services()->new_tree_allocator(); }
void conn_destroy_tree_allocator(HeapAllocatorObject* allocator) { conn_services()->destroy_tree_allocator(allocator); }
HeapAllocatorObject* conn_task_allocator() { return conn_services()->task_allocator(); }
void conn_release_task_allocator(HeapAllocatorObject* allocator) { conn_services()->release_task_allocator(allocator); }
