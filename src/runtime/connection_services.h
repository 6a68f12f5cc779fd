// What the lower folders need of connections, which the server's connection module owns: a
// connection found by id with its slot locked, the fields the counters and connection
// properties read, what the task package reads when a task takes a connection, the
// client channel and options the value layer uses, and the parse site and heaps of the
// engine-side SQL calls. The connection module installs one implementation with
// conn_set_services at start-up; the conn_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) in the task's error state and returns the
// failure value written next to it: null for pointers and texts, 0 for numbers and words,
// -1 for the database number, false for yes/no answers. None of them invents an answer.
//
// Thread-safety: conn_find_locked returns the connection with its slot's lock held; the
// property routines are called while that lock is held (or for the calling task's own
// connection), and conn_unlock releases it. The installed pointer is read with acquire
// order, so a service installed before tasks start is seen whole.
#pragma once

#include <cstddef>
#include <cstdint>

class Connection;
struct SessionStream;
struct Database;
struct TaskContext;
struct ErrorState;
class ClientChannel;
struct OptionSet;
struct SqlParseSite;
class HeapAllocatorObject;
struct EventRunRecord;
struct LockOwner;
struct ConnectionLockRecords;
struct InternedName;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
// A connection's stack of freed pages of the temporary file: the free-page store pushes a
// freed temporary page while the stack has room and pops one before it looks at its lists,
// so a connection recycles its own temporary pages without the file lock. Entries are the
// store's (page index, bit 31 the page's alternate flag). Used only by the connection's
// own task.
struct TempPageStack {
  static constexpr uint32_t CAPACITY = 32;
  uint32_t count = 0;
  uint32_t capacity = CAPACITY;
  uint32_t pages[CAPACITY] = {};
};

class ConnectionServices {
 public:
  virtual ~ConnectionServices() = default;
  // Finding and locking.
  virtual Connection* find_locked(uint32_t connection_id);  // conn_find_locked
  virtual void unlock(Connection* connection);  // conn_unlock
  // Counters and connection properties.
  virtual uint32_t* counter_array(Connection* connection);  // conn_counter_array
  virtual const char* name_text(const Connection* c);  // conn_name_text
  virtual int database_number(const Connection* c);  // conn_database_number
  virtual const char* login_user_name(const Connection* c);  // conn_login_user_name
  virtual const char* option_name_text(const Connection* c, int option);  // conn_option_name_text
  virtual int last_request_type(const Connection* c);  // conn_last_request_type
  virtual SessionStream* comm_link(const Connection* c);  // conn_comm_link
  virtual uint32_t slot_value(const Connection* c);  // conn_slot_value
  virtual uint32_t statistic(const Connection* c, int which);  // conn_statistic
  virtual uint32_t related_id(const Connection* c);  // conn_related_id
  virtual uint64_t task_value(const Connection* c);  // conn_task_value
  virtual uint64_t undo_log_size(const Connection* c);  // conn_undo_log_size
  virtual uint32_t flags_word(const Connection* c);  // conn_flags_word
  virtual bool channel_text(const Connection* c, int property, char* buffer, size_t size);  // conn_channel_text
  virtual const char* referenced_object_name(const Connection* c);  // conn_referenced_object_name
  virtual bool test(const Connection* c);  // conn_test
  virtual const char* parameter_text(const Connection* c);  // conn_parameter_text
  virtual const char* held_text(const Connection* c);  // conn_held_text
  virtual int32_t* random_state(Connection* c);  // conn_random_state
  virtual bool user_has_dba(const Connection* c);  // conn_user_has_dba
  virtual uint32_t user_id(const Connection* c);  // conn_user_id
  // Tasks taking a connection.
  virtual Database* database(const Connection* connection);  // conn_database
  virtual TaskContext* serving_task(const Connection* connection);  // conn_serving_task
  virtual const ErrorState* last_error(const Connection* connection);  // conn_last_error
  // Values and the client.
  virtual ClientChannel* client_channel(Connection* connection);  // conn_client_channel
  virtual OptionSet* option_set(const Connection* connection);  // conn_option_set
  virtual bool client_blank_padding(const Connection* connection);  // conn_client_blank_padding
  virtual EventRunRecord* event_run(Connection* connection);  // conn_event_run
  // Engine-side SQL calls.
  virtual bool current_parse_site(SqlParseSite* out);  // conn_current_parse_site
  virtual HeapAllocatorObject* new_tree_allocator();  // conn_new_tree_allocator
  virtual void destroy_tree_allocator(HeapAllocatorObject* allocator);  // conn_destroy_tree_allocator
  virtual HeapAllocatorObject* task_allocator();  // conn_task_allocator
  virtual void release_task_allocator(HeapAllocatorObject* allocator);  // conn_release_task_allocator

  // The lock manager's view of a connection (txn/lock_manager.h). It reaches these members
  // through conn_services() after conn_services_installed(): the server's connection
  // record implements them (server/connection.h), and its free routines of the same
  // meaning (conn_by_slot_number, conn_slot_hash) stay the server's own.
  // The connection's embedded lock holder and lock bookkeeping.
  virtual LockOwner* lock_holder(Connection* connection);
  virtual ConnectionLockRecords* lock_records(Connection* connection);
  // The live connection with a slot number, none when there is none.
  virtual Connection* connection_by_slot_number(uint32_t slot_number);
  virtual uint32_t slot_number(const Connection* connection);
  // The connection id shown to users (the slot number times the id factor, top bit clear).
  virtual uint32_t shown_id(const Connection* connection);
  // The login user's interned name (no reference taken), none when not logged in.
  virtual InternedName* login_user_record(const Connection* connection);
  // The connection's stack of freed temporary pages (the free-page store's view), used
  // only by the connection's own task.
  virtual TempPageStack* temp_page_stack(Connection* connection);
  // Sets the bits of `mask` in the connection's flags word to those of `bits`; answers the
  // word's previous bits of `mask` (conn_exchange_flag_bits). Used by the connection's own
  // task only.
  virtual uint32_t exchange_flag_bits(Connection* connection, uint32_t mask, uint32_t bits);
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void conn_set_services(ConnectionServices* services);
// The installed implementation, or the "not available" one; never null.
ConnectionServices* conn_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool conn_services_installed();

// ---- Finding a connection (failure value: null) -------------------------------------
// The connection with that id, its slot locked; none when there is no such connection.
Connection* conn_find_locked(uint32_t connection_id);
void conn_unlock(Connection* connection);

// ---- Counters and properties (failure values: null, 0, -1, false) -------------------
// The connection's activity counters, numbers 36 to 90 (CONN_COUNTER_COUNT words,
// counter n at index n - 36).
uint32_t* conn_counter_array(Connection* connection);
// 116: the connection's name.
const char* conn_name_text(const Connection* c);
// 124: -1 without a database.
int conn_database_number(const Connection* c);
// 125.
const char* conn_login_user_name(const Connection* c);
// 126: the text of the interned name that is the value of option 36 of the connection's
// option set; none when unset.
const char* conn_option_name_text(const Connection* c, int option);
// 127.
int conn_last_request_type(const Connection* c);
// 128, 129, 156, 182, 194, 214, 220.
SessionStream* conn_comm_link(const Connection* c);
// 130, 133.
uint32_t conn_slot_value(const Connection* c);
// 131 (which 0), 132 (which 1).
uint32_t conn_statistic(const Connection* c, int which);
// 133, 134: 0 when none.
uint32_t conn_related_id(const Connection* c);
// 134.
uint64_t conn_task_value(const Connection* c);
// 135.
uint64_t conn_undo_log_size(const Connection* c);
// 157: flag 0x200000.
uint32_t conn_flags_word(const Connection* c);
// The bits of `mask` set to those of `bits`; the previous bits of `mask`.
uint32_t conn_exchange_flag_bits(Connection* c, uint32_t mask, uint32_t bits);
// 158, 159, 161: texts of the connection's client channel; false when it has none (159:
// only when the channel's character converter converts).
bool conn_channel_text(const Connection* c, int property, char* buffer, size_t size);
// 173.
const char* conn_referenced_object_name(const Connection* c);
// 211.
bool conn_test(const Connection* c);
// 193.
const char* conn_parameter_text(const Connection* c);
// 215.
const char* conn_held_text(const Connection* c);
// The connection's random-number state (RAND); null when it has none.
int32_t* conn_random_state(Connection* c);
// Authority of a connection's current user, used before one connection may read another's
// properties: DBA authority, or the same user id. Called with the connection's slot locked
// (or for the calling task's own connection). Without the service: no authority, user 0.
bool conn_user_has_dba(const Connection* c);
uint32_t conn_user_id(const Connection* c);

// ---- What a task reads when it takes a connection (failure value: null) -------------
// The connection's database, nullptr when it has none.
Database* conn_database(const Connection* connection);
// The context of the task that serves the connection now, nullptr when none does.
TaskContext* conn_serving_task(const Connection* connection);
// The connection's last error (its row and recorded arguments); null when it has none.
const ErrorState* conn_last_error(const Connection* connection);

// ---- The client channel and options of the value layer (failure values: null, false) ---
// The connection's client channel (values/client_channel.h); none for internal connections.
ClientChannel* conn_client_channel(Connection* connection);
// The connection's option values.
OptionSet* conn_option_set(const Connection* connection);
// Bit 0 of the flags byte of the connection's client record: fixed-length character host
// values are blank-padded.
bool conn_client_blank_padding(const Connection* connection);
// The connection's current event-handler run while it runs one, else null.
EventRunRecord* conn_event_run(Connection* connection);

// ---- Parse site and parse-tree heaps of the engine-side SQL calls (failure values: false, null) ---
// The site of the current task's connection (sql/sql_parse_site.h); false outside a
// connection.
bool conn_current_parse_site(SqlParseSite* out);
// A node allocator over a new heap (page kind 0 of the current database) that owns a tree,
// and its end: the heap and everything in it is destroyed.
HeapAllocatorObject* conn_new_tree_allocator();
void conn_destroy_tree_allocator(HeapAllocatorObject* allocator);
// An allocator on the current task heap for one call.
HeapAllocatorObject* conn_task_allocator();
void conn_release_task_allocator(HeapAllocatorObject* allocator);
