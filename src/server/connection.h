// The connection object: one session of the engine with one database, a client's or an
// internal one. It holds what a session has with its database: its slot and number, its
// users and options, its transaction state (the embedded TxnConnection with its undo log)
// and lock bookkeeping, the lists of prepared statements, cursors, savepoints and atomic
// operations (connection_lists.h), the row counts and transaction marks, the statement heap
// fields, and the client channel and result consumer of a client connection.
//
// Life: conn_create (a client, on a slot allocated for its session) or
// conn_create_internal (a slot of its own) attach the connection to its slot and database:
// the slot's database number is set, which starts a new generation of the slot number, so
// the connection id (conn_slot_hash) of an earlier connection of the slot finds nothing.
// A client connection ends with conn_disconnect (open work rolled back unless asked to keep
// it), an internal one with conn_destroy_internal. A connection being dropped while a
// request runs for it on another task is cancelled there and ends when that task notices
// (request state 4): no connection is freed under a running task.
//
// Thread-safety: a connection is used by one task at a time (its slot's serving task). Other
// tasks read, through the slot iterator, only fields that stay valid while the slot is live
// (database, number, login user name, request state, serving task, flags). request_state
// and task are atomics for those readers. The lock-wait fields inside lock_records are
// guarded by the database's wait-graph lock (txn/lock_manager.h). undo_records changes with
// atomic adds. The server's count of client connections is guarded by the server mutex, the
// database's connection count by the server mutex (catalog/database_object.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/connection_flags.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "optimizer/optimizer_capture.h"
#include "server/connection_slot.h"
#include "statements/statement_heap.h"
#include "txn/lock_manager.h"
#include "txn/txn_end.h"

struct Database;
struct InternedName;
struct OptionSet;
struct BindingChunk;
struct CatalogUser;
struct TaskContext;
class ClientChannel;
class EngineHeap;
struct PreparedRecord;
struct CursorRecord;
struct Savepoint;
struct PlanCacheEntry;
struct StatementRecord;
struct ParameterRowQueue;

// The consumer of a statement's results on the connection (created with the connection):
// starts a result set, hands out the rows of values the client sent for positioned
// changes, and sends one column value.
class ResultConsumer {
 public:
  virtual ~ResultConsumer() = default;
  // Starts a result set for a statement context: a non-null cookie, or null when refused.
  virtual void* start_result_set(void* context, int describe, int option) = 0;
  // The next row of values the client sent (positioned changes), or null.
  virtual void* next_client_row() = 0;
  // Sends one column value (a NULL value as its bound type code and parameter).
  virtual int send_column(uint32_t column, void* value, void* converted, int16_t null_type, int32_t null_param) = 0;
};

// Connection::kind_flags.
inline constexpr uint32_t CONN_KIND_BIT0 = 0x1;      // the kind argument of creation
inline constexpr uint32_t CONN_KIND_INTERNAL = 0x2;  // no client
// An internal connection whose catalog changes run in a transaction of its own (made on its
// first change like a client's; the database's open and close). Other internal connections
// change nothing logged.
inline constexpr uint32_t CONN_KIND_OWN_TRANSACTION = 0x4;
// Connection::request_state.
inline constexpr uint32_t CONN_REQUEST_IDLE = 0;
inline constexpr uint32_t CONN_REQUEST_DISCONNECTING = 4;
// Connection::heap_flags.
inline constexpr uint32_t CONN_HEAP_PROC_PINNED = 0x1;
inline constexpr uint32_t CONN_HEAP_PROC_EXISTS = 0x2;
// A 64-bit undo position none (the atomic-operation start while none is open).
inline constexpr int64_t CONN_NO_POSITION = -1;
// The authority bit a connection needs to act as another user (conn_set_user).
inline constexpr uint32_t CONN_AUTHORITY_SWITCH_USER = 0x2;
// The connection's cursor and prepared-statement quick handle slots.
inline constexpr uint32_t CONN_HANDLE_SLOTS = 20;

// A statement text kept while statement-text capture is on (the server's switch of the
// -zl option and the server-setting procedure, srv_statement_text_retention): a C-heap copy,
// NUL-terminated, reused by the next capture when it is large enough.
struct StatementTextHolder {
  char* text = nullptr;
  uint32_t length = 0;    // of the text
  uint32_t capacity = 0;  // of the buffer
};

class Connection {
 public:
  // A connection of `database` with number `number` (1 to 32767) and no client: it takes
  // the slot at that position of the server's table, so conn_by_slot_number finds it until
  // it is destroyed (conn_find_or_create_by_number; the storage and lock tests).
  Connection(uint16_t number, Database* database);
  // A connection on `slot` (conn_create).
  Connection(ConnectionSlot* slot, Database* database, uint32_t kind_flags);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint32_t server_counted = 0;             // counted in the server's client connections
  uint16_t number;
  uint64_t session_id = 0;
  InternedName* name = nullptr;            // counted
  Database* database;
  ConnectionSlot* slot = nullptr;          // its slot; the slot's connection points back
  uint32_t kind_flags = 0;                 // CONN_KIND_*
  char* param_text = nullptr;              // C heap
  InternedName* login_user_name = nullptr;  // counted
  std::atomic<uint32_t> request_state{CONN_REQUEST_IDLE};
  std::atomic<TaskContext*> task{nullptr};  // the task serving it now
  CatalogUser* login_user = nullptr;       // one reference
  CatalogUser* effective_user = nullptr;   // one reference
  PreparedRecord* prepared_list = nullptr; // newest first
  CursorRecord* cursor_list = nullptr;     // newest first
  uint32_t plan_clock = 0;
  uint32_t plan_resident_limit = 0;
  LockOwner lock_holder;                   // released at disconnect
  ConnectionLockRecords lock_records;      // freed at destruction
  TxnConnection txn;                       // nesting, undo log, enlistment
  TempPageStack temp_pages;                // freed temporary pages for reuse (own task only)
  uint32_t gate_entries = 0;               // entries into its database's modification gate;
                                           // guarded by that gate's lock
  // The flag word; its bits are registered in runtime/connection_flags.h (CONN_FLAG_*).
  uint32_t flags = 0;
  int16_t client_protocol_minor = 1;
  OptionSet* options = nullptr;            // the connection's option values (one reference)
  uint32_t last_request_tick = 0;
  uint32_t request_interval = 0;
  // The statement (variable) heap with its nesting count, its pins and the procedure nesting
  // level: laid out here, made, entered, written out and ended by the statement-heap module
  // (statements/statement_heap.h), only on the connection's own task.
  StatementHeapSlot statement_heap;
  int16_t variable_pins = 0;
  uint16_t nesting_level = 0;
  EngineHeap* proc_heap = nullptr;
  uint32_t heap_flags = 0;                 // CONN_HEAP_*
  char* message_buffer = nullptr;          // engine heap
  StatementTextHolder last_statement_text; // its last statement text, while capture is on
  // Settings the data changes consult (statements/dml_statements.h, DmlConnectionSettings;
  // conn_set_record_last_plan, conn_set_tolerate_undone_change). Both off for a new
  // connection.
  bool record_last_plan = false;        // keep each searched change's plan in last_plan
  bool tolerate_undone_change = false;  // asked for; never honoured (the error stands)
  StatementTextHolder last_plan;        // the last searched UPDATE's or DELETE's plan text
  int32_t row_count_reported = -1;
  int32_t row_count_to_report = -1;
  int32_t statement_row_count = 0;
  uint32_t result_column_count = 0;
  ClientChannel* client_channel = nullptr;      // none for internal connections (not owned)
  ResultConsumer* result_consumer = nullptr;    // the consumer of result rows (not owned here)
  // The further rows of parameter values of the request under way (an INSERT's request may
  // carry several, each ended by a status item): set by the statement entry while the
  // statement runs, handed out one by one through the cursor client services.
  ParameterRowQueue* parameter_rows = nullptr;
  uint32_t completion_value = 0;
  // The text-size word of the compatibility SET (0: the channel's default, query_value(0)).
  uint32_t channel_value = 0;
  // SET FMTONLY: queries describe their columns and send no rows.
  bool format_only = false;
  uint32_t last_request_type = 0;
  uint32_t txn_mark = 0;
  uint8_t txn_mark_clear = 1;
  void* commit_buffer = nullptr;
  uint32_t commit_buffer_size = 0;
  uint32_t commit_buffer_value = 0;
  void* dtc_transaction = nullptr;
  std::atomic<uint32_t> dtc_enlisted{0};
  int32_t last_statement_id = -1;
  OptcapSession capture_session;          // optimizer capture of its statements
  int64_t backup_log_position = -1;
  uint32_t external_flags = 0;
  uint32_t storage_ext_data = 0;
  uint32_t component_data = 0;
  // The class of the statement a component runs on the connection now (0 when none:
  // statement_entry.h's COMPONENT_CLASS_*).
  uint32_t component_statement_class = 0;
  // Saved by conn_set_user while switched.
  uint32_t user_switched = 0;
  CatalogUser* saved_login_user = nullptr;
  CatalogUser* saved_effective_user = nullptr;
  // Kept aside while an explanation runs under the login user (one reference).
  CatalogUser* explain_saved_effective_user = nullptr;
  OptionSet* saved_options = nullptr;
  uint32_t options_switched = 0;
  char* ext_text = nullptr;                // C heap
  char* ext_text2 = nullptr;               // C heap (the engine heap's copy until heaps per connection exist)
  uint32_t external_mark = 0;
  PreparedRecord* free_prepared = nullptr;
  CursorRecord* free_cursors = nullptr;
  uint32_t prepared_count = 0;
  uint32_t cursor_count = 0;
  Savepoint* savepoints = nullptr;         // newest first
  int64_t atomic_start = CONN_NO_POSITION;
  int64_t pending_rollback = CONN_NO_POSITION;
  std::atomic<uint32_t> undo_records{0};
  void* cursor_handles[CONN_HANDLE_SLOTS] = {};
  void* prepared_handles[CONN_HANDLE_SLOTS] = {};
  uint32_t last_handle = 0;                // the handle last named by a request (handle_tables.h)
  uint16_t handle_sequence = 0;            // advances with every registration
  uint16_t schema_version = 0;             // advances when a table, index or schema changes
  PlanCacheEntry* plan_cache = nullptr;  // most recently used first (plan_cache.h)

  // ---- What statements read and keep (the connection's own task only) ----
  BindingChunk* free_binding_chunks = nullptr;  // recycled binding chunks (exec), freed at destruction
  uint32_t row_limit = 0;                  // 0: none
  int16_t cursor_number = 0;               // the cursor whose statement fetches
  int8_t isolation = -1;                   // the isolation setting while it has no option set; -1: unknown
  StatementRecord* running_statement = nullptr;  // the statement executing now (its result is described from it)

  bool counted_in_database = false;        // attached through a slot: the database counts it

  // The activity counters (conn_counter_array: counter n at index n - CONN_COUNTER_FIRST);
  // added to atomically by whichever task works for the connection.
  uint32_t counters[CONN_COUNTER_COUNT] = {};

  bool is_internal() const { return (kind_flags & CONN_KIND_INTERNAL) != 0; }

 private:
  void attach_common();
};

// ---- Creation and end --------------------------------------------------------------------

// Creation arguments of conn_create.
struct ConnectionCreateArgs {
  uint32_t server_counted = 0;
  const char* name = nullptr;
  const char* param_text = nullptr;
  ConnectionSlot* slot = nullptr;          // required
  uint32_t kind_bit0 = 0;
  bool force_proc_heap = false;
  bool internal = false;
};
// A connection of the task's current database on the slot; null (error recorded) without a
// slot or database, or when memory ran out.
Connection* conn_create(const ConnectionCreateArgs& args);
// An internal connection for the current database on a slot of its own; null when no slot is
// free.
Connection* conn_create_internal(bool force_proc_heap);
// A connection without client for an event (not internal).
Connection* conn_create_event_connection(const char* name);
// The live non-internal connection of the current database with that number, or a new one
// (no client) given that number, counted in the database's use count.
Connection* conn_find_or_create_by_number(uint16_t number);
Connection* conn_find_or_create_current(uint16_t number);
// Ends an internal connection.
void conn_destroy_internal(Connection* connection);
// Ends a connection: open work is rolled back unless `keep_transaction`; its locks and
// lists go; a client connection's slot is released (unless its session still holds it) and
// the record deleted.
void conn_disconnect(Connection* connection, bool keep_transaction);
// Deletes a connection through its destructor.
void conn_delete(Connection* connection);

// ---- Users ------------------------------------------------------------------------------

// The user id conn_user_id answers for a connection without an effective user: no user
// has it, so such a connection is refused every check.
inline constexpr uint32_t CONN_USER_ID_NONE = 0xFFFFFFFFu;

// Makes `user` (one reference added here) the login and effective user.
void conn_set_login_user(Connection* connection, CatalogUser* user);
// Gives a client connection its channel (none for internal connections) and reads what the
// channel tells of its client: capability question 4 sets CONN_FLAG_CHANNEL_CAPABILITY_4;
// otherwise the client's protocol version sets CONN_FLAG_CLIENT_NEWER_2_5 when its major
// number is above 2 or its minor above 5, and client_protocol_minor takes the minor.
void conn_attach_channel(Connection* connection, ClientChannel* channel);
// What the login and a user switch that takes the user's options pass to the channel:
// whether the date-time-as-string option is 1, then conn_send_null_option and
// conn_send_option_text.
void conn_send_channel_options(Connection* connection);
// Whether the empty-string-is-null option is 0, to a channel of capability 4 while the
// server reports that diagnostic class (SRV_DIAGNOSTIC_CLASS_NULL_OPTION).
void conn_send_null_option(Connection* connection);
// The client-library label's text (none when unset) as the channel's conversion policy.
void conn_send_option_text(Connection* connection);
struct ConnectionUserSwitch {
  uint32_t user_id = 0;    // 0: back to the login user
  bool take_options = false;
  bool forced = false;
};
// Switches users; 1 when done, 0 when refused (8326 raised when the authority test failed).
int conn_set_user(Connection* connection, const ConnectionUserSwitch& to);
// Whether the connection may act as another user: DBA authority or authority bit `bits` of
// its effective user. Installed by the authority module (not built yet: DBA only through
// the user-switch seam below).
bool conn_has_authority(Connection* connection, uint32_t bits);

// The seam of the user directory and authority checks (not built yet): the base answers
// "not available" (291) and refuses.
class ConnectionUserServices {
 public:
  virtual ~ConnectionUserServices() = default;
  // Whether `target` lets others act as it (its own switch permission).
  virtual bool user_allows_switch(CatalogUser* target);
  // Authority of the connection's effective user for `bits` (DBA included).
  virtual bool has_authority(Connection* connection, uint32_t bits);
  // The user's option settings shared into *options (false: none to share).
  virtual bool share_user_options(CatalogUser* user, OptionSet** options);
  // An audit record of a permission check.
  virtual void audit_permission_check(Connection* connection, uint32_t user_id, bool granted);
};
void conn_set_user_services(ConnectionUserServices* services);

// While statement-text capture is on, copies the text (at most the engine's largest heap
// block less one byte) into the holder's buffer; nothing while it is off. Compiling a
// statement text captures it as the connection's last statement text.
void conn_capture_statement_text(StatementTextHolder* holder, const char* text, uint32_t length);
// Frees the holder's buffer.
void conn_free_statement_text(StatementTextHolder* holder);
// Copies a text into the holder (cut as conn_capture_statement_text cuts it) whatever the
// capture switch; on a failed allocation the previous text stays.
void conn_keep_text(StatementTextHolder* holder, const char* text, uint32_t length);
// The plan-recording setting: on, each searched UPDATE or DELETE that runs leaves its plan
// (short plan text) as the connection's last plan, replacing the one before; off (the
// default) records nothing, and turning it off forgets the last plan.
void conn_set_record_last_plan(Connection* connection, bool on);
// The connection's last plan; the empty text when none is recorded.
const char* conn_last_plan_text(const Connection* connection);
// The undone-change tolerance setting (DmlConnectionSettings::tolerate_undone_change).
void conn_set_tolerate_undone_change(Connection* connection, bool on);

// ---- Statement heap ---------------------------------------------------------------------

void conn_pin_heap(Connection* connection);
void conn_unpin_heap(Connection* connection);
void conn_free_proc_heap(Connection* connection);
// Re-applies field 9 of the connection-parameter text to the client-info option.
void conn_apply_param_option(Connection* connection);

// ---- Small accessors used by the slots and lower folders -------------------------------

inline Database* conn_get_database(const Connection* connection) { return connection->database; }
inline uint32_t conn_request_state(const Connection* connection) {
  return connection->request_state.load(std::memory_order_acquire);
}
inline void conn_set_serving_task(Connection* connection, TaskContext* task) {
  connection->task.store(task, std::memory_order_release);
}
inline bool conn_dtc_enlisted(const Connection* connection) {
  return connection->dtc_enlisted.load(std::memory_order_acquire) != 0;
}
// Tells the connection's distributed-transaction enlistment that an outcome event came.
void conn_signal_dtc(Connection* connection);
// Whether the connection is internal (no client).
inline bool conn_is_internal(const Connection* connection) { return connection->is_internal(); }

// The connection id shown to users: the slot number times CONN_ID_FACTOR, top bit cleared;
// 0 without a connection or slot. An identifier, never a credential.
uint32_t conn_slot_hash(const Connection* connection);
// Makes `name` (counted here) the connection's login user name, releasing the old one.
void conn_set_login_user_name(Connection* connection, InternedName* name);
// The lock step of the end of a connection: every lock it holds goes, and every task that
// waits for it is woken.
void conn_release_lock_holder(Connection* connection);
// Installs the server's ConnectionServices (runtime/connection_services.h) at start-up:
// the lower folders, the lock manager among them, reach connections only through them.
void conn_install_services();
// Installs the user directory's and the authority checks' services of the connections
// (ConnectionUserServices, statement execution's UserConnectionServices and its own).
void conn_install_user_services();
// Statement execution's StatementHeapServices over the records' heap slots (also installed
// by conn_install_user_services).
void conn_install_statement_heap_services();
// Installs only the statement code's view of connections (exec/statement_connection.h);
// conn_install_services includes it.
void conn_install_statement_services();
